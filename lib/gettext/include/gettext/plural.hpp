// A catalogue's plural rule: the C expression of its header's "Plural-Forms"
// ("nplurals=2; plural=(n != 1);"), which picks the form for a count.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "error/error.hpp"

namespace vantry::gettext {

class PluralRule {
 public:
  // One form for one, another for every other count, as in English.
  PluralRule();
  // The "Plural-Forms" value of a catalogue's header. The expression is the
  // subset of C that catalogues use: n, decimal numbers, parentheses, ! * / %
  // + - < > <= >= == != && || and ?:. A division by zero gives form 0.
  static Result<PluralRule> parse(std::string_view pluralForms);

  // The index of the form for count n, below forms().
  unsigned long index(unsigned long n) const;
  unsigned long forms() const { return forms_; }

  struct Node;

 private:
  unsigned long forms_ = 2;
  std::shared_ptr<const Node> expr_;
};

}  // namespace vantry::gettext
