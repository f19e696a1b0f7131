// End-to-end figures of the real kiosk binary against a local server, each
// beside its floor measured in the same run: a raw libcurl loop on one
// kept-alive connection. Run through scripts/bench; --help lists the knobs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "bare_kiosk.hpp"
#include "buffer/buffer.hpp"
#include "kiosk_pty.hpp"
#include "raw_curl.hpp"
#include "support/h2_front.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vantry::bench {
namespace {

using std::chrono::duration;
using testing::LocalHttpServer;
using testing::TempDir;

struct Options {
  std::string kiosk = "build/vantry-checkin";
  int scans = 100;   // live scans, spread over `runs`
  int runs = 4;      // medians are taken per run, then over the runs
  int flush = 1000;  // scans in one replayed buffer
  int idleSeconds = 60;
  // The catch-up over a slow uplink: a backlog of this many scans over
  // `tags` tags, every answer `delayMs` after its request.
  int catchUp = 1000;
  int tags = 30;
  int delayMs = 200;
  bool catchUpOnly = false;
};

double ms(Clock::duration d) {
  return duration<double, std::milli>(d).count();
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void serveVerdicts(LocalHttpServer& srv) {
  // A scan comes every 5 s at best (the card's time); the test server's own
  // idle limit of 2 s would close every kept-alive connection in between.
  // Event servers keep idle connections far longer (nginx: 75 s).
  srv.server().set_keep_alive_timeout(120);
  srv.server().Post("/api/checkin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Bench"})",
                    "application/json");
  });
  srv.start();
}

std::string liveBody(const std::string& code) {
  return R"({"chip_code":")" + code + R"("})";
}

std::string bufferedBody(const std::string& code) {
  return R"({"chip_code":")" + code + R"(","scanned_at":"2026-03-01T09:15:00Z"})";
}

std::string code(char prefix, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%07d", prefix, i);
  return buf;
}

// Distinct connections that carried requests whose chip code starts with prefix.
std::size_t connectionsFor(const LocalHttpServer& srv, char prefix) {
  std::set<int> ports;
  for (const auto& r : srv.requests()) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("chip_code", std::string()).starts_with(prefix)) {
      ports.insert(r.remotePort);
    }
  }
  return ports.size();
}

bool waitReady(KioskPty& kiosk, std::size_t from) {
  return kiosk.waitFor("Scan your tag...", from) != Clock::time_point{};
}

// One scan typed in: the time from the Enter key to the verdict card's text
// in the program's output, in ms; negative on time-out. `readyFrom` is where
// to look for the ready prompt that follows the card.
double timedScan(KioskPty& kiosk, const std::string& chip, std::size_t& readyFrom) {
  const std::size_t from = kiosk.outputSize();
  kiosk.type(chip);
  const auto start = Clock::now();
  kiosk.type("\r");
  const auto shown = kiosk.waitFor("CHECKED IN", from);
  if (shown == Clock::time_point{}) {
    return -1;
  }
  readyFrom = kiosk.outputSize() - 1;
  return ms(shown - start);
}

struct LatencyRun {
  double kiosk = 0;
  double bare = 0;
  double raw = 0;
};

// Three posts of the raw loop, timed: the floor as the warm libcurl loop
// reaches it.
void rawPosts(RawCurl& raw, int n, std::vector<double>& f) {
  for (int j = 0; j < 3; ++j) {
    const auto start = Clock::now();
    raw.post(liveBody(code('9', n * 3 + j)));
    f.push_back(ms(Clock::now() - start));
  }
}

