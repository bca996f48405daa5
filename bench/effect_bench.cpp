// The whole per-frame export at progress 0.3 with clip B behind the box, in steady state (the
// targets, texture, panels and flight path made by the warm-up frames), next to a baseline that
// touches the three frames once in the same run:
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_filter=Effect
// Counters: heap allocations per steady frame and creating platform calls per steady frame, both
// expected to be 0, the platform calls a steady frame makes, and the allocations of the set-up
// and warm-up (never 0, which shows the counter at work).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "effect/cube_net_effect.h"
#include "platform/seam.h"
#include "plugin/dispatch.h"
#include "plugin/module.h"
#include "prendle/vfx.h"

// operator new of this program is already replaced elsewhere (it forwards to malloc), so heap
// allocations are counted one level down, where every operator new and every calloc lands.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
namespace {
std::atomic<long> g_heapAllocations{0};
}
extern "C" [[gnu::visibility("default")]] void* malloc(std::size_t size) noexcept {
  g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" [[gnu::visibility("default")]] void* calloc(std::size_t count, std::size_t size) noexcept {
  g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" [[gnu::visibility("default")]] void* realloc(void* block, std::size_t size) noexcept {
  g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

struct HostBuffer {
  int32_t width, rows, stride;
  std::vector<uint8_t> bytes;
  HostBuffer(int32_t w, int32_t h) : width(w), rows(h), stride(vxFrameStride(w)), bytes(size_t(stride) * h) {}
};

// Smooth ramps for clip A, a checker for clip B: ordinary picture content for the texture and the
// background.
void FillClips(HostBuffer& a, HostBuffer& b) {
  for (int32_t y = 0; y < a.rows; ++y)
    for (int32_t x = 0; x < a.width; ++x) {
      uint8_t* p = a.bytes.data() + size_t(y) * a.stride + x * 3;
      uint8_t* q = b.bytes.data() + size_t(y) * b.stride + x * 3;
      p[0] = uint8_t(40 + 170 * x / a.width);
      p[1] = uint8_t(40 + 170 * y / a.rows);
      p[2] = uint8_t(128 + 80 * std::sin(0.01 * (x + y)));
      const bool dark = ((x / 64) + (y / 64)) % 2 == 0;
      q[0] = dark ? 90 : 200;
      q[1] = dark ? 20 : 60;
      q[2] = dark ? 10 : 30;
    }
}

// Arguments: width, frame height, options (0 single pass, 0x70 anti-aliased), field mode (0 or 1).
void BM_EffectApply(benchmark::State& state) {
  const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
  const uint32_t options = uint32_t(state.range(2));
  const int32_t fieldMode = int32_t(state.range(3));
  if (!g_effect && !ProcessAttach(nullptr)) {
    state.SkipWithError("the effect could not be made ready");
    return;
  }
  const long warmUpStart = g_heapAllocations.load();
  const int32_t rows = fieldMode ? height / 2 : height;  // a field holds every other row
  HostBuffer a(width, rows), b(width, rows), out(width, rows);
  FillClips(a, b);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, width, rows);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, out.bytes.data(), a.bytes.data(), b.bytes.data(), &status);
  params.directionFlags = VX_DIR_UP_RIGHT;
  params.options = options;
  params.progress = 0.3f;
  for (int i = 0; i < 3; ++i)
    if (vxDLLApplyEffect(1, &params, fieldMode) != 1) {
      state.SkipWithError("rendering failed");
      return;
    }

  // The buffers above and the targets of a new size are allocations: proof the counter counts.
  state.counters["warmup_allocs"] = double(g_heapAllocations.load() - warmUpStart);
  const long allocationsBefore = g_heapAllocations.load();
  for (auto _ : state) {
    if (vxDLLApplyEffect(1, &params, fieldMode) != 1) {
      state.SkipWithError("rendering failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  const long allocations = g_heapAllocations.load() - allocationsBefore;
  state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());

  // Counted outside the timed loop: the seam logs every call, which the timing must not include.
  PlatformSeam seam;
  vxDLLApplyEffect(1, &params, fieldMode);
  state.counters["creating_calls"] = seam.CountMatching("Create");
  state.counters["platform_calls"] = seam.Total();
  state.SetBytesProcessed(int64_t(state.iterations()) * 3 * int64_t(out.bytes.size()));
}
BENCHMARK(BM_EffectApply)
    ->ArgNames({"w", "h", "aa", "field"})
    ->ArgsProduct({{720}, {480}, {0, 0x70}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {0, 0x70}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The sharper texture against the export's, through the frame path the linking hosts use, at the
// same size in the same run: just after the start (progress 0.00001, the panel filling the frame)
// and at 0.3. Arguments: width, height, detail (0 the export's texture, 1 the sharper), start (1:
// progress 0.00001, 0: 0.3). Compare the pairs' medians:
//   --benchmark_filter='EffectDetail|EffectBaseline' --benchmark_repetitions=9
//   --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
void BM_EffectDetail(benchmark::State& state) {
  const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
  const bool detail = state.range(2) != 0;
  if (!g_effect && !ProcessAttach(nullptr)) {
    state.SkipWithError("the effect could not be made ready");
    return;
  }
  HostBuffer a(width, height), b(width, height), out(width, height);
  FillClips(a, b);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, width, height);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, out.bytes.data(), a.bytes.data(), b.bytes.data(), &status);
  params.directionFlags = VX_DIR_UP_RIGHT;
  params.progress = state.range(3) ? 0.00001f : 0.3f;
  for (int i = 0; i < 3; ++i)
    if (ApplyFrame(g_effect, &params, 0, pixels::HostLayout::kBgr24, detail) != 1) {
      state.SkipWithError("rendering failed");
      return;
    }
  for (auto _ : state) {
    if (ApplyFrame(g_effect, &params, 0, pixels::HostLayout::kBgr24, detail) != 1) {
      state.SkipWithError("rendering failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["texture_edge"] = double(g_effect->textureSize);
}
BENCHMARK(BM_EffectDetail)
    ->ArgNames({"w", "h", "detail", "start"})
    ->ArgsProduct({{1920}, {1080}, {0, 1}, {1, 0}})
    ->ArgsProduct({{3840}, {2160}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The floor of any frame: reading clips A and B and writing the output once, from cache.
void BM_EffectBaselineTouchFrames(benchmark::State& state) {
  const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
  HostBuffer a(width, height), b(width, height), out(width, height);
  FillClips(a, b);
  const size_t n = out.bytes.size();
  for (auto _ : state) {
    const uint8_t* pa = a.bytes.data();
    const uint8_t* pb = b.bytes.data();
    uint8_t* po = out.bytes.data();
    for (size_t i = 0; i < n; ++i) po[i] = uint8_t(pa[i] | pb[i]);
    benchmark::DoNotOptimize(po);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 3 * int64_t(n));
}
BENCHMARK(BM_EffectBaselineTouchFrames)
    ->ArgNames({"w", "h"})
    ->Args({720, 480})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
