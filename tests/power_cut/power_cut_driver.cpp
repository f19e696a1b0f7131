// The buffer's side of the power-cut test (run by power_cut_test.py):
//
//   vantry_power_cut script DIR TIMELINE
//     runs a fixed sequence of adds and flushes with the real buffer in DIR
//     (on the power-cut file system), then live scans through the real scan
//     journal beside it (answered, lost on the wire, stored at quit, and
//     left open as a kill leaves them), and writes, one JSON line each, when
//     every add or journal record reported success, every scan the "server"
//     took and every flush that ended, each with the file system's change
//     count then.
//   vantry_power_cut recover IMAGES RESULTS
//     for each disk image (one JSON line: {"files": {name: base64}}) lays
//     the files out in a fresh directory, stores what the journal holds in
//     the buffer and runs a flush there as a restarted kiosk would, with a
//     server that takes everything, and writes what it sent, one JSON line
//     per image.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "buffer/buffer.hpp"
#include "buffer/journal.hpp"
#include "scan_clock/scan_clock.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantry::Delivery;
using vantry::Reach;
using vantry::ScanBuffer;
using vantry::ScanSender;

constexpr const char* kBufferName = "vantry-checkin-buffer.jsonl";

// How many changes the power-cut file system has made so far.
long changesIn(const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/.ops").c_str(), &st) != 0) {
    std::perror("stat .ops");
    std::exit(1);
  }
  return static_cast<long>(st.st_size);
}

class Script {
 public:
  Script(std::string dir, const std::string& timeline)
      : dir_(std::move(dir)), buffer_(dir_ + "/" + kBufferName), out_(timeline) {}

  int run() {
    // The file holds two lines of an earlier version, without keys.
    flush({"old1"}, nullptr);
    for (const char* chip : {"s1", "s2", "s3", "s4"}) {
      add(chip);
    }
    // Sends some and keeps some; scans added while it sends.
    flush({"old2", "s1", "s2"}, [this](const std::string& chip) {
      if (chip == "s2") {
        add("s5");
        add("s6");
      }
    });
    add("s7");
    // Sends everything: the file goes.
    flush({"old2", "s3", "s4", "s5", "s6", "s7"}, nullptr);
    add("s8");
    add("s9");
    live();
    return failed_ ? 1 : 0;
  }

  // Scans at the door, each in the journal from its Enter: one the server
  // answers, one lost on the wire (stored as a time-out stores it), one
  // stored at quit, and two still open when the power goes.
  void live() {
    vantry::ScanJournal journal(dir_ + "/" + kBufferName);
    if (vantry::Status opened = journal.open(); !opened) {
      std::cerr << "journal: " << opened.error().message() << "\n";
      failed_ = true;
      return;
    }
    std::vector<vantry::BufferedScan> read;
    for (const char* chip : {"j1", "j2", "j3", "j4", "j5"}) {
      const auto at =
          std::chrono::system_clock::time_point(std::chrono::seconds(1797535800 + n_++));
      const vantry::BufferedScan scan{chip, vantry::formatScanTime(at), std::nullopt,
                                      vantry::newScanKey()};
      if (const auto err = journal.record(scan)) {
        std::cerr << "journal " << chip << ": " << err->message() << "\n";
        failed_ = true;
        return;
      }
      event({{"ev", "add"}, {"chip", scan.chipCode}, {"at", scan.scannedAt}, {"key", scan.key}});
      read.push_back(scan);
    }
    // j1: the server answered; the journal lets go.
    event({{"ev", "taken"}, {"chip", "j1"}, {"at", read[0].scannedAt}, {"key", read[0].key}});
    journal.release(read[0].key);
    // j2 lost on the wire, j3 at quit: into the buffer (synced), then let go.
    for (const vantry::BufferedScan& scan : {read[1], read[2]}) {
      const auto at = vantry::parseScanTime(scan.scannedAt);
      if (vantry::Status st = buffer_.add(scan.chipCode, *at, std::nullopt, scan.key); !st) {
        std::cerr << "add " << scan.chipCode << ": " << st.error().message() << "\n";
        failed_ = true;
        return;
      }
      journal.release(scan.key);
    }
  }

