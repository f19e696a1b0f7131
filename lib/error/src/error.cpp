/*
 * Builds error values and searches their cause chains. Wrapping puts the cause's text into the new
 * message and also keeps the cause itself, so the outermost message reads whole while the kinds
 * beneath stay findable.
 */
#include "error/error.hpp"

#include <cstring>

namespace vantry {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view context, Error cause, ErrorKind kind) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  Error e(std::move(msg), kind);
  // The cause is moved only now, after its message was copied above. Copies of an error share this
  // one const cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* reason = strerror_r(errnum, buf, sizeof buf);
  std::string msg(op);
  if (!path.empty()) {
    msg.append(" ").append(path);
  }
  msg.append(": ").append(reason);
  Error e(std::move(msg), ErrorKind::syscall);
  e.errnum_ = errnum;
  return e;
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace vantry
