/*
 * Tests the syslog logger against a daemon listening on a socket in a temporary directory, and the
 * line formatter on its own. A logger test starts the daemon, opens a Logger on its path, writes,
 * and takes the records back one by one with next(). The daemon has to be up before the logger is
 * opened, because opening fails where nothing listens. With the clock pinned and the pid read at
 * run time, whole records can be compared byte for byte.
 */
#include "syslog/syslog.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/syslog_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vantry::syslog {
namespace {

using testing::SyslogDaemon;
using testing::TempDir;

// The month counts from 0, as std::tm has it: 0 is January and 11 is December. The fields not set
// here stay zero, and the log line shows none of them.
std::tm fixedTime(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The clock stands still at Jan 2 15:04:05, so expected lines can be written out in full. The
// other options keep their defaults, the facility among them.
Options optionsFor(std::vector<std::string> paths) {
  Options o;
  o.paths = std::move(paths);
  o.clock = [] { return fixedTime(0, 2, 15, 4, 5); };
  return o;
}

std::string pidText() {
  return std::to_string(::getpid());
}

TEST(SyslogFormat, LineFields) {
  struct Case {
    int priority;
    std::tm time;
    std::string message;
    std::string line;
  };
  // The day is padded with a space and the time with zeros. One line feed at the end of the
  // message is dropped before the rest is escaped, so "a\n\n" keeps a single \x0a, while an empty
  // message still makes a line.
  const std::vector<Case> cases = {
      {30, fixedTime(0, 2, 15, 4, 5), "started", "<30>Jan  2 15:04:05 tag[42]: started\n"},
      {27, fixedTime(11, 31, 0, 0, 9), "failed\n", "<27>Dec 31 00:00:09 tag[42]: failed\n"},
      {30, fixedTime(8, 10, 23, 59, 59), "", "<30>Sep 10 23:59:59 tag[42]: \n"},
      {30, fixedTime(4, 7, 7, 7, 7), "a\nb", "<30>May  7 07:07:07 tag[42]: a\\x0ab\n"},
      {30, fixedTime(4, 7, 7, 7, 7), "a\n\n", "<30>May  7 07:07:07 tag[42]: a\\x0a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLine(c.priority, c.time, "tag", 42, c.message), c.line);
  }
}

// Texts from the server end up in log messages. Whatever they hold, each
// event reaches the daemon as one record of its own, readable and whole.
TEST(Syslog, HostileMessagesStayOneRecordEach) {
  const std::string big(300'000, 'A');
  struct Case {
    std::string name;
    std::string message;
    // Empty marks a message that gets cut. Its record is checked by size, start and end instead of
    // by its full text.
    std::string logged;  // the message as the record shows it
  };
  // Control characters become \x escapes, byte by byte: the C1 character c2 9b turns into two of
  // them. Valid UTF-8 such as c3 a9 passes unchanged, and each of the two broken bytes ff and c3
  // becomes one replacement character, with the "(" after them kept. Some literals are split
  // because a hex escape would otherwise take in the digit or letter that follows.
  const std::vector<Case> cases = {
      {"line feed and a forged record",
       "checkin result: Ada\n<27>Jan  1 00:00:00 sshd[1]: FORGED LINE",
       "checkin result: Ada\\x0a<27>Jan  1 00:00:00 sshd[1]: FORGED LINE"},
      {"carriage return", "Ada\r<27>forged", "Ada\\x0d<27>forged"},
      {"escape sequence", "name \x1b]0;owned\x07\x1b[2J", "name \\x1b]0;owned\\x07\\x1b[2J"},
      {"tab, DEL and C1 CSI",
       "a\tb\x7f\xc2\x9b"
       "1m",
       "a\\x09b\\x7f\\xc2\\x9b1m"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"invalid UTF-8",
       "Ren\xc3\xa9"
       "e \xff\xc3(",
       "Ren\xc3\xa9"
       "e \xef\xbf\xbd\xef\xbf\xbd("},
      {"300 KB name", "checkin result: " + big, ""},
      {"300 KB of line feeds", std::string(300'000, '\n'), ""},
  };
  for (const auto kind : {SyslogDaemon::Kind::datagram, SyslogDaemon::Kind::stream}) {
    TempDir dir;
    SyslogDaemon daemon(dir.file("log"), kind);
    auto logger = Logger::open("vantry-checkin", optionsFor({daemon.path()}));
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    const std::string prefix = "<27>Jan  2 15:04:05 vantry-checkin[" + pidText() + "]: ";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (kind == SyslogDaemon::Kind::stream ? " (stream)" : " (datagram)"));
      (*logger)->err(c.message);
      (*logger)->err("next");
      const std::optional<std::string> line = daemon.next();
      ASSERT_TRUE(line.has_value());
      if (!c.logged.empty()) {
        EXPECT_EQ(*line, prefix + c.logged + "\n");
      } else {
        // Cut to the longest line daemons take, visibly, between characters.
        // Whole escapes only: up to three bytes short of the longest line.
        EXPECT_LE(line->size(), kMaxLine);
        // An escape such as \x0a takes four bytes, so another one fails to fit only when three
        // bytes or fewer are left.
        EXPECT_GE(line->size(), kMaxLine - 3);
        EXPECT_TRUE(line->starts_with(prefix)) << *line;
        EXPECT_TRUE(line->ends_with("[cut]\n")) << *line;
        // The first line feed is also the last byte. One further inside would end the record early
        // for a stream daemon.
        EXPECT_EQ(line->find('\n'), line->size() - 1);
      }
      // This also proves that the message before made exactly one record: had it been split, its
      // second half would arrive here in place of "next".
      EXPECT_EQ(daemon.next(), prefix + "next\n");
    }
  }
}

// Written out, the four units take 3, 4, 8 and 3 bytes. Padding of 0 to 7 bytes moves the cut to
// each possible place inside even the longest of them.
TEST(SyslogFormat, CutNeverSplitsACharacterOrAnEscape) {
  const std::string prefix = "<30>Jan  2 15:04:05 t[1]: ";
  // What the prefix and the closing line feed leave for the message. In a cut line the marker
  // [cut] takes five more bytes of it.
  const std::size_t room = kMaxLine - prefix.size() - 1;
  for (const std::string& unit : {std::string("\xe2\x82\xac"), std::string("\x1b"),
                                  std::string("\xc2\x9b"), std::string("\xff")}) {
    for (std::size_t pad = 0; pad < 8; ++pad) {
      std::string message(pad, 'p');
      // No unit gets shorter when it is written out, so three times the room is sure to overflow
      // and force the cut.
      while (message.size() < 3 * room) {
        message += unit;
      }
      const std::string line = formatLine(30, fixedTime(0, 2, 15, 4, 5), "t", 1, message);
      ASSERT_LE(line.size(), kMaxLine);
      ASSERT_TRUE(line.ends_with("[cut]\n")) << line;
      // The 6 is the length of "[cut]\n", so body is just the part of the message that was kept.
      const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 6);
      const std::string expectedUnit = unit == "\x1b"       ? "\\x1b"
                                       : unit == "\xc2\x9b" ? "\\xc2\\x9b"
                                       : unit == "\xff"     ? "\xef\xbf\xbd"
                                                            : unit;
      // What is kept is the padding and whole units, as many as fit.
      const std::string units = body.substr(pad);
      EXPECT_EQ(units.size() % expectedUnit.size(), 0u) << units.size();
      // One more unit would not have fitted. If room were 1000, the text could take 995 bytes:
      // with a unit of 3, a body of 993 passes and one of 992 fails, having given up a unit too
      // early.
      EXPECT_GT(body.size() + expectedUnit.size(), room - 5);
      for (std::size_t i = 0; i + expectedUnit.size() <= units.size(); i += expectedUnit.size()) {
        ASSERT_EQ(units.compare(i, expectedUnit.size(), expectedUnit), 0);
      }
    }
  }
}

// Either kind of daemon gets each line whole (a stream daemon framed by
// newlines), a message's own line break not doubled.
TEST(Syslog, InfoAndErrReachADaemonOfEitherKind) {
  struct Case {
    SyslogDaemon::Kind kind;
    std::string ident;
    std::string info;
    std::string err;  // a message with a line break of its own
  };
  const Case cases[] = {
      {SyslogDaemon::Kind::datagram, "vantry-checkin", "started", "it broke"},
      {SyslogDaemon::Kind::stream, "t", "one", "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ident);
    TempDir dir;
    SyslogDaemon daemon(dir.file("log"), c.kind);
    // The first path has no socket, so opening must go on to the second instead of giving up.
    auto logger = Logger::open(c.ident, optionsFor({dir.file("missing"), daemon.path()}));
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    (*logger)->info(c.info);
    (*logger)->err(c.err + "\n");
    const std::string head = " " + c.ident + "[" + pidText() + "]: ";
    // The priority is the facility times 8 plus the severity: the default facility 3 gives 30 for
    // info (severity 6) and 27 for err (severity 3).
    EXPECT_EQ(daemon.next(), "<30>Jan  2 15:04:05" + head + c.info + "\n");
    EXPECT_EQ(daemon.next(), "<27>Jan  2 15:04:05" + head + c.err + "\n");
  }
}

// The stream socket comes first in the list, so going by path order alone would pick it. The
// datagram socket must win although it is listed second.
TEST(Syslog, DatagramIsTriedOnEveryPathBeforeStream) {
  TempDir dir;
  SyslogDaemon stream(dir.file("stream"), SyslogDaemon::Kind::stream);
  SyslogDaemon dgram(dir.file("dgram"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("t", optionsFor({stream.path(), dgram.path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->info("hello");
  EXPECT_EQ(dgram.next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: hello\n");
  // Nothing should arrive here, so the wait is kept short: a passing run sits through all of it.
  EXPECT_EQ(stream.next(std::chrono::milliseconds(100)), std::nullopt);
}

// Facility 1 and severity 3 give 1 * 8 + 3 = 11. This way of opening takes no clock, so the time
// in the line is unknown and only the priority is compared.
TEST(Syslog, FacilityIsPartOfThePriority) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("t", 1, {daemon.path()});
  ASSERT_TRUE(logger.has_value());
  (*logger)->err("x");
  const std::optional<std::string> line = daemon.next();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->substr(0, 4), "<11>");
}

TEST(Syslog, OpenFailsWithoutAnyDaemon) {
  TempDir dir;
  auto logger = Logger::open("t", optionsFor({dir.file("a"), dir.file("b"), dir.file("c")}));
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().message(), "Unix syslog delivery error");
}

TEST(Syslog, ReconnectsWhenTheDatagramDaemonRestarts) {
  TempDir dir;
  auto daemon = std::make_unique<SyslogDaemon>(dir.file("log"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("t", optionsFor({daemon->path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->info("before");
  EXPECT_TRUE(daemon->next().has_value());

  // The old daemon must be gone before the new one is made. Assignment alone would build the
  // second while the first still held the same path.
  daemon.reset();
  daemon = std::make_unique<SyslogDaemon>(dir.file("log"), SyslogDaemon::Kind::datagram);
  (*logger)->info("after");
  // The logger's socket still belongs to the old daemon when "after" is written. That very line
  // must get through, not just the ones following it.
  EXPECT_EQ(daemon->next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: after\n");
}

TEST(Syslog, ReconnectsWhenTheStreamDaemonHangsUp) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::stream);
  auto logger = Logger::open("t", optionsFor({daemon.path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->info("before");
  EXPECT_TRUE(daemon.next().has_value());

  // Only the connection goes away and the path stays the same, so the logger has to connect again
  // and send the line that met the closed connection.
  daemon.hangUp();
  (*logger)->info("after");
  EXPECT_EQ(daemon.next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: after\n");
}

TEST(Syslog, LinesAreDroppedWhileNoDaemonListensThenDeliveredAgain) {
  TempDir dir;
  auto daemon = std::make_unique<SyslogDaemon>(dir.file("log"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("t", optionsFor({daemon->path()}));
  ASSERT_TRUE(logger.has_value());
  daemon.reset();
  (*logger)->info("lost");

  daemon = std::make_unique<SyslogDaemon>(dir.file("log"), SyslogDaemon::Kind::datagram);
  (*logger)->info("found");
  // The first record the new daemon sees is "found": the line written in between was dropped, not
  // kept for later.
  EXPECT_EQ(daemon->next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: found\n");
}

TEST(Syslog, AStalledDaemonDoesNotBlockTheWriter) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  Options options = optionsFor({daemon.path()});
  options.sendTimeout = std::chrono::milliseconds(20);
  auto logger = Logger::open("t", options);
  ASSERT_TRUE(logger.has_value());
  // The daemon never reads: its queue fills and later lines are dropped,
  // each after at most two waits of 20 ms (the send and the one retry), so
  // the forty lines take about 1.6 s at most. The bound only tells "it
  // returns" from a writer that waits longer than it was told to.
  Logger* log = logger->get();
  // The writer runs on a thread of its own so that the test can give up waiting for it. The future
  // from std::async blocks in its destructor until the thread is done, which is why the queue is
  // drained below before the test ends.
  auto writing = std::async(std::launch::async, [log] {
    for (int i = 0; i < 40; ++i) {
      log->info("line " + std::to_string(i));
    }
  });
  const bool returned = writing.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a daemon that does not read held the writer for over 15 s";
  // The oldest line is still first in the queue: a full queue costs the new lines, not those
  // already accepted.
  EXPECT_EQ(daemon.next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: line 0\n");
  // Reading frees the writer, should it still be waiting.
  while (writing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    daemon.next(std::chrono::milliseconds(10));
  }
  writing.get();
}

TEST(Syslog, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::stream);
  auto logger = Logger::open("t", optionsFor({daemon.path()}));
  ASSERT_TRUE(logger.has_value());
  Logger* log = logger->get();
  constexpr int kThreads = 4;
  constexpr int kLines = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([log, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread repeats a letter of its own, so a line mixed from two writers would show
        // more than one letter.
        log->info(std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  const std::string prefix = "<30>Jan  2 15:04:05 t[" + pidText() + "]: ";
  // Reads all 4 * 25 = 100 lines while the writers may still be running. The order among threads
  // is left open; only the wholeness of each line counts.
  for (int n = 0; n < kThreads * kLines; ++n) {
    const std::optional<std::string> line = daemon.next();
    ASSERT_TRUE(line.has_value());
    // 201 is the 200 letters and the line feed.
    ASSERT_EQ(line->size(), prefix.size() + 201);
    EXPECT_EQ(line->substr(0, prefix.size()), prefix);
    EXPECT_EQ(line->substr(prefix.size(), 200), std::string(200, (*line)[prefix.size()]));
  }
  for (std::thread& w : writers) {
    w.join();
  }
}

TEST(Syslog, WritesAfterCloseDoNothing) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("t", optionsFor({daemon.path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->close();
  (*logger)->info("late");
  // A write after close must neither fail nor open the connection again, though the daemon is
  // still listening.
  EXPECT_EQ(daemon.next(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace vantry::syslog
