#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_content.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kTemplate =
    "endpoint: \"https://checkin.example.com/api/checkin\"\n"
    "username: \"vantry\"\n"
    "password: \"swap-this\"\n"
    "tls_skip_verify: false\n";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ConfigLookup lookupWith(std::map<std::string, std::string> env, std::string workDir = ".") {
  ConfigLookup lookup;
  lookup.getenv = [env = std::move(env)](const char* name) {
    const auto it = env.find(name);
    return it != env.end() ? it->second : std::string();
  };
  lookup.workDir = std::move(workDir);
  return lookup;
}

// The process's file-creation mask, fixed for the test and put back after.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct DecodeCase {
  std::string yaml;
  Config want;
  std::string error;  // when set, decoding fails with exactly this text
};

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// Nine levels of nine aliases each: a reader that expanded them would build
// 9^9 scalars.
std::string aliasBomb() {
  std::string yaml = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 8; ++i) {
    // std::string first: g++ 12 at -O3 warns, wrongly, on `"literal" + std::string`.
    const std::string prev = std::string("*a") + std::to_string(i - 1);
    yaml += std::string("a") + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            repeated(prev + ", ", 8) + prev + "]\n";
  }
  return yaml;
}

TEST(ConfigDecode, Rules) {
  const std::string ctl = "control characters are not allowed";
  const std::vector<DecodeCase> cases = {
      {"", {}, ""},
      {"# only a comment\n", {}, ""},
      {"---\n", {}, ""},
      {"{}\n", {}, ""},
      {"endpoint: https://h/x\n", {"https://h/x", "", "", false}, ""},
      {"endpoint: 'a'\nusername: \"b\"\npassword: 0123\n", {"a", "b", "0123", false}, ""},
      {"endpoint: true\npassword: 1.50\n", {"true", "", "1.50", false}, ""},
      {"endpoint:\nusername: ~\npassword: null\n", {}, ""},
      {"endpoint: Null\nusername: NULL\npassword: '~'\n", {"", "", "~", false}, ""},
      {"endpoint: e\nEndpoint: other\nextra: [1, 2]\n", {"e", "", "", false}, ""},
      {"\xef\xbb\xbf"
       "endpoint: e\r\nusername: u\r\n",
       {"e", "u", "", false},
       ""},
      {"~\n", {}, ""},
      // Only the first document is read, however broken what follows is.
      {"endpoint: e\n---\nendpoint: second\n", {"e", "", "", false}, ""},
      {"---\nendpoint: e\n...\n--- [\n", {"e", "", "", false}, ""},
      // Duplicate keys at any depth, quoted or not, scalars or collections;
      // the position is the second key's.
      {"endpoint: e\nendpoint: f\n", {}, "2:1 duplicate key"},
      {"other: 1\nother: 2\n", {}, "2:1 duplicate key"},
      {"endpoint: a\n\"endpoint\": b\n", {}, "2:1 duplicate key"},
      {"x:\n  a: 1\n  b: [{c: 1, c: 2}]\n", {}, "3:14 duplicate key"},
      {"[a, {b: c}]: 1\n[a, {b: c}]: 2\n", {}, "2:1 duplicate key"},
      {"[a, {b: c}]: 1\n[a, {b: d}]: 2\n[a]: 3\n\"[1:a]\": 4\nendpoint: e\n",
       {"e", "", "", false},
       ""},
      {"? {a: 1, a: 2}\n: x\n", {}, "1:10 duplicate key"},
      {"endpoint: \"open\n",
       {},
       "2:1 found unexpected end of stream while scanning a quoted scalar at 1:11"},
      {"endpoint: [\n", {}, "2:1 did not find expected node content while parsing a flow node"},
      {"endpoint: {a: b}\n", {}, "1:1 endpoint must be a text value, not a mapping"},
      {"x: 1\npassword:\n  - a\n", {}, "2:1 password must be a text value, not a list"},
      {"- endpoint\n", {}, "1:1 the top level must be a mapping of keys to values"},
      {"word\n", {}, "1:1 the top level must be a mapping of keys to values"},
      {"'word'\n", {}, "1:1 the top level must be a mapping of keys to values"},
      {"[]\n", {}, "1:1 the top level must be a mapping of keys to values"},
      {"tls_skip_verify: [true]\n", {}, "1:1 tls_skip_verify must be a boolean, not a list"},
      {"endpoint: {}\ntls_skip_verify: 1\n",
       {},
       "1:1 endpoint must be a text value, not a mapping; "
       "2:18 invalid boolean for tls_skip_verify: 1"},
      // Text that is not UTF-8, and characters YAML does not allow, are
      // refused where they stand; so is UTF-16.
      {"endpoint: e\npassword: \xff\nusername: u\n", {}, "2:11 invalid leading UTF-8 octet"},
      {"endpoint: \"\xc3\xa9t\xc3\"\n", {}, "1:14 invalid trailing UTF-8 octet"},
      {std::string("endpoint: >\t\0seamenr': b", 24), {}, "1:13 " + ctl},
      {std::string("endpoint: >\n  a\0b\n", 18), {}, "2:4 " + ctl},
      {"endpoint: e\npassword: a\x1b[2Jb\n", {}, "2:12 " + ctl},
      {"endpoint: a\x7f"
       "b\n",
       {},
       "1:12 " + ctl},
      {"endpoint: \"\xc3\xa9\xc2\x80\"\n", {}, "1:13 " + ctl},
      {"endpoint: 'x\xef\xbf\xbe'\n", {}, "1:13 " + ctl},
      {std::string("\xff\xfe"
                   "e\0:\0 \0x\0",
                   10),
       {},
       "1:1 invalid leading UTF-8 octet"},
      {"endpoint: \xc3\xa9t\xc3\xa9\n", {"\xc3\xa9t\xc3\xa9", "", "", false}, ""},
      // The YAML 1.1 line breaks, raw, anywhere; their escapes are fine.
      {"endpoint: \"a\xc2\x85"
       "b\"\n",
       {},
       "1:13 raw line break U+0085 is not allowed; write it as \\N inside double quotes"},
      {"endpoint: e\npassword: x\xe2\x80\xa8y\n",
       {},
       "2:12 raw line break U+2028 is not allowed; write it as \\L inside double quotes"},
      {"endpoint: '\xc3\xa9\xe2\x80\xa9'\n",
       {},
       "1:13 raw line break U+2029 is not allowed; write it as \\P inside double quotes"},
      {"endpoint: \"\\N\\L\\P\"\n", {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "", "", false}, ""},
      // Quoted values with doubled quotes, escapes and line folding.
      {"password: 'it''''s'\n", {"", "", "it''s", false}, ""},
      {"endpoint: '''''abc'  # note\n", {"''abc", "", "", false}, ""},
      {"endpoint:\n  'a''''b  \n   c\n\n\n   d '''' '\n", {"a''b c\n\nd '' ", "", "", false}, ""},
      {"endpoint: 'a \t\r\n  b'\r\n", {"a b", "", "", false}, ""},
      {"endpoint: \"a\\\\\t\n  b\"\n", {"a\\ b", "", "", false}, ""},
      {"endpoint: \"a\\ \n  b\"\n", {"a  b", "", "", false}, ""},
      {"endpoint: \"t\\t\\x41\\u00e9 \\\n   joined\"\n",
       {"t\tA\xc3\xa9 joined", "", "", false},
       ""},
      // Block values: an empty line before a more-indented one, indentation
      // and chomping indicators, folding.
      {"endpoint: |\n  two\n  lines\n", {"two\nlines\n", "", "", false}, ""},
      {"endpoint: >\n  a\n  \n   b\n", {"a\n\n b\n", "", "", false}, ""},
      {"x: 1\nendpoint: |+2 # c\n   two\n  lines\n\n", {" two\nlines\n\n", "", "", false}, ""},
      {"endpoint: >-\n  folded\n  line\n\n  next\n", {"folded line\nnext", "", "", false}, ""},
      // A block value whose first line starts with a tab needs its
      // indentation written out.
      {"endpoint: |\n  \tx\n",
       {},
       "2:3 found a tab character where an indentation space is expected while scanning a "
       "block scalar at 1:11"},
      {"endpoint: |2\n  \tx\n", {"\tx\n", "", "", false}, ""},
      // Aliases give their anchor's scalar, style and all; an alias to a
      // list or mapping fails where text belongs, as the list or mapping
      // would; nothing is expanded.
      {"endpoint: &e x\nusername: *e\n", {"x", "x", "", false}, ""},
      {"a: &n ~\nb: &q '~'\nendpoint: *q\nusername: *n\n", {"~", "", "", false}, ""},
      {"a: &y 'yes'\n&k endpoint: e\ntls_skip_verify: *y\n", {"e", "", "", true}, ""},
      {"a: &t 'true'\ntls_skip_verify: *t\n",
       {},
       "2:18 invalid boolean for tls_skip_verify: 'true'"},
      {"&k endpoint: e\n*k : f\n", {}, "2:1 duplicate key"},
      {"a: &m {endpoint: x}\nendpoint: *m\n",
       {},
       "2:1 endpoint must be a text value, not a mapping"},
      {"a: &l [1]\ntls_skip_verify: *l\n", {}, "2:1 tls_skip_verify must be a boolean, not a list"},
      {"a: &m {endpoint: x}\n<<: *m\n", {}, ""},
      {"a: &r [*r]\nendpoint: e\n", {"e", "", "", false}, ""},
      {"endpoint: *nope\n", {}, "1:11 undefined alias *nope"},
      {"a: &x 1\nb: &x [2]\nendpoint: *x\n", {}, "3:1 endpoint must be a text value, not a list"},
      {aliasBomb() + "endpoint: e\n", {"e", "", "", false}, ""},
      {aliasBomb() + "password: *a8\n", {}, "10:1 password must be a text value, not a list"},
      // Nesting stops at 64 levels, the top-level mapping included.
      {"endpoint: e\nx: " + repeated("[", 63) + repeated("]", 63) + "\n", {"e", "", "", false}, ""},
      {"endpoint: e\nx: " + repeated("[", 100000) + "\n",
       {},
       "2:67 lists and mappings nest deeper than 64 levels"},
      {"endpoint: e\nx:\n" + repeated("- ", 70) + "y\n",
       {},
       "3:127 lists and mappings nest deeper than 64 levels"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 200));
    const Result<Config> r = decodeConfig(c.yaml);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().has(ErrorKind::parse));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->endpoint, c.want.endpoint);
    EXPECT_EQ(r->username, c.want.username);
    EXPECT_EQ(r->password, c.want.password);
    EXPECT_EQ(r->tlsSkipVerify, c.want.tlsSkipVerify);
  }
}

