/*
 * Checks how a FlagSet turns arguments into option values, leftover arguments and an outcome of
 * ok, help or error, and how it words its usage. Options are registered before parse(), which
 * tells known names from unknown ones by them. Values are then read back from the set, while the
 * outcome, message and rest come in the ParseResult. Two tables drive the parsing tests, with a
 * new set for each row so that no value carries over.
 */
#include "flags/flags.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantry::flags {
namespace {

// Holds the program name and option text that parseWithConfig registers, so the two must change
// together.
const std::string kUsage = "Usage of ./kiosk:\n  -config string\n    \tpath to config file\n";

// The outcome decides which fields count: config and rest are compared only for ok, message only
// for error.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;  // for errors, the line before the usage
  std::string config;   // for ok, the option's value
  std::vector<std::string> rest;
};

ParseResult parseWithConfig(const std::vector<std::string>& args, std::string* config) {
  FlagSet set("./kiosk");
  set.addString("config", "", "path to config file");
  ParseResult r = set.parse(args);
  *config = set.value("config");
  return r;
}

TEST(Flags, ParsesTheDocumentedForms) {
  // Parsing stops at the first argument that is not an option: after "-config x extra", "-bogus"
  // lands in rest instead of being rejected. A lone "-" stops it too and is kept, while "--" is
  // dropped. A value is split off at the first "=", so "--config=a=b" gives "a=b", and a separate
  // value is taken even when it looks like an option, as in "-config -h".
  const std::vector<Case> cases = {
      {{}, Outcome::ok, "", "", {}},
      {{"-config", "a.yaml"}, Outcome::ok, "", "a.yaml", {}},
      {{"--config", "a.yaml"}, Outcome::ok, "", "a.yaml", {}},
      {{"-config=a.yaml"}, Outcome::ok, "", "a.yaml", {}},
      {{"--config=a=b"}, Outcome::ok, "", "a=b", {}},
      {{"-config="}, Outcome::ok, "", "", {}},
      {{"-config", "-h"}, Outcome::ok, "", "-h", {}},
      {{"-config", "x", "-config", "y"}, Outcome::ok, "", "y", {}},
      {{"-config", "x", "extra", "-bogus"}, Outcome::ok, "", "x", {"extra", "-bogus"}},
      {{"--", "-bogus"}, Outcome::ok, "", "", {"-bogus"}},
      {{"-", "-config", "x"}, Outcome::ok, "", "", {"-", "-config", "x"}},
      {{"-h"}, Outcome::help, "", "", {}},
      {{"--help"}, Outcome::help, "", "", {}},
      {{"-config", "x", "-help", "-bogus"}, Outcome::help, "", "x", {}},
      {{"-bogus"}, Outcome::error, "flag provided but not defined: -bogus", "", {}},
      {{"--Config=x"}, Outcome::error, "flag provided but not defined: -Config", "", {}},
      {{"-config"}, Outcome::error, "flag needs an argument: -config", "", {}},
      {{"--config"}, Outcome::error, "flag needs an argument: -config", "", {}},
      {{"---config", "x"}, Outcome::error, "bad flag syntax: ---config", "", {}},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x", "", {}},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string config;
    const ParseResult r = parseWithConfig(c.args, &config);
    EXPECT_EQ(r.outcome, c.outcome);
    switch (c.outcome) {
      case Outcome::ok:
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(config, c.config);
        EXPECT_EQ(r.rest, c.rest);
        break;
      case Outcome::help:
        EXPECT_EQ(r.message, kUsage);
        break;
      case Outcome::error:
        // Messages about a well-formed option name it with one dash however it was typed; bad
        // syntax is quoted as given.
        EXPECT_EQ(r.message, c.message + "\n" + kUsage);
        break;
    }
  }
}

TEST(Flags, UsageListsOptionsByName) {
  FlagSet set("prog");
  // Registered in reverse, so the sorted listing cannot come from the order of registration.
  set.addString("zeta", "", "last");
  set.addString("alpha", "", "first");
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n  -alpha string\n    \tfirst\n  -zeta string\n    \tlast\n");
}

}  // namespace
}  // namespace vantry::flags

namespace vantry::flags {
namespace {

// An on/off option stands alone or takes its value after "=", never the next
// argument, so "-check -config x" keeps both.
TEST(Flags, OnOffOptionStandsAloneOrTakesItsValueAfterEquals) {
  struct OnOffCase {
    std::vector<std::string> args;
    Outcome outcome;
    bool on;
    std::string config;
  };
  const std::vector<OnOffCase> cases = {
      {{}, Outcome::ok, false, ""},
      {{"-check"}, Outcome::ok, true, ""},
      {{"--check", "-config", "x"}, Outcome::ok, true, "x"},
      {{"-config", "x", "-check"}, Outcome::ok, true, "x"},
      {{"-check=false"}, Outcome::ok, false, ""},
      {{"--check=TRUE"}, Outcome::ok, true, ""},
      {{"-check=0"}, Outcome::ok, false, ""},
      {{"-check=maybe"}, Outcome::error, false, ""},
  };
  for (const OnOffCase& c : cases) {
    FlagSet set("prog");
    set.addString("config", "", "path to config file");
    set.addBool("check", "check the set-up and exit");
    const ParseResult r = set.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(c.args);
    if (c.outcome == Outcome::ok) {
      // isSet() tells the value, not whether the option appeared: "-check=false" is given and
      // still reads as off.
      EXPECT_EQ(set.isSet("check"), c.on) << ::testing::PrintToString(c.args);
      EXPECT_EQ(set.value("config"), c.config);
    } else {
      // Only the first line is compared, as the usage follows it.
      EXPECT_EQ(r.message.substr(0, r.message.find('\n')),
                "invalid boolean value \"maybe\" for -check");
    }
  }
  FlagSet set("prog");
  set.addBool("check", "check the set-up and exit");
  set.addString("config", "", "path to config file");
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n  -check\n    \tcheck the set-up and exit\n  -config string\n    "
            "\tpath to config file\n");
}

}  // namespace
}  // namespace vantry::flags
