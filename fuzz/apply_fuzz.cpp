// Fuzzes vxDLLApplyEffect the way a host calls it: a fresh module instance per input, then up to
// eight calls whose records come from the input, so that render targets, texture, panels and flight
// path built by one call meet the next. Every buffer is allocated here at exactly the size the
// region needs, so a read or write past the region's last row is an AddressSanitizer report.
//
// Oracles, for every call:
//   - the result is 1 or -1;
//   - on -1 the status word is untouched; on 1 it holds 4 after a rendered frame and is untouched
//     on the copy path and for host context 0;
//   - no byte of the output outside the region rows changes, and the clips never change; a
//     rendered frame writes every region row;
//   - the copy path (progress exactly 0 or 1) gives the source's region, or black without a source.
// Half the inputs also make one platform call fail. After the calls, one fixed frame renders the same bytes as on a fresh instance, and unloading the
// instance releases every platform object exactly once. Each input also picks the display, so that
// render targets of 16, 24 and 32 bits per pixel in either channel order all meet the host's rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/display.h"
#include "platform/seam.h"
#include "plugin/module.h"
#include "prendle/vfx.h"
#include "support/displays.h"
#include "failable.h"

namespace {

constexpr int32_t kMaxSide = 72;  // small frames keep each call fast
constexpr int kMaxCalls = 8;
constexpr int32_t kStatusSentinel = 0x5A5A5A5A;


// Bytes that differ from one call to the next and from any rendered colour run.
std::vector<uint8_t> Noise(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

struct Call {
  uint32_t hostContext = 1;
  int32_t frameWidth = 1;  // the width in the frame header, which gives the stride
  int32_t x = 0, y = 0, width = 0, height = 0;
  float progress = 0.5f;
  uint32_t directionFlags = 0;
  uint32_t options = 0;
  int32_t fieldMode = 0;
  bool withA = true, withB = true;
};

// Progress values that sit on the decisions the effect makes (the exact ends, the phase change at
// 0.1, the shading fade at 0.25, the fold's end at 0.5, values past the ends, NaN and infinities),
// or any 32-bit pattern.
float Progress(FuzzedDataProvider& in) {
  static const float table[] = {0.0f,  1.0f,   0.5f,    0.1f,   std::nextafter(0.1f, 0.0f), 0.25f, 0.3f,
                                0.75f, 0.9f,   1e-7f,   std::nextafter(1.0f, 0.0f), -0.0f, -0.25f, 1.5f,
                                std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()};
  if (in.ConsumeBool()) return in.PickValueInArray(table);
  const uint32_t bits = in.ConsumeIntegral<uint32_t>();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int32_t FieldMode(FuzzedDataProvider& in) {
  static const int32_t table[] = {0, 0, 0, 1, 2, 3, -1, std::numeric_limits<int32_t>::max(),
                                  std::numeric_limits<int32_t>::min()};
  return in.ConsumeBool() ? in.PickValueInArray(table) : in.ConsumeIntegral<int32_t>();
}

Call ReadCall(FuzzedDataProvider& in) {
  Call c;
  c.hostContext = in.ConsumeIntegralInRange<uint32_t>(0, 15) == 0 ? 0 : in.ConsumeIntegral<uint32_t>() | 1u;
  c.width = in.ConsumeIntegralInRange<int32_t>(-2, kMaxSide);
  c.height = in.ConsumeIntegralInRange<int32_t>(-2, kMaxSide);
  c.x = in.ConsumeIntegralInRange<int32_t>(0, 5);
  c.y = in.ConsumeIntegralInRange<int32_t>(0, 5);
  c.frameWidth = c.x + (c.width > 0 ? c.width : 1) + in.ConsumeIntegralInRange<int32_t>(0, 3);
  c.progress = Progress(in);
  c.directionFlags = in.ConsumeBool() ? 1u << in.ConsumeIntegralInRange(0, 7) : in.ConsumeIntegral<uint32_t>();
  c.options = in.ConsumeBool() ? in.PickValueInArray({0x00u, 0x01u, 0x10u, 0x71u, 0x0Eu, 0x80u})
                               : in.ConsumeIntegral<uint32_t>();
  c.fieldMode = FieldMode(in);
  const uint8_t clips = in.ConsumeIntegralInRange<uint8_t>(0, 7);
  c.withA = clips != 1 && clips != 3;
  c.withB = clips != 2 && clips != 3;
  return c;
}

// The call being checked and the platform call made to fail, named in a failure's message.
const Call* g_current = nullptr;
bool g_faulted = false;
const char* g_faultOp = "";
int g_faultNth = 0;

[[noreturn]] void Fail(const char* what, int call) {
  std::fprintf(stderr, "apply_fuzz: call %d: %s\n", call, what);
  if (const Call* c = g_current) {
    uint32_t progressBits;
    std::memcpy(&progressBits, &c->progress, sizeof progressBits);
    std::fprintf(stderr,
                 "  hostContext %u, frame width %d, region %d,%d %dx%d, progress %g (0x%08x), direction 0x%x, "
                 "options 0x%x, fieldMode %d, clip A %s, clip B %s\n",
                 c->hostContext, c->frameWidth, c->x, c->y, c->width, c->height, c->progress, progressBits,
                 c->directionFlags, c->options, c->fieldMode, c->withA ? "yes" : "null", c->withB ? "yes" : "null");
  }
  if (g_faulted) std::fprintf(stderr, "  failing platform call: %s number %d\n", g_faultOp, g_faultNth);
  std::abort();
}

// Host buffers of exactly the bytes that the region's rows reach.
struct Buffers {
  int32_t stride = 0, offset = 0, rows = 0;
  size_t bytes = 0;
  std::vector<uint8_t> a, b, out;
  VxFrameHeader header;

  Buffers(const Call& c, uint32_t seed) {
    stride = vxFrameStride(c.frameWidth);
    offset = c.x * 3 + c.y * stride;
    rows = c.height > 0 ? c.height : 0;
    bytes = static_cast<size_t>(offset) + (rows > 0 ? static_cast<size_t>(rows - 1) * stride : 0) +
            static_cast<size_t>(c.width > 0 ? c.width : 0) * 3;
    if (bytes == 0) bytes = 1;
    a = Noise(bytes, seed * 3 + 1);
    b = Noise(bytes, seed * 3 + 2);
    out = Noise(bytes, seed * 3 + 3);
    vxFrameHeaderInit(&header, c.frameWidth, rows);
  }

  bool InRegion(size_t at, const Call& c) const {
    if (c.width <= 0 || rows <= 0 || at < static_cast<size_t>(offset)) return false;
    const size_t from = at - offset;
    return from / stride < static_cast<size_t>(rows) && from % stride < static_cast<size_t>(c.width) * 3;
  }
};

int32_t Apply(const Call& c, Buffers& buf, int32_t& status) {
  EffApplyParams p;
  vxApplyParamsInit(&p, &buf.header, buf.out.data(), c.withA ? buf.a.data() : nullptr, c.withB ? buf.b.data() : nullptr,
                    &status);
  p.directionFlags = c.directionFlags;
  p.options = c.options;
  p.progress = c.progress;
  p.regionX = c.x;
  p.regionY = c.y;
  p.regionWidth = c.width;
  p.regionHeight = c.height;
  return vxDLLApplyEffect(c.hostContext, &p, c.fieldMode);
}

void CheckCall(const Call& c, uint32_t seed, int n) {
  g_current = &c;
  Buffers buf(c, seed);
  const std::vector<uint8_t> a = buf.a, b = buf.b, before = buf.out;
  int32_t status = kStatusSentinel;
  const int32_t result = Apply(c, buf, status);

  if (result != 1 && result != -1) Fail("result neither 1 nor -1", n);
  if (buf.a != a || buf.b != b) Fail("a clip changed", n);
  const bool copyPath = c.progress == 0.0f || c.progress == 1.0f;
  const bool rendered = c.hostContext != 0 && !copyPath;
  if (!rendered && result != 1) Fail("host context 0 or the copy path did not return 1", n);
  if (rendered && result == 1 ? status != 4 : status != kStatusSentinel) Fail("wrong status word", n);

  const std::vector<uint8_t>* source = c.progress == 0.0f ? (c.withA ? &a : nullptr) : (c.withB ? &b : nullptr);
  for (size_t i = 0; i < buf.bytes; ++i) {
    // A failed platform call may end a frame after part of its region was written.
    const bool untouched = !buf.InRegion(i, c) || c.hostContext == 0 || (result == -1 && !g_faulted);
    if (untouched) {
      if (buf.out[i] != before[i]) Fail("a byte outside the region (or of a failed frame) changed", n);
    } else if (copyPath && buf.out[i] != (source ? (*source)[i] : 0)) {
      Fail("the copy path did not copy the clip's region", n);
    }
  }
  // A rendered frame writes every row of its region: a row still holding all its noise bytes (a
  // chance of one in 2^24 for a single pixel) was skipped.
  if (rendered && result == 1 && c.width > 0 && !g_faulted) {
    for (int32_t r = 0; r < buf.rows; ++r) {
      const size_t at = static_cast<size_t>(buf.offset) + static_cast<size_t>(r) * buf.stride;
      if (std::equal(buf.out.begin() + at, buf.out.begin() + at + c.width * 3, before.begin() + at))
        Fail("a rendered frame left a region row unwritten", n);
    }
  }
  g_current = nullptr;
}

// The frame every input ends with: a whole 40 x 30 frame in the middle of the transition.
Call FixedCall() {
  Call c;
  c.frameWidth = c.width = 40;
  c.height = 30;
  c.progress = 0.37f;
  c.directionFlags = VX_DIR_UP_RIGHT;
  return c;
}

// Displays whose render targets take each pixel transfer: 24 bits either way round, 32 bits, and
// the 16-bit layouts, which the effect falls back to when nothing wider is offered.
DisplayDescription Display(int index) {
  switch (index) {
    case 1: return testdisplay::WithFormats({g_rgb24});
    case 2: return testdisplay::WithFormats({g_bgr32});
    case 3: return testdisplay::WithFormats({g_rgb32});
    case 4: return testdisplay::WithFormats({g_565});
    case 5: return testdisplay::WithFormats({g_555});
    default: return DefaultDisplay();
  }
}
constexpr int kDisplays = 6;

std::vector<uint8_t> RenderFixed() {
  Buffers buf(FixedCall(), 0);
  int32_t status = 0;
  if (Apply(FixedCall(), buf, status) != 1) Fail("the fixed frame failed", kMaxCalls);
  return buf.out;
}

// The fixed frame of a fresh instance on each display, rendered once.
const std::vector<uint8_t>& FreshFixedFrame(int display) {
  static std::vector<uint8_t> frames[kDisplays];
  std::vector<uint8_t>& frame = frames[display];
  if (frame.empty()) {
    if (!ProcessAttach(nullptr)) Fail("no fresh instance", 0);
    frame = RenderFixed();
    ProcessDetach();
  }
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int display = in.ConsumeIntegralInRange(0, kDisplays - 1);
  const ScopedDisplay scoped(Display(display));
  const std::vector<uint8_t>& fresh = FreshFixedFrame(display);
  PlatformSeam seam;
  if (!ProcessAttach(nullptr)) Fail("the module did not load", 0);

  // Half the inputs make one call of a platform operation fail (IsLost: report a lost surface), as
  // a platform under memory pressure or a lost display would. The frame it falls in may fail; the
  // frames after it must be sound, and the fixed frame must show that nothing stuck.
  g_faulted = in.ConsumeBool();
  if (g_faulted) {
    g_faultOp = in.PickValueInArray(g_failable);
    g_faultNth = in.ConsumeIntegralInRange(1, 48);
    FailOneCall(seam, g_faultOp, g_faultNth);
  }
  const int calls = in.ConsumeIntegralInRange(1, kMaxCalls);
  for (int n = 0; n < calls; ++n) CheckCall(ReadCall(in), static_cast<uint32_t>(n), n);
  seam.ClearFailures();

  if (RenderFixed() != fresh) Fail("the fixed frame differs from a fresh instance's", calls);
  ProcessDetach();
  if (seam.LiveObjects() != 0) Fail("platform objects left alive after unloading", calls);
  if (seam.OverReleases() != 0) Fail("a platform object released once too often", calls);
  return 0;
}
