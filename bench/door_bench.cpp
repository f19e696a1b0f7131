// The door's sound and LEDs on the scan's road: Enter and its verdict
// through update and the interpreter to the card's frame, with the door's
// sound and three LEDs against without them; and from the Enter to the
// sound's first samples handed to ALSA (a `file` device over `null`, defined
// in a .asoundrc in a temporary HOME, so no sound card is needed). The LEDs
// are files in a temporary directory laid out as the LED class.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "door/door.hpp"
#include "interpreter/interpreter.hpp"
#include "tui/render.hpp"
#include "ui/ui.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// A temporary HOME whose .asoundrc defines the device "door", and an LED
// class with door-green, door-red and door-amber.
struct Bench {
  fs::path dir;
  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "vantry-door-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / ".asoundrc") << "pcm.door { type file slave.pcm \"null\" file \""
                                     << (dir / "door.wav").string() << "\" format \"wav\" }\n";
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* led : {"door-green", "door-red", "door-amber"}) {
      fs::create_directories(dir / "leds" / led);
      std::ofstream(dir / "leds" / led / "max_brightness") << "1\n";
      std::ofstream(dir / "leds" / led / "brightness") << "0\n";
    }
  }
  ~Bench() { fs::remove_all(dir); }
};

Bench& bench() {
  static Bench b;
  return b;
}

std::atomic<long> samplesAt{0};  // steady clock, ns: the latest sound's first samples
std::atomic<int> soundsStarted{0};

std::unique_ptr<Door> openBenchDoor(bool sound = true, bool leds = true) {
  DoorHost host;
  host.ledClassDir = (bench().dir / "leds").string();
  host.firstSamples = [] {
    samplesAt = std::chrono::steady_clock::now().time_since_epoch().count();
    ++soundsStarted;
  };
  return openDoor(sound ? "door" : "",
                  leds ? LedNames{"door-green", "door-red", "door-amber"} : LedNames{}, host);
}

Model readyModel() {
  return newModel(0)
      .update(Msg(tui::KeyMsg{"1"}))
      .first.update(Msg(tui::WindowSizeMsg{80, 24}))
      .first;
}

// Enter, then its verdict, each through update and the interpreter, and the
// card's frame: the loop's own work for one scan, the exchange left out.
// door:0 without the door's signals, 1 with its LEDs, 2 with its sound, 3
// with both. Scans come one at a time, as at a door: between two, the
// door's threads write the LEDs and start the sound (a tight loop would
// measure how those threads take the loop's CPU on a busy machine instead).
void BM_EnterToCard(benchmark::State& state) {
  NoopDisplay display;
  Interpreter interpreter(nullptr, display, {});
  const auto parts = state.range(0);
  std::unique_ptr<Door> door =
      parts != 0 ? openBenchDoor((parts & 2) != 0, (parts & 1) != 0) : nullptr;
  interpreter.signalDoor(door.get());
  const Model ready = readyModel();
  const std::string readyView = ready.view();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto start = std::chrono::steady_clock::now();
    tui::Renderer renderer;
    benchmark::DoNotOptimize(renderer.frame(readyView, 80, 24));
    auto [loading, entered] = ready.update(Msg(tui::KeyMsg{"enter"}));
    benchmark::DoNotOptimize(interpreter.perform(loading, entered));
    auto [card, effects] = loading.update(
        Msg(CheckinResultMsg{CheckinResponse{"checkin", "", "Ada Lovelace", "Bench", false}}));
    benchmark::DoNotOptimize(interpreter.perform(card, effects));
    benchmark::DoNotOptimize(renderer.frame(card.view(), 80, 24));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (door) {
    door->settle();
  }
}
BENCHMARK(BM_EnterToCard)
    ->ArgName("door")
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// From the Enter to the moment the player's thread has handed the sound's
// first samples to ALSA (the verdict arriving at once).
void BM_EnterToFirstSamples(benchmark::State& state) {
  NoopDisplay display;
  Interpreter interpreter(nullptr, display, {});
  std::unique_ptr<Door> door = openBenchDoor();
  interpreter.signalDoor(door.get());
  door->settle();  // the device is open
  const Model ready = readyModel();
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const int before = soundsStarted;
    const auto start = std::chrono::steady_clock::now();
    auto [loading, entered] = ready.update(Msg(tui::KeyMsg{"enter"}));
    interpreter.perform(loading, entered);
    auto [card, effects] = loading.update(
        Msg(CheckinResultMsg{CheckinResponse{"checkin", "", "Ada Lovelace", "Bench", false}}));
    interpreter.perform(card, effects);
    while (soundsStarted == before) {
      std::this_thread::yield();
    }
    const auto at = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(samplesAt.load()));
    state.SetIterationTime(std::chrono::duration<double>(at - start).count());
  }
  door->settle();
}
BENCHMARK(BM_EnterToFirstSamples)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantry

BENCHMARK_MAIN();
