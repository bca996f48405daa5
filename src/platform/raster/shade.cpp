#include "platform/raster/shade.h"

#include "platform/raster/setup.h"
#include "platform/pixel_layout.h"

#include <cstring>

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>
#define PRENDLE_RASTER_SSE2 1
#endif
// An AVX2 variant of the SSE2 code, chosen at run time where the processor has it.
#if defined(PLATFORM_LANES_AVX2)
#include "platform/wide_intrinsics.h"
#define PRENDLE_RASTER_AVX2 1
#define PRENDLE_TARGET_AVX2 PLATFORM_TARGET_AVX2
#endif
// And an AVX-512 one, sixteen pixels per step.
#if defined(PLATFORM_LANES_AVX512)
#define PRENDLE_RASTER_AVX512 1
#define PRENDLE_TARGET_AVX512 PLATFORM_TARGET_AVX512
#endif

namespace raster {
namespace {

// ---- Per pixel: depth, 1/z and the texture coordinates are evaluated from their planes at every
// pixel (with one division for perspective); texture positions become 24.8 texels. For bilinear
// filtering they are offset by -0.5 texel (texel centres) and +1/512 so that truncation rounds to
// the nearest 1/256; for nearest sampling they are taken as they are. The lit colour is affine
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

// ---- Scalar lanes.

inline uint32_t Channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

// (a (256 - w) + b w + 128) >> 8 for a, b <= 255 and 0 <= w <= 256: stays below 2^16.
inline uint32_t Lerp8(uint32_t a, uint32_t b, uint32_t w) { return (a * (256 - w) + b * w + 128) >> 8; }

inline uint32_t Modulate(uint32_t texel, uint32_t cr, uint32_t cg, uint32_t cb) {
  const uint32_t r = (Channel(texel, 16) * cr + 128) >> 8;
  const uint32_t g = (Channel(texel, 8) * cg + 128) >> 8;
  const uint32_t b = (Channel(texel, 0) * cb + 128) >> 8;
  return (r << 16) | (g << 8) | b;
}

inline int32_t TexelPosition(const ShadeContext& c, float coordinate) {
  return static_cast<int32_t>(ClampHigh(ClampLow0(coordinate * c.positionScale + c.positionOffset), c.positionHigh));
}

// Bilinear position to left/upper texel and weight of the right/lower one. The last texel centre
// becomes texel size - 2 with weight 256, so both neighbours always exist.
inline void BilinearAddress(const ShadeContext& c, int32_t position, int32_t& index, uint32_t& weight) {
  index = position >> 8;
  if (index > c.textureSize - 2) index = c.textureSize - 2;
  weight = static_cast<uint32_t>(position - (index << 8));
}

inline uint32_t SampleBilinear(const ShadeContext& c, float u, float v) {
  int32_t x, y;
  uint32_t fx, fy;
  BilinearAddress(c, TexelPosition(c, u), x, fx);
  BilinearAddress(c, TexelPosition(c, v), y, fy);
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

inline uint32_t SampleNearest(const ShadeContext& c, float u, float v) {
  const int32_t x = TexelPosition(c, u) >> 8, y = TexelPosition(c, v) >> 8;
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

template <TextureMode T, bool Perspective, WriterKind W>
void SpanScalar(const ShadeContext& c, const TriangleSetup& s, const RowValues& row, const SpanColour& colour,
                const SpanRow& out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) {
    const float kx = static_cast<float>(x - s.originX);
    const float depth = row.depth + s.depth.dx * kx;
    if (!(depth < out.depth[x])) continue;
    out.depth[x] = depth;
    MarkDrawn(out, x, 1);
    uint32_t texel = 0x00FFFFFF;
    if constexpr (T != TextureMode::kNone) {
      float u = row.u + s.u.dx * kx;
      float v = row.v + s.v.dx * kx;
      if constexpr (Perspective) {
        const float w = 1.0f / (row.q + s.q.dx * kx);
        u = u * w;
        v = v * w;
      }
      texel = T == TextureMode::kBilinear ? SampleBilinear(c, u, v) : SampleNearest(c, u, v);
    }
    uint32_t p = texel;
    if (!colour.unlit) {
      const int32_t k = x - x0;
      p = Modulate(texel, static_cast<uint32_t>(StepValue(colour.start[0], colour.step[0], k)) >> 16,
                   static_cast<uint32_t>(StepValue(colour.start[1], colour.step[1], k)) >> 16,
                   static_cast<uint32_t>(StepValue(colour.start[2], colour.step[2], k)) >> 16);
    }
    WritePixel<W>(c, out.color, x, p);
  }
}

#ifdef PRENDLE_RASTER_SSE2

// ---- SSE2: four pixels per step, the same arithmetic lane by lane. Canonical pixels are split
// into two vectors of 16-bit lanes (blue and red; green) for the filter and the modulation.

inline __m128i Lerp16(__m128i a, __m128i b, __m128i w, __m128i inverse) {
  const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, inverse), _mm_mullo_epi16(b, w));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
}

struct Split {
  __m128i redBlue, green;  // 0x00RR00BB and 0x000000GG per lane
};

inline Split SplitPixels(__m128i p) {
  return Split{_mm_and_si128(p, _mm_set1_epi32(0x00FF00FF)), _mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0xFF))};
}

inline __m128i BothHalves(__m128i weight) { return _mm_or_si128(weight, _mm_slli_epi32(weight, 16)); }

struct Texturing4 {
  __m128 scale, offset, high;
  __m128i lastLeft;  // size - 2
  __m128i shift;
};

inline __m128i TexelPosition4(const Texturing4& t, __m128 coordinate) {
  const __m128 p = _mm_add_ps(_mm_mul_ps(coordinate, t.scale), t.offset);
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(p, _mm_setzero_ps()), t.high));
}

