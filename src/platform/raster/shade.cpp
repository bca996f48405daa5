#include "platform/raster/shade.h"

#include <cstring>

#if defined(__SSE2__) && !defined(PRENDLE_RASTER_NO_SIMD)
#include <emmintrin.h>
#define PRENDLE_RASTER_SSE2 1
#endif

namespace raster {
namespace {

// ---- Scalar arithmetic. Each step is the same IEEE single operation, in the same order, as the
// SSE2 lane code below, so both produce identical bits; the clamps are written so that NaN gives
// the lower bound, as MAXPS/MINPS do with the constant second.

inline float ClampLow0(float a) { return a > 0.0f ? a : 0.0f; }
inline float ClampHigh(float a, float high) { return a < high ? a : high; }

inline uint32_t ColourFixed(float c) {
  return static_cast<uint32_t>(static_cast<int32_t>(ClampHigh(ClampLow0(c), 1.0f) * 256.0f + 0.5f));
}

// (a (256 - w) + b w + 128) >> 8 for a, b <= 255 and 0 <= w <= 256: stays below 2^16.
inline uint32_t Lerp8(uint32_t a, uint32_t b, uint32_t w) { return (a * (256 - w) + b * w + 128) >> 8; }

inline uint32_t Channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

inline uint32_t Modulate(uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb) {
  const uint32_t r = (Channel(texel, 16) * cr + 128) >> 8;
  const uint32_t g = (Channel(texel, 8) * cg + 128) >> 8;
  const uint32_t b = (Channel(texel, 0) * cb + 128) >> 8;
  return (r << 16) | (g << 8) | b;
}

struct TextureAddressing {
  float bilinearScale;  // size * 256: texture coordinate to 24.8 texels
  float bilinearHigh;   // (size - 1) * 256: the last texel centre
  float nearestHigh;    // size * 256 - 1
};

inline TextureAddressing Addressing(const ShadeContext& c) {
  return TextureAddressing{static_cast<float>(c.textureSize) * 256.0f, static_cast<float>(c.textureSize - 1) * 256.0f,
                           static_cast<float>(c.textureSize) * 256.0f - 1.0f};
}

// Bilinear: 24.8 texel position with centres at +0.5, rounded to the nearest 1/256 (so a pixel
// centre that maps onto a texel centre up to float rounding reads that texel alone), clamped to the
// first and last centre. The
// left/upper texel is at most size - 2, with weight 256 on the right/lower one at the last centre,
// so both neighbours always exist.
inline void BilinearAddress(float coordinate, const TextureAddressing& a, int32_t size, int32_t& index,
                            uint32_t& weight) {
  const float s = ClampHigh(ClampLow0(coordinate * a.bilinearScale - 127.5f), a.bilinearHigh);
  const int32_t fixed = static_cast<int32_t>(s);
  int32_t whole = fixed >> 8;
  if (whole > size - 2) whole = size - 2;
  index = whole;
  weight = static_cast<uint32_t>(fixed - (whole << 8));
}

inline uint32_t SampleBilinear(const ShadeContext& c, const TextureAddressing& a, float u, float v) {
  int32_t x, y;
  uint32_t fx, fy;
  BilinearAddress(u, a, c.textureSize, x, fx);
  BilinearAddress(v, a, c.textureSize, y, fy);
  const uint32_t* row0 = c.texels + (static_cast<int64_t>(y) << c.textureShift) + x;
  const uint32_t* row1 = row0 + c.textureSize;
  uint32_t result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t top = Lerp8(Channel(row0[0], shift), Channel(row0[1], shift), fx);
    const uint32_t bottom = Lerp8(Channel(row1[0], shift), Channel(row1[1], shift), fx);
    result |= Lerp8(top, bottom, fy) << shift;
  }
  return result;
}

inline int32_t NearestAddress(float coordinate, const TextureAddressing& a) {
  return static_cast<int32_t>(ClampHigh(ClampLow0(coordinate * a.bilinearScale), a.nearestHigh)) >> 8;
}

inline uint32_t SampleNearest(const ShadeContext& c, const TextureAddressing& a, float u, float v) {
  const int32_t x = NearestAddress(u, a), y = NearestAddress(v, a);
  return c.texels[(static_cast<int64_t>(y) << c.textureShift) + x] & 0x00FFFFFF;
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
    std::memcpy(row + 4 * x, &p, 4);
  } else if constexpr (W == WriterKind::kXbgr32) {
    const uint32_t s = SwapRedBlue(p);
    std::memcpy(row + 4 * x, &s, 4);
  } else if constexpr (W == WriterKind::kBgr24 || W == WriterKind::kRgb24) {
    uint8_t* d = row + 3 * x;
    const uint32_t s = W == WriterKind::kBgr24 ? p : SwapRedBlue(p);
    d[0] = static_cast<uint8_t>(s);
    d[1] = static_cast<uint8_t>(s >> 8);
    d[2] = static_cast<uint8_t>(s >> 16);
  } else if constexpr (W == WriterKind::kPacked16) {
    const uint16_t s = static_cast<uint16_t>(PackLayout(p, c.layout));
    std::memcpy(row + 2 * x, &s, 2);
  } else {
    const uint32_t s = PackLayout(p, c.layout);
    uint8_t* d = row + static_cast<int64_t>(c.bytesPerPixel) * x;
    for (int i = 0; i < c.bytesPerPixel; ++i) d[i] = static_cast<uint8_t>(s >> (8 * i));
  }
}

