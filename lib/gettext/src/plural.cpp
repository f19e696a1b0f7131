/*
 * Parses a Plural-Forms value into an expression tree and evaluates that tree for a count.
 * PluralRule::parse cuts out the two fields with field and runs a Parser over each; index then
 * walks the kept tree with eval. Inside the parser a null pointer means a syntax error, and each
 * level passes it up until parse reports it. Trees are not changed once built, so copies of a rule
 * can share one.
 */
#include "gettext/plural.hpp"

#include <cctype>
#include <string>
#include <utility>

namespace vantry::gettext {

// A node of the expression: a number, n, or an operator of one to three
// operands.
struct PluralRule::Node {
  enum class Op {
    number,
    n,
    notOp,
    mul,
    div,
    mod,
    add,
    sub,
    lt,
    gt,
    le,
    ge,
    eq,
    ne,
    andOp,
    orOp,
    cond
  };
  Op op = Op::number;
  // Read only for Op::number.
  unsigned long value = 0;
  // A cond node holds its test in a and its two branches in b and c; notOp uses a alone, the
  // binary operators a and b.
  std::shared_ptr<const Node> a, b, c;
};

namespace {

using Node = PluralRule::Node;
using NodePtr = std::shared_ptr<const Node>;
using Op = Node::Op;

// Deep enough for any rule a language has; a deeper one is refused rather
// than risking the stack.
constexpr int kMaxDepth = 64;

// Callers check operands for null before building an operator, which lets eval dereference them
// unchecked.
NodePtr make(Op op, NodePtr a = nullptr, NodePtr b = nullptr, NodePtr c = nullptr) {
  auto node = std::make_shared<Node>();
  node->op = op;
  node->a = std::move(a);
  node->b = std::move(b);
  node->c = std::move(c);
  return node;
}

// Recursive descent over C's precedence, lowest first.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  NodePtr parse() {
    NodePtr e = conditional(0);
    skip();
    // Text left over is an error: "n 1" parses n and is then refused.
    if (e && pos_ != text_.size()) {
      return nullptr;
    }
    return e;
  }

