/*
 * Tests opening, locking, reading, writing, copying and syncing files whose names lie in a
 * directory that others may write to. The fixture gives each test its own temporary directory and
 * a loop that puts unwelcome things at one path, runs the test's check on each, and then confirms
 * that the check left them alone. Checks that might hang on a FIFO run through a helper that
 * bounds the wait and frees a stuck open. Expected error texts are compared whole, so rewording a
 * message in the library breaks these tests.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "safefile/byte_lock.hpp"
#include "safefile/lines.hpp"
#include "safefile/own_file.hpp"
#include "support/file_content.hpp"
#include "support/temp_dir.hpp"

namespace vantry::safefile {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::writeFile;

// The umask can only be read by setting it, so it is set to 0 and put straight back. It belongs to
// the whole process: no other thread should create files meanwhile. With a umask of 022 the result
// is 0600; with 0277 it is 0400.
mode_t privateMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0600 & ~mask;
}

mode_t modeOf(const std::string& path) {
  // lstat does not follow a symbolic link, so a link at the path would show its own mode and not
  // its target's.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string refusal(std::string_view noun, const std::string& path) {
  return std::string(noun) + " " + path + " is not a regular file owned by uid " +
         std::to_string(::geteuid());
}

// Runs fn and tells whether it ended within a generous bound; a FIFO whose
// open blocked is opened from the other end so that the test still ends.
bool endsWithin(const std::function<void()>& fn, const std::string& fifo) {
  auto done = std::async(std::launch::async, fn);
  // The future of std::async waits for its thread when destroyed, so merely returning on a timeout
  // would hang the test. get() also passes on an exception thrown by fn.
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // On Linux, opening a FIFO with O_RDWR does not block and supplies both a reader and a writer,
  // so it frees an open stuck in either direction. The descriptor is closed only after get(), so
  // the other end stays there until fn has finished.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  done.get();
  ::close(fd);
  return false;
}

// What another local user may have put at our name in a shared directory.
struct Plant {
  std::string name;
  std::function<void(const std::string& at, const std::string& victim)> plant;
  // Giving a file to another uid takes privilege, so without root this plant is skipped and the
  // others still run.
  bool needsRoot = false;
};

const std::vector<Plant>& plants() {
  static const std::vector<Plant> all = {
      {"a symbolic link to a file of ours",
       [](const std::string& at, const std::string& victim) { fs::create_symlink(victim, at); }},
      {"a FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); }},
      {"a directory", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
      {"another user's file",
       [](const std::string& at, const std::string&) {
         writeFile(at, "theirs\n");
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0) << std::strerror(errno);
       },
       true},
  };
  return all;
}

class SafeFileTest : public ::testing::Test {
 protected:
  // Plants each kind of thing at `at` in turn (skipping those only root can
  // make), runs `check` on it, and makes sure nothing planted was changed.
  void forEachPlant(const std::function<void(const std::string& at)>& check) {
    for (const Plant& p : plants()) {
      SCOPED_TRACE(p.name);
      if (p.needsRoot && ::geteuid() != 0) {
        continue;
      }
      // The plants need a free name: mkfifo, for one, fails if something exists there. remove_all
      // also clears the directory of an earlier round, and removes a symbolic link without
      // touching the victim.
      fs::remove_all(at_);
      writeFile(victim_, "untouched\n");
      p.plant(at_, victim_);
      struct stat before {};
      ASSERT_EQ(::lstat(at_.c_str(), &before), 0);
      check(at_);
      struct stat after {};
      // lstat again looks at the plant itself. A new inode would show that it was replaced;
      // st_mode covers the file type as well as the permissions.
      ASSERT_EQ(::lstat(at_.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(readFile(victim_), "untouched\n");
    }
  }

  // Must stay declared before the two paths below, since members are initialised in order of
  // declaration and both paths are made from it.
  testing::TempDir dir_;
  std::string at_ = dir_.file("ours");
  std::string victim_ = dir_.file("victim");
};

TEST_F(SafeFileTest, OpenOwnRefusesWhatIsNotOurOwnRegularFileWithoutBlocking) {
  // A plain open of a FIFO with no other end blocks for O_RDONLY and for O_WRONLY. A plain
  // O_RDONLY open of a directory succeeds, while the writing modes fail with EISDIR; all three
  // sets must still give the same refusal.
  const int flagSets[] = {O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_APPEND | O_CREAT};
  forEachPlant([&](const std::string& at) {
    for (const int flags : flagSets) {
      SCOPED_TRACE("flags " + std::to_string(flags));
      // Starts as an error with a different text, so a call that never assigned a result would
      // fail the message comparison below.
      Result<posix::UniqueFd> opened = Error("not run");
      EXPECT_TRUE(endsWithin([&] { opened = openOwn(at, flags, "buffer file"); }, at));
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), refusal("buffer file", at));
    }
  });
}

TEST_F(SafeFileTest, OpenOwnCreatesAPrivateFileAndReportsAMissingOne) {
  Result<posix::UniqueFd> missing = openOwn(at_, O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + at_ + ": No such file or directory");
  EXPECT_EQ(missing.error().errnum(), ENOENT);

  // O_CREAT makes the file but not its parent directory, so the error is ENOENT even with that
  // flag.
  const std::string nowhere = dir_.file("missing/ours");
  Result<posix::UniqueFd> noDir = openOwn(nowhere, O_RDWR | O_CREAT);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().errnum(), ENOENT);

  Result<posix::UniqueFd> created = openOwn(at_, O_RDWR | O_CREAT);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(modeOf(at_), privateMode());
  // The flags passed in do not include O_CLOEXEC, so openOwn has to add it itself.
  EXPECT_EQ(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(writeWhole(created->get(), at_, "line\n").has_value());
  EXPECT_EQ(readFile(at_), "line\n");
}

// A file of ours is what a writer left when it died before its rename: it
// goes, and the new file is empty and private whatever the old one's mode.
TEST_F(SafeFileTest, CreateFreshReplacesAStaleFileOfOursAndRefusesTheRest) {
  writeFile(at_, "stale\n");
  // Merely truncating the old file would keep its 0644 and fail the mode check below.
  ASSERT_EQ(::chmod(at_.c_str(), 0644), 0);
  Result<posix::UniqueFd> fresh = createFresh(at_);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(readFile(at_), "");
  EXPECT_EQ(modeOf(at_), privateMode());

  forEachPlant([&](const std::string& at) {
    Result<posix::UniqueFd> created = Error("not run");
    EXPECT_TRUE(endsWithin([&] { created = createFresh(at); }, at));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), refusal("file", at));
  });
}

// Each byte of the lock file is a lock of its own, and each acquire holds its
// own lock even within one process.
TEST_F(SafeFileTest, ByteLocksExcludeEachOtherByteByByte) {
  const std::string lockPath = dir_.file("ours.lock");
  // Held in an optional so that reset() can release the lock in the middle of the test.
  std::optional<Result<ByteLock>> first = ByteLock::acquire(lockPath, 0, LockWait::untilFree);
  ASSERT_TRUE(first->has_value()) << first->error().message();
  EXPECT_TRUE((*first)->held());
  EXPECT_EQ(modeOf(lockPath), privateMode());

  Result<ByteLock> busy = ByteLock::acquire(lockPath, 0, LockWait::no);
  // A busy byte is not an error: the result has a value whose held() is false. Callers using
  // LockWait::no must therefore check both.
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->held());
  Result<ByteLock> other = ByteLock::acquire(lockPath, 1, LockWait::no);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->held());

  // A waiter gets the byte once its holder lets go.
  std::promise<bool> got;
  std::thread waiter([&] {
    Result<ByteLock> waited = ByteLock::acquire(lockPath, 0, LockWait::untilFree);
    got.set_value(waited.has_value() && waited->held());
  });
  auto gotIt = got.get_future();
  // The timeout shows the waiter has not got the byte. A thread that is slow to start also times
  // out here, so a slow machine cannot make this fail.
  EXPECT_EQ(gotIt.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Destroying the lock frees byte 0. It has to come before join(), because the waiter ends only
  // once it has the byte.
  first.reset();
  EXPECT_EQ(gotIt.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  waiter.join();
  EXPECT_TRUE(gotIt.get());
  // Releasing leaves the file in place. If it were unlinked, a process with the old file open and
  // one creating a new file could both hold the "same" byte.
  EXPECT_TRUE(fs::exists(lockPath));
}

TEST_F(SafeFileTest, ByteLockRefusesALockFileThatIsNotOurs) {
  forEachPlant([&](const std::string& at) {
    Result<ByteLock> locked = Error("not run");
    EXPECT_TRUE(
        endsWithin([&] { locked = ByteLock::acquire(at, 0, LockWait::untilFree, "lock"); }, at));
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message(), refusal("lock", at));
  });
}

// The lines a reader with a limit of four bytes returns, and how far it got.
TEST_F(SafeFileTest, LineReaderSplitsAtLineFeedsUpToItsLimit) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
    // Counts the bytes of the returned lines with their terminators, so it is where the first line
    // not returned begins.
    off_t offset;
    bool stopped;
  };
  // A carriage return before the line feed is dropped, but only one, and it counts towards the
  // limit: "abc\r" is four bytes and fits, "abcd\r" is five and stops the reader. In
  // "a\nabcde\nc\n" the first line takes two bytes, the next is too long, so the offset stays 2
  // and "c" is never returned.
  const Case cases[] = {
      {"", {}, 0, false},
      {"a\nb", {"a", "b"}, 3, false},
      {"x\r\ny\r\n\r\nz", {"x", "y", "", "z"}, 9, false},
      {"a\n\r", {"a", ""}, 3, false},
      {"a\r\r\n", {"a\r"}, 4, false},
      {"abcd\nb\n", {"abcd", "b"}, 7, false},
      {"abc\r\nb\n", {"abc", "b"}, 7, false},
      {"abcd\r\nb\n", {}, 0, true},
      {"a\nabcde\nc\n", {"a"}, 2, true},
      {"a\nabcde", {"a"}, 2, true},
  };
  const std::string path = dir_.file("lines");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    writeFile(path, c.content);
    const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    LineReader reader(fd.get(), 4);
    std::vector<std::string> got;
    // An empty line is still a value, so it does not end the loop. The loop ends alike at the end
    // of the file and at an early stop; stoppedEarly() tells them apart.
    while (const auto l = reader.next()) {
      got.emplace_back(*l);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(reader.offset(), c.offset);
    EXPECT_EQ(reader.stoppedEarly(), c.stopped);
  }
}

// Lines of the full length across the reader's refills, and a read that
// fails, which ends the reading as a line over the limit does.
TEST_F(SafeFileTest, LineReaderReadsLongLinesAcrossItsRefillsAndStopsAtAFailedRead) {
  constexpr std::size_t kMax = 65535;
  std::vector<std::string> lines;
  std::string content;
  for (char c = 'a'; c <= 'e'; ++c) {
    // Lengths run from 65535 down to 65531, each with its own letter, so bytes lost or mixed up at
    // a refill would show. With the five line feeds the content is 327670 bytes, which is the
    // offset expected below.
    lines.emplace_back(kMax - static_cast<std::size_t>(c - 'a'), c);
    content += lines.back() + "\n";
  }
  const std::string path = dir_.file("lines");
  writeFile(path, content + std::string(kMax + 1, 'z') + "\nafter\n");
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  LineReader reader(fd.get(), kMax);
  std::vector<std::string> got;
  while (const auto l = reader.next()) {
    got.emplace_back(*l);
  }
  EXPECT_EQ(got, lines);
  EXPECT_EQ(reader.offset(), static_cast<off_t>(content.size()));
  EXPECT_TRUE(reader.stoppedEarly());

  // Reading from a write-only descriptor fails with EBADF, which gives a read error without
  // needing a damaged file.
  const posix::UniqueFd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  LineReader failing(writeOnly.get(), kMax);
  EXPECT_FALSE(failing.next().has_value());
  EXPECT_TRUE(failing.stoppedEarly());
  EXPECT_EQ(failing.offset(), 0);
}

TEST_F(SafeFileTest, EndsWithNewlineLooksAtTheLastByte) {
  // Empty content counts as ended, since there is no unfinished line to close. Only the very last
  // byte matters, so a line feed followed by a carriage return does not count.
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"a\n", true}, {"a", false}, {"a\n\r", false}};
  for (const auto& [content, want] : cases) {
    writeFile(at_, content);
    const posix::UniqueFd fd(::open(at_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(endsWithNewline(fd.get(), static_cast<off_t>(content.size())), want) << content;
  }
  // Past the end of the file nothing can be told.
  EXPECT_FALSE(endsWithNewline(posix::UniqueFd(::open(at_.c_str(), O_RDONLY)).get(), 100));
}

// A file size limit stands in for a full disk: the write that only partly
// fits is a failure, and so is the one that does not fit at all.
TEST_F(SafeFileTest, WriteWholeReportsAShortWrite) {
  posix::UniqueFd fd(::open(at_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privilege.
  struct rlimit small = saved;
  small.rlim_cur = 10;
  // By default SIGXFSZ kills the process. It must be ignored before the limit is set, so that the
  // write returns EFBIG instead.
  const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Ten of the twenty bytes fit, which leaves no room for the next write. Both results are
  // asserted only after the limit and handler are restored, because a failed ASSERT returns at
  // once and would leave them changed for later tests.
  const Status partly = writeWhole(fd.get(), at_, std::string(20, 'x'));
  const Status none = writeWhole(fd.get(), at_, "y");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);

  ASSERT_FALSE(partly.has_value());
  EXPECT_EQ(partly.error().message(), "write " + at_ + ": short write (10 of 20 bytes)");
  EXPECT_EQ(partly.error().kind(), ErrorKind::syscall);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "write " + at_ + ": File too large");
  EXPECT_EQ(none.error().errnum(), EFBIG);
}

TEST_F(SafeFileTest, CopyRestAppendsTheSourceFromAnOffset) {
  const std::string src = dir_.file("src");
  std::string big(300 * 1024, 'b');  // more than one chunk of the copy
  writeFile(src, "0123" + big);
  writeFile(at_, "ab");
  const posix::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  const posix::UniqueFd out(::open(at_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // Offset 4 skips "0123", so only the 307200 bytes of big follow the "ab" already there.
  ASSERT_TRUE(copyRest(in.get(), 4, src, out.get(), at_).has_value());
  EXPECT_EQ(readFile(at_), "ab" + big);
  // 1048576 lies past the end of the 307204-byte source: nothing is copied, and that is a success.
  ASSERT_TRUE(copyRest(in.get(), 1 << 20, src, out.get(), at_).has_value());
  EXPECT_EQ(readFile(at_).size(), 2 + big.size());

  const posix::UniqueFd writeOnly(::open(src.c_str(), O_WRONLY | O_CLOEXEC));
  const Status failed = copyRest(writeOnly.get(), 0, src, out.get(), at_);
  ASSERT_FALSE(failed.has_value());
  // The error names the source, not the destination, so a failed copy tells which side broke.
  EXPECT_EQ(failed.error().message(), "read " + src + ": Bad file descriptor");
}

TEST_F(SafeFileTest, SyncDirectoryNamesTheDirectoryItCouldNotSync) {
  EXPECT_TRUE(syncDirectory(dir_.path().string()).has_value());
  const std::string missing = dir_.file("missing");
  const Status failed = syncDirectory(missing);
  ASSERT_FALSE(failed.has_value());
  // The ENOENT comes from opening the directory, yet it is reported under "fsync", the operation
  // the caller asked for.
  EXPECT_EQ(failed.error().message(), "fsync " + missing + ": No such file or directory");
  EXPECT_EQ(failed.error().errnum(), ENOENT);
}

}  // namespace
}  // namespace vantry::safefile
