// What the loop's thread spends per read of keys and per frame, and what a
// command's trip to another thread and back costs.
#include <poll.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <thread>

#include "tui/keys.hpp"
#include "tui/lanes.hpp"
#include "tui/queue.hpp"
#include "tui/render.hpp"

namespace {

// A tag reader's chip code and Enter, arriving in one read.
void BM_DecodeChipCodeBurst(benchmark::State& state) {
  const std::string bytes = "00123456789012345678\r";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantry::tui::decodeKeys(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeChipCodeBurst);

// A centred, styled kiosk screen in an 80x24 window.
std::string kioskScreen() {
  std::string view(9, '\n');
  const std::string pad(29, ' ');
  view += pad + "\x1b[1;38;5;230;48;5;63m    Check-in Kiosk    \x1b[0m\n";
  view += std::string(40, ' ') + "\n";
  view += pad + "\x1b[38;5;205m\xe2\xa3\xbe \x1b[0m Processing scan...\n";
  view += std::string(40, ' ') + "\n";
  view += pad + "\x1b[38;5;241mPress Esc to quit | 3 scan(s) pending sync\x1b[0m\n";
  return view;
}

void BM_FrameBytes80x24(benchmark::State& state) {
  const std::string view = kioskScreen();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantry::tui::frameBytes(view, 80, 24));
  }
}
BENCHMARK(BM_FrameBytes80x24);

// An unchanged frame is compared, not written.
void BM_RendererUnchangedFrame(benchmark::State& state) {
  const std::string view = kioskScreen();
  vantry::tui::Renderer renderer;
  benchmark::DoNotOptimize(renderer.frame(view, 80, 24));
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderer.frame(view, 80, 24));
  }
}
BENCHMARK(BM_RendererUnchangedFrame);

// A spinner tick: one row of the screen changes; reports the bytes written.
void BM_RendererSpinnerTick(benchmark::State& state) {
  std::string a = kioskScreen();
  std::string b = a;
  b.replace(b.find("\xe2\xa3\xbe"), 3, "\xe2\xa3\xbd");
  vantry::tui::Renderer renderer;
  benchmark::DoNotOptimize(renderer.frame(a, 80, 24));
  std::size_t written = 0;
  for (auto _ : state) {
    const auto bytes = renderer.frame(b, 80, 24);
    written = bytes ? bytes->size() : 0;
    std::swap(a, b);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(written);
  state.counters["full_frame_bytes"] =
      static_cast<double>(vantry::tui::frameBytes(a, 80, 24).size());
}
BENCHMARK(BM_RendererSpinnerTick);

// Sleeps until the queue holds a message, as the loop does, and takes it.
void awaitMessage(vantry::tui::MessageQueue<int>& queue) {
  for (;;) {
    pollfd p{queue.fd(), POLLIN, 0};
    (void)::poll(&p, 1, -1);
    if (!queue.takeAll().empty()) {
      return;
    }
  }
}

// A function run on a lane's long-lived worker, its message back.
void BM_LaneRoundTrip(benchmark::State& state) {
  auto queue = std::move(vantry::tui::MessageQueue<int>::create()).value();
  vantry::tui::detail::Lanes<int> lanes(queue);
  for (auto _ : state) {
    (void)lanes.post("checkin", [] { return 1; });
    awaitMessage(*queue);
  }
}
BENCHMARK(BM_LaneRoundTrip);

// The same on a thread started for each function, the cost a lane's
// long-lived worker saves.
void BM_ThreadPerCommandRoundTrip(benchmark::State& state) {
  auto queue = std::move(vantry::tui::MessageQueue<int>::create()).value();
  const vantry::tui::Cmd<int>::Work fn = [] { return 1; };
  for (auto _ : state) {
    std::thread([queue, fn] { vantry::tui::detail::runInto(*queue, fn); }).detach();
    awaitMessage(*queue);
  }
}
BENCHMARK(BM_ThreadPerCommandRoundTrip);

}  // namespace

BENCHMARK_MAIN();