// Values known by construction, written the ways YAML quotes them, must come
// back exactly: the reader and the walk may not lose, add or change a byte.
TEST(ConfigDecode, GeneratedValuesComeBackExactly) {
  // Characters that quoting and folding treat specially, and some that are
  // more than one byte long.
  const std::vector<std::string> alphabet = {"a",
                                             "Z",
                                             "0",
                                             " ",
                                             " ",
                                             "\t",
                                             "'",
                                             "''",
                                             "\"",
                                             "\\",
                                             "#",
                                             ":",
                                             "-",
                                             "|",
                                             ">",
                                             "\n",
                                             "\n\n",
                                             "\xc3\xa9",
                                             "\xe6\x97\xa5",
                                             "\xf0\x9f\x99\x82",
                                             "\x01",
                                             std::string(1, '\0')};
  std::mt19937 rng(13);
  const auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> pieces;
    std::string value;
    const std::size_t length = pick(12);
    for (std::size_t i = 0; i < length; ++i) {
      pieces.push_back(alphabet[pick(alphabet.size())]);
      value += pieces.back();
    }
    SCOPED_TRACE(::testing::PrintToString(value));

    // Double quotes: every character has an escape, and a long value may be
    // continued on the next line with a backslash before the break, where
    // the next character is not white space (which would be dropped).
    std::string dq = "\"";
    for (const std::string& piece : pieces) {
      if (piece[0] != ' ' && piece[0] != '\t' && pick(4) == 0) {
        dq += "\\\n   ";
      }
      for (const char c : piece) {
        switch (c) {
          case '"':
            dq += "\\\"";
            break;
          case '\\':
            dq += "\\\\";
            break;
          case '\n':
            dq += "\\n";
            break;
          case '\t':
            dq += pick(2) == 0 ? "\\t" : "\t";
            break;
          case '\0':
            dq += "\\0";
            break;
          case '\x01':
            dq += "\\x01";
            break;
          default:
            dq += c;
        }
      }
    }
    dq += "\"";
    std::vector<std::string> forms = {dq};

    // Single quotes, on one line: only the quote itself is doubled.
    if (value.find_first_of(std::string("\n\x01\0", 3)) == std::string::npos) {
      std::string sq = "'";
      for (const char c : value) {
        sq += c == '\'' ? std::string("''") : std::string(1, c);
      }
      forms.push_back(sq + "'");
    }

    // A literal block with its indentation given: each line as it is,
    // every line break kept, none added.
    if (value.find_first_of(std::string("\x01\0", 2)) == std::string::npos) {
      std::string block = value.empty() || value.back() != '\n' ? "|2-\n" : "|2+\n";
      std::size_t start = 0;
      while (start < value.size()) {
        std::size_t end = value.find('\n', start);
        if (end == std::string::npos) {
          end = value.size();
        }
        block += "  " + value.substr(start, end - start) + "\n";
        start = end + 1;
      }
      forms.push_back(block);
    }

    for (const std::string& form : forms) {
      const std::string end = form.back() == '\n' ? "" : "\n";
      const Result<Config> r = decodeConfig("endpoint: " + form + end + "username: u\n");
      ASSERT_TRUE(r.has_value()) << form << "\n" << r.error().message();
      EXPECT_EQ(r->endpoint, value) << form;
      EXPECT_EQ(r->username, "u") << form;
    }
  }
}