inline void BilinearAddress4(const Texturing4& t, __m128i position, __m128i& index, __m128i& weight) {
  // Positions are below 2^21 and non-negative: a 16-bit minimum serves for the 32-bit lanes.
  index = _mm_min_epi16(_mm_srli_epi32(position, 8), t.lastLeft);
  weight = _mm_sub_epi32(position, _mm_slli_epi32(index, 8));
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

inline __m128i LaneValues(int32_t start, int32_t step) {
  const uint32_t s = static_cast<uint32_t>(start), d = static_cast<uint32_t>(step);
  return _mm_setr_epi32(static_cast<int32_t>(s), static_cast<int32_t>(s + d), static_cast<int32_t>(s + 2 * d),
                        static_cast<int32_t>(s + 3 * d));
}

// Texel addressing of up to kChunkPixels pixels, computed before any texel is read: the two
// passes have short dependency chains, so the processor overlaps many pixels' work, where one pass
// would wait on each pixel's division, addressing and loads in turn.
constexpr int32_t kChunkPixels = 64;

struct ChunkAddresses {
  alignas(16) int32_t index[kChunkPixels];       // left/upper texel
  alignas(16) int32_t weightX[kChunkPixels];      // fx in both 16-bit halves (bilinear)
  alignas(16) int32_t weightY[kChunkPixels];
  int32_t mask[kChunkPixels / 4];                 // depth-test result per group of four
};

template <TextureMode T, bool Perspective>
inline void AddressChunk(const TriangleSetup& s, const RowValues& row, const Texturing4& texturing,
                         float* depthRow, int32_t x, int32_t count, ChunkAddresses& a) {
  const __m128 depthAt = _mm_set1_ps(row.depth), depthDx = _mm_set1_ps(s.depth.dx);
  const __m128 qAt = _mm_set1_ps(row.q), qDx = _mm_set1_ps(s.q.dx);
  const __m128 uAt = _mm_set1_ps(row.u), uDx = _mm_set1_ps(s.u.dx);
  const __m128 vAt = _mm_set1_ps(row.v), vDx = _mm_set1_ps(s.v.dx);
  __m128 kx = _mm_add_ps(_mm_set1_ps(static_cast<float>(x - s.originX)), _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f));
  for (int32_t k = 0; k < count; k += 4, kx = _mm_add_ps(kx, _mm_set1_ps(4.0f))) {
    const int32_t n = count - k < 4 ? count - k : 4;
    float* d = depthRow + x + k;
    const __m128 depth = _mm_add_ps(depthAt, _mm_mul_ps(depthDx, kx));
    int mask;
    if (n == 4) {
      const __m128 stored = _mm_loadu_ps(d);
      const __m128 pass = _mm_cmplt_ps(depth, stored);
      mask = _mm_movemask_ps(pass);
      _mm_storeu_ps(d, _mm_or_ps(_mm_and_ps(pass, depth), _mm_andnot_ps(pass, stored)));
    } else {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, depth);
      mask = 0;
      for (int i = 0; i < n; ++i) {
        if (lanes[i] < d[i]) {
          d[i] = lanes[i];
          mask |= 1 << i;
        }
      }
    }
    a.mask[k / 4] = mask;
    if constexpr (T != TextureMode::kNone) {
      __m128 u = _mm_add_ps(uAt, _mm_mul_ps(uDx, kx));
      __m128 v = _mm_add_ps(vAt, _mm_mul_ps(vDx, kx));
      if constexpr (Perspective) {
        const __m128 w = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(qAt, _mm_mul_ps(qDx, kx)));
        u = _mm_mul_ps(u, w);
        v = _mm_mul_ps(v, w);
      }
      if constexpr (T == TextureMode::kBilinear) {
        __m128i tx, ty, fx, fy;
        BilinearAddress4(texturing, TexelPosition4(texturing, u), tx, fx);
        BilinearAddress4(texturing, TexelPosition4(texturing, v), ty, fy);
        _mm_store_si128(reinterpret_cast<__m128i*>(a.index + k), _mm_add_epi32(_mm_sll_epi32(ty, texturing.shift), tx));
        _mm_store_si128(reinterpret_cast<__m128i*>(a.weightX + k), BothHalves(fx));
        _mm_store_si128(reinterpret_cast<__m128i*>(a.weightY + k), BothHalves(fy));
      } else {
        const __m128i tx = _mm_srli_epi32(TexelPosition4(texturing, u), 8);
        const __m128i ty = _mm_srli_epi32(TexelPosition4(texturing, v), 8);
        _mm_store_si128(reinterpret_cast<__m128i*>(a.index + k), _mm_add_epi32(_mm_sll_epi32(ty, texturing.shift), tx));
      }
    }
  }
}

// t0: the texture's first row, t1: its second. The result stays split.
inline Split FilterBilinear4(const uint32_t* t0, const uint32_t* t1, const int32_t* index, __m128i wx, __m128i wy) {
  auto load2 = [](const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  const __m128 top01 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t0 + index[0]), load2(t0 + index[1])));
  const __m128 top23 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t0 + index[2]), load2(t0 + index[3])));
  const __m128 bottom01 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t1 + index[0]), load2(t1 + index[1])));
  const __m128 bottom23 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t1 + index[2]), load2(t1 + index[3])));
  const Split t00 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(2, 0, 2, 0))));
  const Split t10 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(3, 1, 3, 1))));
  const Split t01 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(2, 0, 2, 0))));
  const Split t11 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m128i full = _mm_set1_epi32(0x01000100);
  const __m128i ix = _mm_sub_epi32(full, wx), iy = _mm_sub_epi32(full, wy);
  const __m128i redBlue =
      Lerp16(Lerp16(t00.redBlue, t10.redBlue, wx, ix), Lerp16(t01.redBlue, t11.redBlue, wx, ix), wy, iy);
  const __m128i green = Lerp16(Lerp16(t00.green, t10.green, wx, ix), Lerp16(t01.green, t11.green, wx, ix), wy, iy);
  return Split{redBlue, green};
}

template <TextureMode T, bool Perspective, WriterKind W>
void SpanSse2(const ShadeContext& c, const TriangleSetup& s, const RowValues& row, const SpanColour& colour,
              const SpanRow& out, int32_t x0, int32_t x1) {
  const Texturing4 texturing{_mm_set1_ps(c.positionScale), _mm_set1_ps(c.positionOffset), _mm_set1_ps(c.positionHigh),
                             _mm_set1_epi32(c.textureSize - 2), _mm_cvtsi32_si128(c.textureShift)};
  __m128i r = LaneValues(colour.start[0], colour.step[0]), g = LaneValues(colour.start[1], colour.step[1]),
          b = LaneValues(colour.start[2], colour.step[2]);
  auto times4 = [](int32_t step) { return _mm_set1_epi32(static_cast<int32_t>(4u * static_cast<uint32_t>(step))); };
  const __m128i r4 = times4(colour.step[0]), g4 = times4(colour.step[1]), b4 = times4(colour.step[2]);
  // Locals rather than fields: the pixel stores may alias anything, so fields would be read again
  // after every store.
  const uint32_t* const texels = c.texels;
  const uint32_t* const texelsBelow = c.texels + c.textureSize;
  const bool unlit = colour.unlit;
  ChunkAddresses a;
  for (int32_t chunk = x0; chunk < x1; chunk += kChunkPixels) {
    const int32_t count = x1 - chunk < kChunkPixels ? x1 - chunk : kChunkPixels;
    AddressChunk<T, Perspective>(s, row, texturing, out.depth, chunk, count, a);
    MarkChunk<4>(out, chunk, a.mask, count);
    for (int32_t k = 0; k < count; k += 4) {
      const int mask = a.mask[k / 4];
      if (mask != 0) {
        __m128i p;
        if constexpr (T == TextureMode::kBilinear) {
          const Split texel = FilterBilinear4(texels, texelsBelow, a.index + k,
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(a.weightX + k)),
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(a.weightY + k)));
          p = unlit ? Join(texel) : ModulateSplit4(texel, r, g, b);
        } else {
          __m128i texel;
          if constexpr (T == TextureMode::kNearest) {
            const int32_t* i = a.index + k;
            texel = _mm_and_si128(_mm_setr_epi32(static_cast<int32_t>(texels[i[0]]), static_cast<int32_t>(texels[i[1]]),
                                                 static_cast<int32_t>(texels[i[2]]), static_cast<int32_t>(texels[i[3]])),
                                  _mm_set1_epi32(0x00FFFFFF));
          } else {
            texel = _mm_set1_epi32(0x00FFFFFF);
          }
          p = unlit ? texel : Modulate4(texel, r, g, b);
        }
        const int32_t x = chunk + k;
        if (count - k >= 4) {
          const __m128i maskVector =
              _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(mask), _mm_setr_epi32(1, 2, 4, 8)), _mm_setr_epi32(1, 2, 4, 8));
          WriteBlock<W>(c, out.color, x, p, mask, maskVector);
        } else {
          alignas(16) uint32_t pixels[4];
          _mm_store_si128(reinterpret_cast<__m128i*>(pixels), p);
          for (int i = 0; i < count - k; ++i) {
            if (mask & (1 << i)) WritePixel<W>(c, out.color, x + i, pixels[i]);
          }
        }
      }
      r = _mm_add_epi32(r, r4);
      g = _mm_add_epi32(g, g4);
      b = _mm_add_epi32(b, b4);
    }
  }
}

