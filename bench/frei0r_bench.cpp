// The frei0r plug-in's frame against the module's export at the same size, timed interleaved in one
// run: every iteration renders one frame through vxDLLApplyEffect (24-bit host frames) and the same
// frame through the plug-in's f0r_update2 (RGBA frames, read and written in place), at
// the same progress, swept over the transition, with two clip pairs alternating so that every
// frame's clips are new. Reports the medians and their ratio:
//   --benchmark_filter=Frei0r
// BM_Frei0rStrips times what MLT's slice threading costs: one frame from n threads at once on an
// instance of a strip's size against the same frame on a whole-size instance, interleaved; with
// PRENDLE_FREI0R_BASELINE naming another build, that build's strips too.
// Built where the release preset builds the plug-in (64-bit Linux with frei0r.h).
#ifdef PRENDLE_FREI0R_PLUGIN
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "plugin/module.h"
#include "prendle/vfx.h"

namespace {

// PRENDLE_FREI0R names another build of the plug-in to compare.
struct Plugin {
  Plugin() = default;
  explicit Plugin(const char* other) : path(other), handle(other ? dlopen(other, RTLD_NOW | RTLD_LOCAL) : nullptr) {}
  const char* path = std::getenv("PRENDLE_FREI0R") ? std::getenv("PRENDLE_FREI0R") : PRENDLE_FREI0R_PLUGIN;
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F Get(const char* name) const {
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
  decltype(&f0r_construct) construct = Get<decltype(&f0r_construct)>("f0r_construct");
  decltype(&f0r_destruct) destruct = Get<decltype(&f0r_destruct)>("f0r_destruct");
  decltype(&f0r_set_param_value) setParam = Get<decltype(&f0r_set_param_value)>("f0r_set_param_value");
  decltype(&f0r_update2) update2 = Get<decltype(&f0r_update2)>("f0r_update2");
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Arguments: width, height, options (0 single pass, 0x70 anti-aliased).
void BM_Frei0rFrameAgainstExport(benchmark::State& state) {
  const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
  const uint32_t options = uint32_t(state.range(2));
  static const Plugin plugin;
  if (!plugin.construct || !plugin.update2 || !plugin.setParam || !plugin.destruct) {
    state.SkipWithError("the frei0r plug-in could not be loaded");
    return;
  }
  if (!g_effect && !ProcessAttach(nullptr)) {
    state.SkipWithError("the effect could not be made ready");
    return;
  }
  const size_t pixels = size_t(width) * height;
  const int32_t stride = vxFrameStride(width);
  // Two pairs of clips with structure, in both layouts.
  std::vector<uint8_t> hostClip[4], rgbaClip[4];
  for (int c = 0; c < 4; ++c) {
    hostClip[c].assign(size_t(stride) * height, 0);
    rgbaClip[c].assign(pixels * 4, 0);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t r = uint8_t(x * (c + 3) + y), g = uint8_t(y * (c + 2)), b = uint8_t(((x / 32 + y / 32) & 1) * 160 + c * 20);
        uint8_t* h = hostClip[c].data() + size_t(y) * stride + size_t(x) * 3;
        uint8_t* q = rgbaClip[c].data() + (size_t(y) * width + x) * 4;
        h[0] = b, h[1] = g, h[2] = r;
        q[0] = r, q[1] = g, q[2] = b, q[3] = 0xFF;
      }
  }
  std::vector<uint8_t> hostOut(size_t(stride) * height), rgbaOut(pixels * 4);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, width, height);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, hostOut.data(), nullptr, nullptr, &status);
  params.directionFlags = VX_DIR_UP_RIGHT;
  params.options = options;

  f0r_instance_t inst = plugin.construct(unsigned(width), unsigned(height));
  if (!inst) {
    state.SkipWithError("f0r_construct failed");
    return;
  }
  const char* direction = "up-right";
  double antialias = options ? 1.0 : 0.0;
  plugin.setParam(inst, &direction, 1);
  plugin.setParam(inst, &antialias, 3);

