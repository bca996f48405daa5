// Row converters between the host's 24-bit pixels (blue, green, red) and surface pixels of 32, 24 or
// 16 bits, shared by the upload and the download. Each converts one row of `width` pixels and
// touches no byte outside it: surface byte 3 of a 32-bit pixel keeps its value, and a host row gets
// exactly width * 3 bytes.
//
// The 32- and 24-bit converters work on groups of four pixels through 32-bit words: four host
// pixels are exactly three words, and with little-endian words a pixel's blue, green, red are the
// low, middle and high byte of a 24-bit value. That turns the three-byte stride into shifts the
// compiler keeps in registers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "pixels/mask_shift.h"
#include "platform/directdraw.h"

static_assert(std::endian::native == std::endian::little, "pixel words are little-endian");

namespace pixels {

enum class Layout { k32Host, k32Swapped, k24Host, k24Swapped, k16 };

// 32 and 24 bits: red in the lowest byte (mask below 0x100) means red, green, blue from byte 0 up;
// otherwise the host's order. Every other depth is handled as 16 bits.
inline Layout ChooseLayout(const DDPIXELFORMAT& format) {
  const bool swapped = format.dwRBitMask < 0x100u;
  if (format.dwRGBBitCount == 32) return swapped ? Layout::k32Swapped : Layout::k32Host;
  if (format.dwRGBBitCount == 24) return swapped ? Layout::k24Swapped : Layout::k24Host;
  return Layout::k16;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Exchanges the low and high byte of a 24-bit pixel value (blue-green-red <-> red-green-blue).
inline uint32_t Swap24(uint32_t p) { return ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu); }

// Four packed 24-bit pixels (three words) into four pixel values, and back.
struct Quad {
  uint32_t p0, p1, p2, p3;
};
inline Quad Unpack4(const uint8_t* s) {
  const uint32_t a = Load32(s), b = Load32(s + 4), c = Load32(s + 8);
  return {a & 0xFFFFFFu, (a >> 24) | ((b & 0xFFFFu) << 8), (b >> 16) | ((c & 0xFFu) << 16), c >> 8};
}
inline void Pack4(uint8_t* d, const Quad& q) {
  Store32(d, (q.p0 & 0xFFFFFFu) | (q.p1 << 24));
  Store32(d + 4, ((q.p1 >> 8) & 0xFFFFu) | (q.p2 << 16));
  Store32(d + 8, ((q.p2 >> 16) & 0xFFu) | (q.p3 << 8));
}
inline Quad Swap4(const Quad& q) { return {Swap24(q.p0), Swap24(q.p1), Swap24(q.p2), Swap24(q.p3)}; }

// Writes the low three bytes of a surface pixel, keeping byte 3.
inline void Put32(uint8_t* d, uint32_t p) { Store32(d, (Load32(d) & 0xFF000000u) | p); }

// ---- host -> surface ---------------------------------------------------------------------------

template <bool swap>
inline void HostTo32(uint8_t* d, const uint8_t* s, int32_t width) {
  int32_t i = 0;
  for (; i + 4 <= width; i += 4, s += 12, d += 16) {
    Quad q = Unpack4(s);
    if (swap) q = Swap4(q);
    Put32(d, q.p0);
    Put32(d + 4, q.p1);
    Put32(d + 8, q.p2);
    Put32(d + 12, q.p3);
  }
  for (; i < width; ++i, s += 3, d += 4) {
    d[0] = s[swap ? 2 : 0];
    d[1] = s[1];
    d[2] = s[swap ? 0 : 2];
  }
}

inline void HostTo24Swapped(uint8_t* d, const uint8_t* s, int32_t width) {
  int32_t i = 0;
  for (; i + 4 <= width; i += 4, s += 12, d += 12) Pack4(d, Swap4(Unpack4(s)));
  for (; i < width; ++i, s += 3, d += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

// One channel of a 16-bit pixel: keep the top `bits` bits of the byte at bit `shift`. A channel whose
// mask is empty or wider than 8 bits contributes nothing (enable 0, shifts 0: no undefined shift).
struct Channel {
  uint32_t enable;  // 0xFF or 0
  uint32_t drop;    // 8 - bits
  uint32_t shift;
};
inline Channel MakeChannel(uint32_t mask) {
  int32_t shift, bits;
  MaskShift(mask, &shift, &bits);
  if (bits < 1 || bits > 8) return {0, 0, 0};
  return {0xFFu, static_cast<uint32_t>(8 - bits), static_cast<uint32_t>(shift)};
}
struct Packing16 {
  Channel b, g, r;
};

inline void HostTo16(uint8_t* d, const uint8_t* s, int32_t width, const Packing16& k) {
  for (int32_t i = 0; i < width; ++i, s += 3, d += 2) {
    const uint32_t word = (((s[0] & k.b.enable) >> k.b.drop) << k.b.shift) |
                          (((s[1] & k.g.enable) >> k.g.drop) << k.g.shift) |
                          (((s[2] & k.r.enable) >> k.r.drop) << k.r.shift);
    d[0] = static_cast<uint8_t>(word);
    d[1] = static_cast<uint8_t>(word >> 8);
  }
}

// ---- surface -> host ---------------------------------------------------------------------------

template <bool swap>
inline void From32ToHost(uint8_t* d, const uint8_t* s, int32_t width) {
  int32_t i = 0;
  for (; i + 4 <= width; i += 4, s += 16, d += 12) {
    Quad q = {Load32(s), Load32(s + 4), Load32(s + 8), Load32(s + 12)};
    if (swap) q = Swap4(q);
    Pack4(d, q);
  }
  for (; i < width; ++i, s += 4, d += 3) {
    d[0] = s[swap ? 2 : 0];
    d[1] = s[1];
    d[2] = s[swap ? 0 : 2];
  }
}

inline void From24SwappedToHost(uint8_t* d, const uint8_t* s, int32_t width) { HostTo24Swapped(d, s, width); }

// One channel of a 16-bit pixel expanded to a byte: the channel's bits at the top, the low 8 - bits
// bits zero. Empty or wider than 8 bits: 0.
struct Expansion {
  uint32_t mask;  // applied through its low 16 bits; 0 for a channel that gives 0
  uint32_t shift;
  uint32_t lift;  // 8 - bits
};
inline Expansion MakeExpansion(uint32_t mask) {
  int32_t shift, bits;
  MaskShift(mask, &shift, &bits);
  if (bits < 1 || bits > 8) return {0, 0, 0};
  return {mask & 0xFFFFu, static_cast<uint32_t>(shift), static_cast<uint32_t>(8 - bits)};
}
struct Unpacking16 {
  Expansion b, g, r;
};

inline void From16ToHost(uint8_t* d, const uint8_t* s, int32_t width, const Unpacking16& k) {
  for (int32_t i = 0; i < width; ++i, s += 2, d += 3) {
    const uint32_t p = static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8);
    d[0] = static_cast<uint8_t>(((p & k.b.mask) >> k.b.shift) << k.b.lift);
    d[1] = static_cast<uint8_t>(((p & k.g.mask) >> k.g.shift) << k.g.lift);
    d[2] = static_cast<uint8_t>(((p & k.r.mask) >> k.r.shift) << k.r.lift);
  }
}

}  // namespace pixels