// The kiosk and the bare program take turns, 2.5 s apart, each after its own
// 5 s card: every scan meets a connection, a server thread and caches left
// alone as long as the other's did.
std::vector<LatencyRun> scanToVerdict(const Options& o, LocalHttpServer& srv, long& rssKiB) {
  TempDir dir;
  TempDir bareDir;
  KioskPty kiosk(o.kiosk, dir.path().string(), srv.url("/api/checkin"));
  KioskPty bare(std::filesystem::read_symlink("/proc/self/exe").string(),
                {"bare-kiosk", srv.url("/api/checkin")}, bareDir.path().string());
  RawCurl raw(srv.url("/api/checkin"));
  std::vector<LatencyRun> runs;
  std::size_t kioskReady = 0;
  std::size_t bareReady = 0;
  if (!waitReady(kiosk, 0) || !waitReady(bare, 0) ||
      timedScan(kiosk, code('1', 0), kioskReady) < 0 ||
      timedScan(bare, code('5', 0), bareReady) < 0 || !raw.post(liveBody("9"))) {
    std::fprintf(stderr, "scan to verdict: the kiosk did not come up or answer\n");
    return runs;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int n = 1;
  for (int r = 0; r < o.runs; ++r) {
    std::vector<double> k;
    std::vector<double> b;
    std::vector<double> f;
    for (int i = 0; i < o.scans / o.runs; ++i, ++n) {
      if (!waitReady(kiosk, kioskReady)) {
        std::fprintf(stderr, "scan to verdict: the kiosk did not come back to ready\n");
        return runs;
      }
      rawPosts(raw, 2 * n, f);
      const double took = timedScan(kiosk, code('1', n), kioskReady);
      if (!waitReady(bare, bareReady)) {
        std::fprintf(stderr, "scan to verdict: the bare program did not come back to ready\n");
        return runs;
      }
      rawPosts(raw, 2 * n + 1, f);
      const double bareTook = timedScan(bare, code('5', n), bareReady);
      if (took < 0 || bareTook < 0) {
        std::fprintf(stderr, "scan to verdict: scan %d timed out\n", n);
        return runs;
      }
      k.push_back(took);
      b.push_back(bareTook);
    }
    runs.push_back({median(k), median(b), median(f)});
    const LatencyRun& run = runs.back();
    std::printf(
        "  run %d: kiosk %.3f ms, bare program %.3f ms, raw libcurl %.3f ms; kiosk adds %.3f ms "
        "over the bare program, %.3f ms over raw libcurl (%zu scans)\n",
        r + 1, run.kiosk, run.bare, run.raw, run.kiosk - run.bare, run.kiosk - run.raw, k.size());
    std::fflush(stdout);
  }
  waitReady(kiosk, kioskReady);
  rssKiB = peakRssKiB(kiosk.pid());
  kiosk.quit();
  bare.quit();
  std::printf("  connections opened by the kiosk for %d scans: %zu\n", n, connectionsFor(srv, '1'));
  return runs;
}

void writeBuffer(const std::string& path, int count, char prefix) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < count; ++i) {
    out << bufferedBody(code(prefix, i)) << '\n';
  }
}

struct FlushRun {
  double kioskRate = 0;
  double rawRate = 0;
  std::size_t kioskConnections = 0;
};

FlushRun flushRun(int count) {
  FlushRun run;
  {
    LocalHttpServer srv;
    serveVerdicts(srv);
    TempDir dir;
    const std::string path = dir.file("vantry-checkin-buffer.jsonl");
    writeBuffer(path, count, '2');
    ScanBuffer buffer(path);
    auto client = newApiClient(Config{srv.url("/api/checkin"), "door", "secret", false});
    const auto start = Clock::now();
    const FlushResult res =
        buffer.flush(ScanSender{[&client](const std::string& chipCode, const std::string& scannedAt,
                                          const std::string& key) {
                                  return deliverScan(*client, chipCode, scannedAt, key);
                                },
                                [&client] { return client->serverDate(); }});
    const double took = duration<double>(Clock::now() - start).count();
    run.kioskRate = res.sent == count ? count / took : 0;
    run.kioskConnections = srv.connectionCount();
  }
  LocalHttpServer srv;
  serveVerdicts(srv);
  RawCurl raw(srv.url("/api/checkin"));
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies.push_back(bufferedBody(code('2', i)));
  }
  const auto start = Clock::now();
  int sent = 0;
  for (const auto& b : bodies) {
    sent += raw.post(b) ? 1 : 0;
  }
  const double took = duration<double>(Clock::now() - start).count();
  run.rawRate = sent == count ? count / took : 0;
  return run;
}

