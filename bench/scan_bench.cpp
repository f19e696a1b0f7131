// A live scan's own work on the loop's thread, without the exchange: its keys
// and Enter through update and the interpreter up to the request, and its
// answer from the body to the bytes of the card's frame. Warm figures: on
// the door each scan runs this with cold caches, several times slower.
#include <benchmark/benchmark.h>

#include <string>

#include "api/api.hpp"
#include "display/display.hpp"
#include "interpreter/interpreter.hpp"
#include "tui/render.hpp"
#include "ui/ui.hpp"

namespace vantry {
namespace {

constexpr const char* kAnswer = R"({"type":"checkin","name":"Ada Lovelace","eventTitle":"Bench"})";

Model readyModel(int width = 80, int height = 24) {
  Model m = newModel(0);
  return m.update(Msg(tui::WindowSizeMsg{width, height})).first;
}

// Eight digits and Enter, each through update and the interpreter, as the
// loop hands them over when they arrive together.
void BM_ScanKeysThroughUpdate(benchmark::State& state) {
  NoopDisplay display;
  Interpreter interpreter(nullptr, display, {});
  const Model ready = readyModel();
  const std::string code = "12345678";
  for (auto _ : state) {
    Model m = ready;
    for (const char c : code) {
      auto [next, effects] = m.update(Msg(tui::KeyMsg{std::string(1, c)}));
      m = std::move(next);
      benchmark::DoNotOptimize(interpreter.perform(m, effects));
    }
    auto [next, effects] = m.update(Msg(tui::KeyMsg{"enter"}));
    benchmark::DoNotOptimize(interpreter.perform(next, effects));
  }
}
BENCHMARK(BM_ScanKeysThroughUpdate);

// The answer's body decoded, its result through update and the interpreter,
// the card's view and the renderer's bytes over the ready screen; in a
// classic 80x24 terminal, and on a 1080p monitor's console (240x67), where
// the verdict is drawn in block letters.
void BM_AnswerToCardFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  NoopDisplay display;
  Interpreter interpreter(nullptr, display, {});
  Model loading = readyModel(width, height);
  for (const char* key : {"1", "enter"}) {
    loading = loading.update(Msg(tui::KeyMsg{key})).first;
  }
  const std::string readyView = readyModel(width, height).view();
  for (auto _ : state) {
    tui::Renderer renderer;
    benchmark::DoNotOptimize(renderer.frame(readyView, width, height));
    Result<CheckinResponse> verdict = decodeCheckinAnswer(200, kAnswer);
    auto [next, effects] = loading.update(Msg(CheckinResultMsg{std::move(verdict.value())}));
    benchmark::DoNotOptimize(interpreter.perform(next, effects));
    benchmark::DoNotOptimize(renderer.frame(next.view(), width, height));
  }
}
BENCHMARK(BM_AnswerToCardFrame)->ArgNames({"cols", "rows"})->Args({80, 24})->Args({240, 67});

}  // namespace
}  // namespace vantry

BENCHMARK_MAIN();
