// Fuzzes the frei0r plug-in's entry points as MLT meets them: up to two instances of sizes from the
// input, then a run of parameter sets, reads and updates in any order, with parameter values of any
// bits (NaN and infinite doubles, strings of any bytes, null strings and null parameter pointers,
// indices past the parameters) and missing inputs; the transition's range and rate now and then
// usable, so that it times itself.
//
// Half the inputs also make one platform call fail, in a construction or a frame.
//
// Each update draws into one slot of a ring of frame buffers (inputs and output one whole frame
// apart, as a host with a ring does), at a time that repeats now and then: only that slot is the
// call's. Every other slot is poisoned for AddressSanitizer during the call, and the slot of the
// call before keeps a sentinel written after that call returned.
//
// Oracles: a size no frame has is refused and every other is constructed (unless a platform call
// failed in its construction); a parameter reads back as it was set (the direction as the very
// text given); every output pixel is opaque; at the ends of the transition the output is the input
// itself (black for a missing second input); after the run one fixed frame renders the same bytes
// as a fresh instance of the same size; destroying the instances releases every platform object
// exactly once. AddressSanitizer watches the frames, which are allocated at exactly width * height
// pixels.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "failable.h"
#include "platform/seam.h"

namespace {

enum {
  kProgress = 0, kDirection = 1, kReverse = 2, kAntialias = 3, kIn = 4, kOut = 5, kHour = 6, kDetail = 7, kCount = 8
};
constexpr unsigned kMaxSide = 64;
constexpr int kMaxSteps = 24;

[[noreturn]] void Fail(const char* what, int step) {
  std::fprintf(stderr, "frei0r_fuzz: step %d: %s\n", step, what);
  std::abort();
}

using Frame = std::vector<uint32_t>;

Frame Pattern(unsigned width, unsigned height, uint32_t seed) {
  Frame f(static_cast<size_t>(width) * height);
  uint32_t x = seed * 2654435761u + 7;
  for (uint32_t& p : f) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p = x;
  }
  return f;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What a host keeps of one instance: its size, inputs and the values it set last.
constexpr size_t kSlots = 3;

// Three frames back to back, each slot poisoned but while a call draws into it.
struct Ring {
  Frame a, b, out;
  size_t pixels = 0;
  void Make(const Frame& clipA, const Frame& clipB) {
    pixels = clipA.size();
    a.resize(pixels * kSlots), b.resize(a.size()), out.resize(a.size());
    for (size_t s = 0; s < kSlots; ++s) {
      std::copy(clipA.begin(), clipA.end(), a.begin() + s * pixels);
      std::copy(clipB.begin(), clipB.end(), b.begin() + s * pixels);
    }
    for (size_t s = 0; s < kSlots; ++s) Poison(s, true);
  }
  void Poison(size_t slot, bool poisoned) {
    for (Frame* f : {&a, &b, &out}) {
      void* at = f->data() + slot * pixels;
      if (poisoned) ASAN_POISON_MEMORY_REGION(at, pixels * 4);
      else ASAN_UNPOISON_MEMORY_REGION(at, pixels * 4);
    }
  }
  ~Ring() {
    for (size_t s = 0; s < kSlots; ++s) Poison(s, false);
  }
};

struct Host {
  f0r_instance_t instance = nullptr;
  unsigned width = 0, height = 0;
  Frame a, b;
  Ring ring;
  int lastSlot = -1;  // holds kSentinel since its call returned
  double values[kCount] = {};  // direction's slot unused
  std::string direction = "down-right";
};

double Bits(FuzzedDataProvider& in);

double Value(FuzzedDataProvider& in) {
  static const double table[] = {0.0, 1.0, 0.5, 0.49, 0.1, 0.3, 0.37, 0.9, -0.5, 2.5, -0.0, 1e-300,
                                 std::nextafter(1.0, 0.0), std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
  if (in.ConsumeBool()) return in.PickValueInArray(table);
  return Bits(in);
}

// Frames and frames an hour: mostly ones that time the transition.
double RangeValue(FuzzedDataProvider& in) {
  static const double table[] = {0.0, 1.0, 3.0, 10.0, 24.0, 3599.0, 3600.0, 90000.0, 107892.0, 1e300, -5.0,
                                 std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  if (in.ConsumeIntegralInRange(0, 3) != 0) return in.PickValueInArray(table);
  return Bits(in);
}

double Bits(FuzzedDataProvider& in) {
  const uint64_t bits = in.ConsumeIntegral<uint64_t>();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The progress at `time`: with a rate and a range the frame's place in the range, else the one set.
double ProgressAt(const double* v, double time) {
  const double last = std::round(v[kOut] - v[kIn]);
  if (!(v[kHour] >= 3600.0 && last >= 1.0 && std::isfinite(v[kHour]) && std::isfinite(last))) return v[kProgress];
  return std::round(time * v[kHour] / 3600.0) / last;
}

// The progress as the plug-in shows it: NaN and anything up to 0 are the start, 1 and past the end.
double ShownProgress(double progress) {
  if (!(progress > 0.0)) return 0.0;
  return progress >= 1.0 ? 1.0 : progress;
}

constexpr uint32_t kSentinel = 0x5E17AB1Eu;

void CheckUpdate(Host& h, bool withA, bool withB, size_t slot, double time, int step) {
  Ring& r = h.ring;
  r.Poison(slot, false);
  uint32_t* out = r.out.data() + slot * r.pixels;
  std::fill(out, out + r.pixels, 0x00C0FFEEu);
  f0r_update2(h.instance, time, withA ? r.a.data() + slot * r.pixels : nullptr,
              withB ? r.b.data() + slot * r.pixels : nullptr, nullptr, out);
  for (size_t i = 0; i < r.pixels; ++i)
    if (reinterpret_cast<const uint8_t*>(&out[i])[3] != 0xFF) Fail("a pixel that is not opaque", step);
  if (h.lastSlot >= 0 && static_cast<size_t>(h.lastSlot) != slot) {
    r.Poison(h.lastSlot, false);
    const uint32_t* last = r.out.data() + h.lastSlot * r.pixels;
    for (size_t i = 0; i < r.pixels; ++i)
      if (last[i] != kSentinel) Fail("the slot of the call before was written after that call returned", step);
    r.Poison(h.lastSlot, true);
  }
  // Float progress at the ends is exact in the effect's 32-bit form too.
  const float shown = static_cast<float>(ShownProgress(ProgressAt(h.values, time)));
  if (shown == 0.0f || shown == 1.0f) {
    const Frame* source = shown == 0.0f ? (withA ? &h.a : nullptr) : (withB ? &h.b : nullptr);
    for (size_t i = 0; i < r.pixels; ++i) {
      const uint32_t want = source ? (*source)[i] | 0xFF000000u : 0xFF000000u;
      if (out[i] != want) Fail("an end of the transition is not its input", step);
    }
  }
  // The slot is the host's again.
  std::fill(out, out + r.pixels, kSentinel);
  r.Poison(slot, true);
  h.lastSlot = static_cast<int>(slot);
}

void SetValue(Host& h, int index, double value) {
  f0r_set_param_value(h.instance, &value, index);
  if (index >= 0 && index < kCount && index != kDirection) h.values[index] = value;
}

void SetDirection(Host& h, const char* text) {
  char* param = const_cast<char*>(text);
  f0r_set_param_value(h.instance, &param, kDirection);
  h.direction = text ? text : "";
}

void CheckReadBack(const Host& h, int step) {
  for (int index : {kProgress, kReverse, kAntialias, kIn, kOut, kHour, kDetail}) {
    double value = -12345.0;
    f0r_get_param_value(h.instance, &value, index);
    if (!SameBits(value, h.values[index])) Fail("a parameter does not read back as set", step);
  }
  char* text = nullptr;
  f0r_get_param_value(h.instance, &text, kDirection);
  if (!text || h.direction != text) Fail("the direction does not read back as set", step);
}

// The fixed frame: a third of the way, up-left, reversed, both inputs, not timed by a range.
Frame RenderFixed(f0r_instance_t instance, const Host& h) {
  Host fixed;
  fixed.instance = instance;
  SetValue(fixed, kProgress, 0.33);
  SetDirection(fixed, "up-left");
  SetValue(fixed, kReverse, 1.0);
  SetValue(fixed, kAntialias, 0.0);
  SetValue(fixed, kHour, 0.0);
  SetValue(fixed, kDetail, 0.0);
  Frame out(h.a.size());
  f0r_update2(instance, 0.0, h.a.data(), h.b.data(), nullptr, out.data());
  return out;
}

struct InstanceDeleter {
  void operator()(void* instance) const { f0r_destruct(instance); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return f0r_init() == 1 ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  PlatformSeam seam;
  // Half the inputs make one platform call fail, in a construction or a frame: the plug-in may show
  // a cut for that frame, but what follows must be as sound as ever.
  const bool faulted = in.ConsumeBool();
  const char* faultOp = "";
  int faultNth = 0;
  if (faulted) {
    faultOp = in.PickValueInArray(g_failable);
    faultNth = in.ConsumeIntegralInRange(1, 48);
    FailOneCall(seam, faultOp, faultNth);
  }
  Host hosts[2];
  const int count = in.ConsumeIntegralInRange(1, 2);
  for (int i = 0; i < count; ++i) {
    Host& h = hosts[i];
    unsigned w = in.ConsumeIntegralInRange(1u, kMaxSide), hgt = in.ConsumeIntegralInRange(1u, kMaxSide);
    // Now and then a side that no frame has, which must be refused.
    static const unsigned refused[] = {0u, 16385u, 100000u, std::numeric_limits<unsigned>::max()};
    if (in.ConsumeIntegralInRange(0, 15) == 0) (in.ConsumeBool() ? w : hgt) = in.PickValueInArray(refused);
    h.instance = f0r_construct(w, hgt);
    if (w == 0 || hgt == 0 || w > kMaxSide || hgt > kMaxSide) {
      if (h.instance) Fail("a size no frame has was constructed", -1);
      continue;
    }
    if (!h.instance && !faulted) Fail("construction failed", -1);
    if (!h.instance) continue;
    h.width = w;
    h.height = hgt;
    h.a = Pattern(w, hgt, 1 + i);
    h.b = Pattern(w, hgt, 3 + i);
    h.ring.Make(h.a, h.b);
  }

  const int steps = in.ConsumeIntegralInRange(1, kMaxSteps);
  for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
    Host& h = hosts[in.ConsumeIntegralInRange(0, count - 1)];
    if (!h.instance) continue;
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: SetValue(h, in.PickValueInArray({kProgress, kReverse, kAntialias, kDetail}), Value(in)); break;
      case 1:
        if (in.ConsumeBool()) SetValue(h, in.PickValueInArray({kIn, kOut, kHour}), RangeValue(in));
        else SetValue(h, in.PickValueInArray({-1, int{kCount}, 17, std::numeric_limits<int>::min()}), Value(in));
        break;
      case 2: {
        static const char* const names[] = {"up", "down", "left", "right", "up-left", "up-right", "down-left",
                                            "down-right", " Up-Left\t", "7", "8", "", "-1", "upleft"};
        if (in.ConsumeBool()) {
          SetDirection(h, in.PickValueInArray(names));
        } else {
          const std::string text = in.ConsumeRandomLengthString(40);
          SetDirection(h, text.c_str());
        }
        break;
      }
      case 3:
        // A null string, then a null parameter pointer: neither may change what reads back but the
        // null string, which selects the default direction and reads back as "".
        SetDirection(h, nullptr);
        f0r_set_param_value(h.instance, nullptr, in.ConsumeIntegralInRange(0, kCount - 1));
        break;
      case 4: CheckReadBack(h, step); break;
      default: {
        const uint8_t inputs = in.ConsumeIntegralInRange<uint8_t>(0, 5);
        const size_t slot = in.ConsumeIntegralInRange<size_t>(0, kSlots - 1);
        const double time = in.PickValueInArray({0.0, 0.0, 0.04, 0.12, 0.4, 1.5, -0.04});
        CheckUpdate(h, inputs != 4, inputs != 5, slot, time, step);
        break;
      }
    }
  }

  seam.ClearFailures();
  for (Host& h : hosts) {
    if (!h.instance) continue;
    const std::unique_ptr<void, InstanceDeleter> fresh(f0r_construct(h.width, h.height));
    if (!fresh) Fail("a fresh instance failed", steps);
    if (RenderFixed(h.instance, h) != RenderFixed(fresh.get(), h)) {
      if (faulted) std::fprintf(stderr, "frei0r_fuzz: failing platform call: %s number %d\n", faultOp, faultNth);
      Fail("the fixed frame differs from a fresh instance's", steps);
    }
    f0r_destruct(h.instance);
  }
  if (seam.LiveObjects() != 0) Fail("platform objects left alive after the instances were destroyed", steps);
  if (seam.OverReleases() != 0) Fail("a platform object released once too often", steps);
  return 0;
}
