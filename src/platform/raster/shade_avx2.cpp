// The shade stage's AVX2 lanes: eight pixels per step, the same arithmetic lane by lane as the SSE2
// and scalar code (the filter's is the sampler's, sampler.h). The code carries the AVX2 target
// attribute and runs only where the processor has it (platform/lanes.h).
#include "platform/raster/shade_sse2.h"

#if defined(PLATFORM_LANES_AVX2)

#include "platform/raster/sampler.h"
#include "platform/wide_intrinsics.h"

#define PRENDLE_TARGET_AVX2 PLATFORM_TARGET_AVX2

namespace raster::shading {
namespace {

using sampler::F32x8;
using sampler::I32x8;
using sampler::U16x16;

struct Texturing8 {
  __m256 scale, offset, high;
  __m256i lastLeft;
  __m128i shift;
};

PRENDLE_TARGET_AVX2 inline __m256i TexelPosition8(const Texturing8& t, __m256 coordinate) {
  return __m256i(sampler::avx2::TexelPosition<I32x8>(F32x8(coordinate), F32x8(t.scale), F32x8(t.offset), F32x8(t.high)));
}

struct ChunkAddresses8 {
  alignas(32) int32_t index[kChunkPixels];
  alignas(32) int32_t weightX[kChunkPixels];
  alignas(32) int32_t weightY[kChunkPixels];
  // The lit colour's 0..256 factors, red in the high and blue in the low half of a lane, and green:
  // made here with the addresses, so that the pixel loop holds no colour registers.
  alignas(32) int32_t factorRedBlue[kChunkPixels];
  alignas(32) int32_t factorGreen[kChunkPixels];
  int32_t mask[kChunkPixels / 8];
};

PRENDLE_TARGET_AVX2 inline __m256i LaneValues8(int32_t start, int32_t step) {
  const uint32_t s = static_cast<uint32_t>(start), d = static_cast<uint32_t>(step);
  return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(s)),
                          _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int32_t>(d)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

PRENDLE_TARGET_AVX2 inline __m256i Times8(int32_t step) {
  return _mm256_set1_epi32(static_cast<int32_t>(8u * static_cast<uint32_t>(step)));
}

// The factors of the chunk's pixels, which begin `first` pixels into the span: the colour stepped
// in 16.16 from the span's start, wrapping as the scalar code's StepValue does.
PRENDLE_TARGET_AVX2 inline void ColourChunk8(const SpanColour& colour, int32_t first, int32_t count,
                                             ChunkAddresses8& a) {
  auto at = [&](int i) PRENDLE_TARGET_AVX2 {
    return LaneValues8(StepValue(colour.start[i], colour.step[i], first), colour.step[i]);
  };
  __m256i r = at(0), g = at(1), b = at(2);
  const __m256i r8 = Times8(colour.step[0]), g8 = Times8(colour.step[1]), b8 = Times8(colour.step[2]);
  const __m256i high = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  for (int32_t k = 0; k < count; k += 8) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(a.factorRedBlue + k),
                       _mm256_or_si256(_mm256_srli_epi32(b, 16), _mm256_and_si256(r, high)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(a.factorGreen + k), _mm256_srli_epi32(g, 16));
    r = _mm256_add_epi32(r, r8);
    g = _mm256_add_epi32(g, g8);
    b = _mm256_add_epi32(b, b8);
  }
}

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
        I32x8 tx, ty, fx, fy;
        sampler::avx2::BilinearAddress(I32x8(pu), I32x8(texturing.lastLeft), tx, fx);
        sampler::avx2::BilinearAddress(I32x8(pv), I32x8(texturing.lastLeft), ty, fy);
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.index + k),
                           _mm256_add_epi32(_mm256_sll_epi32(__m256i(ty), texturing.shift), __m256i(tx)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.weightX + k), __m256i(sampler::avx2::BothHalves(fx)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.weightY + k), __m256i(sampler::avx2::BothHalves(fy)));
      } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(a.index + k),
                           _mm256_add_epi32(_mm256_sll_epi32(_mm256_srli_epi32(pv, 8), texturing.shift),
                                            _mm256_srli_epi32(pu, 8)));
      }
    }
  }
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

