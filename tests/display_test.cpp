#include "display/oled.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "panel/frame.hpp"
#include "ssd1306/ssd1306.hpp"
#include "support/panel_model.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using oled::Frame;

// What the panel's side of the bus saw, in order, with the log lines mixed in.
struct Panel {
  std::vector<std::string> opened;
  std::vector<Bytes> sent;
  std::vector<std::string> events;  // "log: <line>", "close"
  int failFrom = -1;                // transfers from this number on fail
  int attempts = 0;
};

class FakeBus final : public i2c::Bus {
 public:
  explicit FakeBus(Panel& panel) : panel_(panel) {}
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    const int n = panel_.attempts++;
    if (addr != 0x3C || (panel_.failFrom >= 0 && n >= panel_.failFrom)) {
      return Error("i2c write to 0x3c: no acknowledge");
    }
    panel_.sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  Status close() override {
    panel_.events.push_back("close");
    return {};
  }

 private:
  Panel& panel_;
};

void touch(const std::string& path) {
  std::ofstream(path).put('\n');
}

DisplayHost fakeHost(const std::string& dir, Panel& panel) {
  DisplayHost host;
  host.deviceDir = dir;
  host.openBus = [&panel](const std::string& path) -> Result<std::unique_ptr<i2c::Bus>> {
    panel.opened.push_back(path);
    return std::unique_ptr<i2c::Bus>(std::make_unique<FakeBus>(panel));
  };
  host.log = [&panel](const std::string& line) { panel.events.push_back("log: " + line); };
  return host;
}

bool isNoop(const std::unique_ptr<Display>& d) {
  return dynamic_cast<NoopDisplay*>(d.get()) != nullptr;
}

// The page numbers of the position commands among the transfers.
std::vector<int> pagesWritten(const std::vector<Bytes>& sent) {
  std::vector<int> pages;
  for (const Bytes& t : sent) {
    if (t.size() == 7 && t[0] == 0x00 && t[1] == 0x21 && t[4] == 0x22) {
      pages.push_back(t[5]);
    }
  }
  return pages;
}

using Kind = PanelPicture::Kind;

TEST(InitDisplay, UsesTheLowestNumberedBusAndShowsTheReadyScreen) {
  testing::TempDir dir;
  for (const char* name : {"i2c-10", "i2c-2", "i2c-1", "i2c-x"}) {
    touch(dir.file(name));
  }
  Panel panel;
  std::unique_ptr<Display> d = initDisplay(fakeHost(dir.path().string(), panel));
  ASSERT_FALSE(isNoop(d));
  EXPECT_EQ(panel.opened, std::vector<std::string>{dir.file("i2c-1")});
  EXPECT_EQ(panel.events, std::vector<std::string>{"log: oled: connected (128x64)"});
  // The init sequence, then the ready screen whole: one window over the
  // whole memory and its 1,024 bytes.
  ASSERT_EQ(panel.sent.size(), 1u + 2u);
  EXPECT_EQ(panel.sent[0].size(), 33u);
  EXPECT_EQ(panel.sent[1], (Bytes{0x00, 0x21, 0, 127, 0x22, 0, 7}));
  ASSERT_EQ(panel.sent[2].size(), 1025u);
  ssd1306::PageImage shown{};
  std::copy(panel.sent[2].begin() + 1, panel.sent[2].end(), shown.begin());
  EXPECT_TRUE(shown == ssd1306::toPages(oled::frameOf(PanelPicture::screen(Kind::ready))));
}

