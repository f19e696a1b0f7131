// The reader's input device read by its key codes: the record's size on this
// board, the codes' texts, and a FIFO standing in for the device (fed
// records, closed, gone and back).
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evdev/key_reader.hpp"
#include "posix/io.hpp"
#include "support/input_events.hpp"
#include "support/temp_dir.hpp"

namespace vantry::evdev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

// The kernel's record holds two longs of time: 16 bytes on a 32-bit board
// (also with 64-bit time_t in user space), 24 on a 64-bit one.
TEST(InputEvent, TheRecordIsTwoLongsOfTimeThenTypeCodeAndValue) {
  EXPECT_EQ(eventSize(), testing::kInputEventSize);
  EXPECT_EQ(eventSize(), sizeof(void*) == 4 ? 16u : 24u);
}

TEST(InputEventKeys, TheDigitRowAndTheKeypadAreDigitsWhateverTheKeymap) {
  const std::vector<std::pair<std::uint16_t, std::string>> digits = {
      {KEY_1, "1"},   {KEY_2, "2"},   {KEY_9, "9"},   {KEY_0, "0"},   {KEY_KP0, "0"},
      {KEY_KP1, "1"}, {KEY_KP5, "5"}, {KEY_KP7, "7"}, {KEY_KP9, "9"},
  };
  for (const auto& [code, text] : digits) {
    EXPECT_EQ(keyText(code, false), text) << code;
  }
  EXPECT_EQ(keyText(KEY_ENTER, false), "enter");
  EXPECT_EQ(keyText(KEY_KPENTER, false), "enter");
  EXPECT_EQ(keyText(KEY_TAB, false), "tab");
  EXPECT_EQ(keyText(KEY_LINEFEED, false), "ctrl+j");
  // What is not a digit types something else, so that a code holding it is
  // refused; shift counts.
  EXPECT_EQ(keyText(KEY_A, false), "a");
  EXPECT_EQ(keyText(KEY_A, true), "A");
  EXPECT_EQ(keyText(KEY_1, true), "!");
  EXPECT_EQ(keyText(KEY_KP1, true), "1");
  EXPECT_EQ(keyText(KEY_SPACE, false), " ");
  EXPECT_EQ(keyText(KEY_KPDOT, false), ".");
  // Keys that type nothing: the device never quits the kiosk.
  for (int code :
       {KEY_ESC, KEY_LEFTCTRL, KEY_CAPSLOCK, KEY_NUMLOCK, KEY_BACKSPACE, KEY_F1, KEY_UP}) {
    EXPECT_EQ(keyText(static_cast<std::uint16_t>(code), false), std::nullopt) << code;
  }
}

class FifoReader : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("reader");

  void SetUp() override { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

  // Waits on the reader as the loop does, and collects what it gives until
  // `want` keys came (or the notes of a change), or the time is up.
  static Batch collect(KeyReader& r, std::size_t keys, bool untilNote = false) {
    Batch all;
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> fds;
      r.want(fds);
      short revents = 0;
      if (!fds.empty()) {
        ::poll(fds.data(), fds.size(), 100);
        revents = fds[0].revents;
      }
      Batch b = r.ready(revents, Clock::now());
      all.keys.insert(all.keys.end(), b.keys.begin(), b.keys.end());
      all.notes.insert(all.notes.end(), b.notes.begin(), b.notes.end());
      if (all.keys.size() >= keys && (!untilNote || !all.notes.empty())) {
        break;
      }
    }
    return all;
  }

  static void write(int fd, const std::string& bytes) { ASSERT_EQ(posix::writeAll(fd, bytes), 0); }
};