struct RowValues {
  float q, u, v, r, g, b;
};

inline RowValues StartRow(const TriangleSetup& s, int32_t y) {
  const float ky = static_cast<float>(y - s.originY);
  return RowValues{s.q.at + s.q.dy * ky, s.u.at + s.u.dy * ky, s.v.at + s.v.dy * ky,
                   s.r.at + s.r.dy * ky, s.g.at + s.g.dy * ky, s.b.at + s.b.dy * ky};
}

template <TextureMode T, bool Perspective, WriterKind W>
void ShadeSpanScalar(const void* context, const TriangleSetup& s, int32_t y, int32_t x0, int32_t x1) {
  const ShadeContext& c = *static_cast<const ShadeContext*>(context);
  const RowValues row = StartRow(s, y);
  const TextureAddressing addressing = Addressing(c);
  float* depthRow = c.depth + static_cast<int64_t>(y) * c.depthPitch;
  uint8_t* colorRow = c.color + static_cast<int64_t>(y) * c.pitchBytes;
  for (int32_t x = x0; x < x1; ++x) {
    const float kx = static_cast<float>(x - s.originX);
    const float q = row.q + s.q.dx * kx;
    const float w = 1.0f / q;
    if (!(w < depthRow[x])) continue;
    depthRow[x] = w;
    uint32_t texel = 0x00FFFFFF;
    if constexpr (T != TextureMode::kNone) {
      float u = row.u + s.u.dx * kx;
      float v = row.v + s.v.dx * kx;
      if constexpr (Perspective) {
        u = u * w;
        v = v * w;
      }
      texel = T == TextureMode::kBilinear ? SampleBilinear(c, addressing, u, v) : SampleNearest(c, addressing, u, v);
    }
    const uint32_t p = Modulate(texel, ColourFixed(row.r + s.r.dx * kx), ColourFixed(row.g + s.g.dx * kx),
                                ColourFixed(row.b + s.b.dx * kx));
    WritePixel<W>(c, colorRow, x, p);
  }
}

#ifdef PRENDLE_RASTER_SSE2

// ---- SSE2: four pixels per step, the same arithmetic lane by lane. Canonical pixels are split
// into two vectors of 16-bit lanes (blue and red; green) for the filter and the modulation.

inline __m128i ColourFixed4(__m128 c) {
  const __m128 t = _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(256.0f)), _mm_set1_ps(0.5f)));
}

inline __m128i Lerp16(__m128i a, __m128i b, __m128i w, __m128i inverse) {
  const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, inverse), _mm_mullo_epi16(b, w));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
}

inline __m128i Min32(__m128i a, __m128i high) {
  const __m128i above = _mm_cmpgt_epi32(a, high);
  return _mm_or_si128(_mm_andnot_si128(above, a), _mm_and_si128(above, high));
}

struct Split {
  __m128i redBlue, green;  // 0x00RR00BB and 0x000000GG per lane
};

inline Split SplitPixels(__m128i p) {
  return Split{_mm_and_si128(p, _mm_set1_epi32(0x00FF00FF)), _mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0xFF))};
}

inline __m128i BothHalves(__m128i weight) { return _mm_or_si128(weight, _mm_slli_epi32(weight, 16)); }