TEST(InitDisplay, FallsBackToNoopAndSaysWhy) {
  testing::TempDir dir;
  fs::create_directory(dir.file("empty"));
  fs::create_directory(dir.file("odd"));
  fs::create_directory(dir.file("odd/i2c-3"));  // opening a directory read-write fails
  const struct {
    std::string deviceDir;
    std::string line;
  } cases[] = {
      {dir.file("missing"), "oled: i2c host driver init failed: open " + dir.file("missing") +
                                ": No such file or directory"},
      {dir.file("empty"), "oled: no i2c bus found: no i2c-N device in " + dir.file("empty")},
      {dir.file("odd"),
       "oled: no i2c bus found: open " + dir.file("odd/i2c-3") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    DisplayHost host;  // the real bus opener
    host.deviceDir = c.deviceDir;
    host.log = [&lines](const std::string& line) { lines.push_back(line); };
    EXPECT_TRUE(isNoop(initDisplay(host)));
    EXPECT_EQ(lines, std::vector<std::string>{c.line});

    host.log = nullptr;  // no event log: nothing to write, same outcome
    EXPECT_TRUE(isNoop(initDisplay(host)));
  }
}

// Regular files named like buses open fine, but the transfer request fails on
// them, as it does when the device is not an I2C adapter.
TEST(InitDisplay, RealBusThatRefusesTheTransferIsClosed) {
  testing::TempDir dir;
  touch(dir.file("i2c-10"));
  touch(dir.file("i2c-1"));
  std::vector<std::string> lines;
  DisplayHost host;
  host.deviceDir = dir.path().string();
  host.log = [&lines](const std::string& line) { lines.push_back(line); };
  EXPECT_TRUE(isNoop(initDisplay(host)));
  EXPECT_EQ(lines,
            std::vector<std::string>{"oled: ssd1306 init failed: i2c write to 0x3c on " +
                                     dir.file("i2c-1") + ": Inappropriate ioctl for device"});
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec).parent_path(), dir.path());
  }
}

TEST(InitDisplay, ClosesTheBusBeforeLoggingAFailedInit) {
  testing::TempDir dir;
  touch(dir.file("i2c-0"));
  Panel panel;
  panel.failFrom = 0;
  EXPECT_TRUE(isNoop(initDisplay(fakeHost(dir.path().string(), panel))));
  EXPECT_EQ(panel.events,
            (std::vector<std::string>{
                "close", "log: oled: ssd1306 init failed: i2c write to 0x3c: no acknowledge"}));
}

class OledDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    touch(dir.file("i2c-1"));
    display = initDisplay(fakeHost(dir.path().string(), panel));
    ASSERT_FALSE(isNoop(display));
    panel.sent.clear();
  }
  testing::TempDir dir;
  Panel panel;
  std::unique_ptr<Display> display;
};

TEST_F(OledDisplay, SameScreenTwiceSendsNothing) {
  display->show(PanelPicture::screen(Kind::ready));  // initDisplay already showed it
  display->settle();
  EXPECT_TRUE(panel.sent.empty());
  display->show(PanelPicture::verdict(Kind::checkin, "Ada", "Expo"));
  display->settle();
  panel.sent.clear();
  display->show(PanelPicture::verdict(Kind::checkin, "Ada", "Expo"));
  display->settle();
  EXPECT_TRUE(panel.sent.empty());
}

TEST_F(OledDisplay, ChangedNameSendsOnlyTheNameLinesPages) {
  display->show(PanelPicture::verdict(Kind::checkin, "Ada", "Expo"));
  display->settle();
  panel.sent.clear();
  display->show(PanelPicture::verdict(Kind::checkin, "Bob", "Expo"));
  display->settle();
  // Baseline 33: rows 22..34. The font leaves its two top rows empty, so
  // only rows 24..34 (pages 3 and 4) can differ; "Ada" and "Bob" span
  // columns 53..72. Both pages go in one window.
  ASSERT_EQ(panel.sent.size(), 2u);
  const Bytes& position = panel.sent[0];
  ASSERT_EQ(position.size(), 7u);
  EXPECT_EQ(position[4], 0x22);
  EXPECT_EQ(position[5], 3);
  EXPECT_EQ(position[6], 4);
  const int first = position[2];
  const int last = position[3];
  EXPECT_GE(first, 53);
  EXPECT_LE(last, 72);
  EXPECT_EQ(2 * (last - first + 1) + 1, static_cast<int>(panel.sent[1].size()));
  EXPECT_EQ(panel.sent[1][0], 0x40);
}