 private:
  void skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])) != 0) {
      ++pos_;
    }
  }
  bool eat(std::string_view token) {
    skip();
    // pos_ never exceeds the text's size, so substr cannot throw; near the end it gives a shorter
    // view that does not match.
    if (text_.substr(pos_, token.size()) == token) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  // An operator that is not the start of a longer one ("<" before "<=").
  bool eatAlone(std::string_view token, char notNext) {
    skip();
    if (text_.substr(pos_, token.size()) == token &&
        (pos_ + token.size() >= text_.size() || text_[pos_ + token.size()] != notNext)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }

  NodePtr conditional(int depth) {
    // One pair of parentheses costs two levels, one here and one on the way to unary. n inside 31
    // pairs is accepted, inside 32 refused.
    if (depth > kMaxDepth) {
      return nullptr;
    }
    NodePtr test = logicalOr(depth + 1);
    if (!test || !eat("?")) {
      return test;
    }
    NodePtr yes = conditional(depth + 1);
    if (!yes || !eat(":")) {
      return nullptr;
    }
    // Recursing for the last branch groups to the right, as in C: "a ? b : c ? d : e" is a ? b :
    // (c ? d : e).
    NodePtr no = conditional(depth + 1);
    return no ? make(Op::cond, test, yes, no) : nullptr;
  }
  NodePtr logicalOr(int depth) {
    NodePtr l = logicalAnd(depth);
    while (l && eat("||")) {
      NodePtr r = logicalAnd(depth);
      // A missing right operand makes l null, which ends the loop and reports the error.
      l = r ? make(Op::orOp, l, r) : nullptr;
    }
    return l;
  }
  NodePtr logicalAnd(int depth) {
    NodePtr l = equality(depth);
    while (l && eat("&&")) {
      NodePtr r = equality(depth);
      l = r ? make(Op::andOp, l, r) : nullptr;
    }
    return l;
  }
  NodePtr equality(int depth) {
    NodePtr l = relation(depth);
    for (;;) {
      Op op;
      if (eat("==")) {
        op = Op::eq;
      } else if (eat("!=")) {
        op = Op::ne;
      } else {
        return l;
      }
      // Once l is null no further operand is read, and it stays null until the loop finds no
      // operator.
      NodePtr r = l ? relation(depth) : nullptr;
      l = r ? make(op, l, r) : nullptr;
    }
  }
  NodePtr relation(int depth) {
    NodePtr l = additive(depth);
    for (;;) {
      Op op;
      // The two-character operators are tried first, so the "=" of "<=" is not left behind for the
      // right operand.
      if (eat("<=")) {
        op = Op::le;
      } else if (eat(">=")) {
        op = Op::ge;
      } else if (eatAlone("<", '=')) {
        op = Op::lt;
      } else if (eatAlone(">", '=')) {
        op = Op::gt;
      } else {
        return l;
      }
      NodePtr r = l ? additive(depth) : nullptr;
      l = r ? make(op, l, r) : nullptr;
    }
  }
  NodePtr additive(int depth) {
    NodePtr l = multiplicative(depth);
    for (;;) {
      Op op;
      if (eat("+")) {
        op = Op::add;
      } else if (eat("-")) {
        op = Op::sub;
      } else {
        return l;
      }
      NodePtr r = l ? multiplicative(depth) : nullptr;
      // The result becomes the next left operand, so "n - 1 - 1" is (n - 1) - 1.
      l = r ? make(op, l, r) : nullptr;
    }
  }
  NodePtr multiplicative(int depth) {
    NodePtr l = unary(depth);
    for (;;) {
      Op op;
      if (eat("*")) {
        op = Op::mul;
      } else if (eat("/")) {
        op = Op::div;
      } else if (eat("%")) {
        op = Op::mod;
      } else {
        return l;
      }
      NodePtr r = l ? unary(depth) : nullptr;
      l = r ? make(op, l, r) : nullptr;
    }
  }
  NodePtr unary(int depth) {
    if (depth > kMaxDepth) {
      return nullptr;
    }
    // Refusing "!=" here keeps it from being read as a negation.
    if (eatAlone("!", '=')) {
      NodePtr operand = unary(depth + 1);
      return operand ? make(Op::notOp, operand) : nullptr;
    }
    if (eat("(")) {
      // Parentheses start again at the lowest precedence, so they may hold a whole ?: expression.
      NodePtr inner = conditional(depth + 1);
      return inner && eat(")") ? inner : nullptr;
    }
    if (eat("n")) {
      return make(Op::n);
    }
    skip();
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0) {
      unsigned long value = 0;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0) {
        // Tested before each digit is added, so an accepted number is at most 10000000009.
        if (value > 1000000000UL) {
          return nullptr;
        }
        value = value * 10 + static_cast<unsigned long>(text_[pos_] - '0');
        ++pos_;
      }
      auto node = std::make_shared<Node>();
      node->value = value;
      return node;
    }
    return nullptr;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The logical operators and ?: are handled before both operands are computed, so a side that C
// would skip is not evaluated.
unsigned long eval(const Node& e, unsigned long n) {
  switch (e.op) {
    case Op::number:
      return e.value;
    case Op::n:
      return n;
    case Op::notOp:
      return eval(*e.a, n) == 0 ? 1 : 0;
    case Op::cond:
      return eval(*e.a, n) != 0 ? eval(*e.b, n) : eval(*e.c, n);
    case Op::andOp:
      return eval(*e.a, n) != 0 && eval(*e.b, n) != 0 ? 1 : 0;
    case Op::orOp:
      return eval(*e.a, n) != 0 || eval(*e.b, n) != 0 ? 1 : 0;
    default:
      break;
  }
  const unsigned long a = eval(*e.a, n);
  const unsigned long b = eval(*e.b, n);
  switch (e.op) {
    case Op::mul:
      return a * b;
    case Op::div:
      // Integer division by zero is undefined in C++, so a zero divisor yields 0, here and for the
      // remainder.
      return b == 0 ? 0 : a / b;
    case Op::mod:
      return b == 0 ? 0 : a % b;
    case Op::add:
      return a + b;
    case Op::sub:
      // Unsigned arithmetic wraps: n - 2 for n = 1 is a huge number, not -1.
      return a - b;
    case Op::lt:
      return a < b ? 1 : 0;
    case Op::gt:
      return a > b ? 1 : 0;
    case Op::le:
      return a <= b ? 1 : 0;
    case Op::ge:
      return a >= b ? 1 : 0;
    case Op::eq:
      return a == b ? 1 : 0;
    case Op::ne:
      return a != b ? 1 : 0;
    default:
      return 0;
  }
}

// The value after "name=" in "nplurals=2; plural=...;", up to the next ';'.
std::string_view field(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    // The name must start a word. In "nplurals=2; plural=(n != 1);" the search for "plural" first
    // hits position 1, is turned down for the "n" before it, and succeeds at position 12.
    const bool starts = at == 0 || text[at - 1] == ';' ||
                        std::isspace(static_cast<unsigned char>(text[at - 1])) != 0;
    std::size_t eq = at + name.size();
    while (eq < text.size() && text[eq] == ' ') {
      ++eq;
    }
    if (starts && eq < text.size() && text[eq] == '=') {
      std::string_view rest = text.substr(eq + 1);
      // Without a ';' the rest of the text is the value.
      return rest.substr(0, rest.find(';'));
    }
  }
  // An empty result makes Parser return null, so a missing field becomes an error in parse.
  return {};
}

}  // namespace

// Builds n != 1 by hand: count 1 gives form 0, every other count form 1.
PluralRule::PluralRule()
    : expr_(make(Op::ne, make(Op::n), std::make_shared<Node>([] {
                   Node one;
                   one.value = 1;
                   return one;
                 }()))) {}

Result<PluralRule> PluralRule::parse(std::string_view pluralForms) {
  const std::string_view count = field(pluralForms, "nplurals");
  const std::string_view expr = field(pluralForms, "plural");
  PluralRule rule;
  const NodePtr forms = Parser(count).parse();
  // Only a plain number will do; "1+1" parses, but its top node is an addition and is refused.
  if (!forms || forms->op != Op::number || forms->value < 1 || forms->value > 6) {
    return Error("plural forms: nplurals must be a number from 1 to 6: \"" +
                 std::string(pluralForms) + "\"");
  }
  NodePtr e = Parser(expr).parse();
  if (!e) {
    return Error("plural forms: not an expression of n: \"" + std::string(pluralForms) + "\"");
  }
  rule.forms_ = forms->value;
  rule.expr_ = std::move(e);
  return rule;
}

unsigned long PluralRule::index(unsigned long n) const {
  const unsigned long i = eval(*expr_, n);
  // A result outside the forms falls back to form 0: with 2 forms and the expression "n", count 5
  // gives 0.
  return i < forms_ ? i : 0;
}

}  // namespace vantry::gettext
