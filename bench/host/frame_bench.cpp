// frame-bench: the whole export, timed from outside through the module file as a host loads it.
//
// Built from this one source as a 64-bit and a 32-bit Linux program (dlopen) and as a Windows
// program (MinGW, LoadLibraryA) that runs under Wine, so the same measurements cover every module
// that hosts load. bench/frame.sh drives all three.
//
// Each case is a sweep: progress at 24 evenly spaced moments inside (0, 1), one call each, and the
// sweep's mean time per call. The clips change from call to call (three different pairs in turn),
// as in a real export. A round times, for each module in turn, a baseline (three frame copies of
// the case's size) and then the module's sweep, so every module starts from the same state of the
// caches and its ratio uses the copies timed just before it; rounds repeat, so the ratios hold
// even when the machine's speed drifts, and the report gives medians with min..max over the rounds.
//
// A field call is compared with a frame call of the same size in the same rounds: each round times
// the frame call's sweep right after the field call's. (Sizes that differ are not paired so: a
// sweep right after one of another size runs on caches the other left, unlike an export's frames,
// which all have one size.)
//
// Usage: frame-bench [--rounds N] [--case NAME]... MODULE [MODULE...]
// The first module is the one the targets are judged on; later ones (say, a build of the previous
// code) are timed in the same rounds and reported as a ratio to the first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "prendle/vfx.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#endif

namespace {

#ifdef _WIN32
void* OpenModule(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* FindExport(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
double NowSeconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}
#else
void* OpenModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* FindExport(void* module, const char* name) { return dlsym(module, name); }
double NowSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
#endif

constexpr int kSweepSteps = 24;
constexpr int kClipPairs = 3;  // at least the untimed calls of a sweep

struct Case {
  const char* name;
  int32_t width, height;  // height: rows of the buffers (rows of the field in field mode)
  uint32_t options;
  int32_t fieldMode;
  // 0: the sweep; otherwise one fixed moment, timed kSweepSteps times.
  float moment;
  // A case this one is compared with, timed in the same rounds (time per call, or per pixel).
  const char* comparedWith;
  bool perPixel;
};

// The heaviest moment at 1080p anti-aliased: the box still fills most of the frame and its flaps
// have started to fold (the sweep of progress 0.01..0.15 in steps of 0.01 peaks here).
const Case g_cases[] = {
    {"720x480", 720, 480, 0, 0, 0, nullptr, false},
    {"720x480-aa", 720, 480, VX_OPT_ANTIALIAS, 0, 0, nullptr, false},
    {"1920x1080", 1920, 1080, 0, 0, 0, nullptr, false},
    {"1920x1080-aa", 1920, 1080, VX_OPT_ANTIALIAS, 0, 0, nullptr, false},
    {"1920x1080-aa-heaviest", 1920, 1080, VX_OPT_ANTIALIAS, 0, 0.04f, nullptr, false},
    {"720x480-field", 720, 240, 0, 1, 0, "720x480", false},
    {"1920x1080-field", 1920, 540, 0, 1, 0, "1920x1080", false},
    {"320x240", 320, 240, 0, 0, 0, nullptr, false},
};

struct Module {
  std::string path;
  vxDLLApplyEffectFn apply;
};

struct Buffers {
  int32_t width, rows, stride;
  size_t bytes;
  std::vector<std::vector<uint8_t>> a, b;
  std::vector<uint8_t> out, scratch;
  VxFrameHeader header;

  Buffers(int32_t w, int32_t h) : width(w), rows(h), stride(vxFrameStride(w)), bytes(size_t(stride) * h) {
    vxFrameHeaderInit(&header, w, h);
    for (int k = 0; k < kClipPairs; ++k) {
      a.emplace_back(bytes);
      b.emplace_back(bytes);
      // Picture-like content that differs between the pairs: ramps and a moving checker.
      for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x) {
          uint8_t* p = a[k].data() + size_t(y) * stride + size_t(x) * 3;
          uint8_t* q = b[k].data() + size_t(y) * stride + size_t(x) * 3;
          p[0] = uint8_t(40 + 170 * x / width + 7 * k);
          p[1] = uint8_t(40 + 170 * y / rows);
          p[2] = uint8_t(128 + 80 * std::sin(0.01 * (x + y + 40 * k)));
          const bool dark = (((x + 16 * k) / 64) + (y / 64)) % 2 == 0;
          q[0] = uint8_t(dark ? 90 : 200);
          q[1] = uint8_t(dark ? 20 + k : 60);
          q[2] = uint8_t(dark ? 10 : 30 + k);
        }
    }
    out.assign(bytes, 0);
    scratch.assign(bytes, 0);
  }
};

// Mean seconds per call over one sweep (or kSweepSteps calls at the fixed moment).
double TimeSweep(const Module& module, const Case& c, Buffers& buffers, int& failures) {
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &buffers.header, buffers.out.data(), nullptr, nullptr, &status);
  params.directionFlags = VX_DIR_UP_RIGHT;
  params.options = c.options;
  params.regionWidth = c.width;
  params.regionHeight = c.height;
  // A few calls first, untimed: a sweep that follows one of another size starts with targets made
  // for its own and their memory touched, as in an export, whose frames all have one size.
  for (int i = 0; i < 3; ++i) {
    params.clipABits = buffers.a[i].data();
    params.clipBBits = buffers.b[i].data();
    params.progress = c.moment > 0 ? c.moment : (static_cast<float>(i) + 0.5f) / kSweepSteps;
    if (module.apply(1, &params, c.fieldMode) != 1) ++failures;
  }
  const double start = NowSeconds();
  for (int i = 0; i < kSweepSteps; ++i) {
    params.clipABits = buffers.a[i % kClipPairs].data();
    params.clipBBits = buffers.b[i % kClipPairs].data();
    params.progress = c.moment > 0 ? c.moment : (static_cast<float>(i) + 0.5f) / kSweepSteps;
    if (module.apply(1, &params, c.fieldMode) != 1) ++failures;
  }
  return (NowSeconds() - start) / kSweepSteps;
}

