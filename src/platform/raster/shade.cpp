// The shade stage's scalar lanes, and what every variant shares: the writer's choice for a pixel
// format, the level in use and the batch's preparation, which picks the lane family's variant. The
// vector families live in shade_sse2.cpp, shade_avx2.cpp and shade_avx512.cpp.
#include "platform/raster/shade.h"

#include "platform/pixel_layout.h"
#include "platform/raster/sampler.h"
#include "platform/raster/setup.h"
#include "platform/raster/shade_span.h"

namespace raster {
namespace shading {
namespace {

// ---- Scalar lanes: one pixel at a time, the reference for the vector families' bits.

inline int32_t TexelPosition(const ShadeContext& c, float coordinate) {
  return sampler::TexelPosition<int32_t>(coordinate, c.positionScale, c.positionOffset, c.positionHigh);
}

// The limit textureSize - 2 is the last column or row that still has a neighbour, so the 2 x 2
// block read below ends inside the level.
inline uint32_t SampleBilinear(const ShadeContext& c, float u, float v) {
  int32_t x, y, fx, fy;
  sampler::BilinearAddress(TexelPosition(c, u), c.textureSize - 2, x, fx);
  sampler::BilinearAddress(TexelPosition(c, v), c.textureSize - 2, y, fy);
  // Rows are found by shifting, which needs a power-of-two edge: with edge 256 (shift 8), x = 5
  // and y = 3 give index 773, and the texel below it is 1029.
  const uint32_t* row0 = c.texels + (static_cast<int64_t>(y) << c.textureShift) + x;
  const uint32_t* row1 = row0 + c.textureSize;
  const uint32_t wx = static_cast<uint32_t>(fx), wy = static_cast<uint32_t>(fy);
  uint32_t result = 0;
  // Visits blue, green and red only; the texels' top byte is never read, so the result keeps the
  // form 0x00RRGGBB.
  for (int shift = 0; shift <= 16; shift += 8) {
    result |= sampler::Bilinear(Channel(row0[0], shift), Channel(row0[1], shift), Channel(row1[0], shift),
                                Channel(row1[1], shift), wx, wy)
              << shift;
  }
  return result;
}

// Positions are 24.8 fixed point, so the shift drops the fraction: 960 (3.75 texels) selects texel
// 3.
inline uint32_t SampleNearest(const ShadeContext& c, float u, float v) {
  const int32_t x = TexelPosition(c, u) >> 8, y = TexelPosition(c, v) >> 8;
  return c.texels[(static_cast<int64_t>(y) << c.textureShift) + x] & 0x00FFFFFF;
}

template <TextureMode T, bool Perspective, WriterKind W>
struct ScalarSpan {
  static void Run(const ShadeContext& c, const TriangleSetup& s, const RowValues& row, const SpanColour& colour,
                  const SpanRow& out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) {
    // Counted from the setup's origin, where the planes are anchored, not from x0. Computing each
    // value from x instead of accumulating makes a pixel's bits independent of where its span
    // begins.
    const float kx = static_cast<float>(x - s.originX);
    const float depth = row.depth + s.depth.dx * kx;
    // Written as a negated less-than so that a NaN depth is rejected too. Equal depth also fails,
    // so the fragment drawn first stays.
    if (!(depth < out.depth[x])) continue;
    out.depth[x] = depth;
    MarkDrawn(out, x, 1);
    // Untextured pixels start from white, so modulation yields the lit colour itself: a factor of
    // 128 gives (255 * 128 + 128) >> 8 = 128.
    uint32_t texel = 0x00FFFFFF;
    if constexpr (T != TextureMode::kNone) {
      float u = row.u + s.u.dx * kx;
      float v = row.v + s.v.dx * kx;
      if constexpr (Perspective) {
        // With perspective the planes hold u / z, v / z and 1 / z, which are linear on screen; one
        // division per pixel recovers both coordinates.
        const float w = 1.0f / (row.q + s.q.dx * kx);
        u = u * w;
        v = v * w;
      }
      texel = T == TextureMode::kBilinear ? SampleBilinear(c, u, v) : SampleNearest(c, u, v);
    }
    uint32_t p = texel;
    if (!colour.unlit) {
      // The colour's start value belongs to the span's first pixel, so its step count runs from
      // x0, unlike kx. The 16.16 value's upper half is the factor: 0x00800000 gives 128.
      const int32_t k = x - x0;
      p = Modulate(texel, static_cast<uint32_t>(StepValue(colour.start[0], colour.step[0], k)) >> 16,
                   static_cast<uint32_t>(StepValue(colour.start[1], colour.step[1], k)) >> 16,
                   static_cast<uint32_t>(StepValue(colour.start[2], colour.step[2], k)) >> 16);
    }
    WritePixel<W>(c, out.color, x, p);
  }
}
};

}  // namespace

SpanFunction ScalarSpans(TextureMode mode, bool perspective, WriterKind kind) {
  return ForMode<ScalarSpan>(mode, perspective, kind);
}

namespace {

// The widest family this build has compiled in, up to the resolved lanes.
SpanFunction ChooseSpans(Lanes lanes, TextureMode mode, bool perspective, WriterKind kind) {
#if defined(PLATFORM_LANES_AVX512)
  if (lanes == Lanes::kAvx512) return Avx512Spans(mode, perspective, kind);
#endif
#if defined(PLATFORM_LANES_AVX2)
  // Also takes AVX-512 requests, which get here only in a build without that family. The tests
  // must therefore run from widest to narrowest.
  if (lanes == Lanes::kAvx2 || lanes == Lanes::kAvx512) return Avx2Spans(mode, perspective, kind);
#endif
#if defined(PLATFORM_LANES_SSE2)
  if (lanes != Lanes::kScalar) return Sse2Spans(mode, perspective, kind);
#endif
  return ScalarSpans(mode, perspective, kind);
}

// The writer takes a format only when each mask is one run of bits inside the pixel (or empty).
// An empty channel is written as nothing: shift 0 with all 8 bits dropped keeps the writer's
// shifts below 32.
bool ChannelOf(uint32_t mask, uint32_t bitsPerPixel, int32_t& shift, int32_t& drop) {
  const platform::MaskRun run = platform::ReadMask(mask);
  if (run.bits == 0) {
    shift = 0;
    drop = 8;
    return true;
  }
  // Rejects runs that leave the pixel: mask 0xFF0000 needs 24 bits and fails at 16 bits per pixel.
  if (run.gapped || static_cast<uint32_t>(run.shift + run.bits) > bitsPerPixel) return false;
  shift = run.shift;
  // Negative for channels wider than 8 bits, which are then shifted up: 5 bits give 3, 10 bits
  // give -2.
  drop = 8 - run.bits;
  return true;
}

}  // namespace
}  // namespace shading