// The metrics file is a text like the others: absent, null or empty it is
// off; a list is refused like any text key's.
TEST(ConfigDecode, MetricsFile) {
  const std::vector<std::pair<std::string, std::string>> off = {
      {"endpoint: e\n", ""},
      {"endpoint: e\nmetrics_file:\n", ""},
      {"endpoint: e\nmetrics_file: ''\n", ""},
      {"endpoint: e\nmetrics_file: /var/lib/prometheus/node-exporter/vantry-checkin.prom\n",
       "/var/lib/prometheus/node-exporter/vantry-checkin.prom"},
      {"endpoint: e\nMetrics_file: x.prom\n", ""}};
  for (const auto& [yaml, want] : off) {
    Result<Config> r = decodeConfig(yaml);
    ASSERT_TRUE(r.has_value()) << yaml;
    EXPECT_EQ(r->metricsFile, want) << yaml;
  }
  Result<Config> r = decodeConfig("endpoint: e\nmetrics_file: [a]\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "2:1 metrics_file must be a text value, not a list");
}

// The reader's device is a text like the others: absent, null or empty the
// reader types into the terminal.
TEST(ConfigDecode, ReaderDevice) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"endpoint: e\n", ""},
      {"endpoint: e\nreader:\n", ""},
      {"endpoint: e\nreader: /dev/input/by-id/usb-Reader-event-kbd\n",
       "/dev/input/by-id/usb-Reader-event-kbd"}};
  for (const auto& [yaml, want] : cases) {
    Result<Config> r = decodeConfig(yaml);
    ASSERT_TRUE(r.has_value()) << yaml;
    EXPECT_EQ(r->reader, want) << yaml;
  }
  Result<Config> r = decodeConfig("endpoint: e\nreader: {a: b}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "2:1 reader must be a text value, not a mapping");
}

