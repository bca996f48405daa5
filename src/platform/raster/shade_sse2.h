// The SSE2 lanes' pixel arithmetic that the AVX2 code uses as well: canonical pixels split into
// two vectors of 16-bit lanes (blue and red; green), the Gouraud modulation and the writers of four
// pixels. Internal to the shade stage.
#pragma once

#include "platform/lanes.h"

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>

#include "platform/raster/shade_span.h"

namespace raster::shading {

struct Split {
  __m128i redBlue, green;  // 0x00RR00BB and 0x000000GG per lane
};

inline Split SplitPixels(__m128i p) {
  return Split{_mm_and_si128(p, _mm_set1_epi32(0x00FF00FF)), _mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0xFF))};
}

inline __m128i Join(const Split& s) { return _mm_or_si128(s.redBlue, _mm_slli_epi32(s.green, 8)); }

// Colours as 16.16: the whole part is the 0..256 factor. Takes the texels split, as the filter
// leaves them.
inline __m128i ModulateSplit4(const Split& s, __m128i r, __m128i g, __m128i b) {
  const __m128i round = _mm_set1_epi16(128);
  const __m128i factorRedBlue =
      _mm_or_si128(_mm_srli_epi32(b, 16), _mm_and_si128(r, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
  const __m128i redBlue = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s.redBlue, factorRedBlue), round), 8);
  const __m128i green = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s.green, _mm_srli_epi32(g, 16)), round), 8);
  return _mm_or_si128(redBlue, _mm_slli_epi32(green, 8));
}

inline __m128i Modulate4(__m128i texel, __m128i r, __m128i g, __m128i b) {
  return ModulateSplit4(SplitPixels(texel), r, g, b);
}

inline __m128i SwapRedBlue4(__m128i p) {
  const __m128i redBlue = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  const __m128i swapped = _mm_or_si128(_mm_srli_epi32(redBlue, 16), _mm_slli_epi32(redBlue, 16));
  return _mm_or_si128(_mm_and_si128(p, _mm_set1_epi32(0x0000FF00)), _mm_and_si128(swapped, _mm_set1_epi32(0x00FF00FF)));
}

inline __m128i PackLayout4(__m128i p, const ChannelLayout& layout) {
  __m128i value = _mm_setzero_si128();
  for (int i = 0; i < 3; ++i) {
    const __m128i c = _mm_and_si128(_mm_srli_epi32(p, 16 - 8 * i), _mm_set1_epi32(0xFF));
    value = _mm_or_si128(value, _mm_sll_epi32(_mm_srl_epi32(c, _mm_cvtsi32_si128(layout.drop[i])),
                                              _mm_cvtsi32_si128(layout.shift[i])));
  }
  // Sign-extend the low 16 bits so the signed saturating pack keeps them exactly.
  value = _mm_srai_epi32(_mm_slli_epi32(value, 16), 16);
  return _mm_packs_epi32(value, value);
}

// Writes the lanes set in `mask` (bit i: lane i) of four whole pixels at x .. x + 3, all inside the
// span. `maskVector` holds the same lanes as all-ones words.
template <WriterKind W>
inline void WriteBlock(const ShadeContext& c, uint8_t* row, int32_t x, __m128i p, int mask, __m128i maskVector) {
  if constexpr (W == WriterKind::kXrgb32 || W == WriterKind::kXbgr32) {
    if constexpr (W == WriterKind::kXbgr32) p = SwapRedBlue4(p);
    __m128i* d = reinterpret_cast<__m128i*>(row + 4 * static_cast<int64_t>(x));
    if (mask != 0xF) p = _mm_or_si128(_mm_and_si128(maskVector, p), _mm_andnot_si128(maskVector, _mm_loadu_si128(d)));
    _mm_storeu_si128(d, p);
  } else if constexpr (W == WriterKind::kPacked16) {
    __m128i packed = PackLayout4(p, c.layout);
    __m128i* d = reinterpret_cast<__m128i*>(row + 2 * static_cast<int64_t>(x));
    if (mask != 0xF) {
      const __m128i m16 = _mm_packs_epi32(maskVector, maskVector);
      packed = _mm_or_si128(_mm_and_si128(m16, packed), _mm_andnot_si128(m16, _mm_loadl_epi64(d)));
    }
    _mm_storel_epi64(d, packed);
  } else if constexpr (W == WriterKind::kBgr24 || W == WriterKind::kRgb24) {
    if constexpr (W == WriterKind::kRgb24) p = SwapRedBlue4(p);
    uint8_t* d = row + 3 * static_cast<int64_t>(x);
    if (mask == 0xF) {
      // Twelve bytes: per 64-bit half two pixels of 24 bits, then the halves joined end to end.
      const __m128i low = _mm_and_si128(p, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF));
      const __m128i high = _mm_and_si128(_mm_srli_epi64(p, 8), _mm_set_epi32(0x0000FFFF, static_cast<int32_t>(0xFF000000u),
                                                                              0x0000FFFF, static_cast<int32_t>(0xFF000000u)));
      const __m128i pairs = _mm_or_si128(low, high);
      const __m128i joined = _mm_or_si128(_mm_and_si128(pairs, _mm_set_epi32(0, 0, -1, -1)),
                                          _mm_srli_si128(_mm_and_si128(pairs, _mm_set_epi32(-1, -1, 0, 0)), 2));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), joined);
      const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(joined, 8)));
      std::memcpy(d + 8, &last, 4);
    } else {
      alignas(16) uint32_t px[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(px), p);
      for (int i = 0; i < 4; ++i) {
        if (mask & (1 << i)) {
          d[3 * i] = static_cast<uint8_t>(px[i]);
          d[3 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
          d[3 * i + 2] = static_cast<uint8_t>(px[i] >> 16);
        }
      }
    }
  } else {
    alignas(16) uint32_t px[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(px), p);
    for (int i = 0; i < 4; ++i) {
      if (mask & (1 << i)) WritePixel<W>(c, row, x + i, px[i]);
    }
  }
}

// Texel addressing of up to kChunkPixels pixels, computed before any texel is read: the two
// passes have short dependency chains, so the processor overlaps many pixels' work, where one pass
// would wait on each pixel's division, addressing and loads in turn.
constexpr int32_t kChunkPixels = 64;

}  // namespace raster::shading

#endif  // PLATFORM_LANES_SSE2
