// Random bytes typed into the real kiosk's terminal for a while, while the
// server answers some codes with floods and bombs: the kiosk never dies of
// either, and it sends nothing but digits that were typed, each code
// followed by an end key.
//
// The run lasts VANTRY_HOSTILE_SECONDS (12 by default; a minute or more for a
// thorough run) and VANTRY_HOSTILE_SEED repeats the run of a printed seed.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/kiosk_process.hpp"
#include "support/pty_process.hpp"
#include "support/temp_dir.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::PtyProcess;
using testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

// A code typed at the end to show the kiosk still takes scans.
constexpr std::string_view kProbe = "9876543210";
// Longer than the key decoder waits for the rest of a paste or sequence.
constexpr auto kSettle = 1500ms;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back("0123456789abcdef"[b >> 4]);
      out.push_back("0123456789abcdef"[b & 15]);
    }
  }
  return out;
}

// No input for a while, reading the screen meanwhile.
void idle(PtyProcess& kiosk, std::chrono::milliseconds time) {
  kiosk.waitFor([](const PtyProcess&) { return false; }, time);
}

// The bytes a terminal turns into signals or flow control while it is not in
// raw mode (Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+Q, Ctrl+S). In raw mode they are
// plain keys, and they are typed then; but an exiting kiosk has restored the
// terminal, and one of them would then stop or kill a process that did
// nothing wrong.
bool cookedSignal(char c) {
  return c == '\x03' || c == '\x1a' || c == '\x1c' || c == '\x11' || c == '\x13';
}

// What is typed: random bytes, digit runs with and without Enter, escape
// sequences whole and broken off, bracketed pastes, bad UTF-8, and mixes.
class HostileInput {
 public:
  explicit HostileInput(std::uint64_t seed) : rng_(seed) {}

  // One write's worth. While `mayQuit` is false, nothing in it can end the
  // kiosk (no ESC, no Ctrl+C) and every control byte may occur; afterwards
  // ESC may, and the bytes of cookedSignal() do not.
  std::string chunk(bool mayQuit) {
    std::string out;
    const int pieces = pick(0, 3) == 0 ? pick(2, 6) : 1;
    for (int i = 0; i < pieces; ++i) {
      out += piece(mayQuit);
    }
    for (char& c : out) {
      if (mayQuit ? cookedSignal(c) : (c == '\x1b' || c == '\x03')) {
        c = static_cast<char>('0' + pick(0, 9));
      }
    }
    return out;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::string piece(bool escapes) {
    switch (pick(0, escapes ? 3 : 1)) {
      case 0: {
        std::string bytes(static_cast<std::size_t>(pick(1, 32)), '\0');
        for (char& c : bytes) {
          c = static_cast<char>(pick(0, 255));
        }
        return bytes;
      }
      case 1: {
        std::string digits(static_cast<std::size_t>(pick(1, 12)), '0');
        for (char& c : digits) {
          c = static_cast<char>('0' + pick(0, 9));
        }
        return pick(0, 9) < 7 ? digits + "\r" : digits;
      }
      default: {
        static constexpr std::array<std::string_view, 22> kSequences = {
            "\x1b[A",
            "\x1b[1;5C",
            "\x1bOP",
            "\x1b[15~",
            "\x1b[24;2~",
            "\x1b[200~",
            "\x1b[201~",
            "\x1b[",
            "\x1b[12;",
            "\x1b"
            "1",
            "\x1b\r",
            "\x1b\x1b[A",
            "\x1b[[A",
            "\x1b[?25h",
            "\x1b]0;x\x07",
            "\x1bO",
            "\x1b[99999~",
            "\x1b[200~42\r",
            "\xc3",
            "\xe2\x82",
            "\xf0\x9f\x98\x80",
            "\xff\xfe",
        };
        return std::string(
            kSequences[static_cast<std::size_t>(pick(0, static_cast<int>(kSequences.size()) - 1))]);
      }
    }
  }

  std::mt19937_64 rng_;
};

// A hostile answer of about `size` bytes: an error verdict whose message is
// runs of letters, line feeds, escape sequences, format characters, wide
// characters and bytes that are not UTF-8, or (one in four) a bare flood of
// letters and line feeds, the JSON left unclosed once the size is reached.
std::string hostileAnswer(std::size_t size, std::mt19937_64& rng) {
  const auto pick = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  static constexpr std::array<std::string_view, 8> kPieces = {
      "A", "\\n", "\\u001b[2J", "\\u202e", "\\u200b", "\xe6\xbc\xa2", "\xff", "\\u0007"};
  std::string out = R"({"type":"error","message":")";
  const bool flood = pick(0, 3) == 0;
  while (out.size() < size) {
    const std::string_view piece =
        flood ? kPieces[static_cast<std::size_t>(pick(0, 1))]
              : kPieces[static_cast<std::size_t>(pick(0, static_cast<int>(kPieces.size()) - 1))];
    const std::size_t run = static_cast<std::size_t>(pick(1, 4096));
    for (std::size_t i = 0; i < run && out.size() < size; ++i) {
      out += piece;
    }
  }
  if (pick(0, 1) == 0) {
    out += R"("})";
  }
  return out;
}