TEST(ConfigDecode, BooleanSpellings) {
  const std::map<std::string, bool> accepted = {
      {"true", true},   {"True", true}, {"TRUE", true},  {"false", false},  {"False", false},
      {"FALSE", false}, {"yes", true},  {"'Yes'", true}, {"\"YES\"", true}, {"y", true},
      {"'Y'", true},    {"on", true},   {"On", true},    {"\"ON\"", true},  {"no", false},
      {"'No'", false},  {"NO", false},  {"n", false},    {"\"N\"", false},  {"off", false},
      {"'Off'", false}, {"OFF", false}, {"", false},     {"~", false},
  };
  for (const auto& [text, want] : accepted) {
    SCOPED_TRACE(text);
    const Result<Config> r = decodeConfig("tls_skip_verify: " + text + "\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->tlsSkipVerify, want);
  }
  for (const std::string text :
       {"\"true\"", "'false'", "'TRUE'", "1", "0", "maybe", "yess", "'null'", "!!bool 1"}) {
    SCOPED_TRACE(text);
    const Result<Config> r = decodeConfig("tls_skip_verify: " + text + "\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("1:", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("invalid boolean for tls_skip_verify: "), std::string::npos);
  }
}

// What the attendee reads: the language and whether names are shown.
TEST(ConfigLoad, LanguageAndShowNames) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  const struct {
    std::string yaml;
    std::string language;
    bool showNames;
  } accepted[] = {
      {"", "en", true},
      {"language:\nshow_names:\n", "en", true},
      {"language: ''\n", "en", true},
      {"language: de\nshow_names: false\n", "de", false},
      {"language: \"fr\"\nshow_names: no\n", "fr", false},
      {"language: es\nshow_names: true\n", "es", true},
      {"language: nl\n", "nl", true},
      {"language: it\n", "it", true},
      {"language: en\n", "en", true},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.yaml);
    writeFile(path, "endpoint: e\n" + c.yaml);
    Result<Config> cfg = loadConfig(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->language, c.language);
    EXPECT_EQ(cfg->showNames, c.showNames);
  }
  // An unknown language names the key and the languages there are; so does
  // a known one in the wrong case.
  for (const std::string language : {"xx", "DE", "de_DE", "german"}) {
    writeFile(path, "endpoint: e\nlanguage: " + language + "\n");
    Result<Config> cfg = loadConfig(path);
    ASSERT_FALSE(cfg.has_value()) << language;
    EXPECT_EQ(
        cfg.error().message(),
        "language \"" + language + "\" is not known: the languages are en, de, es, fr, it, nl");
  }
  const struct {
    std::string yaml;
    std::string error;
  } refused[] = {
      {"show_names: maybe\n", "parsing config: 2:13 invalid boolean for show_names: maybe"},
      {"show_names: [a]\n", "parsing config: 2:1 show_names must be a boolean, not a list"},
      {"language: {a: b}\n", "parsing config: 2:1 language must be a text value, not a mapping"},
  };
  for (const auto& c : refused) {
    writeFile(path, "endpoint: e\n" + c.yaml);
    Result<Config> cfg = loadConfig(path);
    ASSERT_FALSE(cfg.has_value()) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.error);
  }
}

