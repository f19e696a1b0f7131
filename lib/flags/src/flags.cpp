/*
 * Matches command-line arguments against a list of defined options and builds the usage text.
 * Options are defined first; parse then walks the arguments with an index that parseOne moves past
 * whatever it consumes. Values are kept as text in the option itself, where value and isSet read
 * them back. A bad option or a help request ends the walk with a message that contains the usage.
 */
#include "flags/flags.hpp"

#include <algorithm>

namespace vantry::flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::addString(std::string name, std::string defaultValue, std::string usage) {
  options_.push_back({std::move(name), std::move(usage), std::move(defaultValue)});
}

void FlagSet::addBool(std::string name, std::string usage) {
  // Starting at "false" keeps an on/off option to the two words isSet compares with.
  options_.push_back({std::move(name), std::move(usage), "false", true});
}

bool FlagSet::isSet(const std::string& name) const {
  return value(name) == "true";
}

namespace {

// An on/off option's value as "true" or "false"; empty when it is neither.
std::string onOffValue(std::string text) {
  // Letters are folded by hand, so the process locale has no influence. The text is a copy, which
  // leaves the caller's spelling intact for its error message.
  for (char& c : text) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (text == "1" || text == "t" || text == "true") {
    return "true";
  }
  if (text == "0" || text == "f" || text == "false") {
    return "false";
  }
  return std::string();
}

}  // namespace

const std::string& FlagSet::value(const std::string& name) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  for (const Option& o : options_) {
    if (o.name == name) {
      return o.value;
    }
  }
  return none;
}

FlagSet::Option* FlagSet::find(const std::string& name) {
  for (Option& o : options_) {
    if (o.name == name) {
      return &o;
    }
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  // Sorting pointers leaves options_ in definition order, which find and value rely on: the first
  // of two equal names wins.
  std::vector<const Option*> sorted;
  for (const Option& o : options_) {
    sorted.push_back(&o);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name + (o->onOff ? "" : " string") + "\n    \t" + o->usage + "\n";
  }
  return out;
}

ParseResult FlagSet::failure(const std::string& problem) const {
  return {Outcome::error, problem + "\n" + usage(), {}};
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult result;
  std::size_t i = 0;
  // The body is empty because parseOne advances i. With "-check run -x" and check an on/off
  // option, i stops at 1 and rest becomes "run -x".
  while (i < args.size() && parseOne(args, i, result)) {
  }
  if (result.outcome == Outcome::ok) {
    result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return result;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i, ParseResult& result) {
  const std::string& arg = args[i];
  // A lone "-" is an ordinary argument, as is anything without a dash.
  if (arg.size() < 2 || arg[0] != '-') {
    return false;
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      ++i;  // "--" ends the options and is not itself an argument
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Refuses "---x" and "-=x", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // Replaces the whole result; values stored by earlier options stay set.
    result = failure("bad flag syntax: " + arg);
    return false;
  }
  // From here on i points at the argument that may hold this option's value.
  ++i;

  std::string value;
  bool hasValue = false;
  // Only the first "=" splits, so "-a=b=c" gives name "a" and value "b=c". hasValue tells "-a="
  // (an empty value) from "-a".
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  Option* option = find(name);
  if (option == nullptr) {
    // Tested only after the lookup fails, so a program can define its own h or help.
    if (name == "h" || name == "help") {
      result = {Outcome::help, usage(), {}};
    } else {
      result = failure("flag provided but not defined: -" + name);
    }
    return false;
  }
  if (option->onOff) {
    const std::string onOff = hasValue ? onOffValue(value) : std::string("true");
    if (onOff.empty()) {
      result = failure("invalid boolean value \"" + value + "\" for -" + name);
      return false;
    }
    option->value = onOff;
    return true;
  }
  if (!hasValue) {
    // The next argument is the value even when it looks like an option.
    if (i >= args.size()) {
      result = failure("flag needs an argument: -" + name);
      return false;
    }
    value = args[i++];
  }
  option->value = std::move(value);
  return true;
}

}  // namespace vantry::flags
