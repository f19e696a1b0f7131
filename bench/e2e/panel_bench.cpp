// The panel's cost on a verdict's path: the kiosk with its panel on a
// simulated I2C bus (each transfer takes its wire time, 9 bits a byte, at
// 100 kHz and at 400 kHz) and without a panel, in a pseudo-terminal against
// a local server that answers at once. For each scan: Enter to the card on
// the terminal, Enter to the panel showing the verdict, and the bytes the
// panel took for it (the loading picture and the verdict). Each scan runs in
// a fresh kiosk, which starts from the ready screen, so no scan waits out
// the card of the one before.
//
//   vantry_panel_bench [--helper PATH] [--scans N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiosk_pty.hpp"
#include "panel/frame.hpp"
#include "ssd1306/ssd1306.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vantry::bench {
namespace {

using testing::LocalHttpServer;
using testing::TempDir;

constexpr const char* kName = "Ada Lovelace";
constexpr const char* kEvent = "Engines 2026";

struct Options {
  std::string helper = "build-bench/vantry_panel_kiosk";
  int scans = 15;
};

struct Record {
  long long at = 0;  // steady clock, ns
  long bytes = 0;    // on the wire so far
  bool verdict = false;
};

std::vector<Record> readRecord(const std::string& path) {
  std::vector<Record> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Record r;
    int verdict = 0;
    if (fields >> r.at >> r.bytes >> verdict) {
      r.verdict = verdict == 1;
      lines.push_back(r);
    }
  }
  return lines;
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return -1;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

struct Figures {
  std::vector<double> card;     // ms from Enter
  std::vector<double> verdict;  // ms from Enter
  std::vector<double> bytes;    // on the bus from Enter to the verdict
};

// khz < 0: no panel.
Figures measure(const Options& o, const std::string& url, long khz) {
  Figures f;
  for (int i = 0; i < o.scans; ++i) {
    TempDir dir;
    {
      std::ofstream cfg(dir.file("config.yaml"));
      cfg << "endpoint: \"" << url << "\"\nusername: door\npassword: secret\n";
    }
    const std::string record = dir.file("panel.record");
    std::vector<std::string> args;
    if (khz < 0) {
      args = {"--no-panel"};
    } else {
      args = {"--khz", std::to_string(khz), "--record", record, "--name", kName, "--event", kEvent};
    }
    args.insert(args.end(), {"--", "-config", dir.file("config.yaml")});
    KioskPty kiosk(o.helper, args, dir.path().string());
    if (kiosk.waitFor("Scan your tag...", 0) == Clock::time_point{}) {
      std::fprintf(stderr, "the kiosk did not start\n");
      std::exit(1);
    }
    // Let the first screen settle on the bus before the scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kiosk.drain();
    const std::size_t from = kiosk.outputSize();
    const long before = khz < 0 || readRecord(record).empty() ? 0 : readRecord(record).back().bytes;
    const Clock::time_point enter = Clock::now();
    kiosk.type("1001\r");
    const Clock::time_point card = kiosk.waitFor(kName, from);
    if (card == Clock::time_point{}) {
      std::fprintf(stderr, "no card\n");
      std::exit(1);
    }
    f.card.push_back(std::chrono::duration<double, std::milli>(card - enter).count());
    if (khz >= 0) {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      for (;;) {
        kiosk.drain();
        const std::vector<Record> lines = readRecord(record);
        const auto shown =
            std::find_if(lines.begin(), lines.end(), [](const Record& r) { return r.verdict; });
        if (shown != lines.end()) {
          const auto at = Clock::time_point(std::chrono::nanoseconds(shown->at));
          f.verdict.push_back(std::chrono::duration<double, std::milli>(at - enter).count());
          f.bytes.push_back(static_cast<double>(shown->bytes - before));
          break;
        }
        if (Clock::now() > deadline) {
          std::fprintf(stderr, "the panel never showed the verdict\n");
          std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    kiosk.quit();
  }
  return f;
}

// What the panel took for ready, loading, verdict before: one rectangle
// around every change, sent page by page across its full width (a window's
// commands and its data each pay their address and control bytes).
long rectangleBytes(const ssd1306::PageImage& a, const ssd1306::PageImage& b) {
  int p0 = ssd1306::kPages, p1 = -1, c0 = ssd1306::kWidth, c1 = -1;
  for (int p = 0; p < ssd1306::kPages; ++p) {
    for (int x = 0; x < ssd1306::kWidth; ++x) {
      const auto i = static_cast<std::size_t>(p * ssd1306::kWidth + x);
      if (a[i] != b[i]) {
        p0 = std::min(p0, p);
        p1 = std::max(p1, p);
        c0 = std::min(c0, x);
        c1 = std::max(c1, x);
      }
    }
  }
  return p1 < 0 ? 0 : (p1 - p0 + 1L) * (ssd1306::kWindowOverhead + c1 - c0 + 1);
}

void printBytesBeforeAndAfter() {
  using Kind = PanelPicture::Kind;
  const auto pages = [](const PanelPicture& p) { return ssd1306::toPages(oled::frameOf(p)); };
  const ssd1306::PageImage ready = pages(PanelPicture::screen(Kind::ready));
  const ssd1306::PageImage loading = pages(PanelPicture::screen(Kind::loading));
  const ssd1306::PageImage verdict = pages(PanelPicture::verdict(Kind::checkin, kName, kEvent));
  const long before = rectangleBytes(ready, loading) + rectangleBytes(loading, verdict);
  const long after = ssd1306::wireBytes(ssd1306::changedWindows(ready, loading)) +
                     ssd1306::wireBytes(ssd1306::changedWindows(loading, verdict));
  const long direct = ssd1306::wireBytes(ssd1306::changedWindows(ready, verdict));
  std::printf("bytes on the bus per verdict (ready, loading, check-in of \"%s\"):\n", kName);
  std::printf("  one rectangle page by page (before): %ld\n", before);
  std::printf("  changed pages and columns (now):     %ld\n", after);
  std::printf("  ready to verdict, loading skipped:   %ld\n", direct);
}

}  // namespace
}  // namespace vantry::bench

int main(int argc, char** argv) {
  using namespace vantry::bench;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--helper" && i + 1 < argc) {
      o.helper = argv[++i];
    } else if (a == "--scans" && i + 1 < argc) {
      o.scans = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: vantry_panel_bench [--helper PATH] [--scans N]\n");
      return 2;
    }
  }
  vantry::testing::LocalHttpServer srv;
  srv.server().Post("/api/checkin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(R"({"type":"checkin","name":")") + kName + R"(","eventTitle":")" +
                        kEvent + R"("})",
                    "application/json");
  });
  srv.start();
  const std::string url = srv.url("/api/checkin");

  printBytesBeforeAndAfter();
  std::printf("%d scans each, a fresh kiosk per scan; medians (max) in ms from Enter\n", o.scans);
  std::printf("%-16s %22s %22s %18s\n", "panel", "Enter to card", "Enter to panel verdict",
              "bytes per verdict");
  const Figures none = measure(o, url, -1);
  std::printf("%-16s %13.1f (%5.1f) %22s %18s\n", "none", median(none.card), maxOf(none.card), "-",
              "-");
  for (const long khz : {100L, 400L}) {
    const Figures f = measure(o, url, khz);
    const std::string name = "I2C " + std::to_string(khz) + " kHz";
    std::printf("%-16s %13.1f (%5.1f) %13.1f (%5.1f) %18.0f\n", name.c_str(), median(f.card),
                maxOf(f.card), median(f.verdict), maxOf(f.verdict), median(f.bytes));
  }
  return 0;
}
