// Finding, reading and creating the configuration file.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "error/strprintf.hpp"
#include "languages/languages.hpp"
#include "posix/io.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"

namespace vantry {

namespace {

constexpr const char* kFileName = "config.yaml";
constexpr const char* kAppDir = "vantry-checkin";

// The template an operator fills in. The endpoint points at a placeholder
// host so a run without editing fails at the first check-in, not at startup.
constexpr std::string_view kTemplate =
    "endpoint: \"https://checkin.example.com/api/checkin\"\n"
    "username: \"vantry\"\n"
    "password: \"swap-this\"\n"
    "tls_skip_verify: false\n";

// The per-user configuration directory: an absolute XDG_CONFIG_HOME, else
// HOME/.config; empty when neither is usable.
std::string userConfigDir(const ConfigLookup& lookup) {
  const std::string xdg = lookup.getenv("XDG_CONFIG_HOME");
  const std::string home = lookup.getenv("HOME");
  if (!xdg.empty() && xdg[0] == '/') {
    return xdg;
  }
  if (!home.empty()) {
    return home + "/.config";
  }
  return std::string();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and every missing parent. dir is already clean.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Error::fromErrno("mkdir", dir, ENOTDIR);
  }
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    TRY(makeDirs(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    // Someone else may have made it in the meantime; that is fine.
    if (!isDirectory(dir)) {
      return Error::fromErrno("mkdir", dir, e);
    }
  }
  return {};
}

// The template holds the server password once an operator fills it in, so
// the file is readable by its owner only.
Status writeTemplate(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Error::fromErrno("open", path, errno);
  }
  if (const int err = posix::writeAll(fd.get(), kTemplate); err != 0) {
    return Error::fromErrno("write", path, err);
  }
  if (const int err = fd.close(); err != 0) {
    return Error::fromErrno("close", path, err);
  }
  return {};
}

// The largest configuration file read. The real one is a few lines; the
// bound keeps a wrong path (a log, a device) from filling the memory.
constexpr std::size_t kMaxConfigSize = 1 << 20;

// What a file that is not a regular file is, for the message.
const char* fileTypeName(mode_t mode) {
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a file of another kind";
}

// The whole file, or the open/read failure. ENOENT is left for the caller.
// Only a regular file of at most kMaxConfigSize bytes is read.
Result<std::string> readFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return Error::fromErrno("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error::fromErrno("read", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error::fromErrno("read", path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(
        strprintf("read %s: not a regular file (%s)", path.c_str(), fileTypeName(st.st_mode)));
  }
  const Error tooLarge(strprintf("read %s: the file is larger than 1 MiB", path.c_str()));
  if (st.st_size > static_cast<off_t>(kMaxConfigSize)) {
    return tooLarge;
  }
  // The size can change between the query and the read, so the read has a
  // bound of its own: one byte past the limit tells that it was passed.
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxConfigSize) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return tooLarge;
}

// --- ca_file, pinned_public_key, password_file and the credential ---

// A path the configuration names, taken from the configuration file's
// directory when relative.
std::string besideConfig(const std::string& configPath, const std::string& named) {
  if (named.empty() || named[0] == '/') {
    return named;
  }
  return posix::cleanPath(posix::directoryOf(configPath) + "/" + named);
}

