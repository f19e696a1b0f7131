#include "syslog/syslog.hpp"

#include <unistd.h>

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

std::tm fixedTime(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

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
  const std::vector<Case> cases = {
      {30, fixedTime(0, 2, 15, 4, 5), "started", "<30>Jan  2 15:04:05 tag[42]: started\n"},
      {27, fixedTime(11, 31, 0, 0, 9), "failed\n", "<27>Dec 31 00:00:09 tag[42]: failed\n"},
      {30, fixedTime(8, 10, 23, 59, 59), "", "<30>Sep 10 23:59:59 tag[42]: \n"},
      {30, fixedTime(4, 7, 7, 7, 7), "a\nb", "<30>May  7 07:07:07 tag[42]: a\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLine(c.priority, c.time, "tag", 42, c.message), c.line);
  }
}

TEST(Syslog, InfoAndErrReachADatagramDaemon) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("vantry-checkin", optionsFor({dir.file("missing"), daemon.path()}));
  ASSERT_TRUE(logger.has_value()) << logger.error().message();
  (*logger)->info("started");
  (*logger)->err("it broke\n");
  EXPECT_EQ(daemon.next(), "<30>Jan  2 15:04:05 vantry-checkin[" + pidText() + "]: started\n");
  EXPECT_EQ(daemon.next(), "<27>Jan  2 15:04:05 vantry-checkin[" + pidText() + "]: it broke\n");
}

TEST(Syslog, DatagramIsTriedOnEveryPathBeforeStream) {
  TempDir dir;
  SyslogDaemon stream(dir.file("stream"), SyslogDaemon::Kind::stream);
  SyslogDaemon dgram(dir.file("dgram"), SyslogDaemon::Kind::datagram);
  auto logger = Logger::open("t", optionsFor({stream.path(), dgram.path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->info("hello");
  EXPECT_EQ(dgram.next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: hello\n");
  EXPECT_EQ(stream.next(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(Syslog, StreamDaemonGetsNewlineFramedLines) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::stream);
  auto logger = Logger::open("t", optionsFor({dir.file("missing"), daemon.path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->info("one");
  (*logger)->err("two\n");
  EXPECT_EQ(daemon.next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: one\n");
  EXPECT_EQ(daemon.next(), "<27>Jan  2 15:04:05 t[" + pidText() + "]: two\n");
}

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

  daemon.reset();
  daemon = std::make_unique<SyslogDaemon>(dir.file("log"), SyslogDaemon::Kind::datagram);
  (*logger)->info("after");
  EXPECT_EQ(daemon->next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: after\n");
}

TEST(Syslog, ReconnectsWhenTheStreamDaemonHangsUp) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::stream);
  auto logger = Logger::open("t", optionsFor({daemon.path()}));
  ASSERT_TRUE(logger.has_value());
  (*logger)->info("before");
  EXPECT_TRUE(daemon.next().has_value());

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
  EXPECT_EQ(daemon->next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: found\n");
}

TEST(Syslog, AStalledDaemonDoesNotBlockTheWriter) {
  TempDir dir;
  SyslogDaemon daemon(dir.file("log"), SyslogDaemon::Kind::datagram);
  Options options = optionsFor({daemon.path()});
  options.sendTimeout = std::chrono::milliseconds(20);
  auto logger = Logger::open("t", options);
  ASSERT_TRUE(logger.has_value());
  // The daemon never reads: its queue fills and later lines are dropped.
  for (int i = 0; i < 40; ++i) {
    (*logger)->info("line " + std::to_string(i));
  }
  EXPECT_EQ(daemon.next(), "<30>Jan  2 15:04:05 t[" + pidText() + "]: line 0\n");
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
        log->info(std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  const std::string prefix = "<30>Jan  2 15:04:05 t[" + pidText() + "]: ";
  for (int n = 0; n < kThreads * kLines; ++n) {
    const std::optional<std::string> line = daemon.next();
    ASSERT_TRUE(line.has_value());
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
  EXPECT_EQ(daemon.next(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace vantry::syslog
