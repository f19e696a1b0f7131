// What the scan buffer costs where it matters: Count runs on the event loop's
// thread after every result, so it must stay far below a millisecond for a
// realistic backlog; Add includes the fsync that makes "buffered" true, so
// its time is mostly the storage's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "buffer/buffer.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh directory next to where the kiosk would keep its buffer, removed
// at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantry-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file() const { return (path_ / "vantry-checkin-buffer.jsonl").string(); }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

void BM_Count(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  {
    std::ofstream out(dir.file(), std::ios::binary);
    for (int64_t i = 0; i < state.range(0); ++i) {
      out << R"({"chip_code":"00)" << 10'000'000 + i << R"(","scanned_at":"2025-03-01T17:42:05Z"})"
          << '\n';
    }
  }
  vantry::ScanBuffer buffer(dir.file());
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.count());
  }
  state.counters["lines"] = static_cast<double>(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(dir.file())));
}
BENCHMARK(BM_Count)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_AddWithFsync(benchmark::State& state) {
  ScratchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  vantry::ScanBuffer buffer(dir.file());
  for (auto _ : state) {
    if (!buffer.add("0012345678", std::chrono::system_clock::now()).has_value()) {
      state.SkipWithError("Add failed");
      break;
    }
  }
}
BENCHMARK(BM_AddWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
