// Rows of the RGBA host layout (pixels/host_layout.h): copies with alpha 255 and the conversions
// to and from the 24-bit host pixels.
#pragma once

#include <cstdint>
#include <cstring>

#include "pixels/pixel_rows.h"

namespace pixels {

// Byte 3 of a little-endian word.
constexpr uint32_t kOpaque = 0xFF000000u;

// 32-bit pixels whose byte 3 is not read into RGBA with alpha 255; `swap` exchanges bytes 0 and 2
// (blue first to red first). Word loops the compiler vectorises. `d` may be `s` (a host that gives
// one of its inputs as the output: each pixel is read before it is written).
template <bool swap>
inline void Word32ToRgba(uint8_t* d, const uint8_t* s, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    uint32_t p;
    std::memcpy(&p, s + 4 * i, 4);
    if (swap) p = ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu);
    p |= kOpaque;
    std::memcpy(d + 4 * i, &p, 4);
  }
}
inline void RgbaOpaque(uint8_t* d, const uint8_t* s, int32_t count) { Word32ToRgba<false>(d, s, count); }

inline void RgbaBlack(uint8_t* d, int32_t count) {
  for (int32_t i = 0; i < count; ++i) std::memcpy(d + 4 * i, &kOpaque, 4);
}

// Host 24-bit pixels (blue, green, red) into RGBA with alpha 255, and RGBA into host pixels.
// The widest variant (pixels/pixel_rows.h); plain functions, so they pass where a row converter goes.
inline void HostToRgba(uint8_t* d, const uint8_t* s, int32_t count) { HostTo32<true, true>(d, s, count); }
inline void RgbaToHost(uint8_t* d, const uint8_t* s, int32_t count) { From32ToHost<true>(d, s, count); }

// For the conversions that have no direct form: `count` pixels of `s` through host pixels, a piece
// at a time on the stack. `toHost(host, from, n)` makes n host pixels from the source pixel at
// `from`, `fromHost(to, host, n)` writes n pixels from host pixels; `sBytes` and `dBytes` are the
// bytes per pixel on each side.
template <class ToHost, class FromHost>
inline void ThroughHost(uint8_t* d, size_t dBytes, const uint8_t* s, size_t sBytes, int32_t count, ToHost toHost,
                        FromHost fromHost) {
  constexpr int32_t kPiece = 256;
  uint8_t host[kPiece * 3];
  for (int32_t at = 0; at < count; at += kPiece) {
    const int32_t n = count - at < kPiece ? count - at : kPiece;
    toHost(host, s + static_cast<size_t>(at) * sBytes, n);
    fromHost(d + static_cast<size_t>(at) * dBytes, host, n);
  }
}

}  // namespace pixels
