// bench/model_load.cpp — Metasequoia loading: MB/s for reading plus conversion
// of the largest corpus file, and the peak memory it takes relative to its size.
//
//   build/bench/bench_model_load --benchmark_repetitions=5
// Counters: bytes_per_second (the file's bytes), peak_bytes_per_file_byte
// (the most memory held at once during parse and conversion, over the file's
// size; the file's own bytes are not counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "log/log.h"
#include "model/model.h"

// >>allocation counting: every operator new of the process.
namespace {
std::atomic<std::size_t> g_live{0}, g_peak{0};
bool g_counting = false;
}  // namespace

void* operator new(std::size_t size) {
  std::size_t* p = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (p == nullptr) throw std::bad_alloc();
  *p = size;
  if (g_counting) {
    std::size_t live = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
  if (q == nullptr) return;
  std::size_t* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  if (g_counting) g_live.fetch_sub(std::min(*p, g_live.load()));
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

// The largest .mqo of the corpus, or "" when the shared folder is absent.
std::string LargestCorpusFile() {
  std::error_code error;
  std::string best;
  std::uintmax_t bestSize = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(LANTERN_SHARED_DIR) + "/corpus/mqo", error)) {
    if (entry.path().extension() != ".mqo") continue;
    std::uintmax_t size = entry.file_size(error);
    if (!error && size > bestSize) {
      bestSize = size;
      best = entry.path().string();
    }
  }
  return best;
}

void BM_LoadLargestCorpusFile(benchmark::State& state) {
  std::string path = LargestCorpusFile();
  if (path.empty()) {
    state.SkipWithError("shared corpus not found (LANTERN_SHARED_DIR/corpus/mqo); nothing to measure");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  lantern::log::SetSink([](std::string_view) {});  // texture files are absent in the corpus
  std::size_t peak = 0;
  for (auto _ : state) {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    lantern::log::Notes notes;
    auto model = lantern::model::LoadModelFromMemory(bytes, path, "", false, notes);
    g_counting = false;
    benchmark::DoNotOptimize(model.get());
    if (model == nullptr) {
      state.SkipWithError("the corpus file did not load");
      break;
    }
    peak = std::max(peak, g_peak.load());
  }
  lantern::log::SetSink(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["peak_bytes_per_file_byte"] = static_cast<double>(peak) / static_cast<double>(bytes.size());
  state.SetLabel(std::filesystem::path(path).filename().string());
}
BENCHMARK(BM_LoadLargestCorpusFile)->Unit(benchmark::kMillisecond);

// The translucent groups of lsbattle_wyvern (2,496 triangles) put in drawing
// order for a view that turns a little every iteration (as a moving camera's).
void BM_OrderForDrawing(benchmark::State& state) {
  const std::string path = std::string(LANTERN_SHARED_DIR) + "/corpus/mqo/lsbattle_wyvern.mqo";
  lantern::log::Notes notes;
  auto model = lantern::model::LoadModel(path, notes);
  if (model == nullptr || !lantern::model::HasTranslucentGroups(model->mesh)) {
    state.SkipWithError("shared corpus not found, or its model has no translucent groups");
    return;
  }
  float angle = 0;
  for (auto _ : state) {
    angle += 0.01f;
    const float viewZ[4] = {std::sin(angle), 0, std::cos(angle), 100};
    lantern::model::OrderForDrawing(model->mesh, viewZ, model->order);
    benchmark::DoNotOptimize(model->mesh.indices.data());
  }
}
BENCHMARK(BM_OrderForDrawing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