inline void BilinearAddress4(__m128 coordinate, const TextureAddressing& a, __m128i sizeMinus2, __m128i& index,
                             __m128i& weight) {
  __m128 s = _mm_sub_ps(_mm_mul_ps(coordinate, _mm_set1_ps(a.bilinearScale)), _mm_set1_ps(127.5f));
  s = _mm_min_ps(_mm_max_ps(s, _mm_setzero_ps()), _mm_set1_ps(a.bilinearHigh));
  const __m128i fixed = _mm_cvttps_epi32(s);
  const __m128i whole = Min32(_mm_srai_epi32(fixed, 8), sizeMinus2);
  index = whole;
  weight = _mm_sub_epi32(fixed, _mm_slli_epi32(whole, 8));
}

inline __m128i SampleBilinear4(const ShadeContext& c, const TextureAddressing& a, __m128 u, __m128 v) {
  const __m128i sizeMinus2 = _mm_set1_epi32(c.textureSize - 2);
  __m128i x, y, fx, fy;
  BilinearAddress4(u, a, sizeMinus2, x, fx);
  BilinearAddress4(v, a, sizeMinus2, y, fy);
  alignas(16) int32_t index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index),
                  _mm_add_epi32(_mm_sll_epi32(y, _mm_cvtsi32_si128(c.textureShift)), x));
  // Each lane's two neighbours in a row are adjacent: one 64-bit load per row and lane, then
  // regrouped so that each vector holds one corner of all four lanes.
  const uint32_t* t = c.texels;
  const int32_t size = c.textureSize;
  auto load2 = [](const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  const __m128 top01 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t + index[0]), load2(t + index[1])));
  const __m128 top23 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t + index[2]), load2(t + index[3])));
  const __m128 bottom01 =
      _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t + index[0] + size), load2(t + index[1] + size)));
  const __m128 bottom23 =
      _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t + index[2] + size), load2(t + index[3] + size)));
  const Split t00 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(2, 0, 2, 0))));
  const Split t10 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(3, 1, 3, 1))));
  const Split t01 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(2, 0, 2, 0))));
  const Split t11 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m128i full = _mm_set1_epi32(0x01000100);
  const __m128i wx = BothHalves(fx), wy = BothHalves(fy);
  const __m128i ix = _mm_sub_epi32(full, wx), iy = _mm_sub_epi32(full, wy);
  const __m128i redBlue =
      Lerp16(Lerp16(t00.redBlue, t10.redBlue, wx, ix), Lerp16(t01.redBlue, t11.redBlue, wx, ix), wy, iy);
  const __m128i green = Lerp16(Lerp16(t00.green, t10.green, wx, ix), Lerp16(t01.green, t11.green, wx, ix), wy, iy);
  return _mm_or_si128(redBlue, _mm_slli_epi32(green, 8));
}

inline __m128i SampleNearest4(const ShadeContext& c, const TextureAddressing& a, __m128 u, __m128 v) {
  const __m128 scale = _mm_set1_ps(a.bilinearScale), high = _mm_set1_ps(a.nearestHigh);
  const __m128i x = _mm_srai_epi32(_mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(u, scale), _mm_setzero_ps()), high)), 8);
  const __m128i y = _mm_srai_epi32(_mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(v, scale), _mm_setzero_ps()), high)), 8);
  alignas(16) int32_t index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_add_epi32(_mm_sll_epi32(y, _mm_cvtsi32_si128(c.textureShift)), x));
  const uint32_t* t = c.texels;
  return _mm_and_si128(_mm_setr_epi32(static_cast<int32_t>(t[index[0]]), static_cast<int32_t>(t[index[1]]),
                                      static_cast<int32_t>(t[index[2]]), static_cast<int32_t>(t[index[3]])),
                       _mm_set1_epi32(0x00FFFFFF));
}

