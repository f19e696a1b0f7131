// A small command-line option parser for text-valued and on/off options.
//
// Options are written with one or two dashes ("-config x", "--config=x").
// Parsing stops at the first argument that is not an option, or after "--".
// Parsing never prints or exits: it returns what happened and the text the
// caller should show, so the caller decides about standard error and status.
#pragma once

#include <string>
#include <vector>

namespace vantry::flags {

enum class Outcome {
  ok,     // options parsed; values are set
  help,   // -h or -help was given: show `message` (the usage), exit 0
  error,  // a bad option: show `message` (the problem and the usage), exit 2
};

struct ParseResult {
  Outcome outcome = Outcome::ok;
  std::string message;            // empty for ok
  std::vector<std::string> rest;  // the arguments after the options
};

class FlagSet {
 public:
  // program is the name the usage text shows, normally argv[0] as started.
  explicit FlagSet(std::string program);

  // Defines a text option; `value()` yields defaultValue until it is given.
  void addString(std::string name, std::string defaultValue, std::string usage);

  // Defines an on/off option: given alone ("-check") it is on; a value may be
  // joined with "=" (true/false, 1/0, t/f, in any letter case) and is never
  // taken from the next argument. `isSet()` tells whether it is on.
  void addBool(std::string name, std::string usage);
  bool isSet(const std::string& name) const;

  // args are the arguments after the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // The value of a defined option (empty for an unknown name).
  const std::string& value(const std::string& name) const;

  // "Usage of PROGRAM:" and one entry per option, sorted by name.
  std::string usage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string value;
    bool onOff = false;
  };

  Option* find(const std::string& name);
  // Handles args[i]; advances i past what it consumed. False when parsing
  // ends here, with `result` saying why.
  bool parseOne(const std::vector<std::string>& args, std::size_t& i, ParseResult& result);
  ParseResult failure(const std::string& problem) const;

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace vantry::flags