TEST(ConfigPath, DefaultFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/vantry-checkin/config.yaml"},
      {{{"XDG_CONFIG_HOME", "/x/./y/../z/"}}, "/x/z/vantry-checkin/config.yaml"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.config/vantry-checkin/config.yaml"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config/vantry-checkin/config.yaml"},
      {{{"XDG_CONFIG_HOME", "rel"}}, "vantry-checkin/config.yaml"},
      {{}, "vantry-checkin/config.yaml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultConfigPath(lookupWith(c.env)), c.want) << c.want;
  }
}

TEST(ConfigPath, ExplicitThenWorkingDirectoryThenDefault) {
  TempDir dir;
  const ConfigLookup lookup = lookupWith({{"HOME", "/home/u"}}, dir.path().string());
  const std::string fallback = "/home/u/.config/vantry-checkin/config.yaml";
  EXPECT_EQ(resolveConfigPath("", lookup), fallback);
  EXPECT_EQ(resolveConfigPath("some/./where.yaml", lookup), "some/./where.yaml");

  // A dangling link counts as absent; a file or a directory counts as there.
  ASSERT_EQ(::symlink("nowhere", dir.file("config.yaml").c_str()), 0);
  EXPECT_EQ(resolveConfigPath("", lookup), fallback);
  ASSERT_EQ(::unlink(dir.file("config.yaml").c_str()), 0);
  writeFile(dir.file("config.yaml"), "endpoint: e\n");
  EXPECT_EQ(resolveConfigPath("", lookup), "config.yaml");
  EXPECT_EQ(resolveConfigPath("other.yaml", lookup), "other.yaml");
  ASSERT_EQ(::unlink(dir.file("config.yaml").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("config.yaml").c_str(), 0755), 0);
  EXPECT_EQ(resolveConfigPath("", lookup), "config.yaml");
}

TEST(ConfigLoad, DefaultsAndValidation) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  writeFile(path, "endpoint: https://h/api\nusername: ''\n");
  Result<Config> cfg = loadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->endpoint, "https://h/api");
  EXPECT_EQ(cfg->username, "vantry");
  EXPECT_EQ(cfg->password, "");
  EXPECT_FALSE(cfg->tlsSkipVerify);

  for (const std::string text : {"", "username: u\n", "endpoint: ''\n", "endpoint: ~\n"}) {
    writeFile(path, text);
    cfg = loadConfig(path);
    ASSERT_FALSE(cfg.has_value()) << text;
    EXPECT_EQ(cfg.error().message(), "endpoint is required in config");
  }

  writeFile(path, "endpoint: e\ntls_skip_verify: \"true\"\n");
  cfg = loadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "parsing config: 2:18 invalid boolean for tls_skip_verify: \"true\"");
  EXPECT_EQ(cfg.error().cause()->message(), "2:18 invalid boolean for tls_skip_verify: \"true\"");
  EXPECT_TRUE(cfg.error().has(ErrorKind::parse));
}