inline __m128i Modulate4(__m128i texel, __m128i cr, __m128i cg, __m128i cb) {
  const Split s = SplitPixels(texel);
  const __m128i round = _mm_set1_epi16(128);
  const __m128i redBlue =
      _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s.redBlue, _mm_or_si128(cb, _mm_slli_epi32(cr, 16))), round), 8);
  const __m128i green = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s.green, cg), round), 8);
  return _mm_or_si128(redBlue, _mm_slli_epi32(green, 8));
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
    alignas(16) uint32_t px[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(px), p);
    uint8_t* d = row + 3 * static_cast<int64_t>(x);
    if (mask == 0xF) {
      const uint32_t words[3] = {px[0] | (px[1] << 24), (px[1] >> 8) | (px[2] << 16), (px[2] >> 16) | (px[3] << 8)};
      std::memcpy(d, words, 12);
    } else {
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

template <TextureMode T, bool Perspective, WriterKind W>
void ShadeSpanSse2(const void* context, const TriangleSetup& s, int32_t y, int32_t x0, int32_t x1) {
  const ShadeContext& c = *static_cast<const ShadeContext*>(context);
  const RowValues row = StartRow(s, y);
  const TextureAddressing addressing = Addressing(c);
  float* depthRow = c.depth + static_cast<int64_t>(y) * c.depthPitch;
  uint8_t* colorRow = c.color + static_cast<int64_t>(y) * c.pitchBytes;
  const __m128 lanes = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
  const __m128 rowQ = _mm_set1_ps(row.q), dq = _mm_set1_ps(s.q.dx);
  const __m128 rowU = _mm_set1_ps(row.u), du = _mm_set1_ps(s.u.dx);
  const __m128 rowV = _mm_set1_ps(row.v), dv = _mm_set1_ps(s.v.dx);
  const __m128 rowR = _mm_set1_ps(row.r), dr = _mm_set1_ps(s.r.dx);
  const __m128 rowG = _mm_set1_ps(row.g), dg = _mm_set1_ps(s.g.dx);
  const __m128 rowB = _mm_set1_ps(row.b), db = _mm_set1_ps(s.b.dx);
  const __m128 one = _mm_set1_ps(1.0f);
  for (int32_t x = x0; x < x1; x += 4) {
    const int32_t count = x1 - x < 4 ? x1 - x : 4;
    const __m128 kx = _mm_add_ps(_mm_set1_ps(static_cast<float>(x - s.originX)), lanes);
    const __m128 q = _mm_add_ps(rowQ, _mm_mul_ps(dq, kx));
    const __m128 w = _mm_div_ps(one, q);
    __m128 stored;
    if (count == 4) {
      stored = _mm_loadu_ps(depthRow + x);
    } else {
      alignas(16) float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int i = 0; i < count; ++i) partial[i] = depthRow[x + i];
      stored = _mm_load_ps(partial);
    }
    const __m128 pass = _mm_cmplt_ps(w, stored);
    const int mask = _mm_movemask_ps(pass) & ((1 << count) - 1);
    if (mask == 0) continue;
    const __m128 newDepth = _mm_or_ps(_mm_and_ps(pass, w), _mm_andnot_ps(pass, stored));
    __m128i texel;
    if constexpr (T == TextureMode::kNone) {
      texel = _mm_set1_epi32(0x00FFFFFF);
    } else {
      __m128 u = _mm_add_ps(rowU, _mm_mul_ps(du, kx));
      __m128 v = _mm_add_ps(rowV, _mm_mul_ps(dv, kx));
      if constexpr (Perspective) {
        u = _mm_mul_ps(u, w);
        v = _mm_mul_ps(v, w);
      }
      texel = T == TextureMode::kBilinear ? SampleBilinear4(c, addressing, u, v) : SampleNearest4(c, addressing, u, v);
    }
    const __m128i p = Modulate4(texel, ColourFixed4(_mm_add_ps(rowR, _mm_mul_ps(dr, kx))),
                                ColourFixed4(_mm_add_ps(rowG, _mm_mul_ps(dg, kx))),
                                ColourFixed4(_mm_add_ps(rowB, _mm_mul_ps(db, kx))));
    if (count == 4) {
      _mm_storeu_ps(depthRow + x, newDepth);
      WriteBlock<W>(c, colorRow, x, p, mask, _mm_castps_si128(pass));
    } else {
      alignas(16) float depthLanes[4];
      alignas(16) uint32_t px[4];
      _mm_store_ps(depthLanes, newDepth);
      _mm_store_si128(reinterpret_cast<__m128i*>(px), p);
      for (int i = 0; i < count; ++i) {
        if (!(mask & (1 << i))) continue;
        depthRow[x + i] = depthLanes[i];
        WritePixel<W>(c, colorRow, x + i, px[i]);
      }
    }
  }
}

#endif  // PRENDLE_RASTER_SSE2