  constexpr int kSteps = 24;  // progress (i + 0.5) / kSteps: never an end, which would only copy
  std::vector<double> exportMs, pluginMs;
  int64_t frame = 0;
  const auto renderBoth = [&](bool timed) {
    const int pair = int(frame & 1) * 2;
    const double progress = (double(frame % kSteps) + 0.5) / kSteps;
    ++frame;
    params.progress = float(progress);
    params.clipABits = hostClip[pair].data();
    params.clipBBits = hostClip[pair + 1].data();
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t result = vxDLLApplyEffect(1, &params, 0);
    const auto t1 = std::chrono::steady_clock::now();
    double p = progress;
    plugin.setParam(inst, &p, 0);
    plugin.update2(inst, 0.0, reinterpret_cast<const uint32_t*>(rgbaClip[pair].data()),
                   reinterpret_cast<const uint32_t*>(rgbaClip[pair + 1].data()), nullptr,
                   reinterpret_cast<uint32_t*>(rgbaOut.data()));
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    if (timed) {
      exportMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      pluginMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    return result == 1;
  };
  for (int i = 0; i < kSteps; ++i)
    if (!renderBoth(false)) {
      state.SkipWithError("rendering failed");
      plugin.destruct(inst);
      return;
    }
  for (auto _ : state) renderBoth(true);
  plugin.destruct(inst);
  const double e = Median(exportMs), f = Median(pluginMs);
  state.counters["export_ms"] = e;
  state.counters["frei0r_ms"] = f;
  state.counters["ratio"] = e > 0 ? f / e : 0.0;
}
BENCHMARK(BM_Frei0rFrameAgainstExport)
    ->ArgNames({"w", "h", "aa"})
    ->ArgsProduct({{720}, {480}, {0, 0x70}})
    ->ArgsProduct({{1920}, {1080}, {0, 0x70}})
    ->Unit(benchmark::kMillisecond);

// One frame's strips from n threads at once, as MLT's slice pool calls them: workers that wait at a
// barrier for the frame, call f0r_update2 with their strip and meet again when all have returned.
class StripThreads {
 public:
  StripThreads(const Plugin& plugin, int strips) : plugin_(plugin), strips_(strips), start_(strips + 1), end_(strips + 1) {
    for (int i = 0; i < strips; ++i)
      workers_.emplace_back([this, i] {
        for (;;) {
          start_.arrive_and_wait();
          if (quit_) return;
          const size_t at = size_t(i) * stripPixels_;
          plugin_.update2(inst_, time_, a_ + at, b_ + at, nullptr, out_ + at);
          end_.arrive_and_wait();
        }
      });
  }
  ~StripThreads() {
    quit_ = true;
    start_.arrive_and_wait();
    for (auto& w : workers_) w.join();
  }
  void Frame(f0r_instance_t inst, double time, const uint32_t* a, const uint32_t* b, uint32_t* out, size_t stripPixels) {
    inst_ = inst, time_ = time, a_ = a, b_ = b, out_ = out, stripPixels_ = stripPixels;
    start_.arrive_and_wait();
    end_.arrive_and_wait();
  }

 private:
  const Plugin& plugin_;
  int strips_;
  std::barrier<> start_, end_;
  std::vector<std::thread> workers_;
  bool quit_ = false;
  f0r_instance_t inst_ = nullptr;
  double time_ = 0;
  const uint32_t *a_ = nullptr, *b_ = nullptr;
  uint32_t* out_ = nullptr;
  size_t stripPixels_ = 0;
};

// Arguments: width, height, strips.
void BM_Frei0rStrips(benchmark::State& state) {
  const unsigned width = unsigned(state.range(0)), height = unsigned(state.range(1)), strips = unsigned(state.range(2));
  static const Plugin plugin;
  static const Plugin baseline(std::getenv("PRENDLE_FREI0R_BASELINE"));
  if (!plugin.construct || !plugin.update2 || !plugin.setParam || !plugin.destruct) {
    state.SkipWithError("the frei0r plug-in could not be loaded");
    return;
  }
  const bool withBaseline = baseline.construct && baseline.update2 && baseline.setParam && baseline.destruct;
  const size_t pixels = size_t(width) * height, stripPixels = pixels / strips;
  std::vector<uint32_t> a(pixels), b(pixels), out(pixels);
  for (size_t i = 0; i < pixels; ++i) a[i] = uint32_t(i * 2654435761u), b[i] = uint32_t(i * 40503u + 7);
  f0r_instance_t whole = plugin.construct(width, height), sliced = plugin.construct(width, height / strips);
  f0r_instance_t old = withBaseline ? baseline.construct(width, height / strips) : nullptr;
  StripThreads threads(plugin, int(strips));
  StripThreads oldThreads(withBaseline ? baseline : plugin, int(strips));
  constexpr int kSteps = 24;
  std::vector<double> wholeMs, stripsMs, oldMs;
  int64_t frame = 0;
  const auto timed = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const auto renderAll = [&](bool keep) {
    double progress = (double(frame % kSteps) + 0.5) / kSteps, time = double(frame) * 0.04;
    ++frame;
    plugin.setParam(whole, &progress, 0);
    plugin.setParam(sliced, &progress, 0);
    const double w = timed([&] { plugin.update2(whole, time, a.data(), b.data(), nullptr, out.data()); });
    const double s = timed([&] { threads.Frame(sliced, time, a.data(), b.data(), out.data(), stripPixels); });
    double o = 0;
    if (old) {
      baseline.setParam(old, &progress, 0);
      o = timed([&] { oldThreads.Frame(old, time, a.data(), b.data(), out.data(), stripPixels); });
    }
    if (keep) wholeMs.push_back(w), stripsMs.push_back(s), oldMs.push_back(o);
  };
  for (int i = 0; i < kSteps; ++i) renderAll(false);  // the number of strips is learnt here
  for (auto _ : state) renderAll(true);
  plugin.destruct(whole);
  plugin.destruct(sliced);
  if (old) baseline.destruct(old);
  state.counters["whole_ms"] = Median(wholeMs);
  state.counters["strips_ms"] = Median(stripsMs);
  if (old) state.counters["baseline_strips_ms"] = Median(oldMs);
}
BENCHMARK(BM_Frei0rStrips)
    ->ArgNames({"w", "h", "strips"})
    ->Args({720, 480, 4})
    ->Args({1920, 1080, 4})
    ->Args({1920, 1080, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace
#endif
