#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "posix/io.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::posix {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A non-blocking pipe that is already full: writeAll must wait for the
// reader instead of failing with EAGAIN, and every byte must arrive.
TEST(PosixIo, WriteAllWaitsOnAFullNonBlockingPipe) {
  Pipe p = makePipe();
  ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::write(p.write.get(), block.data(), block.size());
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  const std::string more(100000, 'y');
  std::size_t received = 0;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(p.read.get(), buf, sizeof buf)) > 0) {
      received += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(writeAll(p.write.get(), more), 0);
  p.write.reset();
  reader.join();
  EXPECT_EQ(received, filled + more.size());
}

// A peer that has gone: the send fails with EPIPE and raises no SIGPIPE,
// which would otherwise end the process.
TEST(PosixIo, SendAllToAClosedPeerIsEpipeWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]);
  ::close(fds[1]);

  // With SIGPIPE blocked, a raised one stays pending on this thread.
  sigset_t pipeOnly;
  sigset_t old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), 0);
  const int err = sendAll(mine.get(), "hello\n");
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(err, EPIPE);
  EXPECT_FALSE(raised);
}

TEST(PosixPath, Clean) {
  const std::map<std::string, std::string> cases = {
      {"", "."},         {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"../a/..", ".."}, {"/../a", "/a"},  {"a/b/../../..", ".."},
      {"./x", "x"},      {"/", "/"},       {"//a//", "/a"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
  }
}

TEST(PosixPath, DirectoryOf) {
  const std::map<std::string, std::string> cases = {
      {"file", "."},    {"/file", "/"},         {"/tmp/buffer.jsonl", "/tmp"},
      {"a/b/c", "a/b"}, {"a//b/../c/f", "a/c"}, {"./f", "."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(directoryOf(in), want) << in;
  }
}

}  // namespace
}  // namespace vantry::posix
