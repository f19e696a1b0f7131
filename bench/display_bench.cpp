// The cost of one show operation of the status panel, without the I2C time:
// drawing the frame in memory, converting it to pages and finding what
// changed. The bus only counts the bytes it would send.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>

#include "panel/frame.hpp"
#include "ssd1306/ssd1306.hpp"

namespace {

using namespace vantry;

oled::Frame checkin(const char* name) {
  return oled::frameOf(
      PanelPicture::verdict(PanelPicture::Kind::checkin, name, "Spring Meetup 2026"));
}

class CountingBus final : public i2c::Bus {
 public:
  Status write(std::uint16_t, std::span<const std::uint8_t> bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  Status close() override { return {}; }
  std::size_t bytes_ = 0;
};

void BM_DrawCheckinScreen(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(checkin("Ada Lovelace"));
  }
}
BENCHMARK(BM_DrawCheckinScreen);

// The same screen again: converted and compared, nothing sent.
void BM_ShowEqualScreen(benchmark::State& state) {
  CountingBus bus;
  ssd1306::Dev dev = std::move(ssd1306::Dev::open(bus)).value();
  (void)dev.draw(checkin("Ada Lovelace"));
  bus.bytes_ = 0;
  for (auto _ : state) {
    (void)dev.draw(checkin("Ada Lovelace"));
  }
  state.counters["bytes_sent"] = static_cast<double>(bus.bytes_);
}
BENCHMARK(BM_ShowEqualScreen);

// Two check-ins in turn that differ in the name line only.
void BM_ShowChangedName(benchmark::State& state) {
  CountingBus bus;
  ssd1306::Dev dev = std::move(ssd1306::Dev::open(bus)).value();
  const oled::Frame frames[] = {checkin("Ada Lovelace"), checkin("Grace Hopper")};
  (void)dev.draw(frames[0]);
  bus.bytes_ = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    (void)dev.draw(frames[++i % 2]);
  }
  state.counters["bytes_per_show"] =
      benchmark::Counter(static_cast<double>(bus.bytes_), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShowChangedName);

void BM_ShowWholeFrame(benchmark::State& state) {
  CountingBus bus;
  const oled::Frame frame = oled::frameOf(PanelPicture::screen(PanelPicture::Kind::ready));
  for (auto _ : state) {
    ssd1306::Dev dev = std::move(ssd1306::Dev::open(bus)).value();
    (void)dev.draw(frame);
  }
}
BENCHMARK(BM_ShowWholeFrame);

}  // namespace

BENCHMARK_MAIN();
