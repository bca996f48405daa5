// Shared pieces of the dispatch tests: host frames and records, synthetic clips, picture measures,
// and a fixture that attaches the module's effect instance for each test and detaches it after.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "effect/cube_net_effect.h"
#include "platform/display.h"
#include "platform/seam.h"
#include "plugin/module.h"
#include "prendle/vfx.h"

constexpr uint8_t kSentinel = 0xA5;

// A 24-bit host frame: rows of width * 3 bytes, stride rounded up to four bytes.
struct HostFrame {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  HostFrame() = default;
  HostFrame(int32_t w, int32_t h, uint8_t fill = kSentinel)
      : width(w), height(h), stride(vxFrameStride(w)), bytes(static_cast<size_t>(stride) * h, fill) {}
  uint8_t* Pixel(int32_t x, int32_t y) { return bytes.data() + static_cast<size_t>(y) * stride + x * 3; }
  const uint8_t* Pixel(int32_t x, int32_t y) const {
    return bytes.data() + static_cast<size_t>(y) * stride + x * 3;
  }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
};

// A smooth picture: three slow ramps and a gentle wave, so that a small shift changes little.
inline HostFrame SmoothClipA(int32_t w, int32_t h) {
  HostFrame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = f.Pixel(x, y);
      const double u = double(x) / w, v = double(y) / h;
      p[0] = static_cast<uint8_t>(40 + 170 * u);
      p[1] = static_cast<uint8_t>(40 + 170 * v);
      p[2] = static_cast<uint8_t>(128 + 80 * std::sin(3.0 * u + 2.0 * v));
    }
  return f;
}

// Clip B: a dark checker of soft colours, unlike clip A everywhere.
inline HostFrame CheckerClipB(int32_t w, int32_t h) {
  HostFrame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = f.Pixel(x, y);
      const bool dark = ((x * 8 / w) + (y * 6 / h)) % 2 == 0;
      p[0] = dark ? 90 : 200;
      p[1] = dark ? 20 : 60;
      p[2] = dark ? 10 : 30;
    }
  return f;
}

// Detail at every scale, different in each frame: levels and filters that are off by a texel or a
// rounding show in the digest.
inline HostFrame DetailedClip(int32_t w, int32_t h, uint32_t seed) {
  HostFrame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = f.Pixel(x, y);
      uint32_t v = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
      v ^= v >> 15;
      v *= 0x2C1B3C6Du;
      v ^= v >> 12;
      p[0] = static_cast<uint8_t>((x * 255 / w + (v & 63)) & 0xFF);
      p[1] = static_cast<uint8_t>(((y * 3 + static_cast<int32_t>(seed) * 40) & 0xFF) ^ ((v >> 8) & 31));
      p[2] = static_cast<uint8_t>(((x / 16 + y / 16) % 2 ? 220 : 30) + ((v >> 16) & 15));
    }
  return f;
}

inline HostFrame FlatClip(int32_t w, int32_t h, uint8_t b, uint8_t g, uint8_t r) {
  HostFrame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = f.Pixel(x, y);
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  return f;
}

// One call of the per-frame export, with the host's records.
struct Frame {
  VxFrameHeader header;
  EffApplyParams params;
  int32_t status = -7;

  Frame(HostFrame& out, const HostFrame* a, const HostFrame* b, float progress, uint32_t flags = 0x08,
        uint32_t options = 0) {
    vxFrameHeaderInit(&header, out.width, out.height);
    vxApplyParamsInit(&params, &header, out.data(), a ? a->data() : nullptr, b ? b->data() : nullptr, &status);
    params.directionFlags = flags;
    params.options = options;
    params.progress = progress;
  }
  int32_t Apply(int32_t fieldMode = 0) { return vxDLLApplyEffect(1, &params, fieldMode); }
};

// Renders one whole frame and hands it back; a failed render fails the test.
inline HostFrame Render(const HostFrame* a, const HostFrame* b, int32_t w, int32_t h, float progress,
                        uint32_t flags = 0x08, uint32_t options = 0) {
  HostFrame out(w, h);
  Frame frame(out, a, b, progress, flags, options);
  EXPECT_EQ(frame.Apply(), 1) << "progress " << progress;
  return out;
}

// Peak signal-to-noise ratio over the pixel bytes of two frames of one size.
inline double Psnr(const HostFrame& x, const HostFrame& y) {
  double sum = 0;
  for (int32_t r = 0; r < x.height; ++r)
    for (int32_t i = 0; i < x.width * 3; ++i) {
      const double d = double(x.Pixel(0, r)[i]) - y.Pixel(0, r)[i];
      sum += d * d;
    }
  const double mse = sum / (double(x.width) * x.height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Pixels that differ clearly from a reference (more than `threshold` in some channel).
struct Difference {
  double fraction = 0;  // of all pixels
  double cx = 0, cy = 0;  // their centroid, in pixels; y in memory order (row 0 is the picture's top)
};
inline Difference DifferenceFrom(const HostFrame& x, const HostFrame& reference, int threshold = 24) {
  Difference d;
  double n = 0;
  for (int32_t r = 0; r < x.height; ++r)
    for (int32_t c = 0; c < x.width; ++c) {
      const uint8_t *p = x.Pixel(c, r), *q = reference.Pixel(c, r);
      if (std::abs(p[0] - q[0]) > threshold || std::abs(p[1] - q[1]) > threshold || std::abs(p[2] - q[2]) > threshold) {
        n += 1;
        d.cx += c;
        d.cy += r;
      }
    }
  d.fraction = n / (double(x.width) * x.height);
  if (n > 0) {
    d.cx /= n;
    d.cy /= n;
  }
  return d;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ProcessAttach(nullptr)); }
  void TearDown() override { ProcessDetach(); }
};
