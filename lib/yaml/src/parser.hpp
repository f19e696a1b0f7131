// libyaml's event parser as the reader uses it: the parser and its events as
// handles, the places it reports, and the characters it would misread.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string_view>

#include "error/error.hpp"
#include "yaml/reader.hpp"

namespace vantry::yaml::detail {

// An error of kind ErrorKind::parse with the message "line:column text".
Error parseError(Position at, std::string_view text);

// A libyaml mark (0-based) as a place in the text.
Position positionOf(const yaml_mark_t& mark);

// libyaml reads U+0085, U+2028 and U+2029 as YAML 1.1 line breaks: inside
// quotes one silently folds into a space, elsewhere it splits a line the
// reader of the text sees as one. Either way the text would not say what it
// seems to, so these are refused wherever they stand. The escapes \N, \L
// and \P still write them inside double quotes.
Status refuseRawLineBreaks(std::string_view text);

// A string of libyaml's, which may be null, as a view; null is empty.
std::string_view bytes(const yaml_char_t* text);

// libyaml's scalar styles as ours; any other (the double-quoted one, or
// "any") reads as double-quoted.
ScalarStyle styleOf(yaml_scalar_style_t style);

// One event of the parser, released when replaced or destroyed.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { release(); }

  yaml_event_t* reset() {
    release();
    held_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void release() {
    if (held_) {
      yaml_event_delete(&event_);
      held_ = false;
    }
  }
  yaml_event_t event_{};
  bool held_ = false;
};

// libyaml's parser over text that stays alive as long as the parser.
class Parser {
 public:
  explicit Parser(std::string_view text);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser();

  bool ready() const { return ready_; }
  // False on a failure, which error() then describes.
  bool next(Event& event) { return yaml_parser_parse(&parser_, event.reset()) != 0; }

  // The reader's description of its failure with the line and column it
  // names first. `text` is what the parser was given.
  Error error(std::string_view text) const;

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

}  // namespace vantry::yaml::detail