TEST_F(FifoReader, ReadsKeyPressesOnlyAndSkipsTheGrabOfAPipe) {
  KeyReader r(path);
  Batch opened = r.ready(0, Clock::now());
  ASSERT_TRUE(r.open());
  EXPECT_EQ(
      opened.notes,
      (std::vector<Note>{{Note::Level::info, "reader opened: " + path +
                                                 " is not an input device; read without a grab"}}));
  const int w = testing::openFifoWriter(path);
  ASSERT_GE(w, 0);
  // The digit row, the keypad, both Enters; a held key's repeat, shift and
  // the other event types type nothing of their own.
  std::string typed = testing::keyStrokes({KEY_1, KEY_0, KEY_KP4, KEY_KP2, KEY_ENTER});
  typed += testing::inputEvent(EV_KEY, KEY_7, 1) + testing::inputEvent(EV_KEY, KEY_7, 2) +
           testing::inputEvent(EV_KEY, KEY_7, 0);
  typed += testing::inputEvent(EV_KEY, KEY_LEFTSHIFT, 1) + testing::keyStroke(KEY_B) +
           testing::inputEvent(EV_KEY, KEY_LEFTSHIFT, 0) + testing::keyStroke(KEY_B);
  typed += testing::inputEvent(EV_REL, REL_X, 3) + testing::keyStroke(KEY_KPENTER);
  // A record split across two writes (the keypad Enter's press) is read
  // whole.
  const std::size_t cut = typed.size() - 4 * eventSize() + 5;
  write(w, typed.substr(0, cut));
  Batch first = collect(r, 8);
  ASSERT_EQ(first.keys.size(), 8u);
  write(w, typed.substr(cut));
  Batch rest = collect(r, 1);
  first.keys.insert(first.keys.end(), rest.keys.begin(), rest.keys.end());
  EXPECT_EQ(first.keys,
            (std::vector<std::string>{"1", "0", "4", "2", "enter", "7", "B", "b", "enter"}));
  EXPECT_TRUE(first.notes.empty());
  EXPECT_TRUE(rest.notes.empty());
  ::close(w);
}

TEST_F(FifoReader, AGoneReaderIsLoggedOnceAndOpenedAgainWhenItIsBack) {
  KeyReader r(path);
  r.ready(0, Clock::now());
  int w = testing::openFifoWriter(path);
  ASSERT_GE(w, 0);
  write(w, testing::keyStroke(KEY_5));
  ASSERT_EQ(collect(r, 1).keys, std::vector<std::string>{"5"});

  // Unplugged: its input ends and its name goes.
  ::close(w);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Batch gone = collect(r, 0, true);
  EXPECT_FALSE(r.open());
  EXPECT_EQ(gone.notes,
            (std::vector<Note>{{Note::Level::err, "reader gone: " + path +
                                                      ": its input ended; looking for it every "
                                                      "second"}}));
  // It is looked for every second, silently while it stays away.
  std::vector<pollfd> fds;
  const auto retry = r.want(fds);
  ASSERT_TRUE(retry);
  EXPECT_TRUE(fds.empty());
  EXPECT_LE(*retry, Clock::now() + KeyReader::kRetryEvery);
  for (int i = 2; i <= 4; ++i) {
    EXPECT_TRUE(r.ready(0, Clock::now() + i * KeyReader::kRetryEvery).notes.empty());
  }

  // Back: opened again, and read.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Batch back = r.ready(0, Clock::now() + 10 * KeyReader::kRetryEvery);
  ASSERT_TRUE(r.open());
  ASSERT_EQ(back.notes.size(), 1u);
  EXPECT_EQ(back.notes[0].text.rfind("reader opened: " + path, 0), 0u);
  w = testing::openFifoWriter(path);
  ASSERT_GE(w, 0);
  write(w, testing::keyStrokes({KEY_KP6, KEY_TAB}));
  EXPECT_EQ(collect(r, 2).keys, (std::vector<std::string>{"6", "tab"}));
  ::close(w);
}

TEST_F(FifoReader, AMissingDeviceIsLoggedOnceAndARegularFileIsNeverRead) {
  const std::string missing = dir.file("usb-Reader-event-kbd");
  KeyReader r(missing);
  const Batch first = r.ready(0, Clock::now());
  ASSERT_EQ(first.notes.size(), 1u);
  EXPECT_EQ(first.notes[0].level, Note::Level::err);
  EXPECT_EQ(first.notes[0].text, "reader not available: " + missing +
                                     ": No such file or directory; looking for it every second");
  EXPECT_TRUE(r.ready(0, Clock::now() + seconds(5)).notes.empty());

  // A file would be typed again at every reopening.
  std::ofstream(missing) << testing::keyStroke(KEY_1);
  KeyReader file(missing);
  const Batch refused = file.ready(0, Clock::now());
  EXPECT_FALSE(file.open());
  ASSERT_EQ(refused.notes.size(), 1u);
  EXPECT_EQ(refused.notes[0].level, Note::Level::err);
  EXPECT_TRUE(refused.keys.empty());
}

}  // namespace
}  // namespace vantry::evdev