// The event server: a verdict of every kind, chosen by the code's last digit,
// so the kiosk goes through all of its screens; codes ending in 7 get an
// answer of any size up to 4 MiB, plain or gzip-coded, and those ending in 8
// a gzip stream that inflates to 1 GiB.
struct HostileAnswers {
  std::atomic<int> floods{0};
  std::atomic<int> bombs{0};
  std::atomic<std::size_t> largest{0};
};

void serveVerdicts(LocalHttpServer& srv, std::uint64_t seed, HostileAnswers& sent) {
  auto rng = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
  rng->second.seed(seed);
  srv.server().Post(
      "/api/checkin", [rng, &sent](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const auto code = body.is_object() ? body.value("chip_code", std::string()) : std::string();
        switch (code.empty() ? '0' : code.back()) {
          case '7': {
            const std::lock_guard<std::mutex> lock(rng->first);
            std::mt19937_64& gen = rng->second;
            // Every order of size is as likely: 1 byte to 4 MiB.
            const double exponent = std::uniform_real_distribution<double>(0, 22)(gen);
            const auto size = static_cast<std::size_t>(std::exp2(exponent));
            std::string answer = hostileAnswer(size, gen);
            ++sent.floods;
            sent.largest = std::max(sent.largest.load(), answer.size());
            if (gen() % 2 == 0) {
              res.set_header("Content-Encoding", "gzip");
              answer = testing::gzip(answer);
            }
            // A type the test server does not compress on its own.
            res.set_content(answer, "application/octet-stream");
            break;
          }
          case '8': {
            static const std::string bomb = testing::gzipBomb(std::uint64_t{1} << 30);
            ++sent.bombs;
            res.set_header("Content-Encoding", "gzip");
            res.set_content(bomb, "application/octet-stream");
            break;
          }
          case '3':
            res.set_content(R"({"type":"checkout","name":"Ada","eventTitle":"Engines",)"
                            R"("extended":true})",
                            "application/json");
            break;
          case '4':
            res.set_content(R"({"type":"error","message":"Unknown tag"})", "application/json");
            break;
          case '5':
            res.status = 401;
            break;
          case '6':
            res.status = 500;
            res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            break;
          default:
            res.set_content(R"({"type":"checkin","name":"Ada","eventTitle":"Engines"})",
                            "application/json");
        }
      });
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serveVerdicts(srv, seed, hostile);
    srv.start();
    std::ofstream(dir.file("config.yaml"))
        << "endpoint: \"" << srv.url("/api/checkin") << "\"\nusername: door\npassword: secret\n";
  }

  std::unique_ptr<PtyProcess> startKiosk() {
    auto kiosk = std::make_unique<PtyProcess>(testing::kioskOptions(dir));
    // Only once the ready screen shows is the terminal in raw mode.
    EXPECT_TRUE(kiosk->waitForText("Scan your tag...", 60s)) << kiosk->screen();
    return kiosk;
  }

  // Every way out of the kiosk is a quit key, which ends it with status 0.
  void expectQuit(PtyProcess& kiosk, std::optional<int> status, std::string_view lastTyped) {
    ASSERT_TRUE(status.has_value()) << "the kiosk did not end after a quit key\n" << kiosk.screen();
    EXPECT_EQ(*status, 0) << "last typed: " << printable(lastTyped) << "\n" << kiosk.screen();
  }

  bool arrived(std::string_view code) const {
    const std::string member = std::string("\"").append(code).append("\"");
    for (const auto& r : srv.requests()) {
      if (r.body.find(member) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool probeArrived() const { return arrived(kProbe); }

  const std::uint64_t seed = envNumber("VANTRY_HOSTILE_SEED", std::random_device{}());
  HostileAnswers hostile;
  TempDir dir;
  LocalHttpServer srv;
};

// Each request's chip code must be digits that were typed, in order, with an
// end key (Enter, line feed or Tab) typed after them, using no typed digit
// twice.
void expectOnlyTypedCodes(const std::vector<testing::RecordedRequest>& requests,
                          std::string_view typed) {
  std::size_t pos = 0;
  for (const auto& r : requests) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("chip_code") && body["chip_code"].is_string())
        << r.body;
    EXPECT_FALSE(body.contains("scanned_at")) << r.body;
    const std::string code = body["chip_code"];
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    for (const char digit : code) {
      pos = typed.find(digit, pos);
      ASSERT_NE(pos, std::string_view::npos) << code << " was not typed";
      ++pos;
    }
    pos = typed.find_first_of("\r\n\t", pos);
    ASSERT_NE(pos, std::string_view::npos) << code << " was sent without an end key";
    ++pos;
  }
}