PRENDLE_TARGET_AVX2 inline __attribute__((always_inline)) Split8 FilterBilinear8(const uint32_t* t0, const uint32_t* t1,
                                                                                 const int32_t* index,
                                                                                 const Window8& window, __m256i wx,
                                                                                 __m256i wy) {
  const Quads8 quads = FetchQuads8(t0, t1, index, window);
  const __m256i t00 = quads.t00, t10 = quads.t10, t01 = quads.t01, t11 = quads.t11;
  const __m256i redBlueMask = _mm256_set1_epi32(0x00FF00FF);
  auto redBlue = [&](__m256i t) PRENDLE_TARGET_AVX2 { return U16x16(_mm256_and_si256(t, redBlueMask)); };
  const __m256i redBlueSample = __m256i(sampler::avx2::Bilinear(redBlue(t00), redBlue(t10), redBlue(t01), redBlue(t11),
                                                                U16x16(wx), U16x16(wy)));
  // Green: one step across for both rows, then the step down as one multiply-add (sampler.h).
  auto greens = [&](__m256i upper, __m256i lower) PRENDLE_TARGET_AVX2 {
    return U16x16(_mm256_and_si256(_mm256_blend_epi16(_mm256_srli_epi32(upper, 8), _mm256_slli_epi32(lower, 8), 0xAA),
                                   redBlueMask));
  };
  const __m256i across = __m256i(sampler::avx2::LerpStep(greens(t00, t01), greens(t10, t11), U16x16(wx)));
  const __m256i iy = _mm256_sub_epi16(_mm256_set1_epi16(256), wy);  // as LerpStep forms it
  const __m256i down = _mm256_madd_epi16(across, _mm256_blend_epi16(iy, wy, 0xAA));
  const __m256i green = _mm256_srli_epi32(_mm256_add_epi32(down, _mm256_set1_epi32(128)), 8);
  return Split8{redBlueSample, green};
}

// The factors as ColourChunk8 makes them.
PRENDLE_TARGET_AVX2 inline __m256i ModulateSplit8(const Split8& s, __m256i factorRedBlue, __m256i factorGreen) {
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i redBlue = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s.redBlue, factorRedBlue), round), 8);
  const __m256i green =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s.green, factorGreen), round), 8);
  return _mm256_or_si256(redBlue, _mm256_slli_epi32(green, 8));
}

PRENDLE_TARGET_AVX2 inline __m256i Modulate8(__m256i texel, __m256i factorRedBlue, __m256i factorGreen) {
  return ModulateSplit8(SplitPixels8(texel), factorRedBlue, factorGreen);
}


template <TextureMode T, bool Perspective, WriterKind W>
struct Avx2Span {
  PRENDLE_TARGET_AVX2 static void Run(const ShadeContext& c, const TriangleSetup& s, const RowValues& row,
                                      const SpanColour& colour, const SpanRow& out, int32_t x0, int32_t x1);
};

template <TextureMode T, bool Perspective, WriterKind W>
PRENDLE_TARGET_AVX2 void Avx2Span<T, Perspective, W>::Run(const ShadeContext& c, const TriangleSetup& s,
                                                          const RowValues& row, const SpanColour& colour,
                                                          const SpanRow& out, int32_t x0, int32_t x1) {
  const Texturing8 texturing{_mm256_set1_ps(c.positionScale), _mm256_set1_ps(c.positionOffset),
                             _mm256_set1_ps(c.positionHigh), _mm256_set1_epi32(c.textureSize - 2),
                             _mm_cvtsi32_si128(c.textureShift)};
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
    if (!unlit) ColourChunk8(colour, chunk - x0, count, a);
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
          p = unlit ? Join8(texel) : ModulateSplit8(texel, _mm256_load_si256(reinterpret_cast<const __m256i*>(a.factorRedBlue + k)),
                                                       _mm256_load_si256(reinterpret_cast<const __m256i*>(a.factorGreen + k)));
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
          p = unlit ? texel : Modulate8(texel, _mm256_load_si256(reinterpret_cast<const __m256i*>(a.factorRedBlue + k)),
                                                       _mm256_load_si256(reinterpret_cast<const __m256i*>(a.factorGreen + k)));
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
    }
  }
}

}  // namespace

SpanFunction Avx2Spans(TextureMode mode, bool perspective, WriterKind kind) { return ForMode<Avx2Span>(mode, perspective, kind); }

}  // namespace raster::shading

#endif  // PLATFORM_LANES_AVX2
