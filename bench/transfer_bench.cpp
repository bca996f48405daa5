// Pixel transfers between host frames and render targets, and the per-frame cost of an unchanged
// PrepareTargets. Each transfer is measured next to a plain memcpy of the host bytes it moves, in
// the same run, so the ratio holds on a noisy machine:
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_filter=Transfer
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "effect/light_rig.h"
#include "pixels/transfer.h"
#include "platform/display.h"
#include "prendle/vfx.h"
#include "render/scene_effect.h"

// Every allocation of the program is counted, so a benchmark can show that its loop makes none.
namespace {
std::atomic<long> g_allocations{0};
}
// Neither side is inlined: the compiler would otherwise see malloc() paired with operator delete, or
// free() with a new-expression, and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

class BenchEffect final : public SceneEffect {
 public:
  BenchEffect() : SceneEffect(g_lightRig.scene) {}
  HRESULT BuildScene(double) override { return 0; }
  HRESULT UpdateScene(double) override { return 0; }
};

enum Target { k24 = 0, k32 = 1, k16 = 2 };
const char* const g_targetNames[] = {"24bit", "32bit", "16bit"};

DisplayDescription DisplayFor(Target target) {
  DisplayDescription display = DefaultDisplay();
  switch (target) {
    case k24: display.formats = {{24, 0x00FF0000, 0x0000FF00, 0x000000FF}}; break;  // the host's byte order
    case k32: display.formats = {{32, 0x00FF0000, 0x0000FF00, 0x000000FF}}; break;
    case k16: display.formats = {{16, 0xF800, 0x07E0, 0x001F}}; break;
  }
  return display;
}

// An effect with a render target for a w x h frame (field: h / 2 host rows at double height).
struct Stage {
  std::unique_ptr<BenchEffect> effect;
  std::vector<uint8_t> host;
  int32_t hostRows = 0;
  int32_t stride = 0;

  bool Make(Target target, int32_t w, int32_t h, bool field) {
    ScopedDisplay display(DisplayFor(target));
    effect = std::make_unique<BenchEffect>();
    hostRows = field ? h / 2 : h;
    stride = vxFrameStride(w);
    host.assign(static_cast<size_t>(stride) * hostRows, 0);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    effect->SetAntialias(0);
    return effect->ready && effect->PrepareTargets(pixels::MakeGeometry(0, 0, w, hostRows, stride, field ? 1 : 0), 0.0) == 1;
  }
};

void TransferArgs(benchmark::internal::Benchmark* b) {
  for (int target : {k24, k32, k16})
    for (auto [w, h] : {std::pair{720, 480}, std::pair{1920, 1080}})
      for (int field : {0, 1}) b->Args({target, w, h, field});
  b->ArgNames({"target", "w", "h", "field"});
}

void BM_TransferUpload(benchmark::State& state) {
  Stage stage;
  if (!stage.Make(static_cast<Target>(state.range(0)), state.range(1), state.range(2), state.range(3) != 0)) {
    state.SkipWithError("no render target");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pixels::UploadImage(stage.effect->renderSurface, pixels::RegionRows(stage.effect->frame, static_cast<const uint8_t*>(stage.host.data()))));
  state.SetBytesProcessed(state.iterations() * int64_t{state.range(1)} * 3 * stage.hostRows);
  state.SetLabel(g_targetNames[state.range(0)]);
}
BENCHMARK(BM_TransferUpload)->Apply(TransferArgs);

void BM_TransferDownload(benchmark::State& state) {
  Stage stage;
  if (!stage.Make(static_cast<Target>(state.range(0)), state.range(1), state.range(2), state.range(3) != 0)) {
    state.SkipWithError("no render target");
    return;
  }
  std::vector<uint8_t> output(stage.host.size());
  for (auto _ : state) benchmark::DoNotOptimize(pixels::DownloadImage(stage.effect->renderSurface, pixels::RegionRows(stage.effect->frame, output.data())));
  state.SetBytesProcessed(state.iterations() * int64_t{state.range(1)} * 3 * stage.hostRows);
  state.SetLabel(g_targetNames[state.range(0)]);
}
BENCHMARK(BM_TransferDownload)->Apply(TransferArgs);

// The baseline: one memcpy of a frame's host bytes (w x 3 x h) between two buffers.
void BM_TransferMemcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 3 * state.range(1);
  std::vector<uint8_t> from(bytes, 1), to(bytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TransferMemcpy)->Args({720, 480})->Args({1920, 1080})->Args({720, 240})->Args({1920, 540});

// A frame at the size of the one before: no platform call and no allocation.
void BM_TransferPrepareUnchanged(benchmark::State& state) {
  ScopedDisplay display(DefaultDisplay());
  auto effect = std::make_unique<BenchEffect>();
  effect->SetAntialias(0x10);
  if (!effect->ready || effect->PrepareTargets(pixels::MakeGeometry(0, 0, 720, 480, 2160, 0), 0.0) != 1) {
    state.SkipWithError("no render target");
    return;
  }
  int32_t x = 0;
  const long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(effect->PrepareTargets(pixels::MakeGeometry(x, 0, 720, 480, 2160, 0), 0.0));
    x ^= 1;
  }
  state.counters["allocations"] = static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before);
}
BENCHMARK(BM_TransferPrepareUnchanged);

}  // namespace