// A loose cable: the first failed picture is logged, the ones after it are
// not, and the picture after the cable is back goes whole. A later failure
// is news again.
TEST_F(OledDisplay, FailedTransferIsLoggedOnceAndTheNextScreenGoesWhole) {
  panel.events.clear();
  panel.failFrom = panel.attempts;
  display->show(PanelPicture::screen(Kind::loading));
  display->settle();
  display->show(PanelPicture::error("offline"));
  display->settle();
  EXPECT_TRUE(panel.sent.empty());
  const std::vector<std::string> once = {
      "log: oled: transfer failed: i2c write to 0x3c: no acknowledge"};
  EXPECT_EQ(panel.events, once);

  panel.failFrom = -1;
  display->show(PanelPicture::screen(Kind::loading));
  display->settle();
  EXPECT_EQ(pagesWritten(panel.sent), (std::vector<int>{0}));  // one window from page 0
  ASSERT_EQ(panel.sent.size(), 2u);
  EXPECT_EQ(panel.sent[1].size(), 1025u);
  EXPECT_EQ(panel.events, once);

  panel.failFrom = panel.attempts;
  display->show(PanelPicture::screen(Kind::ready));
  display->settle();
  EXPECT_EQ(panel.events.size(), 2u);
}

TEST_F(OledDisplay, CloseBlanksHaltsAndReleasesTheBus) {
  panel.events.clear();
  display->close();
  ASSERT_GE(panel.sent.size(), 3u);
  EXPECT_EQ(panel.sent.back(), (Bytes{0x00, 0xAE}));
  // The ready line (rows 17..29) goes dark: pages 2 and 3, nothing else.
  std::vector<int> pages;
  for (std::size_t i = 0; i + 1 < panel.sent.size(); i += 2) {
    ASSERT_EQ(panel.sent[i].size(), 7u);
    for (int p = panel.sent[i][5]; p <= panel.sent[i][6]; ++p) {
      pages.push_back(p);
    }
    EXPECT_TRUE(std::all_of(panel.sent[i + 1].begin() + 1, panel.sent[i + 1].end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(pages, (std::vector<int>{2, 3}));
  EXPECT_EQ(panel.events, std::vector<std::string>{"close"});

  panel.sent.clear();
  display->show(PanelPicture::screen(Kind::ready));
  display->close();
  EXPECT_TRUE(panel.sent.empty());
}

// A panel on a bus that holds every transfer until the test lets it go,
// with the controller's memory behind it.
struct HeldPanel {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  int waiting = 0;  // transfers held on the bus right now
  testing::PanelModel model;
  std::vector<ssd1306::PageImage> seen;  // the memory after each data transfer
  std::vector<std::string> events;       // "log: <line>", "close"

  // Waits until the lane has a transfer held on the bus.
  bool waitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return waiting > 0; });
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mutex);
      holding = on;
    }
    changed.notify_all();
  }
  bool saw(const Frame& frame) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), ssd1306::toPages(frame)) != seen.end();
  }
};

class HeldBus final : public i2c::Bus {
 public:
  explicit HeldBus(HeldPanel& panel) : panel_(panel) {}
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(panel_.mutex);
    ++panel_.waiting;
    panel_.changed.notify_all();
    panel_.changed.wait(lock, [this] { return !panel_.holding; });
    --panel_.waiting;
    Status s = panel_.model.write(addr, bytes);
    if (s && !bytes.empty() && bytes[0] == 0x40) {
      panel_.seen.push_back(panel_.model.ram);
    }
    return s;
  }
  Status close() override {
    std::lock_guard lock(panel_.mutex);
    panel_.events.push_back("close");
    return {};
  }

 private:
  HeldPanel& panel_;
};

class OledDisplayOnAHeldBus : public ::testing::Test {
 protected:
  void SetUp() override {
    touch(dir.file("i2c-1"));
    DisplayHost host;
    host.deviceDir = dir.path().string();
    host.openBus = [this](const std::string&) -> Result<std::unique_ptr<i2c::Bus>> {
      return std::unique_ptr<i2c::Bus>(std::make_unique<HeldBus>(panel));
    };
    host.log = [this](const std::string& line) {
      std::lock_guard lock(panel.mutex);
      panel.events.push_back("log: " + line);
    };
    host.loadingHold = loadingHold();
    display = initDisplay(host);
    ASSERT_FALSE(isNoop(display));
  }
  virtual std::chrono::milliseconds loadingHold() const { return DisplayHost().loadingHold; }

