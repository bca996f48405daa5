// Shade stage: for each covered pixel of a span, the interpolants, the depth test, the texel, the
// Gouraud modulation and the write in the target's format. The variant (texture filter,
// perspective, pixel format, scalar, SSE2, AVX2 or AVX-512 lanes) is chosen once per batch.
#pragma once

#include "platform/raster/draw.h"
#include "platform/raster/spans.h"

namespace raster {

// Canonical pixel: 0x00RRGGBB. Colours are modulated in 0..256 fixed point, so a lit colour of 1.0
// reproduces the texel exactly: channel = (texel * c + 128) >> 8 with c = round(colour * 256).
// Bilinear filtering: texel centres at +0.5, positions rounded to 8-bit fractions, clamped to the
// edge, each linear step rounded to 8 bits. Textures up to 8192 texels on a side. A fragment is kept
// where its depth (1 - front / z) is less than the stored value.

enum class TextureMode { kNone, kNearest, kBilinear };
enum class WriterKind { kXrgb32, kXbgr32, kBgr24, kRgb24, kPacked16, kGeneric };

// Channel placement for the packed and generic writers: value = (c8 >> drop) << shift, or
// (c8 << -drop) << shift for channels wider than 8 bits.
struct ChannelLayout {
  int32_t shift[3];  // red, green, blue
  int32_t drop[3];
};

struct ShadeContext {
  uint8_t* color;
  int64_t pitchBytes;
  float* depth;
  int32_t depthPitch;  // floats per depth row
  uint64_t* drawn;     // the target's drawn-pixel bits, or null
  int32_t drawnPitch;  // words per row of them
  const uint32_t* texels;  // the level being drawn from
  int32_t textureSize;
  int32_t textureShift;  // log2 of textureSize
  float positionScale, positionOffset;  // texture coordinate to 24.8 texel position
  float positionHigh;                   // positions are clamped to [0, positionHigh]
  const uint32_t* const* levels;        // the batch texture's chain (level 0 when it has none)
  int32_t usableLevels;                 // 1: level 0 only
  const uint32_t* baseTexels;           // level 0
  int32_t baseSize, baseShift;          // edge of level 0 and its log2
  bool bilinearMode;
  ChannelLayout layout;
  int32_t bytesPerPixel;
  SpanFunction shadeSpan;
};

// Fills `context` for one batch; false when the target's format cannot be written. The variants
// compute the same bits; kBest takes the widest the processor runs.
bool PrepareShading(const Target& target, const Batch& batch, Lanes lanes, ShadeContext& context);

// Points the texel fields at level `level` (0 .. usableLevels - 1) of the batch's texture.
void UseLevel(ShadeContext& context, int32_t level);

// Writer choice and channel layout for a pixel format; false when unsupported.
bool ChooseWriter(const PixelFormat& format, WriterKind& kind, ChannelLayout& layout);

}  // namespace raster