#endif  // PRENDLE_RASTER_SSE2

#ifdef PRENDLE_RASTER_AVX2

// ---- AVX2: eight pixels per step; the same arithmetic lane by lane as the SSE2 and scalar code.

struct Texturing8 {
  __m256 scale, offset, high;
  __m256i lastLeft;
  __m128i shift;
};

PRENDLE_TARGET_AVX2 inline __m256i TexelPosition8(const Texturing8& t, __m256 coordinate) {
  const __m256 p = _mm256_add_ps(_mm256_mul_ps(coordinate, t.scale), t.offset);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(p, _mm256_setzero_ps()), t.high));
}

PRENDLE_TARGET_AVX2 inline __m256i BothHalves8(__m256i weight) {
  return _mm256_or_si256(weight, _mm256_slli_epi32(weight, 16));
}

struct ChunkAddresses8 {
  alignas(32) int32_t index[kChunkPixels];
  alignas(32) int32_t weightX[kChunkPixels];
  alignas(32) int32_t weightY[kChunkPixels];
  int32_t mask[kChunkPixels / 8];
};

// Kept out of line: once per chunk, and the pixel loop keeps its registers.
template <TextureMode T, bool Perspective>
PRENDLE_TARGET_AVX2 __attribute__((noinline)) void AddressChunk8(const TriangleSetup& s, const RowValues& row, const Texturing8& texturing,
                                              float* depthRow, int32_t x, int32_t count, ChunkAddresses8& a) {
  const __m256 depthAt = _mm256_set1_ps(row.depth), depthDx = _mm256_set1_ps(s.depth.dx);
  const __m256 qAt = _mm256_set1_ps(row.q), qDx = _mm256_set1_ps(s.q.dx);
  const __m256 uAt = _mm256_set1_ps(row.u), uDx = _mm256_set1_ps(s.u.dx);
  const __m256 vAt = _mm256_set1_ps(row.v), vDx = _mm256_set1_ps(s.v.dx);
  __m256 kx = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x - s.originX)),
                            _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f));
  for (int32_t k = 0; k < count; k += 8, kx = _mm256_add_ps(kx, _mm256_set1_ps(8.0f))) {
    const int32_t n = count - k < 8 ? count - k : 8;
    float* d = depthRow + x + k;
    const __m256 depth = _mm256_add_ps(depthAt, _mm256_mul_ps(depthDx, kx));
    int mask;
    if (n == 8) {
      const __m256 stored = _mm256_loadu_ps(d);
      const __m256 pass = _mm256_cmp_ps(depth, stored, _CMP_LT_OQ);
      mask = _mm256_movemask_ps(pass);
      _mm256_storeu_ps(d, _mm256_blendv_ps(stored, depth, pass));
    } else {
      // The span's last lanes: masked loads and stores touch only the lanes inside it.
      const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      const __m256 stored = _mm256_maskload_ps(d, inside);
      const __m256 pass = _mm256_and_ps(_mm256_cmp_ps(depth, stored, _CMP_LT_OQ), _mm256_castsi256_ps(inside));
      mask = _mm256_movemask_ps(pass);
      _mm256_maskstore_ps(d, _mm256_castps_si256(pass), depth);
    }
    a.mask[k / 8] = mask;
    if constexpr (T != TextureMode::kNone) {
      __m256 u = _mm256_add_ps(uAt, _mm256_mul_ps(uDx, kx));
      __m256 v = _mm256_add_ps(vAt, _mm256_mul_ps(vDx, kx));
      if constexpr (Perspective) {
        const __m256 w = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(qAt, _mm256_mul_ps(qDx, kx)));
        u = _mm256_mul_ps(u, w);
        v = _mm256_mul_ps(v, w);
      }
      const __m256i pu = TexelPosition8(texturing, u), pv = TexelPosition8(texturing, v);
      if constexpr (T == TextureMode::kBilinear) {
        const __m256i tx = _mm256_min_epi32(_mm256_srli_epi32(pu, 8), texturing.lastLeft);
        const __m256i ty = _mm256_min_epi32(_mm256_srli_epi32(pv, 8), texturing.lastLeft);
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.index + k),
                           _mm256_add_epi32(_mm256_sll_epi32(ty, texturing.shift), tx));
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.weightX + k),
                           BothHalves8(_mm256_sub_epi32(pu, _mm256_slli_epi32(tx, 8))));
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.weightY + k),
                           BothHalves8(_mm256_sub_epi32(pv, _mm256_slli_epi32(ty, 8))));
      } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.index + k),
                           _mm256_add_epi32(_mm256_sll_epi32(_mm256_srli_epi32(pv, 8), texturing.shift),
                                            _mm256_srli_epi32(pu, 8)));
      }
    }
  }
}

PRENDLE_TARGET_AVX2 inline __m256i Lerp16x8(__m256i a, __m256i b, __m256i w, __m256i inverse) {
  const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, inverse), _mm256_mullo_epi16(b, w));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

struct Split8 {
  __m256i redBlue, green;
};

PRENDLE_TARGET_AVX2 inline Split8 SplitPixels8(__m256i p) {
  return Split8{_mm256_and_si256(p, _mm256_set1_epi32(0x00FF00FF)),
                _mm256_and_si256(_mm256_srli_epi32(p, 8), _mm256_set1_epi32(0xFF))};
}

PRENDLE_TARGET_AVX2 inline __m256i Join8(const Split8& s) {
  return _mm256_or_si256(s.redBlue, _mm256_slli_epi32(s.green, 8));
}

// The four texels of eight pixels: pixel i's upper left one in lane i of t00, its right neighbour
// in t10, the two below in t01 and t11. Where the pixels' upper left texels lie within seven
// columns and two rows (as where the texture is magnified or mildly minified along the span), one
// load of eight texels per row and lane permutes serve all of them; otherwise each pixel's pairs
// are loaded on their own.
struct Quads8 {
  __m256i t00, t10, t01, t11;
};

// What the windows need of the level being drawn from.
struct Window8 {
  int32_t shift;       // log2 of the level's edge
  int32_t columnMask;  // edge - 1
  // The largest upper left index whose eight texels two rows below (one row below) end inside the
  // level: negative for the smallest levels, which then never take a window.
  int32_t limitTwoRows, limitOneRow;
};

