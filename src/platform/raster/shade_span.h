// What every lane family of the shade stage shares: a span's row values and colour, the drawn-pixel
// bits, the per-pixel writers and the table that picks a variant. Internal to the shade stage's
// files (shade.cpp: scalar and the batch's preparation; shade_sse2, shade_avx2, shade_avx512).
#pragma once

#include <cstring>

#include "platform/raster/sampler.h"
#include "platform/raster/shade.h"

namespace raster::shading {

// ---- Per pixel: depth, 1/z and the texture coordinates are evaluated from their planes at every
// pixel (with one division for perspective); the texture positions and the filter are the
// sampler's (sampler.h). The lit colour is affine
// across the screen: it is evaluated exactly at both ends of a span and stepped in 16.16 fixed
// point (units of 1/256, +0.5, so c = value >> 16 is round(colour * 256), 0..256) in between.

constexpr int32_t kColourOne = (256 << 16) + (1 << 15);

inline float ClampLow0(float a) { return a > 0.0f ? a : 0.0f; }              // as MAXPS(a, 0): NaN -> 0
inline float ClampHigh(float a, float high) { return a < high ? a : high; }  // as MINPS(a, high)

inline int32_t ColourFixed(float c) { return static_cast<int32_t>(ClampHigh(ClampLow0(c), 1.0f) * 16777216.0f + 32768.0f); }

struct RowValues {
  float depth, q, u, v, r, g, b;
};

inline RowValues StartRow(const TriangleSetup& s, int32_t y) {
  const float ky = static_cast<float>(y - s.originY);
  return RowValues{s.depth.at + s.depth.dy * ky, s.q.at + s.q.dy * ky, s.u.at + s.u.dy * ky, s.v.at + s.v.dy * ky,
                   s.r.at + s.r.dy * ky,         s.g.at + s.g.dy * ky, s.b.at + s.b.dy * ky};
}

// A span's colour: value at its first pixel and step per pixel, for red, green and blue.
struct SpanColour {
  int32_t start[3], step[3];
  bool unlit;  // exactly 1 throughout: texels pass unmodulated
};

inline SpanColour ColourAlong(const TriangleSetup& s, const RowValues& row, int32_t x0, int32_t x1) {
  const float k0 = static_cast<float>(x0 - s.originX), k1 = static_cast<float>(x1 - 1 - s.originX);
  const float at[3] = {row.r, row.g, row.b}, dx[3] = {s.r.dx, s.g.dx, s.b.dx};
  SpanColour c;
  c.unlit = true;
  const double inverseSteps = x1 - x0 > 1 ? 1.0 / (x1 - x0 - 1) : 0.0;
  for (int i = 0; i < 3; ++i) {
    const int32_t first = ColourFixed(at[i] + dx[i] * k0), last = ColourFixed(at[i] + dx[i] * k1);
    c.start[i] = first;
    // Rounded toward zero, so the stepped values stay between the two exact ones (to within a
    // unit of 2^-16, which the 0.5 margin of the fixed-point values absorbs).
    c.step[i] = static_cast<int32_t>(static_cast<double>(last - first) * inverseSteps);
    c.unlit = c.unlit && first == kColourOne && last == kColourOne;
  }
  return c;
}

inline int32_t StepValue(int32_t start, int32_t step, int32_t k) {
  return static_cast<int32_t>(static_cast<uint32_t>(start) + static_cast<uint32_t>(step) * static_cast<uint32_t>(k));
}

struct SpanRow {
  float* depth;
  uint8_t* color;
  uint64_t* drawn;  // the row's drawn-pixel bits, or null
};

// Records the pixels x + i for the bits i of `pixels` as drawn.
inline void MarkDrawn(const SpanRow& out, int32_t x, uint64_t pixels) {
  if (!out.drawn || pixels == 0) return;
  uint64_t* word = out.drawn + (x >> 6);
  const int32_t bit = x & 63;
  word[0] |= pixels << bit;
  // Only pixels that lie in the row carry a bit, so a word past the row is never touched.
  if (bit != 0)
    if (const uint64_t rest = pixels >> (64 - bit)) word[1] |= rest;
}

// The depth-test results of a chunk of a vector span (one mask of `lanes` bits a group) as drawn
// pixels, recorded before the chunk is shaded, so that the pixel loop itself stays as it was.
// The chunk's bits are put together a byte at a time, so that 32-bit code needs no 64-bit shifts.
template <int lanes>
__attribute__((always_inline)) inline void MarkChunk(const SpanRow& out, int32_t x, const int32_t* masks, int32_t count) {
  static_assert(lanes == 4 || lanes == 8, "a group's mask fills half a byte or a byte");
  if (!out.drawn) return;
  uint8_t bytes[8] = {};
  for (int32_t k = 0; k < count; k += lanes) {
    const uint32_t mask = static_cast<uint32_t>(masks[k / lanes]);
    bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] | (lanes == 8 ? mask : mask << (k & 4)));
  }
  uint64_t pixels;  // little-endian: pixel x + i is bit i
  std::memcpy(&pixels, bytes, sizeof pixels);
  MarkDrawn(out, x, pixels);
}

// ---- Writing one pixel in the target's format (every lane family's edge pixels).

inline uint32_t Channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

