// The checks of `-check`, in the order they run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "check/check.hpp"
#include "clock/utc.hpp"
#include "posix/io.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/own_file.hpp"
#include "syslog/syslog.hpp"

namespace vantry::check {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// A certificate that ends sooner than this is to be renewed before the event.
constexpr auto kCertificateWarning = std::chrono::days(14);
// The system clock and the server's may differ this much (as the kiosk
// itself allows) before a warning.
constexpr auto kClockTolerance = seconds(5);
// A scan waiting longer than this has missed several flushes.
constexpr auto kPendingWarning = std::chrono::minutes(5);

// The panel's address and the controller the kiosk drives.
constexpr std::uint16_t kPanelAddress = 0x3C;
Finding ok(std::string what) {
  return {Verdict::ok, std::move(what)};
}
Finding warn(std::string what, std::string todo) {
  return {Verdict::warn, std::move(what), std::move(todo)};
}
Finding fail(std::string what, std::string todo) {
  return {Verdict::fail, std::move(what), std::move(todo)};
}

const char* sourceText(PasswordSource source) {
  switch (source) {
    case PasswordSource::none:
      return "none";
    case PasswordSource::configFile:
      return "the configuration file";
    case PasswordSource::passwordFile:
      return "password_file";
    case PasswordSource::credential:
      return "systemd's credential";
  }
  return "";
}

// --- The configuration ------------------------------------------------------

std::vector<Finding> checkConfig(Context& ctx) {
  Result<Config> loaded = loadConfig(ctx.configPath, ctx.host.lookup, false);
  if (!loaded) {
    bool missing = false;
    for (const Error* e = &loaded.error(); e != nullptr; e = e->cause()) {
      missing = missing || e->errnum() == ENOENT;
    }
    return {fail("config: " + loaded.error().message(),
                 missing ? "write it: /usr/share/doc/vantry-checkin/examples/config.yaml "
                           "shows every key"
                         : "correct it: the kiosk stops on this at start")};
  }
  ctx.config = std::move(loaded).value();
  const Config& cfg = *ctx.config;
  std::vector<Finding> out;
  out.push_back(ok(strprintf("config: %s loaded (endpoint %s, user %s, password from %s)",
                             ctx.configPath.c_str(), maskEndpoint(cfg.endpoint).c_str(),
                             cfg.username.c_str(), sourceText(cfg.passwordFrom))));
  if (cfg.passwordFrom == PasswordSource::none) {
    out.push_back(warn("password: none given, an empty one is sent",
                       "set password_file, or give the service the credential \"password\" "
                       "(LoadCredentialEncrypted=); run -check where the service's credential "
                       "is visible"));
  }
  if (!cfg.passwordPath.empty() && cfg.passwordFrom != PasswordSource::credential) {
    struct stat st {};
    if (::stat(cfg.passwordPath.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
      out.push_back(
          warn(strprintf("password: %s holds the password and any user may read it "
                         "(mode %04o)",
                         cfg.passwordPath.c_str(), static_cast<unsigned>(st.st_mode & 07777)),
               strprintf("chmod o-r %s (0640, group vantry-checkin)", cfg.passwordPath.c_str())));
    }
  }
  if (cfg.tlsSkipVerify) {
    out.push_back(
        warn("tls: tls_skip_verify is on: any server's certificate is accepted and "
             "anyone on the network may read the password and every chip code",
             "name the server's CA in ca_file, or pin its key in pinned_public_key, "
             "and turn tls_skip_verify off"));
  }
  return out;
}

// --- The endpoint -----------------------------------------------------------

std::string certificateText(const ServerCertificate& cert) {
  std::string text = cert.subject.empty() ? "(no subject)" : cert.subject;
  if (!cert.issuer.empty()) {
    text += ", issued by " + cert.issuer;
  }
  return text;
}

std::vector<Finding> checkEndpoint(Context& ctx) {
  if (!ctx.config) {
    return {};
  }
  const Config& cfg = *ctx.config;
  const std::string shown = maskEndpoint(cfg.endpoint);
  ctx.probe = probeEndpoint(cfg, ctx.host.probe);
  const EndpointProbe& p = *ctx.probe;
  using Stopped = EndpointProbe::Stopped;
  std::vector<Finding> out;
  if (p.stopped == Stopped::endpoint) {
    return {fail("endpoint: " + shown + " can't be used: " + p.why,
                 "write it as https://HOST[:PORT]/PATH")};
  }
  if (p.stopped == Stopped::resolve) {
    return {fail("endpoint: the host name of " + shown + " does not resolve: " + p.why,
                 "check the host name, and the board's name servers (/etc/resolv.conf)")};
  }
  out.push_back(ok("endpoint: " + shown + " resolves to " +
                   (p.address.empty() ? std::string("an address") : p.address)));
  if (p.stopped == Stopped::connect) {
    out.push_back(fail("connection: none opens to " + shown + ": " + p.why,
                       "check that the server runs and listens there, and that the network and "
                       "its firewalls let the board through"));
    return out;
  }
  out.push_back(ok("connection: opens to " + p.address));
  if (!p.https) {
    out.push_back(
        warn("tls: none, the endpoint is plain http: the password and every chip code "
             "travel unencrypted",
             "use an https endpoint"));
  } else if (p.stopped == Stopped::untrusted) {
    const std::string cert =
        p.certificate ? "the server's certificate (" + certificateText(*p.certificate) + ")"
                      : std::string("the server's certificate");
    // A certificate for another name is not mended by naming its CA.
    const bool otherName = p.why.find("subject name") != std::string::npos ||
                           p.why.find("does not match target host") != std::string::npos;
    std::string todo = "ca_file " + cfg.caFile + " must hold the CA that issued it, in PEM";
    if (otherName) {
      todo = "write the endpoint with a host name the certificate names";
    } else if (cfg.caFile.empty()) {
      todo =
          "set ca_file to a PEM file of the CA that issued it (tls_skip_verify only as a last "
          "resort)";
    }
    out.push_back(fail("tls: " + cert + " is not trusted: " + p.why, todo));
    return out;
  } else if (p.stopped == Stopped::handshake) {
    out.push_back(fail(p.timedOut ? "tls: no handshake with " + p.address + " within the time limit"
                                  : "tls: the handshake with " + p.address + " failed: " + p.why,
                       "check that the endpoint's port speaks https and that the server answers"));
    return out;
  } else {
    std::string trusted = cfg.tlsSkipVerify ? "tls: not verified (tls_skip_verify)"
                          : cfg.caFile.empty()
                              ? "tls: certificate verified by the system's CAs"
                              : "tls: certificate verified by ca_file " + cfg.caFile;
    if (p.certificate) {
      trusted += " (" + certificateText(*p.certificate) + ")";
    }
    out.push_back(cfg.tlsSkipVerify ? warn(trusted, "see tls_skip_verify above") : ok(trusted));
    if (p.certificate && p.certificate->expires) {
      const auto left = *p.certificate->expires - ctx.host.clocks.wall();
      // Whole days, rounded: a certificate issued for 30 days shows 30.
      const long long days = (duration_cast<seconds>(left).count() + 43200) / 86400;
      const std::string when = clock::utcSeconds(*p.certificate->expires);
      if (left <= std::chrono::system_clock::duration::zero()) {
        out.push_back(fail("certificate: expired at " + when, "renew the server's certificate"));
      } else if (left < kCertificateWarning) {
        out.push_back(warn(strprintf("certificate: expires in %lld days (%s)", days, when.c_str()),
                           "renew the server's certificate before the event"));
      } else {
        out.push_back(ok(strprintf("certificate: expires in %lld days (%s)", days, when.c_str())));
      }
    }
  }
  if (!cfg.pinnedPublicKey.empty()) {
    if (p.stopped == Stopped::pin) {
      out.push_back(fail("pin: the server's public key matches no pin of pinned_public_key",
                         "pin the key the server has now (see PINNING in man vantry-checkin), "
                         "or check that this is the right server"));
      return out;
    }
    if (p.stopped == Stopped::none || p.stopped == Stopped::answer) {
      out.push_back(ok("pin: the server's public key matches pinned_public_key"));
    }
  }
  return out;
}

// --- The server's answer ----------------------------------------------------

std::vector<Finding> checkServer(Context& ctx) {
  if (!ctx.config || !ctx.probe) {
    return {};
  }
  const EndpointProbe& p = *ctx.probe;
  if (p.stopped == EndpointProbe::Stopped::answer) {
    return {fail(p.timedOut ? "server: no answer to a HEAD within the time limit"
                            : "server: no answer to a HEAD: " + p.why,
                 "check that the server's application runs behind that address")};
  }
  if (p.stopped != EndpointProbe::Stopped::none) {
    return {};
  }
  std::vector<Finding> out;
  if (p.status >= 500) {
    out.push_back(warn(strprintf("server: answers a HEAD with %ld", p.status),
                       "the server reports a fault of its own: check its logs"));
  } else {
    out.push_back(ok(strprintf("server: answers a HEAD with %ld", p.status)));
  }
  if (p.status == 401) {
    out.push_back(fail("credentials: refused (401) for user " + ctx.config->username,
                       "check username and the password (password, password_file or the "
                       "credential)"));
  } else {
    out.push_back(ok("credentials: not refused"));
  }
  if (!p.date) {
    out.push_back(warn("server clock: the answer has no Date",
                       "without it the kiosk can't correct scan times by the server's clock"));
  } else {
    const auto off = std::chrono::round<seconds>(ctx.host.clocks.wall() - *p.date);
    if (off > kClockTolerance || off < -kClockTolerance) {
      out.push_back(warn(strprintf("server clock: the system clock is %s %s the server's (%s)",
                                   spanText(off).c_str(), off.count() > 0 ? "ahead of" : "behind",
                                   clock::utcSeconds(*p.date).c_str()),
                         "set the system clock, or let a time service keep it (timedatectl "
                         "set-ntp true)"));
    } else {
      out.push_back(ok("server clock: agrees with the system clock"));
    }
  }
  return out;
}

// --- The system clock -------------------------------------------------------

std::vector<Finding> checkClock(Context& ctx) {
  const std::string now = clock::utcSeconds(ctx.host.clocks.wall());
  if (ctx.host.clocks.synchronised()) {
    return {ok("clock: synchronised (" + now + ")")};
  }
  // Boards without a time service say this of a right clock too: worth a
  // look, no failure.
  return {warn("clock: the kernel does not report the system clock synchronised (" + now + ")",
               "let a time service keep it (timedatectl set-ntp true); meanwhile the kiosk takes "
               "the server's clock for buffered scans")};
}

// --- The buffer's directory -------------------------------------------------

// Creates, writes, syncs and removes a file of its own in `dir`: what adding
// a scan needs of the directory. The buffer's own files are not touched.
Status probeDirectory(const std::string& dir) {
  const std::string path = strprintf("%s/.vantry-checkin-check.%d", dir.c_str(), ::getpid());
  posix::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return Error::fromErrno("create", path, errno);
  }
  int err = posix::writeAll(fd.get(), "check\n");
  if (err == 0 && ::fsync(fd.get()) != 0) {
    err = errno;
  }
  ::unlink(path.c_str());
  if (err != 0) {
    return Error::fromErrno("write and sync", path, err);
  }
  if (Status synced = safefile::syncDirectory(dir); !synced && synced.error().errnum() != EINVAL) {
    return synced.error();
  }
  return {};
}

std::vector<Finding> checkBuffer(Context& ctx) {
  const std::string tmpdir = ctx.host.lookup.getenv ? ctx.host.lookup.getenv("TMPDIR") : "";
  const std::string file = bufferPathFor(tmpdir);
  const std::string dir = posix::directoryOf(file);
  std::vector<Finding> out;
  if (Status probed = probeDirectory(dir); !probed) {
    out.push_back(fail("buffer: can't keep scans in " + dir + ": " + probed.error().message(),
                       "give the kiosk's user a writable directory there, or set TMPDIR (the "
                       "service uses /var/lib/vantry-checkin)"));
  } else {
    out.push_back(ok("buffer: " + dir + " is writable and syncs"));
  }
  // Read like a count of the kiosk's own: no lock is taken, and a flush's
  // rename shows either the file before or after.
  Result<posix::UniqueFd> opened = safefile::openOwn(file, O_RDONLY, "buffer file");
  if (!opened) {
    if (opened.error().errnum() == ENOENT) {
      out.push_back(ok("buffer: no scans pending"));
    } else {
      out.push_back(fail("buffer: " + opened.error().message(),
                         "run -check as the kiosk's user (sudo -u vantry-checkin ...)"));
    }
    return out;
  }
  ScanBuffer buffer(file);
  const int pending = buffer.count();
  if (pending == 0) {
    out.push_back(ok("buffer: no scans pending"));
    return out;
  }
  const std::string what = strprintf("buffer: %d scan%s pending", pending, pending == 1 ? "" : "s");
  // How long the oldest has waited, when its scan time and the clock say.
  const std::optional<BufferedScan> oldest = buffer.oldest();
  if (!oldest) {
    out.push_back(ok(what));
    return out;
  }
  const std::optional<std::chrono::duration<double>> waited = waitedFor(*oldest, ctx.host.clocks);
  if (!waited.has_value()) {
    out.push_back(ok(what));
    return out;
  }
  const seconds span = duration_cast<seconds>(waited.value());
  const std::string since = what + ", the oldest for " + spanText(span);
  if (span > kPendingWarning) {
    out.push_back(
        warn(since, "they go out once the server answers the kiosk; see the checks above"));
  } else {
    out.push_back(ok(since));
  }
  return out;
}

// --- The event log ----------------------------------------------------------

std::vector<Finding> checkEventLog(Context& ctx) {
  for (const std::string& path : ctx.host.logSockets) {
    syslog::Options options;
    options.paths = {path};
    if (syslog::Logger::open("vantry-checkin", options)) {
      return {ok("log: " + path + " takes the kiosk's lines")};
    }
  }
  const std::string where = ctx.host.logSockets.empty() ? "/dev/log" : ctx.host.logSockets.front();
  return {warn("log: no system log at " + where + ": the kiosk would run without a log",
               "start systemd-journald or a syslog daemon")};
}

// --- The panel --------------------------------------------------------------

std::vector<Finding> checkPanel(Context& ctx) {
  const std::string todo =
      "the kiosk runs without a panel; enable I2C in the board's firmware, check the wiring and "
      "the address";
  Result<std::vector<i2c::BusDevice>> buses = i2c::listBuses(ctx.host.i2cDir);
  if (!buses || buses->empty()) {
    return {warn("panel: no I2C bus in " + ctx.host.i2cDir + " (i2c-N)", todo)};
  }
  const i2c::BusDevice& bus = buses->front();
  Result<std::unique_ptr<i2c::Bus>> opened = ctx.host.openBus(bus.path);
  if (!opened) {
    return {warn("panel: can't open " + bus.path + ": " + opened.error().message(),
                 "the kiosk's user needs the group i2c (the package's udev rule)")};
  }
  // A no-operation command: harmless between the kiosk's own transfers.
  const std::uint8_t nop[] = {0x00, 0xE3};
  const Status answered = (*opened)->write(kPanelAddress, nop);
  (void)(*opened)->close();
  if (!answered) {
    return {warn(strprintf("panel: nothing answers at 0x%02X on %s: %s", kPanelAddress,
                           bus.path.c_str(), answered.error().message().c_str()),
                 todo)};
  }
  return {ok(strprintf(
      "panel: found at 0x%02X on %s (bus %d), driven as %s", kPanelAddress, bus.path.c_str(),
      bus.number, ctx.config && ctx.config->panel == PanelKind::sh1106 ? "SH1106" : "SSD1306"))};
}

// --- The door's sound and LEDs -------------------------------------------

std::vector<Finding> checkSound(Context& ctx) {
  if (!ctx.config || ctx.config->sound.empty()) {
    return {};
  }
  const std::string& device = ctx.config->sound;
  const sound::DeviceProbe probe = ctx.host.probeSound(device);
  switch (probe.state) {
    case sound::DeviceState::opens:
      return {ok("sound: " + device + " opens for playback")};
    case sound::DeviceState::busy:
      return {warn("sound: " + device + " is busy: another program holds it",
                   "the kiosk's own service holds it while it runs; if it is not running, "
                   "`fuser -v /dev/snd/*` shows who does")};
    case sound::DeviceState::fails:
      break;
  }
  return {fail("sound: cannot open " + device + ": " + probe.reason,
               "`aplay -L` lists the devices; a USB speaker must be plugged in; the kiosk's "
               "user needs the group audio (the packaged unit has it)")};
}

// Read only: an LED is not lit to try it, its files are only looked at.
std::vector<Finding> checkLeds(Context& ctx) {
  if (!ctx.config) {
    return {};
  }
  const LedNames& names = ctx.config->leds;
  std::vector<Finding> found;
  for (const auto& [role, name] : {std::pair<const char*, const std::string&>{"ok", names.ok},
                                   {"error", names.error},
                                   {"offline", names.offline}}) {
    if (name.empty()) {
      continue;
    }
    const std::string what = strprintf("leds: %s (%s)", role, name.c_str());
    Result<std::string> dir = leds::ledDirectory(name, ctx.host.ledClassDir);
    if (!dir) {
      found.push_back(fail(what + ": " + dir.error().message(),
                           "name an LED under /sys/class/leds or give its folder's path"));
      continue;
    }
    std::ifstream max(*dir + "/max_brightness");
    int brightest = 0;
    if (!(max >> brightest)) {
      found.push_back(fail(what + ": no LED at " + *dir,
                           "`ls /sys/class/leds` lists the LEDs; declare it in the board's "
                           "device tree (dtoverlay=gpio-led,...)"));
      continue;
    }
    if (::access((*dir + "/brightness").c_str(), W_OK) != 0) {
      found.push_back(
          fail(what + ": " + *dir + "/brightness is not writable: " + std::strerror(errno),
               "the package's udev rule lets the kiosk's group write LEDs named "
               "door-*; see \"leds\" in man vantry-checkin"));
      continue;
    }
    found.push_back(
        ok(strprintf("%s at %s, max_brightness %d", what.c_str(), dir->c_str(), brightest)));
  }
  return found;
}

}  // namespace

std::vector<DoorCheck> doorChecks() {
  return {
      {"config", checkConfig}, {"endpoint", checkEndpoint}, {"server", checkServer},
      {"clock", checkClock},   {"buffer", checkBuffer},     {"log", checkEventLog},
      {"panel", checkPanel},   {"sound", checkSound},       {"leds", checkLeds},
  };
}

}  // namespace vantry::check