  testing::TempDir dir;
  HeldPanel panel;
  std::unique_ptr<Display> display;
};

// The loading picture is on the bus when the verdict arrives, and a second
// verdict overtakes the first before the bus is free: show() returned each
// time at once, the panel went from loading straight to the last verdict,
// and the one overtaken never reached it.
TEST_F(OledDisplayOnAHeldBus, APictureOvertakenWhileTheBusIsBusyIsSkipped) {
  panel.hold(true);
  display->show(PanelPicture::screen(Kind::loading));
  ASSERT_TRUE(panel.waitHeld());
  const PanelPicture first = PanelPicture::verdict(Kind::checkin, "Ada", "Expo");
  const PanelPicture last = PanelPicture::verdict(Kind::checkout, "Bob", "Expo");
  display->show(first);
  display->show(last);
  panel.hold(false);
  display->settle();
  EXPECT_TRUE(panel.saw(oled::frameOf(PanelPicture::screen(Kind::loading))));
  EXPECT_FALSE(panel.saw(oled::frameOf(first)));
  std::lock_guard lock(panel.mutex);
  EXPECT_EQ(panel.model.ram, ssd1306::toPages(oled::frameOf(last)));
}

// Closing while a picture is on the bus and another waits: the close waits
// for both, then blanks the panel, switches it off and closes the bus, and
// no picture is drawn after it.
TEST_F(OledDisplayOnAHeldBus, CloseDrawsTheLastPictureThenBlanksHaltsAndReleases) {
  panel.hold(true);
  display->show(PanelPicture::screen(Kind::loading));
  ASSERT_TRUE(panel.waitHeld());
  const PanelPicture last = PanelPicture::error("server said no");
  display->show(last);
  std::thread closer([this] { display->close(); });
  panel.hold(false);
  closer.join();
  display->show(PanelPicture::screen(Kind::ready));  // nowhere: the panel is closed
  std::lock_guard lock(panel.mutex);
  const auto drawn =
      std::find(panel.seen.begin(), panel.seen.end(), ssd1306::toPages(oled::frameOf(last)));
  ASSERT_NE(drawn, panel.seen.end());
  EXPECT_NE(drawn + 1, panel.seen.end());  // the blank frame came after it
  EXPECT_EQ(panel.seen.back(), ssd1306::PageImage{});
  EXPECT_EQ(panel.model.ram, ssd1306::PageImage{});
  EXPECT_EQ(panel.events, (std::vector<std::string>{"log: oled: connected (128x64)", "close"}));
}

// A loading picture that waits for its hold (an hour here, so that the test
// never races it) is overtaken by the verdict: the verdict goes at once, and
// the loading picture never reaches the bus. A close cuts the hold short.
class OledDisplayHoldingLoading : public OledDisplayOnAHeldBus {
 protected:
  std::chrono::milliseconds loadingHold() const override { return std::chrono::hours(1); }
};

TEST_F(OledDisplayHoldingLoading, AVerdictWithinTheHoldGoesAloneAndACloseCutsTheHold) {
  const Frame loading = oled::frameOf(PanelPicture::screen(Kind::loading));
  const PanelPicture verdict = PanelPicture::verdict(Kind::checkin, "Ada", "Expo");
  display->show(PanelPicture::screen(Kind::loading));
  display->show(verdict);
  display->settle();
  EXPECT_FALSE(panel.saw(loading));
  {
    std::lock_guard lock(panel.mutex);
    EXPECT_EQ(panel.model.ram, ssd1306::toPages(oled::frameOf(verdict)));
  }

  display->show(PanelPicture::screen(Kind::loading));
  display->close();
  EXPECT_TRUE(panel.saw(loading));
  std::lock_guard lock(panel.mutex);
  EXPECT_EQ(panel.model.ram, ssd1306::PageImage{});
}

}  // namespace
}  // namespace vantry