PRENDLE_TARGET_AVX2 inline __attribute__((always_inline)) Quads8 FetchQuads8(const uint32_t* t0, const uint32_t* t1,
                                                                             const int32_t* index, const Window8& w) {
  // Along a span the texel column and row each run one way (a projected coordinate is monotonic
  // between the span's ends), so the first and last pixels give the group's least column and row;
  // the test below rejects any group where that does not hold.
  const int32_t first = index[0], last = index[7];
  const int32_t column0 = first & w.columnMask, column7 = last & w.columnMask;
  const int32_t row0 = first >> w.shift, row7 = last >> w.shift;
  const int32_t base = ((row0 < row7 ? row0 : row7) << w.shift) + (column0 < column7 ? column0 : column7);
  if (base <= w.limitOneRow) {
    const __m256i edge = _mm256_set1_epi32(w.columnMask + 1);
    __m256i offset = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(index)),
                                      _mm256_set1_epi32(base));
    // Lanes one row further down: their offsets are edge + column offset.
    const __m256i below = _mm256_cmpgt_epi32(offset, _mm256_sub_epi32(edge, _mm256_set1_epi32(1)));
    offset = _mm256_sub_epi32(offset, _mm256_and_si256(below, edge));
    // Unsigned: an offset below zero wraps to a large one and fails too.
    const __m256i inside = _mm256_cmpeq_epi32(_mm256_min_epu32(offset, _mm256_set1_epi32(6)), offset);
    const int belowLanes = _mm256_movemask_epi8(below);
    if (_mm256_movemask_epi8(inside) == -1 && (belowLanes == 0 || base <= w.limitTwoRows)) {
      const __m256i right = _mm256_add_epi32(offset, _mm256_set1_epi32(1));
      const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t0 + base));
      const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + base));
      const __m256i lowerLeft = _mm256_permutevar8x32_epi32(lower, offset);
      const __m256i lowerRight = _mm256_permutevar8x32_epi32(lower, right);
      Quads8 q{_mm256_permutevar8x32_epi32(upper, offset), _mm256_permutevar8x32_epi32(upper, right), lowerLeft,
               lowerRight};
      if (belowLanes != 0) {
        const __m256i lowest =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + (w.columnMask + 1) + base));
        q.t00 = _mm256_blendv_epi8(q.t00, lowerLeft, below);
        q.t10 = _mm256_blendv_epi8(q.t10, lowerRight, below);
        q.t01 = _mm256_blendv_epi8(lowerLeft, _mm256_permutevar8x32_epi32(lowest, offset), below);
        q.t11 = _mm256_blendv_epi8(lowerRight, _mm256_permutevar8x32_epi32(lowest, right), below);
      }
      return q;
    }
  }
  auto load2 = [](const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  auto pair = [&](const uint32_t* base, int i) { return _mm_unpacklo_epi64(load2(base + index[i]), load2(base + index[i + 1])); };
  // Per 128-bit lane as in the SSE2 code: pixels 0-3 in the low lane, 4-7 in the high one.
  const __m256 top01 = _mm256_castsi256_ps(_mm256_set_m128i(pair(t0, 4), pair(t0, 0)));
  const __m256 top23 = _mm256_castsi256_ps(_mm256_set_m128i(pair(t0, 6), pair(t0, 2)));
  const __m256 bottom01 = _mm256_castsi256_ps(_mm256_set_m128i(pair(t1, 4), pair(t1, 0)));
  const __m256 bottom23 = _mm256_castsi256_ps(_mm256_set_m128i(pair(t1, 6), pair(t1, 2)));
  return Quads8{_mm256_castps_si256(_mm256_shuffle_ps(top01, top23, _MM_SHUFFLE(2, 0, 2, 0))),
                _mm256_castps_si256(_mm256_shuffle_ps(top01, top23, _MM_SHUFFLE(3, 1, 3, 1))),
                _mm256_castps_si256(_mm256_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(2, 0, 2, 0))),
                _mm256_castps_si256(_mm256_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(3, 1, 3, 1)))};
}

PRENDLE_TARGET_AVX2 inline __attribute__((always_inline)) Split8 FilterBilinear8(const uint32_t* t0, const uint32_t* t1, const int32_t* index,
                                                  const Window8& window, __m256i wx, __m256i wy) {
  const Quads8 quads = FetchQuads8(t0, t1, index, window);
  const __m256i t00 = quads.t00, t10 = quads.t10, t01 = quads.t01, t11 = quads.t11;
  const __m256i full = _mm256_set1_epi32(0x01000100);
  const __m256i ix = _mm256_sub_epi32(full, wx), iy = _mm256_sub_epi32(full, wy);
  const __m256i redBlueMask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i redBlue = Lerp16x8(Lerp16x8(_mm256_and_si256(t00, redBlueMask), _mm256_and_si256(t10, redBlueMask), wx, ix),
                                   Lerp16x8(_mm256_and_si256(t01, redBlueMask), _mm256_and_si256(t11, redBlueMask), wx, ix),
                                   wy, iy);
  // Green of the upper texel in the low half of each lane, of the lower one in the high half, so
  // one across step serves both rows; the step down then weighs the halves against each other and
  // adds them (the same sum and rounding as Lerp16x8, which never exceeds 16 bits).
  auto greens = [&](__m256i upper, __m256i lower) PRENDLE_TARGET_AVX2 {
    return _mm256_and_si256(_mm256_blend_epi16(_mm256_srli_epi32(upper, 8), _mm256_slli_epi32(lower, 8), 0xAA),
                            redBlueMask);
  };
  const __m256i across = Lerp16x8(greens(t00, t01), greens(t10, t11), wx, ix);
  const __m256i down = _mm256_madd_epi16(across, _mm256_blend_epi16(iy, wy, 0xAA));
  const __m256i green = _mm256_srli_epi32(_mm256_add_epi32(down, _mm256_set1_epi32(128)), 8);
  return Split8{redBlue, green};
}

PRENDLE_TARGET_AVX2 inline __m256i ModulateSplit8(const Split8& s, __m256i r, __m256i g, __m256i b) {
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i factorRedBlue =
      _mm256_or_si256(_mm256_srli_epi32(b, 16), _mm256_and_si256(r, _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
  const __m256i redBlue = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s.redBlue, factorRedBlue), round), 8);
  const __m256i green =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s.green, _mm256_srli_epi32(g, 16)), round), 8);
  return _mm256_or_si256(redBlue, _mm256_slli_epi32(green, 8));
}

PRENDLE_TARGET_AVX2 inline __m256i Modulate8(__m256i texel, __m256i r, __m256i g, __m256i b) {
  return ModulateSplit8(SplitPixels8(texel), r, g, b);
}

PRENDLE_TARGET_AVX2 inline __m256i LaneValues8(int32_t start, int32_t step) {
  const uint32_t s = static_cast<uint32_t>(start), d = static_cast<uint32_t>(step);
  return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(s)),
                          _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(d)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

PRENDLE_TARGET_AVX2 inline __m256i Times8(int32_t step) {
  return _mm256_set1_epi32(static_cast<int32_t>(8u * static_cast<uint32_t>(step)));
}