TEST_F(HostileInputTest, RandomBytesNeitherCrashTheKioskNorSendAnythingButTypedCodes) {
  const auto duration = std::chrono::seconds(envNumber("VANTRY_HOSTILE_SECONDS", 12));
  std::cout << "hostile input: seed " << seed << ", " << duration.count() << " s" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("VANTRY_HOSTILE_SEED=" + std::to_string(seed));

  HostileInput input(seed);
  std::string typed;
  int starts = 1;
  auto kiosk = startKiosk();
  int chunksThisRun = 0;
  const auto type = [&](std::string_view bytes) {
    kiosk->type(bytes);
    typed += bytes;
  };
  const auto restartIfEnded = [&](std::string_view lastTyped, std::chrono::milliseconds wait) {
    const std::optional<int> status = kiosk->waitExit(wait);
    if (!status && wait == 0ms) {
      return;
    }
    expectQuit(*kiosk, status, lastTyped);
    kiosk = startKiosk();
    ++starts;
    chunksThisRun = 0;
  };

  const auto end = SteadyClock::now() + duration;
  while (SteadyClock::now() < end && !HasFailure()) {
    // The first chunks of a run carry the signal bytes, the later ones ESC.
    const bool mayQuit = chunksThisRun++ >= 20;
    const std::string chunk = input.chunk(mayQuit);
    type(chunk);
    idle(*kiosk, std::chrono::milliseconds(input.pick(1, 40)));
    restartIfEnded(chunk, 0ms);
    if (mayQuit && input.pick(0, 149) == 0) {
      // An operator quits. The pause lets every unfinished sequence time
      // out, so the key cannot become part of one.
      idle(*kiosk, kSettle);
      restartIfEnded(chunk, 0ms);
      const std::string quit = input.pick(0, 1) == 0 ? "\x03" : "\x1b";
      type(quit);
      restartIfEnded(quit, 60s);
    }
  }

  // Still taking scans: once what was typed has settled, an Enter submits
  // any digits still waiting, then our own code goes in until it arrives.
  idle(*kiosk, kSettle);
  restartIfEnded(typed.substr(typed.size() - std::min<std::size_t>(typed.size(), 32)), 0ms);
  type("\r");
  // However many the typing made, some floods and bombs for certain: the
  // kiosk shows each as an error and goes on.
  for (const std::string_view code : {"4447", "5558", "6667"}) {
    const auto until = SteadyClock::now() + 60s;
    while (!arrived(code) && SteadyClock::now() < until && !HasFailure()) {
      kiosk->waitForText("Scan your tag...", 30s);
      type(std::string(code) + "\r");
      kiosk->waitFor([this, code](const PtyProcess&) { return arrived(code); }, 10s);
    }
    ASSERT_TRUE(arrived(code)) << kiosk->screen();
  }
  const auto deadline = SteadyClock::now() + 120s;
  while (!probeArrived() && SteadyClock::now() < deadline && !HasFailure()) {
    kiosk->waitForText("Scan your tag...", 30s);
    type(std::string(kProbe) + "\r");
    kiosk->waitFor([this](const PtyProcess&) { return probeArrived(); }, 10s);
  }
  ASSERT_TRUE(probeArrived()) << kiosk->screen();
  type("\x1b");
  expectQuit(*kiosk, kiosk->waitExit(60s), "\x1b");

  const auto requests = srv.requests();
  std::cout << "hostile input: " << typed.size() << " bytes typed, " << starts
            << " kiosk start(s), " << requests.size() << " request(s), " << hostile.floods
            << " flood(s) up to " << hostile.largest << " bytes, " << hostile.bombs
            << " gzip bomb(s)" << std::endl;
  expectOnlyTypedCodes(requests, typed);
  // The server answered every request, so nothing was ever buffered.
  EXPECT_FALSE(std::filesystem::exists(dir.file("vantry-checkin-buffer.jsonl")));
}

}  // namespace
}  // namespace vantry
