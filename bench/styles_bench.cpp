// Styling cost of the screen that is redrawn most often: the loading screen,
// repainted at every spinner tick (ten times a second at least).
#include <benchmark/benchmark.h>

#include <string>

#include "styles/styles.hpp"

namespace {

using vantry::kioskStyles;
using vantry::termstyle::ColorDepth;

const char* const kFrames[] = {"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ",
                               "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "};

// One iteration styles the three pieces of a loading screen and joins them
// as the screen does, so the time per iteration is the time per screen.
void BM_LoadingScreen(benchmark::State& state) {
  const auto depth = static_cast<ColorDepth>(state.range(0));
  const auto& styles = kioskStyles();
  std::size_t frame = 0;
  for (auto _ : state) {
    std::string screen = styles.titleStyle.render("  Check-in Kiosk  ", depth);
    screen += "\n\n";
    screen += styles.spinnerStyle.render(kFrames[frame], depth);
    screen += " Processing scan...\n\n";
    screen += styles.footerStyle.render("Press Esc to quit | 3 scan(s) pending sync", depth);
    benchmark::DoNotOptimize(screen);
    frame = (frame + 1) % 8;
  }
}
BENCHMARK(BM_LoadingScreen)
    ->Arg(static_cast<int>(ColorDepth::none))
    ->Arg(static_cast<int>(ColorDepth::ansi16))
    ->Arg(static_cast<int>(ColorDepth::ansi256));

// A failure text of several lines takes the measuring and filling path.
void BM_MultiLineErrorText(benchmark::State& state) {
  const auto& styles = kioskStyles();
  const std::string text =
      "sending request: Post \"https://events.example/checkin\":\n"
      "\tdial tcp 192.0.2.10:443: connect: connection refused\r\n"
      "retrying in 30 s";
  for (auto _ : state) {
    std::string out = styles.errorStyle.render(text, ColorDepth::ansi256);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MultiLineErrorText);

}  // namespace

BENCHMARK_MAIN();