template <TextureMode T, bool Perspective, WriterKind W>
PRENDLE_TARGET_AVX2 void SpanAvx2(const ShadeContext& c, const TriangleSetup& s, const RowValues& row,
                                  const SpanColour& colour, const SpanRow& out, int32_t x0, int32_t x1) {
  const Texturing8 texturing{_mm256_set1_ps(c.positionScale), _mm256_set1_ps(c.positionOffset),
                             _mm256_set1_ps(c.positionHigh), _mm256_set1_epi32(c.textureSize - 2),
                             _mm_cvtsi32_si128(c.textureShift)};
  __m256i r = LaneValues8(colour.start[0], colour.step[0]), g = LaneValues8(colour.start[1], colour.step[1]),
          b = LaneValues8(colour.start[2], colour.step[2]);
  const __m256i r8 = Times8(colour.step[0]), g8 = Times8(colour.step[1]), b8 = Times8(colour.step[2]);
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  // Locals rather than fields: the pixel stores may alias anything, so fields would be read again
  // after every store.
  const uint32_t* const texels = c.texels;
  const uint32_t* const texelsBelow = c.texels + c.textureSize;
  // Eight texels from one row below index i end at i + textureSize + 7, from two rows below at
  // i + 2 textureSize + 7; both must stay inside the level's textureSize^2.
  const int32_t area = c.textureSize * c.textureSize;
  const Window8 window{c.textureShift, c.textureSize - 1, area - 2 * c.textureSize - 8, area - c.textureSize - 8};
  const bool unlit = colour.unlit;
  float* const depthRow = out.depth;
  uint8_t* const colorRow = out.color;
  // The row below's depth and colour lines are asked for while this row's arithmetic runs, so
  // that they are in the cache when its span comes (a prefetch never faults).
  const float* const nextDepth = depthRow + c.depthPitch;
  const uint8_t* const nextColor = colorRow + c.pitchBytes;
  const int64_t bytesPerPixel = c.bytesPerPixel;
  ChunkAddresses8 a;
  for (int32_t chunk = x0; chunk < x1; chunk += kChunkPixels) {
    const int32_t count = x1 - chunk < kChunkPixels ? x1 - chunk : kChunkPixels;
    AddressChunk8<T, Perspective>(s, row, texturing, out.depth, chunk, count, a);
    MarkChunk<8>(out, chunk, a.mask, count);
    for (int32_t k = 0; k < count; k += 8) {
      if ((k & 15) == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(nextDepth + chunk + k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(nextColor + bytesPerPixel * (chunk + k)), _MM_HINT_T0);
      }
      const int mask = a.mask[k / 8];
      if (mask != 0) {
        __m256i p;
        if constexpr (T == TextureMode::kBilinear) {
          const Split8 texel = FilterBilinear8(texels, texelsBelow, a.index + k, window,
                                               _mm256_load_si256(reinterpret_cast<const __m256i*>(a.weightX + k)),
                                               _mm256_load_si256(reinterpret_cast<const __m256i*>(a.weightY + k)));
          p = unlit ? Join8(texel) : ModulateSplit8(texel, r, g, b);
        } else {
          __m256i texel;
          if constexpr (T == TextureMode::kNearest) {
            texel = _mm256_and_si256(
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(texels),
                                       _mm256_load_si256(reinterpret_cast<const __m256i*>(a.index + k)), 4),
                _mm256_set1_epi32(0x00FFFFFF));
          } else {
            texel = _mm256_set1_epi32(0x00FFFFFF);
          }
          p = unlit ? texel : Modulate8(texel, r, g, b);
        }
        const int32_t x = chunk + k;
        if (count - k >= 8) {
          if constexpr (W == WriterKind::kXrgb32) {
            __m256i* d = reinterpret_cast<__m256i*>(out.color + 4 * static_cast<int64_t>(x));
            if (mask == 0xFF) {
              _mm256_storeu_si256(d, p);
            } else {
              const __m256i keep = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(mask), bits), bits);
              _mm256_storeu_si256(d, _mm256_blendv_epi8(_mm256_loadu_si256(d), p, keep));
            }
          } else if (W == WriterKind::kBgr24 || W == WriterKind::kRgb24 ? mask == 0xFF : false) {
            // Per 128-bit lane the bytes of four pixels, 12 of them; the first 16-byte store's
            // last four bytes are overwritten by the second lane's.
            const __m256i order = W == WriterKind::kBgr24
                                      ? _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                                         5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
                                      : _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                         5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
            const __m256i packed = _mm256_shuffle_epi8(p, order);
            uint8_t* d = out.color + 3 * static_cast<int64_t>(x);
            const __m128i high = _mm256_extracti128_si256(packed, 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12), high);
            const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(high, 8)));
            std::memcpy(d + 20, &last, 4);
          } else {
            const __m256i keep = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(mask), bits), bits);
            WriteBlock<W>(c, out.color, x, _mm256_castsi256_si128(p), mask & 0xF, _mm256_castsi256_si128(keep));
            WriteBlock<W>(c, out.color, x + 4, _mm256_extracti128_si256(p, 1), mask >> 4, _mm256_extracti128_si256(keep, 1));
          }
        } else if constexpr (W == WriterKind::kXrgb32) {
          const __m256i keep = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(mask), bits), bits);
          _mm256_maskstore_epi32(reinterpret_cast<int*>(out.color + 4 * static_cast<int64_t>(x)), keep, p);
        } else {
          alignas(32) uint32_t pixels[8];
          _mm256_store_si256(reinterpret_cast<__m256i*>(pixels), p);
          for (int bitsLeft = mask; bitsLeft != 0; bitsLeft &= bitsLeft - 1) {
            const int i = __builtin_ctz(static_cast<unsigned>(bitsLeft));
            WritePixel<W>(c, out.color, x + i, pixels[i]);
          }
        }
      }
      r = _mm256_add_epi32(r, r8);
      g = _mm256_add_epi32(g, g8);
      b = _mm256_add_epi32(b, b8);
    }
  }
}

#endif  // PRENDLE_RASTER_AVX2

#ifdef PRENDLE_RASTER_AVX512

// ---- AVX-512: sixteen pixels per step; the same arithmetic lane by lane as the narrower code. The
// depth test leaves an opmask that every later step and the pixel stores take, so the span's last
// pixels and the pixels that fail the test need no code of their own.

// The helpers are small and take and give whole registers: always inlined, or the registers would
// go through memory at every call.
#define PRENDLE_INLINE_AVX512 PRENDLE_TARGET_AVX512 inline __attribute__((always_inline))

struct Texturing16 {
  __m512 scale, offset, high;
  __m512i lastLeft;
  __m128i shift;
};

PRENDLE_INLINE_AVX512 __m512i TexelPosition16(const Texturing16& t, __m512 coordinate) {
  const __m512 p = _mm512_add_ps(_mm512_mul_ps(coordinate, t.scale), t.offset);
  return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(p, _mm512_setzero_ps()), t.high));
}

PRENDLE_INLINE_AVX512 __m512i BothHalves16(__m512i weight) {
  return _mm512_or_si512(weight, _mm512_slli_epi32(weight, 16));
}

// Sixteen lanes run through a chunk in half the steps: a longer one keeps as much work in flight
// (128 pixels measured a few per cent faster than 64 here).
constexpr int32_t kChunk16 = 128;

struct ChunkAddresses16 {
  alignas(64) int32_t index[kChunk16];
  alignas(64) int32_t weightX[kChunk16];
  alignas(64) int32_t weightY[kChunk16];
  __mmask16 mask[kChunk16 / 16];
};

// A chunk's depth-test results as drawn pixels, recorded before it is shaded (as MarkChunk does for
// the narrower lanes): the masks side by side are the chunk's bits, a word per 64 pixels.
PRENDLE_INLINE_AVX512 void MarkChunk16(const SpanRow& out, int32_t x, const __mmask16* masks, int32_t count) {
  if (!out.drawn) return;
  uint16_t bits[kChunk16 / 16] = {};
  for (int32_t k = 0; k < count; k += 16) bits[k / 16] = masks[k / 16];
  for (int32_t i = 0; i < kChunk16 / 64; ++i) {
    uint64_t pixels;  // little-endian: pixel x + 64 i + j is bit j
    std::memcpy(&pixels, bits + 4 * i, sizeof pixels);
    MarkDrawn(out, x + 64 * i, pixels);
  }
}