 private:
  void event(json e) {
    // The flush's sends come from several threads.
    const std::lock_guard lock(eventMu_);
    e["op"] = changesIn(dir_);
    out_ << e.dump() << "\n" << std::flush;
  }

  void add(const std::string& chip) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797535800 + n_++));
    const std::string key = vantry::newScanKey();
    if (vantry::Status st = buffer_.add(chip, at, std::nullopt, key); !st) {
      std::cerr << "add " << chip << ": " << st.error().message() << "\n";
      failed_ = true;
      return;
    }
    event({{"ev", "add"}, {"chip", chip}, {"at", vantry::formatScanTime(at)}, {"key", key}});
  }

  // A flush whose server takes the chip codes in `takes` and is unreachable
  // for any other; `during` runs at the start of each send.
  void flush(std::set<std::string> takes, std::function<void(const std::string&)> during) {
    ScanSender sender{
        [&](const std::string& chip, const std::string& at, const std::string& key) -> Delivery {
          if (during) {
            during(chip);
          }
          if (!takes.contains(chip)) {
            return {Reach::failedFast, false, vantry::Error("connection refused")};
          }
          event({{"ev", "taken"}, {"chip", chip}, {"at", at}, {"key", key}});
          return {Reach::answered, true};
        },
        {},
        // Side by side, as the kiosk sends.
        true};
    const vantry::FlushResult r = buffer_.flush(sender);
    if (r.err) {
      std::cerr << "flush: " << r.err->message() << "\n";
      failed_ = true;
    }
    event({{"ev", "flushed"}, {"sent", r.sent}, {"remaining", r.remaining}});
  }

  std::mutex eventMu_;
  std::string dir_;
  ScanBuffer buffer_;
  std::ofstream out_;
  int n_ = 0;
  bool failed_ = false;
};

std::string decodeBase64(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -8;
  for (const char c : in) {
    const auto pos = chars.find(c);
    if (pos == std::string::npos) {
      break;  // the padding
    }
    value = (value << 6U) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> static_cast<unsigned>(bits)) & 0xFFU));
      bits -= 8;
    }
  }
  return out;
}

int recover(const std::string& imagesPath, const std::string& resultsPath) {
  std::ifstream images(imagesPath);
  std::ofstream results(resultsPath);
  std::string line;
  const fs::path base = fs::temp_directory_path();
  while (std::getline(images, line)) {
    const json image = json::parse(line);
    std::string tmpl = (base / "vantry-power-cut-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    const fs::path dir(tmpl);
    for (const auto& [name, content] : image.at("files").items()) {
      std::ofstream(dir / name, std::ios::binary) << decodeBase64(content.get<std::string>());
    }
    ScanBuffer buffer((dir / kBufferName).string());
    // A restart: what the journal holds goes to the buffer first.
    vantry::ScanJournal journal((dir / kBufferName).string());
    json out;
    if (vantry::Status opened = journal.open(); !opened) {
      out["err"] = opened.error().message();
    } else if (vantry::Result<int> stored = vantry::recoverJournal(journal, buffer); !stored) {
      out["err"] = stored.error().message();
    }
    json sent = json::array();
    std::mutex sentMu;
    const vantry::FlushResult r =
        buffer.flush(ScanSender{[&sent, &sentMu](const std::string& chip, const std::string& at,
                                                 const std::string& key) -> Delivery {
                                  const std::lock_guard lock(sentMu);
                                  sent.push_back({chip, at, key});
                                  return {Reach::answered, true};
                                },
                                {},
                                true});
    out["sent"] = sent;
    out["remaining"] = r.remaining;
    out["left"] = fs::exists(dir / kBufferName);
    if (r.err) {
      out["err"] = r.err->message();
    }
    results << out.dump() << "\n";
    fs::remove_all(dir);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "script") {
    return Script(args[1], args[2]).run();
  }
  if (args.size() == 3 && args[0] == "recover") {
    return recover(args[1], args[2]);
  }
  std::cerr << "usage: vantry_power_cut script DIR TIMELINE | recover IMAGES RESULTS\n";
  return 2;
}
