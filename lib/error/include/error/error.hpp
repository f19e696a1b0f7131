// Errors as values: a message, a kind, and the cause it wraps.
//
// Every layer that fails returns a Result<T>. A caller that adds context wraps
// the cause ("reading config: " + cause) and keeps it inspectable, so code far
// up the stack can still ask what kind of failure sits underneath.
//
// The kinds here are the few every layer shares. A domain with failures of
// its own (a network client, say) defines them as a scoped enum beside its
// code and attaches one to the error it returns; code up the stack asks the
// cause chain for that enum by its type:
//
//   enum class FetchFailure { dns, refused };
//   return Error::wrap("fetching", std::move(cause), FetchFailure::dns);
//   ...
//   if (err.has(FetchFailure::dns)) { ... }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantry {

// What a failure is about, as far as the libraries can tell.
enum class ErrorKind {
  generic,
  syscall,  // an operating-system call failed (errno is kept)
  parse,    // input was not in the expected format
};

// A domain's own failure code: a scoped enum other than ErrorKind.
template <typename Code>
concept DomainCode =
    std::is_enum_v<Code> && !std::is_convertible_v<Code, int> && !std::is_same_v<Code, ErrorKind>;

namespace detail {
// One object per domain code type; its address names the domain.
template <DomainCode Code>
inline constexpr char kDomainMark = 0;
}  // namespace detail

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic);
  // A generic error that carries a domain's own code.
  template <DomainCode Code>
  Error(std::string message, Code code) : Error(std::move(message)) {
    setCode(code);
  }

  // "context: cause", with `cause` kept as the inspectable cause.
  static Error wrap(std::string_view context, Error cause, ErrorKind kind = ErrorKind::generic);
  template <DomainCode Code>
  static Error wrap(std::string_view context, Error cause, Code code) {
    Error e = wrap(context, std::move(cause));
    e.setCode(code);
    return e;
  }

  // An operating-system failure in the usual "op path: reason" form, e.g.
  // "open /etc/x: No such file or directory". An empty path gives "op: reason".
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // errno of a syscall error, 0 otherwise.
  int errnum() const { return errnum_; }

  // This error's own code of Code's domain; nothing when it carries none or
  // one of another domain. Its causes are not asked.
  template <DomainCode Code>
  std::optional<Code> code() const {
    if (domain_ != &detail::kDomainMark<Code>) {
      return std::nullopt;
    }
    return static_cast<Code>(code_);
  }

  // True when this error or any error it wraps has the given kind or code.
  bool has(ErrorKind kind) const { return find(kind) != nullptr; }
  template <DomainCode Code>
  bool has(Code code) const {
    return find(code) != nullptr;
  }
  // The first error in the chain (outermost first) with the given kind or code.
  const Error* find(ErrorKind kind) const;
  template <DomainCode Code>
  const Error* find(Code code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code<Code>() == code) {
        return e;
      }
    }
    return nullptr;
  }

 private:
  template <DomainCode Code>
  void setCode(Code code) {
    domain_ = &detail::kDomainMark<Code>;
    code_ = static_cast<long long>(code);
  }

  std::string message_;
  ErrorKind kind_;
  int errnum_ = 0;
  // The domain code, if any: which enum (by its marker's address) and value.
  const char* domain_ = nullptr;
  long long code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. std::expected is not usable on our toolchain, so this
// is the small subset we need.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

namespace detail {
template <typename T>
T tryValue(Result<T>&& r) {
  return std::move(r).value();
}
inline void tryValue(Result<void>&&) {}
}  // namespace detail

}  // namespace vantry

// Hands the error of a Result or Status on to the caller unchanged; for a
// Result<T> the expression is the value. The enclosing function must return a
// Result or Status. A statement expression (g++ and clang), hence __extension__.
#define TRY(expr)                                      \
  __extension__({                                      \
    auto tryResult_ = (expr);                          \
    if (!tryResult_) {                                 \
      return tryResult_.error();                       \
    }                                                  \
    ::vantry::detail::tryValue(std::move(tryResult_)); \
  })