template <TextureMode T, bool Perspective>
PRENDLE_INLINE_AVX512 void AddressChunk16(const TriangleSetup& s, const RowValues& row,
                                                 const Texturing16& texturing, float* depthRow, int32_t x,
                                                 int32_t count, ChunkAddresses16& a) {
  const __m512 depthAt = _mm512_set1_ps(row.depth), depthDx = _mm512_set1_ps(s.depth.dx);
  const __m512 qAt = _mm512_set1_ps(row.q), qDx = _mm512_set1_ps(s.q.dx);
  const __m512 uAt = _mm512_set1_ps(row.u), uDx = _mm512_set1_ps(s.u.dx);
  const __m512 vAt = _mm512_set1_ps(row.v), vDx = _mm512_set1_ps(s.v.dx);
  __m512 kx = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(x - s.originX)),
                            _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f,
                                           12.0f, 13.0f, 14.0f, 15.0f));
  for (int32_t k = 0; k < count; k += 16, kx = _mm512_add_ps(kx, _mm512_set1_ps(16.0f))) {
    float* d = depthRow + x + k;
    const __m512 depth = _mm512_add_ps(depthAt, _mm512_mul_ps(depthDx, kx));
    // Lanes past the span's end are masked off: neither read nor written.
    const __mmask16 inside =
        count - k >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (count - k)) - 1);
    __mmask16 pass;
    if (inside == 0xFFFF) {
      const __m512 stored = _mm512_loadu_ps(d);
      pass = _mm512_cmp_ps_mask(depth, stored, _CMP_LT_OQ);
      _mm512_storeu_ps(d, _mm512_mask_blend_ps(pass, stored, depth));
    } else {
      const __m512 stored = _mm512_maskz_loadu_ps(inside, d);
      pass = _mm512_mask_cmp_ps_mask(inside, depth, stored, _CMP_LT_OQ);
      alignas(64) float lanes[16];
      _mm512_store_ps(lanes, depth);
      for (unsigned bitsLeft = pass; bitsLeft != 0; bitsLeft &= bitsLeft - 1) {
        const int i = __builtin_ctz(bitsLeft);
        d[i] = lanes[i];
      }
    }
    a.mask[k / 16] = pass;
    if constexpr (T != TextureMode::kNone) {
      __m512 u = _mm512_add_ps(uAt, _mm512_mul_ps(uDx, kx));
      __m512 v = _mm512_add_ps(vAt, _mm512_mul_ps(vDx, kx));
      if constexpr (Perspective) {
        const __m512 w = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(qAt, _mm512_mul_ps(qDx, kx)));
        u = _mm512_mul_ps(u, w);
        v = _mm512_mul_ps(v, w);
      }
      const __m512i pu = TexelPosition16(texturing, u), pv = TexelPosition16(texturing, v);
      if constexpr (T == TextureMode::kBilinear) {
        const __m512i tx = _mm512_min_epi32(_mm512_srli_epi32(pu, 8), texturing.lastLeft);
        const __m512i ty = _mm512_min_epi32(_mm512_srli_epi32(pv, 8), texturing.lastLeft);
        _mm512_store_si512(a.index + k, _mm512_add_epi32(_mm512_sll_epi32(ty, texturing.shift), tx));
        _mm512_store_si512(a.weightX + k, BothHalves16(_mm512_sub_epi32(pu, _mm512_slli_epi32(tx, 8))));
        _mm512_store_si512(a.weightY + k, BothHalves16(_mm512_sub_epi32(pv, _mm512_slli_epi32(ty, 8))));
      } else {
        _mm512_store_si512(a.index + k, _mm512_add_epi32(_mm512_sll_epi32(_mm512_srli_epi32(pv, 8), texturing.shift),
                                                         _mm512_srli_epi32(pu, 8)));
      }
    }
  }
}

PRENDLE_INLINE_AVX512 __m512i Lerp16x16(__m512i a, __m512i b, __m512i w, __m512i inverse) {
  const __m512i sum = _mm512_add_epi16(_mm512_mullo_epi16(a, inverse), _mm512_mullo_epi16(b, w));
  return _mm512_srli_epi16(_mm512_add_epi16(sum, _mm512_set1_epi16(128)), 8);
}

struct Split16 {
  __m512i redBlue, green;
};

PRENDLE_INLINE_AVX512 Split16 SplitPixels16(__m512i p) {
  return Split16{_mm512_and_si512(p, _mm512_set1_epi32(0x00FF00FF)),
                 _mm512_and_si512(_mm512_srli_epi32(p, 8), _mm512_set1_epi32(0xFF))};
}

PRENDLE_INLINE_AVX512 __m512i Join16(const Split16& s) {
  return _mm512_or_si512(s.redBlue, _mm512_slli_epi32(s.green, 8));
}

// Green of the upper texel in the low half of each lane, of the lower one in the high half.
PRENDLE_INLINE_AVX512 __m512i Greens16(__m512i upper, __m512i lower) {
  return _mm512_and_si512(
      _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi32(upper, 8), _mm512_slli_epi32(lower, 8)),
      _mm512_set1_epi32(0x00FF00FF));
}

// The two horizontally adjacent texels of sixteen pixels, one row: pixel i's left texel in lane i
// of `left`, its right one in lane i of `right`. One 64-bit load per pixel: on this kind of
// processor that beats the 64-bit gathers (_mm512_i32gather_epi64 of eight pairs) by a good margin.
PRENDLE_INLINE_AVX512 __m128i TexelPairs2(const uint32_t* base, const int32_t* index) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + index[0])),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + index[1])));
}

PRENDLE_INLINE_AVX512 __m512i TexelPairs8(const uint32_t* base, const int32_t* index) {
  const __m256i low = _mm256_set_m128i(TexelPairs2(base, index + 2), TexelPairs2(base, index));
  const __m256i high = _mm256_set_m128i(TexelPairs2(base, index + 6), TexelPairs2(base, index + 4));
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

PRENDLE_INLINE_AVX512 void TexelPairs16(const uint32_t* base, const int32_t* index, __m512i& left, __m512i& right) {
  const __m512i low = TexelPairs8(base, index), high = TexelPairs8(base, index + 8);
  left = _mm512_permutex2var_epi32(low, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), high);
  right = _mm512_permutex2var_epi32(low, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), high);
}

PRENDLE_INLINE_AVX512 Split16 FilterBilinear16(const uint32_t* t0, const uint32_t* t1, const int32_t* index,
                                                     __m512i wx, __m512i wy) {
  __m512i t00, t10, t01, t11;
  TexelPairs16(t0, index, t00, t10);
  TexelPairs16(t1, index, t01, t11);
  const __m512i full = _mm512_set1_epi32(0x01000100);
  const __m512i ix = _mm512_sub_epi32(full, wx), iy = _mm512_sub_epi32(full, wy);
  const __m512i redBlueMask = _mm512_set1_epi32(0x00FF00FF);
  const __m512i redBlue =
      Lerp16x16(Lerp16x16(_mm512_and_si512(t00, redBlueMask), _mm512_and_si512(t10, redBlueMask), wx, ix),
                Lerp16x16(_mm512_and_si512(t01, redBlueMask), _mm512_and_si512(t11, redBlueMask), wx, ix), wy, iy);
  // One step across serves both rows' greens; the step down weighs the halves against each other
  // and adds them (the AVX2 code's sums and rounding).
  const __m512i across = Lerp16x16(Greens16(t00, t01), Greens16(t10, t11), wx, ix);
  const __m512i down = _mm512_madd_epi16(across, _mm512_mask_blend_epi16(0xAAAAAAAAu, iy, wy));
  const __m512i green = _mm512_srli_epi32(_mm512_add_epi32(down, _mm512_set1_epi32(128)), 8);
  return Split16{redBlue, green};
}

