// What the kiosk tells systemd: the notifier on a datagram socket of the
// test, and the status line as a function of the model.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "support/notify_socket.hpp"
#include "support/temp_dir.hpp"
#include "ui/ui.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using notify::Notifier;
using testing::NotifySocket;
using testing::TempDir;

// The variables systemd sets, for one test; the old values come back after.
class ManagerEnv {
 public:
  ManagerEnv() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::unsetenv(name);
    }
  }
  ~ManagerEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::vector<std::string> texts(const NotifySocket& sock) {
  std::vector<std::string> out;
  for (const auto& n : sock.received()) {
    out.push_back(n.text);
  }
  return out;
}

TEST(Notifier, SendsEachMessageToTheManagersSocket) {
  TempDir dir;
  NotifySocket sock(dir.file("notify.sock"));
  ManagerEnv env;
  env.set("NOTIFY_SOCKET", sock.path());
  env.set("WATCHDOG_USEC", "3000000");

  const Notifier n = Notifier::fromEnvironment();
  ASSERT_TRUE(n.enabled());
  EXPECT_EQ(n.watchdogTimeout(), std::chrono::microseconds(3000000));
  EXPECT_EQ(n.pingInterval(), std::chrono::microseconds(1000000));
  n.status("ready, 3 scans pending sync");
  n.ready();
  n.ping();
  n.status("two\nlines");  // a newline would end the field early
  n.stopping();
  ASSERT_TRUE(sock.waitFor("STOPPING=1"));
  EXPECT_EQ(texts(sock),
            (std::vector<std::string>{"STATUS=ready, 3 scans pending sync", "READY=1", "WATCHDOG=1",
                                      "STATUS=two lines", "STOPPING=1"}));
}

// A watchdog is only taken on when it is meant for this process and there
// is a manager to feed it; otherwise nothing is sent and nothing asked of
// the loop.
TEST(Notifier, WatchdogOnlyForThisProcessUnderAManager) {
  TempDir dir;
  NotifySocket sock(dir.file("notify.sock"));
  struct Case {
    const char* name;
    std::optional<std::string> socket, usec, pid;
    bool enabled;
    std::optional<std::chrono::microseconds> interval;
  };
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  const std::vector<Case> cases = {
      {"no manager", std::nullopt, "3000000", std::nullopt, false, std::nullopt},
      {"manager, no watchdog", sock.path(), std::nullopt, std::nullopt, true, std::nullopt},
      {"watchdog for us", sock.path(), "900000", self, true, 300000us},
      {"watchdog for another process", sock.path(), "900000", other, true, std::nullopt},
      {"watchdog of no time", sock.path(), "0", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    if (c.socket) {
      env.set("NOTIFY_SOCKET", *c.socket);
    }
    if (c.usec) {
      env.set("WATCHDOG_USEC", *c.usec);
    }
    if (c.pid) {
      env.set("WATCHDOG_PID", *c.pid);
    }
    const Notifier n = Notifier::fromEnvironment();
    EXPECT_EQ(n.enabled(), c.enabled);
    EXPECT_EQ(n.pingInterval(), c.interval);
    n.ping();
  }
  // The four notifiers with a manager sent their ping; the one without sent
  // nothing anywhere.
  ASSERT_TRUE(sock.waitUntil([](const auto& got) { return got.size() >= 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(texts(sock), std::vector<std::string>(4, "WATCHDOG=1"));
}

// The screens as the status sees them: ready, loading, a result shown.
enum class Screen { ready, loading, result };

Model withPending(Screen screen, int pending) {
  Model m = newModel(pending);
  m.loading = screen == Screen::loading;
  if (screen == Screen::result) {
    m.result = CheckinResponse{"checkin", "", "Ada", "Expo", false};
  }
  return m;
}

TEST(ServiceStatus, SaysWhatTheDoorDoesAndWhatWaits) {
  struct Case {
    Screen state;
    int pending;
    const char* status;
  };
  for (const Case& c : std::vector<Case>{
           {Screen::ready, 0, "ready"},
           {Screen::ready, 1, "ready, 1 scan pending sync"},
           {Screen::ready, 3, "ready, 3 scans pending sync"},
           {Screen::loading, 0, "checking in"},
           {Screen::loading, 12, "checking in, 12 scans pending sync"},
           // A verdict on the screen does not hold up the next scan.
           {Screen::result, 2, "ready, 2 scans pending sync"},
       }) {
    EXPECT_EQ(serviceStatus(withPending(c.state, c.pending)), c.status);
  }
}

// Offline outranks a flush on the wire: that flush is only trying the uplink.
TEST(ServiceStatus, SaysWhenTheKioskIsOfflineOrSendingItsBacklog) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797541499));
  struct Case {
    bool offline;
    bool flushing;
    Screen state;
    int pending;
    const char* status;
  };
  for (const Case& c : std::vector<Case>{
           {true, false, Screen::ready, 12, "offline since 21:04, 12 scans pending sync"},
           {true, true, Screen::loading, 1, "offline since 21:04, 1 scan pending sync"},
           {false, true, Screen::ready, 40, "sending 40 buffered scans"},
           {false, true, Screen::loading, 1, "sending 1 buffered scan"},
           // A flush that finds the buffer empty sends nothing.
           {false, true, Screen::ready, 0, "ready"},
       }) {
    Model m = withPending(c.state, c.pending);
    if (c.offline) {
      m.offlineSince = at;
    }
    m.flushing = c.flushing;
    EXPECT_EQ(serviceStatus(m), c.status);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ServiceStatus, HourMinuteOnTheLocalClock) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-17 21:04:59 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797541499));
  EXPECT_EQ(hourMinute(t), "21:04");
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  EXPECT_EQ(hourMinute(t), "23:04");
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace vantry