using shading::ChannelOf;
using shading::ChooseSpans;

// The layout is filled for every accepted format, including those whose writer has a fixed byte
// order. On failure kind is left unset and the layout may be partly written.
bool ChooseWriter(const PixelFormat& format, WriterKind& kind, ChannelLayout& layout) {
  const uint32_t bpp = format.bitsPerPixel;
  if (bpp != 16 && bpp != 24 && bpp != 32) return false;
  const uint32_t masks[3] = {format.rMask, format.gMask, format.bMask};
  for (int i = 0; i < 3; ++i) {
    if (!ChannelOf(masks[i], bpp, layout.shift[i], layout.drop[i])) return false;
  }
  const bool redHigh = format.rMask == 0xFF0000 && format.gMask == 0xFF00 && format.bMask == 0xFF;
  const bool redLow = format.rMask == 0xFF && format.gMask == 0xFF00 && format.bMask == 0xFF0000;
  // A 16-bit format with a channel wider than 8 bits has a negative drop and goes to the generic
  // writer.
  const bool narrow = layout.drop[0] >= 0 && layout.drop[1] >= 0 && layout.drop[2] >= 0;
  if (bpp == 32 && redHigh) {
    kind = WriterKind::kXrgb32;
  } else if (bpp == 32 && redLow) {
    kind = WriterKind::kXbgr32;
  } else if (bpp == 24 && redHigh) {
    kind = WriterKind::kBgr24;
  } else if (bpp == 24 && redLow) {
    kind = WriterKind::kRgb24;
  } else if (bpp == 16 && narrow) {
    kind = WriterKind::kPacked16;
  } else {
    kind = WriterKind::kGeneric;
  }
  return true;
}

// Each level halves the edge: base 256 (shift 8) at level 2 gives 64 (shift 6). The position
// constants depend on the edge, so they are renewed with it. Level 0 comes from baseTexels because
// levels may be null.
void UseLevel(ShadeContext& context, int32_t level) {
  context.texels = level > 0 ? context.levels[level] : context.baseTexels;
  context.textureSize = context.baseSize >> level;
  context.textureShift = context.baseShift - level;
  const sampler::LevelPositions positions = sampler::PositionsFor(context.textureSize, context.bilinearMode);
  context.positionScale = positions.scale;
  context.positionOffset = positions.offset;
  context.positionHigh = positions.high;
}

bool PrepareShading(const Target& target, const Batch& batch, Lanes lanes, ShadeContext& context) {
  WriterKind kind;
  if (!ChooseWriter(target.format, kind, context.layout)) return false;
  context.color = target.color;
  context.pitchBytes = target.pitchBytes;
  context.depth = target.depth;
  context.depthPitch = target.width;
  context.drawn = target.drawn;
  context.drawnPitch = DrawnWords(target.width);
  context.bytesPerPixel = static_cast<int32_t>(target.format.bitsPerPixel / 8);
  TextureMode mode = TextureMode::kNone;
  // These defaults describe an untextured batch and stand unless the texture passes the test
  // below.
  context.texels = nullptr;
  context.textureSize = 0;
  context.textureShift = 0;
  context.levels = nullptr;
  context.usableLevels = 1;
  context.baseTexels = nullptr;
  context.baseSize = 0;
  context.baseShift = 0;
  const Texture* texture = batch.texture;
  // A texture that is absent, empty, larger than 8192 or not a power of two does not fail the
  // batch; it is drawn untextured. The last test finds powers of two: 256 & 255 is 0, 192 & 191 is
  // 128.
  if (texture && texture->texels && texture->size > 0 && texture->size <= (1 << 13) &&
      (texture->size & (texture->size - 1)) == 0) {
    context.baseTexels = texture->texels;
    context.baseSize = texture->size;
    while ((1 << context.baseShift) < texture->size) ++context.baseShift;
    // A one-texel texture filters to its texel; nearest needs no neighbour.
    mode = batch.bilinear && texture->size >= 2 ? TextureMode::kBilinear : TextureMode::kNearest;
    // Passes the mode actually chosen, not batch.bilinear, so a nearest-filtered batch stays on
    // level 0. A 256-texel edge allows at most 8 levels, the last 2 x 2.
    context.usableLevels = UsableLevels(*texture, mode == TextureMode::kBilinear);
    if (context.usableLevels > 1) context.levels = texture->levels;
  }
  // Must precede UseLevel, which reads this flag and the base fields to derive the position
  // constants.
  context.bilinearMode = mode == TextureMode::kBilinear;
  UseLevel(context, 0);
  context.shadeSpan = ChooseSpans(platform::Resolve(lanes, Lanes::kAvx512), mode, batch.perspective, kind);
  return true;
}

}  // namespace raster