PRENDLE_INLINE_AVX512 __m512i ModulateSplit16(const Split16& s, __m512i r, __m512i g, __m512i b) {
  const __m512i round = _mm512_set1_epi16(128);
  const __m512i factorRedBlue = _mm512_or_si512(
      _mm512_srli_epi32(b, 16), _mm512_and_si512(r, _mm512_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
  const __m512i redBlue =
      _mm512_srli_epi16(_mm512_add_epi16(_mm512_mullo_epi16(s.redBlue, factorRedBlue), round), 8);
  const __m512i green =
      _mm512_srli_epi16(_mm512_add_epi16(_mm512_mullo_epi16(s.green, _mm512_srli_epi32(g, 16)), round), 8);
  return _mm512_or_si512(redBlue, _mm512_slli_epi32(green, 8));
}

PRENDLE_INLINE_AVX512 __m512i LaneValues16(int32_t start, int32_t step) {
  return _mm512_add_epi32(_mm512_set1_epi32(start),
                          _mm512_mullo_epi32(_mm512_set1_epi32(step),
                                             _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

PRENDLE_INLINE_AVX512 __m512i Times16(int32_t step) {
  return _mm512_set1_epi32(static_cast<int32_t>(16u * static_cast<uint32_t>(step)));
}

// Byte order of sixteen 24-bit pixels from sixteen canonical ones: 48 bytes, the rest zero.
PRENDLE_INLINE_AVX512 __m512i Order24(bool redFirst) {
  alignas(64) int8_t order[64];
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 3; ++j) order[3 * i + j] = static_cast<int8_t>(4 * i + (redFirst ? 2 - j : j));
  }
  for (int i = 48; i < 64; ++i) order[i] = 0;
  return _mm512_load_si512(order);
}

// Writes the pixels of `mask` (bit i: pixel x + i) of sixteen at x; `whole`: all sixteen are inside
// the span. Masked stores cost far more than plain ones here where their lines are not in the cache
// (as the target's rows mostly are not), so a block inside the span is read, blended and stored
// whole, and the span's last pixels are written one by one.
template <WriterKind W>
PRENDLE_INLINE_AVX512 void WriteBlock16(const ShadeContext& c, uint8_t* row, int32_t x, __m512i p, __mmask16 mask,
                                        bool whole, __m512i order24) {
  if (!whole || W == WriterKind::kGeneric) {
    alignas(64) uint32_t pixels[16];
    _mm512_store_si512(pixels, p);
    for (unsigned bitsLeft = mask; bitsLeft != 0; bitsLeft &= bitsLeft - 1) {
      const int i = __builtin_ctz(bitsLeft);
      WritePixel<W>(c, row, x + i, pixels[i]);
    }
    return;
  }
  if constexpr (W == WriterKind::kXrgb32 || W == WriterKind::kXbgr32) {
    if constexpr (W == WriterKind::kXbgr32) {
      // Per pixel bytes 2, 1, 0 and a zero.
      const __m512i swap = _mm512_set4_epi32(static_cast<int32_t>(0x800C0D0Eu), static_cast<int32_t>(0x8008090Au),
                                             static_cast<int32_t>(0x80040506u), static_cast<int32_t>(0x80000102u));
      p = _mm512_shuffle_epi8(p, swap);
    }
    uint8_t* d = row + 4 * static_cast<int64_t>(x);
    if (mask != 0xFFFF) p = _mm512_mask_blend_epi32(mask, _mm512_loadu_si512(d), p);
    _mm512_storeu_si512(d, p);
  } else if constexpr (W == WriterKind::kBgr24 || W == WriterKind::kRgb24) {
    __m512i bytes = _mm512_permutexvar_epi8(order24, p);
    uint8_t* d = row + 3 * static_cast<int64_t>(x);
    if (mask != 0xFFFF) {
      const __mmask64 keep = _mm512_movepi8_mask(_mm512_permutexvar_epi8(order24, _mm512_movm_epi32(mask)));
      const __m512i old = _mm512_inserti32x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 32)), 2);
      bytes = _mm512_mask_blend_epi8(keep, old, bytes);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_castsi512_si256(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm512_extracti32x4_epi32(bytes, 2));
  } else if constexpr (W == WriterKind::kPacked16) {
    __m512i value = _mm512_setzero_si512();
    for (int i = 0; i < 3; ++i) {
      const __m512i channel = _mm512_and_si512(_mm512_srli_epi32(p, 16 - 8 * i), _mm512_set1_epi32(0xFF));
      value = _mm512_or_si512(value, _mm512_sll_epi32(_mm512_srl_epi32(channel, _mm_cvtsi32_si128(c.layout.drop[i])),
                                                      _mm_cvtsi32_si128(c.layout.shift[i])));
    }
    __m256i packed = _mm512_cvtepi32_epi16(value);
    __m256i* d = reinterpret_cast<__m256i*>(row + 2 * static_cast<int64_t>(x));
    if (mask != 0xFFFF) packed = _mm256_mask_blend_epi16(mask, _mm256_loadu_si256(d), packed);
    _mm256_storeu_si256(d, packed);
  }
}

template <TextureMode T, bool Perspective, WriterKind W>
PRENDLE_TARGET_AVX512 void SpanAvx512(const ShadeContext& c, const TriangleSetup& s, const RowValues& row,
                                      const SpanColour& colour, const SpanRow& out, int32_t x0, int32_t x1) {
  const Texturing16 texturing{_mm512_set1_ps(c.positionScale), _mm512_set1_ps(c.positionOffset),
                              _mm512_set1_ps(c.positionHigh), _mm512_set1_epi32(c.textureSize - 2),
                              _mm_cvtsi32_si128(c.textureShift)};
  __m512i r = LaneValues16(colour.start[0], colour.step[0]), g = LaneValues16(colour.start[1], colour.step[1]),
          b = LaneValues16(colour.start[2], colour.step[2]);
  const __m512i r16 = Times16(colour.step[0]), g16 = Times16(colour.step[1]), b16 = Times16(colour.step[2]);
  const __m512i order24 = W == WriterKind::kBgr24 || W == WriterKind::kRgb24 ? Order24(W == WriterKind::kRgb24)
                                                                             : _mm512_setzero_si512();
  // Locals rather than fields: the pixel stores may alias anything, so fields would be read again
  // after every store.
  const uint32_t* const texels = c.texels;
  const uint32_t* const texelsBelow = c.texels + c.textureSize;
  const bool unlit = colour.unlit;
  float* const depthRow = out.depth;
  uint8_t* const colorRow = out.color;
  // The spans of a triangle come row after row, and the rows of a large target have mostly left
  // the cache: the depth and colour lines of the row below are asked for while this row's
  // arithmetic runs, so that they are there when its span comes. (A prefetch never faults, so the
  // row below the last one costs nothing.)
  const float* const nextDepth = depthRow + c.depthPitch;
  const uint8_t* const nextColor = colorRow + c.pitchBytes;
  const int64_t bytesPerPixel = c.bytesPerPixel;
  ChunkAddresses16 a;
  for (int32_t chunk = x0; chunk < x1; chunk += kChunk16) {
    const int32_t count = x1 - chunk < kChunk16 ? x1 - chunk : kChunk16;
    AddressChunk16<T, Perspective>(s, row, texturing, depthRow, chunk, count, a);
    MarkChunk16(out, chunk, a.mask, count);
    for (int32_t k = 0; k < count; k += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(nextDepth + chunk + k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(nextColor + bytesPerPixel * (chunk + k)), _MM_HINT_T0);
      const __mmask16 mask = a.mask[k / 16];
      if (mask != 0) {
        __m512i p;
        if constexpr (T == TextureMode::kBilinear) {
          const Split16 texel = FilterBilinear16(texels, texelsBelow, a.index + k, _mm512_load_si512(a.weightX + k),
                                                 _mm512_load_si512(a.weightY + k));
          p = unlit ? Join16(texel) : ModulateSplit16(texel, r, g, b);
        } else {
          __m512i texel;
          if constexpr (T == TextureMode::kNearest) {
            texel = _mm512_and_si512(_mm512_i32gather_epi32(_mm512_load_si512(a.index + k), texels, 4),
                                     _mm512_set1_epi32(0x00FFFFFF));
          } else {
            texel = _mm512_set1_epi32(0x00FFFFFF);
          }
          p = unlit ? texel : ModulateSplit16(SplitPixels16(texel), r, g, b);
        }
        WriteBlock16<W>(c, colorRow, chunk + k, p, mask, count - k >= 16, order24);
      }
      r = _mm512_add_epi32(r, r16);
      g = _mm512_add_epi32(g, g16);
      b = _mm512_add_epi32(b, b16);
    }
  }
}

#endif  // PRENDLE_RASTER_AVX512


template <Lanes L, TextureMode T, bool Perspective, WriterKind W>
void ShadeSpan(const void* context, const TriangleSetup& s, int32_t y, int32_t x0, int32_t x1) {
  const ShadeContext& c = *static_cast<const ShadeContext*>(context);
  const RowValues row = StartRow(s, y);
  const SpanColour colour = ColourAlong(s, row, x0, x1);
  const SpanRow out{c.depth + static_cast<int64_t>(y) * c.depthPitch, c.color + static_cast<int64_t>(y) * c.pitchBytes,
                    c.drawn ? c.drawn + static_cast<int64_t>(y) * c.drawnPitch : nullptr};
#ifdef PRENDLE_RASTER_AVX512
  if constexpr (L == Lanes::kAvx512) {
    SpanAvx512<T, Perspective, W>(c, s, row, colour, out, x0, x1);
    return;
  }
#endif
#ifdef PRENDLE_RASTER_AVX2
  if constexpr (L == Lanes::kAvx2 || L == Lanes::kAvx512) {
    SpanAvx2<T, Perspective, W>(c, s, row, colour, out, x0, x1);
    return;
  }
#endif
#ifdef PRENDLE_RASTER_SSE2
  if constexpr (L != Lanes::kScalar) {
    SpanSse2<T, Perspective, W>(c, s, row, colour, out, x0, x1);
    return;
  }
#endif
  SpanScalar<T, Perspective, W>(c, s, row, colour, out, x0, x1);
}

template <Lanes L, TextureMode T, bool Perspective, WriterKind W>
SpanFunction Variant() {
  return &ShadeSpan<L, T, Perspective, W>;
}

template <Lanes L, TextureMode T, bool Perspective>
SpanFunction ForWriter(WriterKind kind) {
  switch (kind) {
    case WriterKind::kXrgb32: return Variant<L, T, Perspective, WriterKind::kXrgb32>();
    case WriterKind::kXbgr32: return Variant<L, T, Perspective, WriterKind::kXbgr32>();
    case WriterKind::kBgr24: return Variant<L, T, Perspective, WriterKind::kBgr24>();
    case WriterKind::kRgb24: return Variant<L, T, Perspective, WriterKind::kRgb24>();
    case WriterKind::kPacked16: return Variant<L, T, Perspective, WriterKind::kPacked16>();
    case WriterKind::kGeneric: break;
  }
  return Variant<L, T, Perspective, WriterKind::kGeneric>();
}

template <Lanes L>
SpanFunction ForMode(TextureMode mode, bool perspective, WriterKind kind) {
  switch (mode) {
    case TextureMode::kNone: return ForWriter<L, TextureMode::kNone, false>(kind);
    case TextureMode::kNearest:
      return perspective ? ForWriter<L, TextureMode::kNearest, true>(kind)
                         : ForWriter<L, TextureMode::kNearest, false>(kind);
    case TextureMode::kBilinear: break;
  }
  return perspective ? ForWriter<L, TextureMode::kBilinear, true>(kind)
                     : ForWriter<L, TextureMode::kBilinear, false>(kind);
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
  if (run.gapped || static_cast<uint32_t>(run.shift + run.bits) > bitsPerPixel) return false;
  shift = run.shift;
  drop = 8 - run.bits;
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

void UseLevel(ShadeContext& context, int32_t level) {
  context.texels = level > 0 ? context.levels[level] : context.baseTexels;
  context.textureSize = context.baseSize >> level;
  context.textureShift = context.baseShift - level;
  // 24.8 texel positions: all values involved are exact floats (below 2^22).
  context.positionScale = static_cast<float>(context.textureSize) * 256.0f;
  if (context.bilinearMode) {
    context.positionOffset = -128.0f + 0.5f;
    context.positionHigh = static_cast<float>((context.textureSize - 1) * 256);
  } else {
    context.positionOffset = 0.0f;
    context.positionHigh = static_cast<float>(context.textureSize * 256 - 1);
  }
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
  context.texels = nullptr;
  context.textureSize = 0;
  context.textureShift = 0;
  context.levels = nullptr;
  context.usableLevels = 1;
  context.baseTexels = nullptr;
  context.baseSize = 0;
  context.baseShift = 0;
  const Texture* texture = batch.texture;
  if (texture && texture->texels && texture->size > 0 && texture->size <= (1 << 13) &&
      (texture->size & (texture->size - 1)) == 0) {
    context.baseTexels = texture->texels;
    context.baseSize = texture->size;
    while ((1 << context.baseShift) < texture->size) ++context.baseShift;
    // A one-texel texture filters to its texel; nearest needs no neighbour.
    mode = batch.bilinear && texture->size >= 2 ? TextureMode::kBilinear : TextureMode::kNearest;
    context.usableLevels = UsableLevels(*texture, mode == TextureMode::kBilinear);
    if (context.usableLevels > 1) context.levels = texture->levels;
  }
  context.bilinearMode = mode == TextureMode::kBilinear;
  UseLevel(context, 0);
  switch (platform::Resolve(lanes, Lanes::kAvx512)) {
    case Lanes::kScalar: context.shadeSpan = ForMode<Lanes::kScalar>(mode, batch.perspective, kind); break;
    case Lanes::kSse2: context.shadeSpan = ForMode<Lanes::kSse2>(mode, batch.perspective, kind); break;
    case Lanes::kAvx2: context.shadeSpan = ForMode<Lanes::kAvx2>(mode, batch.perspective, kind); break;
    default: context.shadeSpan = ForMode<Lanes::kAvx512>(mode, batch.perspective, kind); break;
  }
  return true;
}

}  // namespace raster
