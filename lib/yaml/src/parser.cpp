#include "parser.hpp"

#include <string>
#include <utility>

#include "error/strprintf.hpp"
#include "utf8/utf8.hpp"

namespace vantry::yaml::detail {
namespace {

// Counts lines and columns as libyaml does: a column per character, a line
// per LF, CR or CR LF.
class Cursor {
 public:
  // Steps over the character that starts at text[i].
  void step(std::string_view text, std::size_t i) {
    const char c = text[i];
    const bool crBeforeLf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (c == '\n' || (c == '\r' && !crBeforeLf)) {
      ++at_.line;
      at_.column = 1;
    } else {
      ++at_.column;
    }
  }
  Position at() const { return at_; }

 private:
  Position at_;
};

// The place of the character libyaml's reader failed on, which it reports
// by a byte offset alone: the offset of the character, or of an invalid
// continuation byte in it, which is shown at the start of its sequence,
// where the reader of the text sees the character. Every character before
// it passed the reader's checks, which are those of strict UTF-8, so the
// walk stops at the first character that is invalid or holds the offset.
Position positionOfByte(std::string_view text, std::size_t offset) {
  Cursor cursor;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == utf8::kInvalid || i + d.size > offset) {
      break;
    }
    cursor.step(text, i);
    i += d.size;
  }
  return cursor.at();
}

}  // namespace

Error parseError(Position at, std::string_view text) {
  return Error(located(at, text), ErrorKind::parse);
}

Position positionOf(const yaml_mark_t& mark) {
  return {mark.line + 1, mark.column + 1};
}

Status refuseRawLineBreaks(std::string_view text) {
  Cursor cursor;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.cp == 0x85 || d.cp == 0x2028 || d.cp == 0x2029) {
      return parseError(cursor.at(),
                        strprintf("raw line break U+%04X is not allowed; write it as \\%c "
                                  "inside double quotes",
                                  static_cast<unsigned>(d.cp),
                                  d.cp == 0x85 ? 'N' : (d.cp == 0x2028 ? 'L' : 'P')));
    }
    cursor.step(text, i);
    i += d.size;
  }
  return {};
}

std::string_view bytes(const yaml_char_t* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text))
                         : std::string_view();
}

ScalarStyle styleOf(yaml_scalar_style_t style) {
  static constexpr std::pair<yaml_scalar_style_t, ScalarStyle> kStyles[] = {
      {YAML_PLAIN_SCALAR_STYLE, ScalarStyle::plain},
      {YAML_SINGLE_QUOTED_SCALAR_STYLE, ScalarStyle::singleQuoted},
      {YAML_LITERAL_SCALAR_STYLE, ScalarStyle::literal},
      {YAML_FOLDED_SCALAR_STYLE, ScalarStyle::folded},
  };
  for (const auto& [from, to] : kStyles) {
    if (from == style) {
      return to;
    }
  }
  return ScalarStyle::doubleQuoted;
}

Parser::Parser(std::string_view text) {
  ready_ = yaml_parser_initialize(&parser_) != 0;
  if (ready_) {
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // A byte-order mark of UTF-16 is not a reason to read the text
    // differently: it is UTF-8.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
}

Parser::~Parser() {
  if (ready_) {
    yaml_parser_delete(&parser_);
  }
}

Error Parser::error(std::string_view text) const {
  const yaml_parser_t& p = parser_;
  const std::string problem = p.problem != nullptr ? p.problem : "cannot read the YAML";
  if (p.error == YAML_READER_ERROR) {
    return parseError(positionOfByte(text, p.problem_offset), problem);
  }
  if (p.error == YAML_MEMORY_ERROR) {
    return Error("the YAML reader ran out of memory", ErrorKind::parse);
  }
  std::string msg = located(positionOf(p.problem_mark), problem);
  if (p.context != nullptr) {
    msg += std::string(" ") + p.context;
    if (p.context_mark.index != p.problem_mark.index) {
      const Position at = positionOf(p.context_mark);
      msg += strprintf(" at %zu:%zu", at.line, at.column);
    }
  }
  return Error(msg, ErrorKind::parse);
}

}  // namespace vantry::yaml::detail
