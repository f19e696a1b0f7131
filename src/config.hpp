// The kiosk's configuration file: where it is, what it holds, the template.
#pragma once

#include <string>

#include "error/error.hpp"

namespace vantry {

struct Config {
  std::string Endpoint;
  std::string Username;
  std::string Password;
  bool TLSSkipVerify = false;
};

// explicitPath (the -config option) wins; then "config.yaml" in the working
// directory; then the per-user default.
std::string resolveConfigPath(const std::string& explicitPath);
std::string defaultConfigPath();
Result<Config> loadConfig(const std::string& path);
// Always returns an error: the created-at message on success.
Error createDefaultConfig(const std::string& path);

}  // namespace vantry