inline uint32_t Modulate(uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb) {
  const uint32_t r = (Channel(texel, 16) * cr + 128) >> 8;
  const uint32_t g = (Channel(texel, 8) * cg + 128) >> 8;
  const uint32_t b = (Channel(texel, 0) * cb + 128) >> 8;
  return (r << 16) | (g << 8) | b;
}

inline uint32_t SwapRedBlue(uint32_t p) { return (p & 0x0000FF00) | ((p >> 16) & 0xFF) | ((p & 0xFF) << 16); }

inline uint32_t PackLayout(uint32_t p, const ChannelLayout& layout) {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    const uint32_t c = Channel(p, 16 - 8 * i);
    const uint32_t placed = layout.drop[i] >= 0 ? c >> layout.drop[i] : c << -layout.drop[i];
    value |= placed << layout.shift[i];
  }
  return value;
}

template <WriterKind W>
inline void WritePixel(const ShadeContext& c, uint8_t* row, int32_t x, uint32_t p) {
  if constexpr (W == WriterKind::kXrgb32) {
    std::memcpy(row + 4 * static_cast<int64_t>(x), &p, 4);
  } else if constexpr (W == WriterKind::kXbgr32) {
    const uint32_t s = SwapRedBlue(p);
    std::memcpy(row + 4 * static_cast<int64_t>(x), &s, 4);
  } else if constexpr (W == WriterKind::kBgr24 || W == WriterKind::kRgb24) {
    uint8_t* d = row + 3 * static_cast<int64_t>(x);
    const uint32_t s = W == WriterKind::kBgr24 ? p : SwapRedBlue(p);
    d[0] = static_cast<uint8_t>(s);
    d[1] = static_cast<uint8_t>(s >> 8);
    d[2] = static_cast<uint8_t>(s >> 16);
  } else if constexpr (W == WriterKind::kPacked16) {
    const uint16_t s = static_cast<uint16_t>(PackLayout(p, c.layout));
    std::memcpy(row + 2 * static_cast<int64_t>(x), &s, 2);
  } else {
    const uint32_t s = PackLayout(p, c.layout);
    uint8_t* d = row + static_cast<int64_t>(c.bytesPerPixel) * x;
    for (int i = 0; i < c.bytesPerPixel; ++i) d[i] = static_cast<uint8_t>(s >> (8 * i));
  }
}


// A lane family's span routine for one variant: Span<T, Perspective, W>::Run(c, s, row, colour, out,
// x0, x1) shades covered pixels [x0, x1) of one row.
template <template <TextureMode, bool, WriterKind> class Span, TextureMode T, bool Perspective, WriterKind W>
void ShadeSpan(const void* context, const TriangleSetup& s, int32_t y, int32_t x0, int32_t x1) {
  const ShadeContext& c = *static_cast<const ShadeContext*>(context);
  const RowValues row = StartRow(s, y);
  const SpanColour colour = ColourAlong(s, row, x0, x1);
  const SpanRow out{c.depth + static_cast<int64_t>(y) * c.depthPitch, c.color + static_cast<int64_t>(y) * c.pitchBytes,
                    c.drawn ? c.drawn + static_cast<int64_t>(y) * c.drawnPitch : nullptr};
  Span<T, Perspective, W>::Run(c, s, row, colour, out, x0, x1);
}

template <template <TextureMode, bool, WriterKind> class Span, TextureMode T, bool Perspective>
SpanFunction ForWriter(WriterKind kind) {
  switch (kind) {
    case WriterKind::kXrgb32: return &ShadeSpan<Span, T, Perspective, WriterKind::kXrgb32>;
    case WriterKind::kXbgr32: return &ShadeSpan<Span, T, Perspective, WriterKind::kXbgr32>;
    case WriterKind::kBgr24: return &ShadeSpan<Span, T, Perspective, WriterKind::kBgr24>;
    case WriterKind::kRgb24: return &ShadeSpan<Span, T, Perspective, WriterKind::kRgb24>;
    case WriterKind::kPacked16: return &ShadeSpan<Span, T, Perspective, WriterKind::kPacked16>;
    case WriterKind::kGeneric: break;
  }
  return &ShadeSpan<Span, T, Perspective, WriterKind::kGeneric>;
}

// The variant of a lane family for a batch's texture mode, perspective and writer.
template <template <TextureMode, bool, WriterKind> class Span>
SpanFunction ForMode(TextureMode mode, bool perspective, WriterKind kind) {
  switch (mode) {
    case TextureMode::kNone: return ForWriter<Span, TextureMode::kNone, false>(kind);
    case TextureMode::kNearest:
      return perspective ? ForWriter<Span, TextureMode::kNearest, true>(kind)
                         : ForWriter<Span, TextureMode::kNearest, false>(kind);
    case TextureMode::kBilinear: break;
  }
  return perspective ? ForWriter<Span, TextureMode::kBilinear, true>(kind)
                     : ForWriter<Span, TextureMode::kBilinear, false>(kind);
}

// Each lane family's table, in its own file; the SSE2, AVX2 and AVX-512 ones exist where the build
// compiles those lanes (platform/lanes.h).
SpanFunction ScalarSpans(TextureMode mode, bool perspective, WriterKind kind);
SpanFunction Sse2Spans(TextureMode mode, bool perspective, WriterKind kind);
SpanFunction Avx2Spans(TextureMode mode, bool perspective, WriterKind kind);
SpanFunction Avx512Spans(TextureMode mode, bool perspective, WriterKind kind);

}  // namespace raster::shading
