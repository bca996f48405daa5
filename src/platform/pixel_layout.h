// How one surface pixel format stores its three channels, worked out once from the masks.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform {

// The one reading of a channel mask that every pixel path starts from (the host transfers' MaskShift,
// the surfaces' layouts, the texture reader, the blit and the rasterizer's writer): the lowest set
// bit and the run of set bits from there. Each path then states what it does with an empty or a
// gapped mask.
struct MaskRun {
  int32_t shift;  // index of the lowest set bit; 32 for an empty mask
  int32_t bits;   // length of the run of set bits from `shift`; 0 for an empty mask
  bool gapped;    // set bits above that run: the mask is not one channel
};

constexpr MaskRun ReadMask(uint32_t mask) {
  MaskRun run{0, 0, false};
  while (run.shift < 32 && ((mask >> run.shift) & 1u) == 0) ++run.shift;
  while (run.shift + run.bits < 32 && ((mask >> (run.shift + run.bits)) & 1u) != 0) ++run.bits;
  run.gapped = run.shift + run.bits < 32 && (mask >> (run.shift + run.bits)) != 0;
  return run;
}

struct ChannelField {
  uint32_t mask;
  int shift;  // index of the lowest mask bit
  int bits;   // length of the run of set bits from there, at most 8 used
};

struct PixelLayout {
  uint32_t bitsPerPixel;  // 16, 24 or 32
  uint32_t bytesPerPixel;
  ChannelField r, g, b;

  static PixelLayout From(uint32_t bitsPerPixel, uint32_t rMask, uint32_t gMask, uint32_t bMask);

  bool SameAs(const PixelLayout& other) const {
    return bitsPerPixel == other.bitsPerPixel && r.mask == other.r.mask && g.mask == other.g.mask &&
           b.mask == other.b.mask;
  }

  // Pixels are little-endian, as the surfaces are laid out.
  uint32_t Load(const uint8_t* p) const {
    switch (bytesPerPixel) {
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case 3:
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
      default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
    }
  }
  void Store(uint8_t* p, uint32_t v) const {
    switch (bytesPerPixel) {
      case 2: {
        const uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(p, &w, 2);
        return;
      }
      case 3:
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        return;
      default:
        std::memcpy(p, &v, 4);
    }
  }

  // Packed pixel to 0x00RRGGBB; narrow channels are widened by repeating their top bits, so that a
  // full channel gives 255.
  uint32_t ToRgb(uint32_t pixel) const { return (Expand(pixel, r) << 16) | (Expand(pixel, g) << 8) | Expand(pixel, b); }
  // 0x00RRGGBB to a packed pixel; each channel keeps its top bits. Bits outside the masks are 0.
  uint32_t FromRgb(uint32_t rgb) const {
    return Narrow((rgb >> 16) & 0xFF, r) | Narrow((rgb >> 8) & 0xFF, g) | Narrow(rgb & 0xFF, b);
  }

 private:
  static uint32_t Expand(uint32_t pixel, const ChannelField& c) {
    if (c.bits == 0) return 0;
    uint32_t v = (pixel & c.mask) >> c.shift;
    if (c.bits >= 8) return (v >> (c.bits - 8)) & 0xFF;
    uint32_t out = v << (8 - c.bits);
    for (int have = c.bits; have < 8; have += c.bits) out |= (v << (8 - c.bits)) >> have;
    return out & 0xFF;
  }
  static uint32_t Narrow(uint32_t value8, const ChannelField& c) {
    if (c.bits == 0) return 0;
    uint32_t v = c.bits >= 8 ? value8 << (c.bits - 8) : value8 >> (8 - c.bits);
    return (v << c.shift) & c.mask;
  }
};

// A surface channel as ReadMask finds it; a gapped mask counts its lowest run (the display offers
// none), an empty one reads as 0 and takes nothing.
inline ChannelField FieldOf(uint32_t mask) {
  const MaskRun run = ReadMask(mask);
  return {mask, run.shift, run.bits};
}

inline PixelLayout PixelLayout::From(uint32_t bitsPerPixel, uint32_t rMask, uint32_t gMask, uint32_t bMask) {
  PixelLayout layout{};
  layout.bitsPerPixel = bitsPerPixel;
  layout.bytesPerPixel = bitsPerPixel / 8;
  layout.r = FieldOf(rMask);
  layout.g = FieldOf(gMask);
  layout.b = FieldOf(bMask);
  return layout;
}

}  // namespace platform