// The password from the configuration, from password_file (its first line,
// the line break dropped, a relative path taken beside the configuration),
// or from systemd's credential when neither key is given.
TEST(ConfigLoad, ThePasswordComesFromTheFileTheCredentialOrTheConfiguration) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("etc"));
  std::filesystem::create_directories(dir.file("creds"));
  const std::string path = dir.file("etc/c.yaml");
  writeFile(dir.file("etc/door.pass"), "s3cret 0123\r\nsecond line\n");
  writeFile(dir.file("creds/password"), "from-systemd\n");
  const ConfigLookup withCredential = lookupWith({{"CREDENTIALS_DIRECTORY", dir.file("creds")}});
  const struct {
    std::string yaml;
    std::string password;
    PasswordSource from;
    std::string source;
  } cases[] = {
      {"password_file: door.pass\n", "s3cret 0123", PasswordSource::passwordFile,
       dir.file("etc/door.pass")},
      {"password_file: " + dir.file("etc/door.pass") + "\n", "s3cret 0123",
       PasswordSource::passwordFile, dir.file("etc/door.pass")},
      {"password: inline\n", "inline", PasswordSource::configFile, path},
      {"password: ''\n", "", PasswordSource::configFile, path},
      {"password: ~\n", "from-systemd", PasswordSource::credential, dir.file("creds/password")},
      {"", "from-systemd", PasswordSource::credential, dir.file("creds/password")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    writeFile(path, "endpoint: e\n" + c.yaml);
    const Result<Config> cfg = loadConfig(path, withCredential);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->passwordFrom, c.from);
    EXPECT_EQ(cfg->passwordPath, c.source);
  }
  // Without the credential's directory, nothing: an empty password.
  writeFile(path, "endpoint: e\n");
  const Result<Config> none = loadConfig(path, lookupWith({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->password, "");
  EXPECT_EQ(none->passwordFrom, PasswordSource::none);
  // An empty password file is an empty password.
  writeFile(dir.file("etc/empty.pass"), "");
  writeFile(path, "endpoint: e\npassword_file: empty.pass\n");
  const Result<Config> empty = loadConfig(path, lookupWith({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->password, "");
}

TEST(ConfigLoad, BothPasswordKeysOrAnUnusableSecretOrPinStopTheStart) {
  TempDir dir;
  const std::string path = dir.file("c.yaml");
  writeFile(dir.file("p"), "x\n");
  writeFile(dir.file("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  const std::string pin = "sha256//" + std::string(43, 'A') + "=";
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"password: a\npassword_file: p\n",
       "password and password_file are both set in config: keep one of them"},
      {"password: ''\npassword_file: p\n",
       "password and password_file are both set in config: keep one of them"},
      {"password_file: missing\n",
       "reading password_file: open " + dir.file("missing") + ": No such file or directory"},
      {"ca_file: missing.pem\n",
       "reading ca_file: open " + dir.file("missing.pem") + ": No such file or directory"},
      {"pinned_public_key: sha256//abc\n",
       "pinned_public_key: \"sha256//abc\" is not a pin: write sha256// and the base64 of the "
       "SHA-256 of the server's public key (44 characters), several separated by ;"},
      {"pinned_public_key: \"" + pin + ";\"\n",
       "pinned_public_key: \"\" is not a pin: write sha256// and the base64 of the SHA-256 of the "
       "server's public key (44 characters), several separated by ;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    writeFile(path, "endpoint: e\n" + c.yaml);
    const Result<Config> cfg = loadConfig(path, lookupWith({}));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.error);
  }
  // Pins are kept as libcurl takes them, blanks around each dropped; the CA
  // file's path is taken beside the configuration.
  writeFile(path,
            "endpoint: e\nca_file: ca.pem\npinned_public_key: \" " + pin + " ; " + pin + "\"\n");
  const Result<Config> cfg = loadConfig(path, lookupWith({}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->pinnedPublicKey, pin + ";" + pin);
  EXPECT_EQ(cfg->caFile, dir.file("ca.pem"));
}

TEST(ConfigLoad, FirstRunWritesAPrivateTemplateThroughMissingDirectories) {
  Umask mask(022);
  TempDir dir;
  const std::string path = dir.file("a/b/config.yaml");
  const Result<Config> cfg = loadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "config created at " + path + " \u2014 please edit it and re-run");
  EXPECT_EQ(readFile(path), kTemplate);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
  EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);

  // Loaded back unedited, the template is a valid configuration.
  const Result<Config> again = loadConfig(path);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->endpoint, "https://checkin.example.com/api/checkin");
  EXPECT_EQ(again->username, "vantry");
  EXPECT_EQ(again->password, "swap-this");
  EXPECT_FALSE(again->tlsSkipVerify);
}

// Writing the template is a success of its own; only loadConfig makes the
// run stop on it.
TEST(ConfigLoad, CreatingTheTemplateSucceeds) {
  Umask mask(022);
  TempDir dir;
  const std::string path = dir.file("d/config.yaml");
  const Status created = createDefaultConfig(path);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(readFile(path), kTemplate);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ConfigLoad, ThePathIsShownAsGiven) {
  TempDir dir;
  const std::string path = dir.file("x") + "//./y/config.yaml";
  const Result<Config> cfg = loadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "config created at " + path + " \u2014 please edit it and re-run");
  EXPECT_EQ(readFile(dir.file("x/y/config.yaml")), kTemplate);
}