// Three frame copies of the case's size, from the clips in turn, as the floor a frame is compared to.
double TimeBaseline(Buffers& buffers) {
  const int reps = 8;
  const double start = NowSeconds();
  for (int i = 0; i < reps; ++i) {
    std::memcpy(buffers.out.data(), buffers.a[i % kClipPairs].data(), buffers.bytes);
    std::memcpy(buffers.scratch.data(), buffers.b[i % kClipPairs].data(), buffers.bytes);
    std::memcpy(buffers.out.data(), buffers.scratch.data(), buffers.bytes);
  }
  const double seconds = (NowSeconds() - start) / reps;
  // Keep the copies observable.
  volatile uint8_t sink = buffers.out[buffers.bytes / 2];
  (void)sink;
  return seconds;
}

struct Stats {
  double median, min, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  return {median, v.front(), v.back()};
}

int Usage() {
  std::fprintf(stderr,
               "usage: frame-bench [--rounds N] [--case NAME]... MODULE [MODULE...]\n"
               "cases:");
  for (const Case& c : g_cases) std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::vector<std::string> wanted;
  std::vector<Module> modules;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1) return Usage();
    } else if (arg == "--case" && i + 1 < argc) {
      wanted.push_back(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return Usage();
    } else {
      void* handle = OpenModule(arg.c_str());
      if (!handle) {
        std::fprintf(stderr, "frame-bench: cannot load %s\n", arg.c_str());
        return 1;
      }
      auto apply = reinterpret_cast<vxDLLApplyEffectFn>(FindExport(handle, "vxDLLApplyEffect"));
      if (!apply) {
        std::fprintf(stderr, "frame-bench: %s has no vxDLLApplyEffect\n", arg.c_str());
        return 1;
      }
      modules.push_back({arg, apply});
    }
  }
  if (modules.empty()) return Usage();
  for (const std::string& name : wanted) {
    if (std::none_of(std::begin(g_cases), std::end(g_cases), [&](const Case& c) { return name == c.name; })) {
      std::fprintf(stderr, "frame-bench: no case %s\n", name.c_str());
      return Usage();
    }
  }

  std::printf("# %d rounds of %d calls per case; ms per call, median (min..max) over the rounds\n", rounds,
              kSweepSteps);
  for (size_t m = 0; m < modules.size(); ++m) std::printf("# module %zu: %s\n", m, modules[m].path.c_str());
  int failures = 0;
  for (const Case& c : g_cases) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    Buffers buffers(c.width, c.height);
    const Case* other = nullptr;
    for (const Case& o : g_cases)
      if (c.comparedWith && std::strcmp(o.name, c.comparedWith) == 0) other = &o;
    std::unique_ptr<Buffers> otherBuffers;
    if (other) otherBuffers = std::make_unique<Buffers>(other->width, other->height);
    // One warm-up sweep per module: targets, texture and scene are made for the size.
    for (const Module& module : modules) TimeSweep(module, c, buffers, failures);
    std::vector<double> baseline;
    std::vector<std::vector<double>> times(modules.size()), ratios(modules.size()), relative(modules.size()),
        compared(modules.size());
    for (int r = 0; r < rounds; ++r) {
      // Each module's sweep follows a baseline of its own, so every module starts from the same
      // state of the caches and its ratio uses the copies timed just before it.
      for (size_t m = 0; m < modules.size(); ++m) {
        const double base = TimeBaseline(buffers);
        baseline.push_back(base);
        const double t = TimeSweep(modules[m], c, buffers, failures);
        times[m].push_back(t);
        ratios[m].push_back(t / base);
        if (m > 0) relative[m].push_back(t / times[0].back());
        if (other) {
          TimeBaseline(*otherBuffers);
          const double u = TimeSweep(modules[m], *other, *otherBuffers, failures);
          const double scale = c.perPixel ? double(other->width) * other->height / (double(c.width) * c.height) : 1.0;
          compared[m].push_back(t / u * scale);
        }
      }
    }
    const Stats b = Summarise(baseline);
    std::printf("%-22s baseline %8.3f ms (%.3f..%.3f)\n", c.name, 1e3 * b.median, 1e3 * b.min, 1e3 * b.max);
    for (size_t m = 0; m < modules.size(); ++m) {
      const Stats t = Summarise(times[m]), q = Summarise(ratios[m]);
      std::printf("%-22s module %zu %8.3f ms (%.3f..%.3f)  ratio %6.2f (%.2f..%.2f)", c.name, m, 1e3 * t.median,
                  1e3 * t.min, 1e3 * t.max, q.median, q.min, q.max);
      if (m > 0) {
        const Stats rel = Summarise(relative[m]);
        std::printf("  x module 0: %.2f (%.2f..%.2f)", rel.median, rel.min, rel.max);
      }
      std::printf("  per-pixel %.2f ns\n", 1e9 * t.median / (double(c.width) * c.height));
      if (other) {
        const Stats v = Summarise(compared[m]);
        std::printf("%-22s module %zu against %s%s: %.2f (%.2f..%.2f)\n", c.name, m, other->name,
                    c.perPixel ? " per pixel" : "", v.median, v.min, v.max);
      }
    }
    std::fflush(stdout);
  }
  if (failures) std::printf("FAILED calls: %d\n", failures);
  return failures ? 1 : 0;
}
