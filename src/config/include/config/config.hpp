// The kiosk's configuration file: where it is, what it holds, the template.
#pragma once

#include <functional>
#include <string>

#include "error/error.hpp"

namespace vantry {

// Where the Basic-authentication password came from.
enum class PasswordSource {
  none,          // no password anywhere: an empty one is sent
  configFile,    // the "password" key
  passwordFile,  // the file "password_file" names
  credential,    // systemd's credential: $CREDENTIALS_DIRECTORY/password
};

// The door's LEDs (config key `leds`): each an LED class name under
// /sys/class/leds or an absolute path to an LED class directory; empty: none.
struct LedNames {
  std::string ok;       // lit while a check-in or check-out card shows
  std::string error;    // lit while an error or refusal card shows
  std::string offline;  // lit while offline or scans wait in the buffer
  bool operator==(const LedNames&) const = default;
};

// The panel's controller (config key `panel`).
enum class PanelKind { ssd1306, sh1106 };

struct Config {
  std::string endpoint;
  std::string username;
  std::string password;
  bool tlsSkipVerify = false;
  // Where the kiosk keeps its counters in the Prometheus text format, for
  // node_exporter's textfile collector; empty: nowhere.
  std::string metricsFile{};

  // --- Whom the kiosk trusts, and where its password comes from ---
  // A PEM file of the CA certificates the endpoint's certificate must chain
  // to, used instead of the system's store ("ca_file"); empty: the system's.
  // A relative path is taken from the configuration file's directory.
  std::string caFile{};
  // One or more "sha256//BASE64" pins of the server's public key, separated
  // by ";" ("pinned_public_key"); empty: no pin. Every connection is checked.
  std::string pinnedPublicKey{};
  // "password_file": the password is that file's first line. A relative path
  // is taken from the configuration file's directory.
  std::string passwordFile{};
  // Where `password` came from, and the file that held it (the configuration
  // file, password_file or systemd's credential; empty for none).
  PasswordSource passwordFrom = PasswordSource::none;
  std::string passwordPath{};

  // What the attendee reads on the screen and the panel: the language of the
  // kiosk's own texts (one of kLanguages; empty or absent: English), and
  // whether the attendee's name is shown.
  std::string language{};
  bool showNames = true;

  // The tag reader's input device (best its stable name under
  // /dev/input/by-id/), read by its key codes and grabbed; empty: the
  // reader types into the terminal.
  std::string reader{};

  // The door's signals: the ALSA PCM its sounds play on (empty: silent),
  // its LEDs, and which controller the panel has.
  std::string sound{};
  LedNames leds{};
  PanelKind panel = PanelKind::ssd1306;
};

// What path resolution consults: the environment and the working directory.
// Production reads the process's own; tests pass others.
struct ConfigLookup {
  // The value of an environment variable, empty when unset.
  std::function<std::string(const char* name)> getenv;
  // Where a "config.yaml" is looked for. The resolved path stays the
  // relative "config.yaml" either way.
  std::string workDir = ".";
};
ConfigLookup processConfigLookup();

// explicitPath (the -config option) wins; then "config.yaml" in the working
// directory; then the per-user default.
std::string resolveConfigPath(const std::string& explicitPath);
std::string resolveConfigPath(const std::string& explicitPath, const ConfigLookup& lookup);
std::string defaultConfigPath();
std::string defaultConfigPath(const ConfigLookup& lookup);
// Reads a regular file of at most 1 MiB. When there is none it creates the
// template and fails with "config created at PATH — please edit it and
// re-run", for the operator to fill it in.
Result<Config> loadConfig(const std::string& path);
// The same, with the environment of `lookup` (CREDENTIALS_DIRECTORY). With
// `createTemplate` false a missing file is only a failure ("reading config:
// open PATH: No such file or directory"): nothing is written.
Result<Config> loadConfig(const std::string& path,
                          const ConfigLookup& lookup,
                          bool createTemplate = true);
// Writes the template at path (owner-only), making its directory first.
Status createDefaultConfig(const std::string& path);

// Decodes the first YAML document of `text` into a Config, applying no
// defaults or validation. Each problem in the error is "line:column text";
// several are joined by "; ".
// Both "password" and "password_file" given (with values) is refused by
// loadConfig; decodeConfig notes it in `passwordFrom`, as configFile with a
// non-empty passwordFile.
Result<Config> decodeConfig(const std::string& text);

}  // namespace vantry
