// The kiosk's configuration file: where it is, what it holds, the template.
#pragma once

#include <functional>
#include <string>

#include "error/error.hpp"

namespace vantry {

struct Config {
  std::string endpoint;
  std::string username;
  std::string password;
  bool tlsSkipVerify = false;
  // Where the kiosk keeps its counters in the Prometheus text format, for
  // node_exporter's textfile collector; empty: nowhere.
  std::string metricsFile{};
  // The tag reader's input device (best its stable name under
  // /dev/input/by-id/), read by its key codes and grabbed; empty: the
  // reader types into the terminal.
  std::string reader{};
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
// Writes the template at path (owner-only), making its directory first.
Status createDefaultConfig(const std::string& path);

// Decodes the first YAML document of `text` into a Config, applying no
// defaults or validation. Each problem in the error is "line:column text";
// several are joined by "; ".
Result<Config> decodeConfig(const std::string& text);

}  // namespace vantry
