// The shade stage's AVX-512 lanes: sixteen pixels per step, the same arithmetic lane by lane as the
// narrower code (the filter's is the sampler's, sampler.h). The depth test leaves an opmask that
// every later step and the pixel stores take, so the span's last pixels and the pixels that fail the
// test need no code of their own. The code carries the AVX-512 target attribute and runs only where
// the processor and the system have it (platform/lanes.h).
#include "platform/raster/shade_span.h"

#if defined(PLATFORM_LANES_AVX512)

#include "platform/raster/sampler.h"
#include "platform/wide_intrinsics.h"

#define PRENDLE_TARGET_AVX512 PLATFORM_TARGET_AVX512

namespace raster::shading {
namespace {

using sampler::F32x16;
using sampler::I32x16;
using sampler::U16x32;

// The helpers are small and take and give whole registers: always inlined, or the registers would
// go through memory at every call.
#define PRENDLE_INLINE_AVX512 PRENDLE_TARGET_AVX512 inline __attribute__((always_inline))

struct Texturing16 {
  __m512 scale, offset, high;
  __m512i lastLeft;
  __m128i shift;
};

PRENDLE_INLINE_AVX512 __m512i TexelPosition16(const Texturing16& t, __m512 coordinate) {
  return __m512i(
      sampler::avx512::TexelPosition<I32x16>(F32x16(coordinate), F32x16(t.scale), F32x16(t.offset), F32x16(t.high)));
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
        I32x16 tx, ty, fx, fy;
        sampler::avx512::BilinearAddress(I32x16(pu), I32x16(texturing.lastLeft), tx, fx);
        sampler::avx512::BilinearAddress(I32x16(pv), I32x16(texturing.lastLeft), ty, fy);
        _mm512_store_si512(a.index + k, _mm512_add_epi32(_mm512_sll_epi32(__m512i(ty), texturing.shift), __m512i(tx)));
        _mm512_store_si512(a.weightX + k, __m512i(sampler::avx512::BothHalves(fx)));
        _mm512_store_si512(a.weightY + k, __m512i(sampler::avx512::BothHalves(fy)));
      } else {
        _mm512_store_si512(a.index + k, _mm512_add_epi32(_mm512_sll_epi32(_mm512_srli_epi32(pv, 8), texturing.shift),
                                                         _mm512_srli_epi32(pu, 8)));
      }
    }
  }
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
  const __m512i redBlueMask = _mm512_set1_epi32(0x00FF00FF);
  auto redBlue = [&](__m512i t) PRENDLE_TARGET_AVX512 { return U16x32(_mm512_and_si512(t, redBlueMask)); };
  const __m512i redBlueSample = __m512i(sampler::avx512::Bilinear(redBlue(t00), redBlue(t10), redBlue(t01),
                                                                  redBlue(t11), U16x32(wx), U16x32(wy)));
  // Green: one step across for both rows, then the step down as one multiply-add (sampler.h).
  const __m512i across =
      __m512i(sampler::avx512::LerpStep(U16x32(Greens16(t00, t01)), U16x32(Greens16(t10, t11)), U16x32(wx)));
  const __m512i iy = _mm512_sub_epi16(_mm512_set1_epi16(256), wy);  // as LerpStep forms it
  const __m512i down = _mm512_madd_epi16(across, _mm512_mask_blend_epi16(0xAAAAAAAAu, iy, wy));
  const __m512i green = _mm512_srli_epi32(_mm512_add_epi32(down, _mm512_set1_epi32(128)), 8);
  return Split16{redBlueSample, green};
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
struct Avx512Span {
  PRENDLE_TARGET_AVX512 static void Run(const ShadeContext& c, const TriangleSetup& s, const RowValues& row,
                                        const SpanColour& colour, const SpanRow& out, int32_t x0, int32_t x1);
};

template <TextureMode T, bool Perspective, WriterKind W>
PRENDLE_TARGET_AVX512 void Avx512Span<T, Perspective, W>::Run(const ShadeContext& c, const TriangleSetup& s,
                                                              const RowValues& row, const SpanColour& colour,
                                                              const SpanRow& out, int32_t x0, int32_t x1) {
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

}  // namespace

SpanFunction Avx512Spans(TextureMode mode, bool perspective, WriterKind kind) {
  return ForMode<Avx512Span>(mode, perspective, kind);
}

}  // namespace raster::shading

#endif  // PLATFORM_LANES_AVX512
