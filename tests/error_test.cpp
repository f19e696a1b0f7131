/*
 * Checks what an Error keeps when it is wrapped, and how Result, Status and TRY carry it to a
 * caller. Wrapping puts a prefix before the message and keeps the wrapped error as the cause, so
 * has() and find() search a whole chain while kind() and code() speak for one error alone. The
 * helpers parsed, checked and both fail on demand, which lets the TRY test see which error comes
 * out and whether the end was reached.
 */
#include "error/error.hpp"
#include "error/strprintf.hpp"

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

namespace vantry {
namespace {

// Two domains' own failure codes; their values coincide on purpose.
enum class LinkFailure { refused, timeout };
enum class StoreFailure { full, timeout };

TEST(Error, WrapKeepsCauseAndKind) {
  Error inner("connection refused", LinkFailure::refused);
  // Three errors in a chain: the domain code sits two causes deep, so has() must walk past the
  // link between.
  Error outer = Error::wrap("reading response", Error::wrap("retry", inner));
  EXPECT_EQ(outer.message(), "reading response: retry: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "connection refused");
  EXPECT_TRUE(outer.has(LinkFailure::refused));
  EXPECT_FALSE(outer.has(LinkFailure::timeout));
  // find() gives the address of the matching link inside the chain, hence the comparison of
  // pointers.
  EXPECT_EQ(outer.find(LinkFailure::refused), outer.cause()->cause());
  EXPECT_EQ(inner.kind(), ErrorKind::generic);

  const Error parsed = Error::wrap("config", Error("bad", ErrorKind::parse), ErrorKind::syscall);
  EXPECT_EQ(parsed.find(ErrorKind::parse), parsed.cause());
  // The search begins with the error itself, before its causes.
  EXPECT_EQ(parsed.find(ErrorKind::syscall), &parsed);
  EXPECT_FALSE(parsed.has(ErrorKind::generic));
}

// A domain's code belongs to the error it was given to and is told apart
// from another domain's code of the same value; the kind stays independent.
TEST(Error, DomainCodesAreFoundByTheirType) {
  const Error inner = Error::fromErrno("connect", "", ECONNREFUSED);
  const Error coded = Error::wrap("sending", inner, LinkFailure::timeout);
  const Error outer = Error::wrap("flushing", coded);

  EXPECT_EQ(coded.code<LinkFailure>(), LinkFailure::timeout);
  // The cause's syscall kind is not inherited; wrapping with only a domain code leaves generic.
  EXPECT_EQ(coded.kind(), ErrorKind::generic);
  EXPECT_EQ(coded.find(ErrorKind::syscall), coded.cause());
  EXPECT_EQ(outer.code<LinkFailure>(), std::nullopt);  // its cause's code is not its own
  EXPECT_EQ(inner.code<LinkFailure>(), std::nullopt);
  EXPECT_EQ(outer.find(LinkFailure::timeout), outer.cause());
  EXPECT_EQ(coded.code<StoreFailure>(), std::nullopt);
  // The chain does hold a timeout, but LinkFailure's; matching by number alone would find it here.
  EXPECT_FALSE(outer.has(StoreFailure::timeout));

  const Error stored("disk full", StoreFailure::full);
  EXPECT_EQ(stored.code<StoreFailure>(), StoreFailure::full);
  EXPECT_EQ(stored.code<LinkFailure>(), std::nullopt);
}

TEST(Error, FromErrnoFormsOpPathReason) {
  Error e = Error::fromErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: No such file or directory");
  EXPECT_EQ(e.kind(), ErrorKind::syscall);
  EXPECT_EQ(e.errnum(), ENOENT);
  // An empty path drops out together with the space before it.
  EXPECT_EQ(Error::fromErrno("socket", "", EACCES).message(), "socket: Permission denied");
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 4;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  // A default Status is success, which is what checked() returns with its empty braces.
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine);
  EXPECT_FALSE(failed);
}

Result<std::string> parsed(bool ok) {
  if (!ok) {
    return Error("bad input", ErrorKind::parse);
  }
  return std::string("value");
}

Status checked(bool ok) {
  if (!ok) {
    return Error("refused");
  }
  return {};
}

// Stops at the first failure and hands that very error on, kind included.
Result<std::size_t> both(bool parseOk, bool checkOk, int* reachedEnd) {
  // TRY serves both as an expression that yields the value and, on a Status, as a bare statement.
  std::string v = TRY(parsed(parseOk));
  TRY(checked(checkOk));
  ++*reachedEnd;
  return v.size();
}

TEST(Error, TryHandsTheFirstErrorOnOrGivesTheValue) {
  int reachedEnd = 0;
  Result<std::size_t> ok = both(true, true, &reachedEnd);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5u);
  Result<std::size_t> badParse = both(false, true, &reachedEnd);
  ASSERT_FALSE(badParse);
  EXPECT_EQ(badParse.error().message(), "bad input");
  EXPECT_EQ(badParse.error().kind(), ErrorKind::parse);
  Result<std::size_t> refused = both(true, false, &reachedEnd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  // Three calls shared the counter; only the first got past both TRYs.
  EXPECT_EQ(reachedEnd, 1);
}

TEST(Error, Strprintf) {
  EXPECT_EQ(strprintf("found %d buffered scan(s)", 3), "found 3 buffered scan(s)");
  EXPECT_EQ(strprintf("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

}  // namespace
}  // namespace vantry
