// The shade stage's SSE2 lanes: four pixels per step, the same arithmetic lane by lane as the
// scalar code (the filter's is the sampler's, sampler.h).
#include "platform/raster/shade_sse2.h"

#if defined(PLATFORM_LANES_SSE2)

#include "platform/raster/sampler.h"

namespace raster::shading {
namespace {

using sampler::I32x4;
using sampler::U16x8;

// The per-batch sampling constants, broadcast once per span. The floats and lastLeft are repeated
// in all four lanes, but shift is a single count in the low bits, the form _mm_sll_epi32 takes.
struct Texturing4 {
  __m128 scale, offset, high;
  __m128i lastLeft;  // size - 2
  __m128i shift;
};

inline __m128i TexelPosition4(const Texturing4& t, __m128 coordinate) {
  return __m128i(sampler::TexelPosition<I32x4>(sampler::F32x4(coordinate), sampler::F32x4(t.scale),
                                               sampler::F32x4(t.offset), sampler::F32x4(t.high)));
}

inline void BilinearAddress4(const Texturing4& t, __m128i position, __m128i& index, __m128i& weight) {
  I32x4 i, w;
  sampler::BilinearAddress(I32x4(position), I32x4(t.lastLeft), i, w);
  index = __m128i(i);
  weight = __m128i(w);
}

inline __m128i BothHalves(__m128i weight) { return __m128i(sampler::BothHalves(I32x4(weight))); }

// Start, start + step and so on for four neighbouring pixels: 100 and -3 give 100, 97, 94, 91. The
// sums are unsigned because lanes past the span's end may overflow, which is undefined for signed
// integers and simply wraps here.
inline __m128i LaneValues(int32_t start, int32_t step) {
  const uint32_t s = static_cast<uint32_t>(start), d = static_cast<uint32_t>(step);
  return _mm_setr_epi32(static_cast<int32_t>(s), static_cast<int32_t>(s + d), static_cast<int32_t>(s + 2 * d),
                        static_cast<int32_t>(s + 3 * d));
}

// Filled by AddressChunk and read back by Run for the same chunk. A short last group still stores
// four whole lanes, which fits because kChunkPixels is a multiple of 4: with 61 pixels the group
// at 60 fills entries 60 to 63. The weights stay unset unless the mode is bilinear, the indices
// when there is no texture.
struct ChunkAddresses {
  alignas(16) int32_t index[kChunkPixels];       // left/upper texel
  alignas(16) int32_t weightX[kChunkPixels];      // fx in both 16-bit halves (bilinear)
  alignas(16) int32_t weightY[kChunkPixels];
  int32_t mask[kChunkPixels / 4];                 // depth-test result per group of four
};

// Depth-tests a chunk, writes the new depths at once and leaves masks and texel addresses in `a`.
// Addresses are computed for failed lanes and lanes past `count` too, and Run loads all four
// texels of a group if one passes, so every lane's index has to lie inside the texture.
template <TextureMode T, bool Perspective>
inline void AddressChunk(const TriangleSetup& s, const RowValues& row, const Texturing4& texturing,
                         float* depthRow, int32_t x, int32_t count, ChunkAddresses& a) {
  const __m128 depthAt = _mm_set1_ps(row.depth), depthDx = _mm_set1_ps(s.depth.dx);
  const __m128 qAt = _mm_set1_ps(row.q), qDx = _mm_set1_ps(s.q.dx);
  const __m128 uAt = _mm_set1_ps(row.u), uDx = _mm_set1_ps(s.u.dx);
  const __m128 vAt = _mm_set1_ps(row.v), vDx = _mm_set1_ps(s.v.dx);
  // Distances in pixels from the planes' anchor column. Each attribute is evaluated afresh as at +
  // dx * kx instead of being summed step by step, so rounding errors don't build up along the
  // span; kx itself holds small whole numbers, which floats represent exactly.
  __m128 kx = _mm_add_ps(_mm_set1_ps(static_cast<float>(x - s.originX)), _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f));
  for (int32_t k = 0; k < count; k += 4, kx = _mm_add_ps(kx, _mm_set1_ps(4.0f))) {
    const int32_t n = count - k < 4 ? count - k : 4;
    float* d = depthRow + x + k;
    const __m128 depth = _mm_add_ps(depthAt, _mm_mul_ps(depthDx, kx));
    int mask;
    // A full group may load and store four depths together. A shorter one touches only its n
    // pixels, since those beyond belong to no part of this span.
    if (n == 4) {
      const __m128 stored = _mm_loadu_ps(d);
      // Strictly less, so at equal depth the pixel already there stays. The scalar branch below
      // has to use the same comparison.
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
        // u and v were divided by z in setup and q is 1/z, so 1/q brings them back. One division
        // serves both.
        const __m128 w = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(qAt, _mm_mul_ps(qDx, kx)));
        u = _mm_mul_ps(u, w);
        v = _mm_mul_ps(v, w);
      }
      if constexpr (T == TextureMode::kBilinear) {
        __m128i tx, ty, fx, fy;
        BilinearAddress4(texturing, TexelPosition4(texturing, u), tx, fx);
        BilinearAddress4(texturing, TexelPosition4(texturing, v), ty, fy);
        // Row-major index: with shift 6, ty 3 and tx 5 give 3 * 64 + 5 = 197.
        _mm_store_si128(reinterpret_cast<__m128i*>(a.index + k), _mm_add_epi32(_mm_sll_epi32(ty, texturing.shift), tx));
        _mm_store_si128(reinterpret_cast<__m128i*>(a.weightX + k), BothHalves(fx));
        _mm_store_si128(reinterpret_cast<__m128i*>(a.weightY + k), BothHalves(fy));
      } else {
        // Positions carry 8 fraction bits; dropping them leaves the whole texel, 832 becoming 3.
        const __m128i tx = _mm_srli_epi32(TexelPosition4(texturing, u), 8);
        const __m128i ty = _mm_srli_epi32(TexelPosition4(texturing, v), 8);
        _mm_store_si128(reinterpret_cast<__m128i*>(a.index + k), _mm_add_epi32(_mm_sll_epi32(ty, texturing.shift), tx));
      }
    }
  }
}

