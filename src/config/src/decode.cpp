// Decoding the configuration file's YAML into a Config.
//
// The strict YAML reader hands over the top-level keys; the file's rules are
// applied here. YAML types are not resolved by the reader, so the null and
// boolean rules are decided here from each scalar's quoting style.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "yaml/reader.hpp"

namespace vantry {

namespace {

std::optional<bool> parseBool(const yaml::Scalar& s) {
  // Unquoted only: YAML's core true/false spellings.
  static constexpr std::array<std::string_view, 3> kTrueWords = {"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalseWords = {"false", "False", "FALSE"};
  // Quoted or not: the older yes/no/on/off family.
  static constexpr std::array<std::string_view, 8> kYes = {"y",   "Y",  "yes", "Yes",
                                                           "YES", "on", "On",  "ON"};
  static constexpr std::array<std::string_view, 8> kNo = {"n",  "N",   "no",  "No",
                                                          "NO", "off", "Off", "OFF"};
  auto in = [&s](const auto& words) {
    for (std::string_view w : words) {
      if (w == s.value) {
        return true;
      }
    }
    return false;
  };
  if (s.plain() && in(kTrueWords)) {
    return true;
  }
  if (s.plain() && in(kFalseWords)) {
    return false;
  }
  if (in(kYes)) {
    return true;
  }
  if (in(kNo)) {
    return false;
  }
  return std::nullopt;
}

const char* kindName(yaml::NodeKind kind) {
  return kind == yaml::NodeKind::mapping ? "a mapping" : "a list";
}

// The text field an entry names, or none for a key the file may hold
// without meaning anything.
std::string* textField(Config& config, std::string_view key) {
  struct Field {
    std::string_view key;
    std::string Config::*member;
  };
  static constexpr std::array<Field, 9> kFields = {{
      {"endpoint", &Config::endpoint},
      {"username", &Config::username},
      {"password", &Config::password},
      {"metrics_file", &Config::metricsFile},
      {"ca_file", &Config::caFile},
      {"pinned_public_key", &Config::pinnedPublicKey},
      {"password_file", &Config::passwordFile},
      {"language", &Config::language},
      {"reader", &Config::reader},
  }};
  for (const Field& field : kFields) {
    if (field.key == key) {
      return &(config.*field.member);
    }
  }
  return nullptr;
}

// A text value, or a problem noted: what `name` holds must be a scalar.
void text(std::string& out,
          const std::string& name,
          const yaml::Position& keyAt,
          const yaml::Node& node,
          std::vector<std::string>& problems) {
  if (node.kind != yaml::NodeKind::scalar) {
    problems.push_back(
        yaml::located(keyAt, name + " must be a text value, not " + kindName(node.kind)));
  } else if (node.scalar.null()) {
    out.clear();
  } else {
    out = node.scalar.value;
  }
}

// The door's keys: `sound`, `leds` (a mapping of ok, error, offline) and
// `panel`. True when the entry was one of them.
bool applyDoor(Config& config, const yaml::Entry& entry, std::vector<std::string>& problems) {
  const yaml::Node& node = entry.value;
  if (entry.key == "sound") {
    text(config.sound, entry.key, entry.keyAt, node, problems);
    return true;
  }
  if (entry.key == "panel") {
    std::string kind;
    text(kind, entry.key, entry.keyAt, node, problems);
    if (kind.empty() || kind == "ssd1306") {
      config.panel = PanelKind::ssd1306;
    } else if (kind == "sh1106") {
      config.panel = PanelKind::sh1106;
    } else {
      problems.push_back(
          yaml::located(node.at, "panel must be ssd1306 or sh1106, not " + node.scalar.shown()));
    }
    return true;
  }
  if (entry.key != "leds") {
    return false;
  }
  if (node.kind == yaml::NodeKind::scalar && node.scalar.null()) {
    config.leds = {};
    return true;
  }
  if (node.kind != yaml::NodeKind::mapping) {
    problems.push_back(yaml::located(
        entry.keyAt, "leds must be a mapping of ok, error and offline, not a text value"));
    return true;
  }
  for (const yaml::Entry& member : entry.members) {
    std::string* out = member.key == "ok"        ? &config.leds.ok
                       : member.key == "error"   ? &config.leds.error
                       : member.key == "offline" ? &config.leds.offline
                                                 : nullptr;
    if (out == nullptr) {
      problems.push_back(
          yaml::located(member.keyAt, "leds has no key " + member.key + " (ok, error, offline)"));
      continue;
    }
    text(*out, "leds." + member.key, member.keyAt, member.value, problems);
    if (!out->empty() && out->front() != '/' &&
        (*out == "." || *out == ".." || out->find('/') != std::string::npos)) {
      problems.push_back(
          yaml::located(member.value.at, "leds." + member.key +
                                             " must be an LED's name in /sys/class/leds or an "
                                             "absolute path, not " +
                                             member.value.scalar.shown()));
    }
  }
  return true;
}

// Applies one top-level entry; a problem is noted, not returned, so every
// field's problem is reported at once.
// A boolean entry into out; a null leaves it false.
void applyBool(bool& out, const yaml::Entry& entry, std::vector<std::string>& problems) {
  const yaml::Node& node = entry.value;
  if (node.kind != yaml::NodeKind::scalar) {
    problems.push_back(
        yaml::located(entry.keyAt, entry.key + " must be a boolean, not " + kindName(node.kind)));
  } else if (node.scalar.null()) {
    out = false;
  } else if (std::optional<bool> b = parseBool(node.scalar)) {
    out = *b;
  } else {
    problems.push_back(
        yaml::located(node.at, "invalid boolean for " + entry.key + ": " + node.scalar.shown()));
  }
}

void apply(Config& config, const yaml::Entry& entry, std::vector<std::string>& problems) {
  const yaml::Node& node = entry.value;
  if (applyDoor(config, entry, problems)) {
    return;
  }
  if (entry.key == "tls_skip_verify") {
    applyBool(config.tlsSkipVerify, entry, problems);
    return;
  }
  // What the attendee reads: the language, and whether names are shown.
  if (entry.key == "show_names") {
    // A bare `show_names:` is not a choice to hide them.
    if (node.kind == yaml::NodeKind::scalar && node.scalar.null()) {
      config.showNames = true;
      return;
    }
    applyBool(config.showNames, entry, problems);
    return;
  }
  std::string* out = textField(config, entry.key);
  if (out == nullptr) {
    return;
  }
  if (node.kind != yaml::NodeKind::scalar) {
    problems.push_back(yaml::located(
        entry.keyAt, entry.key + " must be a text value, not " + kindName(node.kind)));
  } else if (node.scalar.null()) {
    out->clear();
  } else {
    *out = node.scalar.value;
    if (entry.key == "password") {
      config.passwordFrom = PasswordSource::configFile;
    }
  }
}

}  // namespace

Result<Config> decodeConfig(const std::string& text) {
  const yaml::Document document = TRY(yaml::readDocument(text));
  std::vector<std::string> problems;
  if (document.root && document.root->kind != yaml::NodeKind::mapping &&
      (document.root->kind != yaml::NodeKind::scalar || !document.root->scalar.null())) {
    problems.push_back(
        yaml::located(document.root->at, "the top level must be a mapping of keys to values"));
  }
  Config config;
  for (const yaml::Entry& entry : document.entries) {
    apply(config, entry, problems);
  }
  if (problems.empty()) {
    return config;
  }
  std::string msg;
  for (const std::string& p : problems) {
    msg += (msg.empty() ? "" : "; ") + p;
  }
  return Error(msg, ErrorKind::parse);
}

}  // namespace vantry