// The first line of a file, its line break (LF or CRLF) dropped.
Result<std::string> firstLine(const std::string& path) {
  std::string text = TRY(readFile(path));
  if (const std::size_t end = text.find('\n'); end != std::string::npos) {
    text.resize(end);
  }
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  return text;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// One pin: "sha256//" and the base64 of 32 bytes (43 characters and "=").
bool isPin(std::string_view pin) {
  constexpr std::string_view kPrefix = "sha256//";
  if (!pin.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view b64 = pin.substr(kPrefix.size());
  if (b64.size() != 44 || b64.back() != '=') {
    return false;
  }
  for (std::size_t i = 0; i < 43; ++i) {
    if (!isBase64Char(b64[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trimmedBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The pins as libcurl takes them, blanks around each dropped; a text that is
// not such a list fails, naming the piece that is not a pin.
Result<std::string> normalisedPins(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t semi = text.find(';');
    const std::string_view pin = trimmedBlanks(text.substr(0, semi));
    if (!isPin(pin)) {
      return Error(strprintf(
          "pinned_public_key: \"%s\" is not a pin: write sha256// and the base64 of the SHA-256 "
          "of the server's public key (44 characters), several separated by ;",
          std::string(pin).c_str()));
    }
    out += (out.empty() ? "" : ";") + std::string(pin);
    if (semi == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(semi + 1);
  }
}

// Fills in the password from password_file or the credential, resolves the
// trust files' paths and checks the pins.
Status settleSecrets(Config& cfg, const std::string& configPath, const ConfigLookup& lookup) {
  if (cfg.passwordFrom == PasswordSource::configFile && !cfg.passwordFile.empty()) {
    return Error("password and password_file are both set in config: keep one of them");
  }
  if (!cfg.passwordFile.empty()) {
    cfg.passwordPath = besideConfig(configPath, cfg.passwordFile);
    Result<std::string> line = firstLine(cfg.passwordPath);
    if (!line) {
      return Error::wrap("reading password_file", line.error());
    }
    cfg.password = std::move(line).value();
    cfg.passwordFrom = PasswordSource::passwordFile;
  } else if (cfg.passwordFrom == PasswordSource::configFile) {
    cfg.passwordPath = configPath;
  } else if (const std::string dir = lookup.getenv ? lookup.getenv("CREDENTIALS_DIRECTORY") : "";
             !dir.empty()) {
    // systemd hands a service its secrets as files in this directory
    // (LoadCredential=, LoadCredentialEncrypted=).
    const std::string path = dir + "/password";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      Result<std::string> line = firstLine(path);
      if (!line) {
        return Error::wrap("reading credential", line.error());
      }
      cfg.password = std::move(line).value();
      cfg.passwordFrom = PasswordSource::credential;
      cfg.passwordPath = path;
    }
  }
  if (!cfg.caFile.empty()) {
    cfg.caFile = besideConfig(configPath, cfg.caFile);
    // A CA file the kiosk cannot read would reject every certificate, and
    // the door would buffer all day: better said at start.
    if (Result<std::string> ca = readFile(cfg.caFile); !ca) {
      return Error::wrap("reading ca_file", ca.error());
    }
  }
  if (!cfg.pinnedPublicKey.empty()) {
    cfg.pinnedPublicKey = TRY(normalisedPins(cfg.pinnedPublicKey));
  }
  return {};
}

}  // namespace

ConfigLookup processConfigLookup() {
  ConfigLookup lookup;
  lookup.getenv = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  };
  return lookup;
}

std::string defaultConfigPath(const ConfigLookup& lookup) {
  std::string dir = userConfigDir(lookup);
  if (dir.empty()) {
    // No usable directory: HOME/.config if there is a HOME, else a path
    // relative to the working directory.
    const std::string home = lookup.getenv("HOME");
    dir = home.empty() ? std::string() : home + "/.config";
  }
  std::string joined = dir.empty() ? std::string() : dir + "/";
  joined += std::string(kAppDir) + "/" + kFileName;
  return posix::cleanPath(joined);
}

std::string defaultConfigPath() {
  return defaultConfigPath(processConfigLookup());
}

std::string resolveConfigPath(const std::string& explicitPath, const ConfigLookup& lookup) {
  if (!explicitPath.empty()) {
    return explicitPath;
  }
  // Any entry counts, a directory too; a dangling link or an unreadable
  // directory counts as absent.
  struct stat st {};
  if (::stat((lookup.workDir + "/" + kFileName).c_str(), &st) == 0) {
    return kFileName;
  }
  return defaultConfigPath(lookup);
}

std::string resolveConfigPath(const std::string& explicitPath) {
  return resolveConfigPath(explicitPath, processConfigLookup());
}

Status createDefaultConfig(const std::string& path) {
  if (Status made = makeDirs(posix::directoryOf(path)); !made) {
    return Error::wrap("creating config directory", made.error());
  }
  if (Status written = writeTemplate(path); !written) {
    return Error::wrap("writing default config", written.error());
  }
  return {};
}

Result<Config> loadConfig(const std::string& path) {
  return loadConfig(path, processConfigLookup());
}

Result<Config> loadConfig(const std::string& path,
                          const ConfigLookup& lookup,
                          bool createTemplate) {
  Result<std::string> text = readFile(path);
  if (!text) {
    if (text.error().errnum() == ENOENT && createTemplate) {
      // A fresh template holds no server yet: the run stops so that the
      // operator fills it in.
      TRY(createDefaultConfig(path));
      return Error(
          strprintf("config created at %s \u2014 please edit it and re-run", path.c_str()));
    }
    return Error::wrap("reading config", text.error());
  }
  Result<Config> decoded = decodeConfig(text.value());
  if (!decoded) {
    return Error::wrap("parsing config", decoded.error(), ErrorKind::parse);
  }
  Config cfg = std::move(decoded.value());
  if (cfg.endpoint.empty()) {
    return Error("endpoint is required in config");
  }
  if (cfg.username.empty()) {
    cfg.username = "vantry";
  }
  if (cfg.language.empty()) {
    cfg.language = "en";
  }
  if (std::find(kLanguages.begin(), kLanguages.end(), cfg.language) == kLanguages.end()) {
    std::string known;
    for (std::string_view l : kLanguages) {
      known += (known.empty() ? "" : ", ") + std::string(l);
    }
    return Error(strprintf("language \"%s\" is not known: the languages are %s",
                           cfg.language.c_str(), known.c_str()));
  }
  TRY(settleSecrets(cfg, path, lookup));
  return cfg;
}

}  // namespace vantry