template <bool Simd, TextureMode T, bool Perspective, WriterKind W>
SpanFunction Variant() {
#ifdef PRENDLE_RASTER_SSE2
  if constexpr (Simd) return &ShadeSpanSse2<T, Perspective, W>;
#endif
  return &ShadeSpanScalar<T, Perspective, W>;
}

template <bool Simd, TextureMode T, bool Perspective>
SpanFunction ForWriter(WriterKind kind) {
  switch (kind) {
    case WriterKind::kXrgb32: return Variant<Simd, T, Perspective, WriterKind::kXrgb32>();
    case WriterKind::kXbgr32: return Variant<Simd, T, Perspective, WriterKind::kXbgr32>();
    case WriterKind::kBgr24: return Variant<Simd, T, Perspective, WriterKind::kBgr24>();
    case WriterKind::kRgb24: return Variant<Simd, T, Perspective, WriterKind::kRgb24>();
    case WriterKind::kPacked16: return Variant<Simd, T, Perspective, WriterKind::kPacked16>();
    case WriterKind::kGeneric: break;
  }
  return Variant<Simd, T, Perspective, WriterKind::kGeneric>();
}

template <bool Simd>
SpanFunction ForMode(TextureMode mode, bool perspective, WriterKind kind) {
  switch (mode) {
    case TextureMode::kNone: return ForWriter<Simd, TextureMode::kNone, false>(kind);
    case TextureMode::kNearest:
      return perspective ? ForWriter<Simd, TextureMode::kNearest, true>(kind)
                         : ForWriter<Simd, TextureMode::kNearest, false>(kind);
    case TextureMode::kBilinear: break;
  }
  return perspective ? ForWriter<Simd, TextureMode::kBilinear, true>(kind)
                     : ForWriter<Simd, TextureMode::kBilinear, false>(kind);
}

bool ChannelOf(uint32_t mask, uint32_t bitsPerPixel, int32_t& shift, int32_t& drop) {
  if (mask == 0) {
    shift = 0;
    drop = 8;
    return true;
  }
  if (bitsPerPixel < 32 && (mask >> bitsPerPixel) != 0) return false;
  int32_t low = 0;
  while (!(mask & (1u << low))) ++low;
  const uint32_t run = mask >> low;
  if ((run & (run + 1)) != 0) return false;  // not one contiguous run of bits
  int32_t bits = 0;
  while (run >> bits) ++bits;
  shift = low;
  drop = 8 - bits;
  return true;
}

}  // namespace

bool ChooseWriter(const PixelFormat& format, WriterKind& kind, ChannelLayout& layout) {
  const uint32_t bpp = format.bitsPerPixel;
  if (bpp != 16 && bpp != 24 && bpp != 32) return false;
  const uint32_t masks[3] = {format.rMask, format.gMask, format.bMask};
  for (int i = 0; i < 3; ++i) {
    if (!ChannelOf(masks[i], bpp, layout.shift[i], layout.drop[i])) return false;
  }
  const bool redHigh = format.rMask == 0xFF0000 && format.gMask == 0xFF00 && format.bMask == 0xFF;
  const bool redLow = format.rMask == 0xFF && format.gMask == 0xFF00 && format.bMask == 0xFF0000;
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

bool PrepareShading(const Target& target, const Batch& batch, bool useSimd, ShadeContext& context) {
  WriterKind kind;
  if (!ChooseWriter(target.format, kind, context.layout)) return false;
  context.color = target.color;
  context.pitchBytes = target.pitchBytes;
  context.depth = target.depth;
  context.depthPitch = target.width;
  context.bytesPerPixel = static_cast<int32_t>(target.format.bitsPerPixel / 8);
  TextureMode mode = TextureMode::kNone;
  context.texels = nullptr;
  context.textureSize = 0;
  context.textureShift = 0;
  const Texture* texture = batch.texture;
  if (texture && texture->texels && texture->size > 0 && texture->size <= (1 << 15) &&
      (texture->size & (texture->size - 1)) == 0) {
    context.texels = texture->texels;
    context.textureSize = texture->size;
    while ((1 << context.textureShift) < texture->size) ++context.textureShift;
    // A one-texel texture filters to its texel; nearest needs no neighbour.
    mode = batch.bilinear && texture->size >= 2 ? TextureMode::kBilinear : TextureMode::kNearest;
  }
  context.shadeSpan =
      useSimd ? ForMode<true>(mode, batch.perspective, kind) : ForMode<false>(mode, batch.perspective, kind);
  return true;
}

}  // namespace raster
