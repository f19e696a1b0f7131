// The scan journal: what it keeps, what it lets go, what a start finds.
#include "buffer/journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "buffer/buffer.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using testing::TempDir;

BufferedScan scanOf(const std::string& code, const std::string& key) {
  return {code, "2026-01-02T03:04:05Z", clock::BootStamp{"b", std::chrono::milliseconds(5)}, key};
}

std::vector<std::string> codesOf(const std::vector<BufferedScan>& scans) {
  std::vector<std::string> codes;
  for (const BufferedScan& s : scans) {
    codes.push_back(s.chipCode);
  }
  return codes;
}

TEST(ScanJournal, KeepsWhatIsOpenLetsGoWhatIsSettledAndEmptiesWhenNothingIsOpen) {
  TempDir dir;
  const std::string bufferPath = bufferPathFor(dir.path().string());
  {
    ScanJournal journal(bufferPath);
    ASSERT_TRUE(journal.open());
    // A second kiosk on the same buffer does not take a live one's journal.
    ScanJournal other(bufferPath);
    EXPECT_FALSE(other.open());
    EXPECT_FALSE(journal.record(scanOf("1", "k1")));
    EXPECT_FALSE(journal.record(scanOf("2", "k2")));
    EXPECT_FALSE(journal.record(scanOf("3", "k3")));
    journal.release("k2");
    // Released before its record came (another lane): never written.
    journal.release("k4");
    EXPECT_FALSE(journal.record(scanOf("4", "k4")));
    struct stat st {};
    ASSERT_EQ(::stat(journal.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(codesOf(*journal.left()), (std::vector<std::string>{"1", "3"}));
    journal.release("k1");
    journal.release("k3");
    EXPECT_EQ(std::filesystem::file_size(journal.path()), 0u);
    // What an unclean stop leaves: one open scan, and a torn line after it.
    EXPECT_FALSE(journal.record(scanOf("5", "k5")));
    {
      std::ifstream in(journal.path());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // a record is one line
    }
    std::ofstream(journal.path(), std::ios::app) << R"({"chip_code":"6","scanned)";
  }
  ScanJournal next(bufferPath);
  ASSERT_TRUE(next.open());
  const auto left = next.left();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().chipCode, "5");
  EXPECT_EQ(left->front().key, "k5");
  EXPECT_EQ(left->front().bootStamp, (clock::BootStamp{"b", std::chrono::milliseconds(5)}));
  // A line after the torn one starts a line of its own.
  EXPECT_FALSE(next.record(scanOf("7", "k7")));
  EXPECT_EQ(codesOf(*next.left()), (std::vector<std::string>{"5", "7"}));
}

// At start, each scan left goes to the buffer once, with its own time, stamp
// and key; one the buffer holds already (stored, then the stop came before
// its release) is not stored twice.
TEST(ScanJournal, RecoveryStoresEachLeftScanOnceWithItsKey) {
  TempDir dir;
  const auto buffer = newScanBuffer(dir.path().string());
  ASSERT_TRUE(buffer->add("2", std::chrono::system_clock::now(), std::nullopt, "k2"));
  {
    ScanJournal journal(buffer->path());
    ASSERT_TRUE(journal.open());
    for (const auto& [code, key] : {std::pair{"1", "k1"}, {"2", "k2"}, {"3", "k3"}}) {
      EXPECT_FALSE(journal.record(scanOf(code, key)));
    }
  }
  ScanJournal journal(buffer->path());
  ASSERT_TRUE(journal.open());
  const Result<int> stored = recoverJournal(journal, *buffer);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 2);
  EXPECT_EQ(buffer->keys(), (std::vector<std::string>{"k2", "k1", "k3"}));
  EXPECT_TRUE(journal.left()->empty());
  EXPECT_EQ(*recoverJournal(journal, *buffer), 0);
}

// A journal that cannot be written (here: something not ours stands at its
// path) says so once, and the scan goes on; once it can, it keeps scans again.
TEST(ScanJournal, AWriteFailureIsToldOnce) {
  TempDir dir;
  const std::string bufferPath = bufferPathFor(dir.path().string());
  ScanJournal journal(bufferPath);
  ASSERT_TRUE(journal.open());
  std::filesystem::create_directory(journal.path());
  EXPECT_TRUE(journal.record(scanOf("1", "k1")));
  EXPECT_FALSE(journal.record(scanOf("2", "k2")));
  journal.release("k1");
  std::filesystem::remove(journal.path());
  EXPECT_FALSE(journal.record(scanOf("3", "k3")));
  EXPECT_EQ(codesOf(*journal.left()), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace vantry