// t0: the texture's first row, t1: its second. The result stays split.
inline Split FilterBilinear4(const uint32_t* t0, const uint32_t* t1, const int32_t* index, __m128i wx, __m128i wy) {
  // One 64-bit load fetches a texel and its right neighbour, so index + 1 must still be in the
  // same row and the row below must exist.
  auto load2 = [](const uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  const __m128 top01 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t0 + index[0]), load2(t0 + index[1])));
  const __m128 top23 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t0 + index[2]), load2(t0 + index[3])));
  const __m128 bottom01 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t1 + index[0]), load2(t1 + index[1])));
  const __m128 bottom23 = _mm_castsi128_ps(_mm_unpacklo_epi64(load2(t1 + index[2]), load2(t1 + index[3])));
  // The even words are the left texels of the four pixels, the odd words the right ones. The float
  // casts change no bits; they only give access to the two-source shuffle.
  const Split t00 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(2, 0, 2, 0))));
  const Split t10 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(3, 1, 3, 1))));
  const Split t01 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(2, 0, 2, 0))));
  const Split t11 = SplitPixels(_mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(3, 1, 3, 1))));
  auto filter = [&](__m128i a, __m128i b, __m128i c, __m128i d) {
    return __m128i(sampler::Bilinear(U16x8(a), U16x8(b), U16x8(c), U16x8(d), U16x8(wx), U16x8(wy)));
  };
  return Split{filter(t00.redBlue, t10.redBlue, t01.redBlue, t11.redBlue),
               filter(t00.green, t10.green, t01.green, t11.green)};
}

// A struct rather than a function template, because ForMode takes a class template as its
// argument.
template <TextureMode T, bool Perspective, WriterKind W>
struct Sse2Span {
  static void Run(const ShadeContext& c, const TriangleSetup& s, const RowValues& row, const SpanColour& colour,
                  const SpanRow& out, int32_t x0, int32_t x1);
};

template <TextureMode T, bool Perspective, WriterKind W>
void Sse2Span<T, Perspective, W>::Run(const ShadeContext& c, const TriangleSetup& s, const RowValues& row,
                                      const SpanColour& colour, const SpanRow& out, int32_t x0, int32_t x1) {
  const Texturing4 texturing{_mm_set1_ps(c.positionScale), _mm_set1_ps(c.positionOffset), _mm_set1_ps(c.positionHigh),
                             _mm_set1_epi32(c.textureSize - 2), _mm_cvtsi32_si128(c.textureShift)};
  __m128i r = LaneValues(colour.start[0], colour.step[0]), g = LaneValues(colour.start[1], colour.step[1]),
          b = LaneValues(colour.start[2], colour.step[2]);
  // Colours advance by a whole group, again multiplied unsigned so that a large step wraps.
  auto times4 = [](int32_t step) { return _mm_set1_epi32(static_cast<int32_t>(4u * static_cast<uint32_t>(step))); };
  const __m128i r4 = times4(colour.step[0]), g4 = times4(colour.step[1]), b4 = times4(colour.step[2]);
  // Locals rather than fields: the pixel stores may alias anything, so fields would be read again
  // after every store.
  const uint32_t* const texels = c.texels;
  // One textureSize further on, so the same index reaches the texel underneath. This relies on
  // textureSize being 1 << textureShift.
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
            // Clears the top byte, as the writers expect pixels of the form 0x00RRGGBB. The
            // bilinear path loses that byte in SplitPixels.
            texel = _mm_and_si128(_mm_setr_epi32(static_cast<int32_t>(texels[i[0]]), static_cast<int32_t>(texels[i[1]]),
                                                 static_cast<int32_t>(texels[i[2]]), static_cast<int32_t>(texels[i[3]])),
                                  _mm_set1_epi32(0x00FFFFFF));
          } else {
            // White, so modulation yields the colour itself: factor 128 gives (255 * 128 + 128) >>
            // 8 = 128, and 256 gives 255.
            texel = _mm_set1_epi32(0x00FFFFFF);
          }
          p = unlit ? texel : Modulate4(texel, r, g, b);
        }
        const int32_t x = chunk + k;
        // WriteBlock may store all four pixels, putting back the old value where the mask is
        // clear, so it is used only when the whole group lies in the span.
        if (count - k >= 4) {
          // Spreads the mask bits into whole lanes: mask 5 leaves 1, 0, 4, 0 after the and, and
          // comparing with 1, 2, 4, 8 sets lanes 0 and 2.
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
      // Steps even when the group was skipped, otherwise later pixels would take the colours of
      // earlier ones.
      r = _mm_add_epi32(r, r4);
      g = _mm_add_epi32(g, g4);
      b = _mm_add_epi32(b, b4);
    }
  }
}

}  // namespace

SpanFunction Sse2Spans(TextureMode mode, bool perspective, WriterKind kind) { return ForMode<Sse2Span>(mode, perspective, kind); }

}  // namespace raster::shading

#endif  // PLATFORM_LANES_SSE2