void flushFigures(const Options& o) {
  std::printf(
      "Flush of %d buffered scans (ScanBuffer::flush, real ApiClient) vs raw libcurl loop\n",
      o.flush);
  // The first exchanges of the process run markedly slower than every later
  // one, whichever side goes first (with the raw loop first, it is the slow
  // one): a warm-up of this process and its server, not of the kiosk. It is
  // shown, not counted.
  const FlushRun warm = flushRun(o.flush);
  std::printf("  warm-up (not counted): kiosk %.0f scans/s, raw %.0f/s\n", warm.kioskRate,
              warm.rawRate);
  std::vector<double> ratios;
  for (int r = 0; r < o.runs; ++r) {
    const FlushRun run = flushRun(o.flush);
    ratios.push_back(run.rawRate > 0 ? run.kioskRate / run.rawRate : 0);
    std::printf("  run %d: kiosk %.0f scans/s, raw %.0f/s, ratio %.3f, connections %zu\n", r + 1,
                run.kioskRate, run.rawRate, ratios.back(), run.kioskConnections);
  }
  std::printf("  median ratio: %.3f (target >= 0.8)\n", median(ratios));
  const FlushRun hundred = flushRun(100);
  std::printf("  connections for a flush of 100: %zu (target 1)\n", hundred.kioskConnections);
}