TEST(ConfigLoad, ReadFailuresAreWrapped) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("config.yaml").c_str(), 0755), 0);
  writeFile(dir.file("plain"), "x");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A valid configuration with a comment that takes it one byte past 1 MiB.
  std::string big = "endpoint: e\n#";
  big.resize((1u << 20) + 1, 'x');
  writeFile(dir.file("big.yaml"), big);
  struct Case {
    std::string path;
    std::string want;
    bool syscall;  // the cause is the system's own failure
  };
  std::vector<Case> cases = {
      {dir.file("config.yaml"),
       "reading config: read " + dir.file("config.yaml") + ": Is a directory", true},
      {dir.file("plain/config.yaml"),
       "reading config: open " + dir.file("plain/config.yaml") + ": Not a directory", true},
      // Neither may be read to its end, and a named pipe without a writer
      // would not even open.
      {"/dev/zero", "reading config: read /dev/zero: not a regular file (a character device)",
       false},
      {dir.file("fifo"),
       "reading config: read " + dir.file("fifo") + ": not a regular file (a named pipe)", false},
      {dir.file("big.yaml"),
       "reading config: read " + dir.file("big.yaml") + ": the file is larger than 1 MiB", false},
  };
  // A regular file that reports no size yet reads on far past 1 MiB: only
  // the bound on the read itself stops it.
  const std::string endless = "/proc/self/pagemap";
  struct stat st {};
  if (::stat(endless.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    cases.push_back(
        {endless, "reading config: read " + endless + ": the file is larger than 1 MiB", false});
  }
  for (const Case& c : cases) {
    const Result<Config> cfg = loadConfig(c.path);
    ASSERT_FALSE(cfg.has_value()) << c.path;
    EXPECT_EQ(cfg.error().message(), c.want);
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->kind() == ErrorKind::syscall, c.syscall) << c.path;
  }

  // Exactly 1 MiB is read.
  big.pop_back();
  writeFile(dir.file("big.yaml"), big);
  const Result<Config> cfg = loadConfig(dir.file("big.yaml"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->endpoint, "e");
}

TEST(ConfigLoad, UnreadableFileIsNotReplaced) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the superuser";
  }
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  writeFile(path, "endpoint: e\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const Result<Config> cfg = loadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "reading config: open " + path + ": Permission denied");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(readFile(path), "endpoint: e\n");
}

TEST(ConfigLoad, TemplateFailuresAreWrapped) {
  TempDir dir;
  // A dangling link where a directory should be: the file is missing, but
  // the directory cannot be made.
  ASSERT_EQ(::symlink("gone", dir.file("link").c_str()), 0);
  Result<Config> cfg = loadConfig(dir.file("link/config.yaml"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "creating config directory: mkdir " + dir.file("link") + ": File exists");

  // A dangling link as the file itself, pointing into a missing directory.
  ASSERT_EQ(::symlink("nodir/file", dir.file("config.yaml").c_str()), 0);
  cfg = loadConfig(dir.file("config.yaml"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "writing default config: open " + dir.file("config.yaml") +
                                       ": No such file or directory");
}

}  // namespace
}  // namespace vantry