// The kiosk binary replaying a buffer left by an earlier run: the start-up
// flush runs 5 s after start. Peak memory afterwards, and the rate the server
// saw from the first request to the buffer file's removal.
void kioskReplay(const Options& o, long& rssKiB) {
  LocalHttpServer srv;
  serveVerdicts(srv);
  TempDir dir;
  const std::string path = dir.file("vantry-checkin-buffer.jsonl");
  writeBuffer(path, o.flush, '3');
  KioskPty kiosk(o.kiosk, dir.path().string(), srv.url("/api/checkin"));
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  Clock::time_point first{};
  while (std::filesystem::exists(path) && Clock::now() < deadline) {
    kiosk.drain();
    if (first == Clock::time_point{} && srv.requestCount() > 0) {
      first = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto done = Clock::now();
  rssKiB = peakRssKiB(kiosk.pid());
  const std::size_t got = srv.requestCount();
  kiosk.quit();
  std::printf(
      "Kiosk binary replaying %d buffered scans: %zu received, about %.0f scans/s "
      "(server side), connections %zu\n",
      o.flush, got, static_cast<double>(got) / duration<double>(done - first).count(),
      srv.connectionCount());
}

// A server over a slow uplink: it answers every check-in `delay` after the
// request came, and keeps what it took and whether two requests of one chip
// code were ever at it at once. Its threads outnumber what a kiosk keeps in
// flight, so that a live scan never queues behind the flush at the server.
class SlowUplink {
 public:
  explicit SlowUplink(std::chrono::milliseconds delay) {
    srv_.server().new_task_queue = [] { return new httplib::ThreadPool(48); };
    srv_.server().set_keep_alive_timeout(120);
    srv_.server().set_tcp_nodelay(true);
    srv_.server().Post(
        "/api/checkin", [this, delay](const httplib::Request& req, httplib::Response& res) {
          const auto body = nlohmann::json::parse(req.body, nullptr, false);
          const std::string chip = body.is_object() ? body.value("chip_code", std::string()) : "";
          const std::string at = body.is_object() ? body.value("scanned_at", std::string()) : "";
          {
            std::lock_guard lock(mu_);
            if (++onWire_[chip] > 1) {
              ++overlaps_;
            }
            if (first_ == Clock::time_point{}) {
              first_ = Clock::now();
            }
          }
          std::this_thread::sleep_for(delay);
          {
            std::lock_guard lock(mu_);
            --onWire_[chip];
            taken_.emplace_back(chip, at);
            last_ = Clock::now();
          }
          res.set_content(R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Bench"})",
                          "application/json");
        });
    srv_.start();
  }

  std::string url() const { return srv_.url("/api/checkin"); }
  int port() const { return srv_.port(); }
  std::size_t connections() const { return srv_.connectionCount(); }

  // Whether the backlog's scans (chip code 'B'..., scan times rising in file
  // order) all came once, each tag's in order, and never two of a tag at once.
  bool backlogInOrder(int count, std::string& why) const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> lastAt;
    std::set<std::pair<std::string, std::string>> seen;
    int backlog = 0;
    for (const auto& [chip, at] : taken_) {
      if (!chip.starts_with("B")) {
        continue;
      }
      ++backlog;
      if (!seen.emplace(chip, at).second) {
        why = "taken twice: " + chip + " " + at;
        return false;
      }
      if (at <= lastAt[chip]) {
        why = "out of order: " + chip + " " + at;
        return false;
      }
      lastAt[chip] = at;
    }
    if (backlog != count) {
      why = "taken " + std::to_string(backlog) + " of " + std::to_string(count);
      return false;
    }
    if (overlaps_ > 0) {
      why = std::to_string(overlaps_) + " requests of one tag at once";
      return false;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> onWire_;
  int overlaps_ = 0;
  std::vector<std::pair<std::string, std::string>> taken_;
  Clock::time_point first_{};
  Clock::time_point last_{};
  LocalHttpServer srv_;
};

// The backlog of the catch-up: `count` scans over `tags` tags drawn with a
// fixed seed, scan times one second apart in file order, without keys (the
// flush gives them theirs).
void writeBacklog(const std::string& path, int count, int tags) {
  std::mt19937 rng(41);
  std::uniform_int_distribution<int> tag(0, tags - 1);
  std::ofstream out(path, std::ios::binary);
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  for (int i = 0; i < count; ++i) {
    char chip[16];
    std::snprintf(chip, sizeof chip, "B%03d", tag(rng));
    out << R"({"chip_code":")" << chip << R"(","scanned_at":")"
        << formatScanTime(base + std::chrono::seconds(i)) << "\"}\n";
  }
}

// The way to the slow server: plain HTTP/1.1 straight to it, or HTTPS
// through a local front that speaks HTTP/2 (nghttpx) and passes each request
// on to it.
struct Uplink {
  explicit Uplink(std::chrono::milliseconds delay, bool http2) : srv(delay) {
    if (http2) {
      front = std::make_unique<testing::H2Front>(srv.port());
    }
  }
  std::string url() const { return front ? front->url("/api/checkin") : srv.url(); }
  std::string caFile() const { return front ? front->caFile() : std::string(); }
  // The connections the client opened, and what they spoke.
  std::string connections(int requests) const {
    if (!front) {
      return std::to_string(srv.connections()) + " (HTTP/1.1)";
    }
    std::set<int> ports;
    std::set<std::string> protocols;
    for (const auto& l : front->logged(static_cast<std::size_t>(requests))) {
      ports.insert(l.remotePort);
      protocols.insert(l.protocol);
    }
    std::string spoken;
    for (const std::string& p : protocols) {
      spoken += (spoken.empty() ? "" : ", ") + p;
    }
    return std::to_string(ports.size()) + " (" + spoken + ")";
  }

  SlowUplink srv;
  std::unique_ptr<testing::H2Front> front;
};

// A backlog over a slow uplink, drained by ScanBuffer::flush with the real
// client as the kiosk sends it (side by side), against the one-at-a-time
// floor of count x delay; then by the kiosk binary at start-up, with live
// scans typed during its flush and after it, whose cards are compared.
void catchUpOver(const Options& o, bool http2) {
  const std::chrono::milliseconds delay(o.delayMs);
  const double floorSeconds = o.catchUp * o.delayMs / 1000.0;
  std::printf(
      "Catch-up over a slow uplink: %d buffered scans over %d tags, every answer %d ms after "
      "its request, %s; one at a time the floor is %.0f s (%.1f scans/s)\n",
      o.catchUp, o.tags, o.delayMs, http2 ? "HTTP/2 over TLS (a local nghttpx front)" : "HTTP/1.1",
      floorSeconds, o.catchUp / floorSeconds);
  {
    Uplink up(delay, http2);
    TempDir dir;
    const std::string path = dir.file("vantry-checkin-buffer.jsonl");
    writeBacklog(path, o.catchUp, o.tags);
    ScanBuffer buffer(path);
    Config cfg{up.url(), "door", "secret", false};
    cfg.caFile = up.caFile();
    auto client = newApiClient(cfg);
    ScanSender sender{[&client](const std::string& chipCode, const std::string& scannedAt,
                                const std::string& key) {
                        return deliverScan(*client, chipCode, scannedAt, key);
                      },
                      [&client] { return client->serverDate(); }, true};
    const auto start = Clock::now();
    const FlushResult res = buffer.flush(sender);
    const double took = duration<double>(Clock::now() - start).count();
    std::string why;
    const bool ok = up.srv.backlogInOrder(o.catchUp, why);
    std::printf(
        "  ScanBuffer::flush side by side: %d sent in %.1f s, %.1f scans/s, %.1fx the floor's "
        "rate, connections %s; %s\n",
        res.sent, took, res.sent / took, floorSeconds / took, up.connections(res.sent).c_str(),
        ok ? "each once, each tag in order" : why.c_str());
  }
  Uplink up(delay, http2);
  TempDir dir;
  const std::string path = dir.file("vantry-checkin-buffer.jsonl");
  writeBacklog(path, o.catchUp, o.tags);
  KioskPty kiosk(o.kiosk, dir.path().string(), up.url(),
                 http2 ? "ca_file: \"" + up.caFile() + "\"\n" : std::string());
  std::size_t ready = 0;
  if (!waitReady(kiosk, 0)) {
    std::printf("  kiosk binary: did not come up\n");
    return;
  }
  // Live scans during the start-up flush (it begins 5 s after start), then
  // as many once the file is gone.
  std::vector<double> during;
  std::vector<double> after;
  const auto start = Clock::now();
  Clock::time_point drained{};
  const auto deadline = start + std::chrono::seconds(static_cast<long>(floorSeconds) + 120);
  int n = 0;
  while (Clock::now() < deadline &&
         (drained == Clock::time_point{} || after.size() < during.size() || after.size() < 3)) {
    const bool flushing = std::filesystem::exists(path);
    if (!flushing && drained == Clock::time_point{}) {
      drained = Clock::now();
    }
    if (Clock::now() - start < std::chrono::seconds(6) && flushing) {
      kiosk.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const double took = timedScan(kiosk, code('8', n++), ready);
    if (took < 0 || !waitReady(kiosk, ready)) {
      std::printf("  kiosk binary: live scan %d timed out; the end of its output:\n%s\n", n,
                  kiosk.tail(600).c_str());
      return;
    }
    // A scan counts as during the flush when the file was there before and
    // after its card.
    (flushing && std::filesystem::exists(path) ? during : after).push_back(took);
  }
  if (drained == Clock::time_point{}) {
    drained = Clock::now();
  }
  kiosk.quit();
  std::string why;
  const bool ok = up.srv.backlogInOrder(o.catchUp, why);
  // The start-up flush began 5 s after start; the file went with its last send.
  const double flushSeconds = duration<double>(drained - start).count() - 5.0;
  std::printf(
      "  kiosk binary at start-up: backlog drained about %.1f s after its flush began (~%.1f "
      "scans/s), connections %s (the flush's and the live scans'); %s\n",
      flushSeconds, o.catchUp / flushSeconds, up.connections(o.catchUp + n).c_str(),
      ok ? "each once, each tag in order" : why.c_str());
  std::printf(
      "  live card (Enter -> verdict text, %d ms of it the server's): median %.1f ms during the "
      "flush (%zu scans), %.1f ms after it (%zu scans); difference %.1f ms (target within 5)\n",
      o.delayMs, median(during), during.size(), median(after), after.size(),
      median(during) - median(after));
}

// Over HTTP/2 where the local front can be run, and over HTTP/1.1.
void catchUpFigures(const Options& o) {
  if (testing::H2Front::program().empty()) {
    std::printf("Catch-up over HTTP/2: not measured, nghttpx is not installed\n");
  } else {
    catchUpOver(o, true);
  }
  catchUpOver(o, false);
}

// The raw loop's own peak memory: this program started again as a child that
// only runs the loop (see rawLoopMain) and reports its VmHWM.
long rawLoopPeak(const std::string& url, int count) {
  const std::string cmd =
      "/proc/" + std::to_string(getpid()) + "/exe raw-loop " + url + " " + std::to_string(count);
  FILE* child = popen(cmd.c_str(), "r");
  long kib = 0;
  if (child != nullptr) {
    if (std::fscanf(child, "%ld", &kib) != 1) {
      kib = 0;
    }
    pclose(child);
  }
  return kib;
}

int rawLoopMain(const std::string& url, int count) {
  long kib = 0;
  {
    RawCurl raw(url);
    for (int i = 0; i < count; ++i) {
      raw.post(bufferedBody(code('4', i)));
    }
    kib = peakRssKiB(getpid());
  }
  std::printf("%ld\n", kib);
  return 0;
}

void idleFigure(const Options& o, const std::string& url) {
  TempDir dir;
  KioskPty kiosk(o.kiosk, dir.path().string(), url);
  if (!waitReady(kiosk, 0)) {
    std::printf("Idle: the kiosk did not come up\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up
  const auto ticks0 = kiosk.cpuTime();
  const auto sched0 = kiosk.schedTime();
  const auto end = Clock::now() + std::chrono::seconds(o.idleSeconds);
  while (Clock::now() < end) {
    kiosk.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto ticks = kiosk.cpuTime() - ticks0;
  const auto sched = kiosk.schedTime() - sched0;
  kiosk.quit();
  std::printf(
      "Idle: %d s in the ready state: %.3f ms CPU (scheduler), %.0f ms (utime+stime "
      "ticks); target < 10 ms\n",
      o.idleSeconds, duration<double, std::milli>(sched).count(),
      duration<double, std::milli>(ticks).count());
}

void printUsage() {
  std::printf(
      "usage: vantry_e2e_bench [--kiosk PATH] [--scans N] [--runs N] [--flush N] [--idle S]\n"
      "                        [--catch-up N] [--tags N] [--delay MS] [--only catch-up]\n"
      "  --kiosk  the kiosk binary (default build/vantry-checkin)\n"
      "  --scans  live scans typed for scan-to-verdict, 5 s each (default 100)\n"
      "  --runs   runs to take medians over (default 4)\n"
      "  --flush  buffered scans per flush (default 1000)\n"
      "  --idle   seconds of idle time measured (default 60)\n"
      "  --catch-up N, --tags N, --delay MS: the backlog drained over a slow uplink\n"
      "           (default 1000 scans over 30 tags, answers after 200 ms)\n"
      "  --only catch-up: that figure alone\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const std::string v = argv[++i];
    if (a == "--kiosk") {
      o.kiosk = v;
    } else if (a == "--scans") {
      o.scans = std::atoi(v.c_str());
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--flush") {
      o.flush = std::atoi(v.c_str());
    } else if (a == "--idle") {
      o.idleSeconds = std::atoi(v.c_str());
    } else if (a == "--catch-up") {
      o.catchUp = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--tags") {
      o.tags = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--delay") {
      o.delayMs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--only") {
      if (v != "catch-up") {
        return false;
      }
      o.catchUpOnly = true;
    } else {
      return false;
    }
  }
  return true;
}

int benchMain(const Options& o) {
  if (o.catchUpOnly) {
    catchUpFigures(o);
    return 0;
  }
  LocalHttpServer srv;
  serveVerdicts(srv);
  // The idle kiosk sits beside the scanning one: CPU time is its own,
  // whatever else runs.
  std::thread idle([&] { idleFigure(o, srv.url("/api/checkin")); });
  std::printf(
      "Scan to verdict: Enter into the pty -> verdict text in the output (medians), of the "
      "kiosk and of a bare program that only posts the scan with libcurl, vs a raw libcurl "
      "POST on a warm connection\n");
  long scanRss = 0;
  const auto runs = scanToVerdict(o, srv, scanRss);
  std::vector<double> k;
  std::vector<double> b;
  std::vector<double> f;
  for (const auto& r : runs) {
    k.push_back(r.kiosk);
    b.push_back(r.bare);
    f.push_back(r.raw);
  }
  std::printf(
      "  median over runs: kiosk %.3f ms, bare program %.3f ms, raw %.3f ms; kiosk adds %.3f ms "
      "over the bare program, %.3f ms over raw\n",
      median(k), median(b), median(f), median(k) - median(b), median(k) - median(f));
  idle.join();
  flushFigures(o);
  long replayRss = 0;
  kioskReplay(o, replayRss);
  const long rawRss = rawLoopPeak(srv.url("/api/checkin"), o.flush);
  std::printf(
      "Peak RSS (VmHWM): kiosk after replaying %d scans %.1f MiB, kiosk after %d live "
      "scans %.1f MiB, raw libcurl loop of %d requests %.1f MiB; difference %.1f MiB "
      "(target within 2)\n",
      o.flush, mib(replayRss), o.scans, mib(scanRss), o.flush, mib(rawRss),
      mib(std::max(replayRss, scanRss) - rawRss));
  catchUpFigures(o);
  return runs.size() == static_cast<std::size_t>(o.runs) ? 0 : 1;
}

}  // namespace
}  // namespace vantry::bench

int main(int argc, char** argv) {
  using namespace vantry::bench;
  if (argc == 4 && std::string(argv[1]) == "raw-loop") {
    return rawLoopMain(argv[2], std::atoi(argv[3]));
  }
  if (argc == 3 && std::string(argv[1]) == "bare-kiosk") {
    return bareKioskMain(argv[2]);
  }
  Options o;
  if (!parse(argc, argv, o)) {
    printUsage();
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return benchMain(o);
}
