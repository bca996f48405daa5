// The texture filter's arithmetic, once for every lane width: where a texture coordinate lands in a
// level's texels, which texels and weights a bilinear sample takes, and the rounded linear steps
// between them. The formulas are templates over the lane type: one lane (uint32_t, int32_t, float)
// for the scalar code and the reference, or vectors of 16-bit or 32-bit lanes of 128, 256 or 512
// bits for the SSE2, AVX2 and AVX-512 code. Each lane family only fetches the texels in its own
// way; what it does with them is written here.
//
// Positions are 24.8 texels: coordinate * edge * 256. For bilinear filtering they are offset by
// -0.5 texel (texel centres) and +1/512 so that truncation rounds to the nearest 1/256, and clamped
// to [0, (edge - 1) 256]; for nearest sampling they are taken as they are, clamped to the level. A
// bilinear pair starts at the texel left of (above) the position, at most edge - 2 (so both
// neighbours always exist, the last centre taken with weight 256), and the weight of the right
// (lower) texel is the rest, 0..256. One step between 8-bit values a and b with weight w is
// (a (256 - w) + b w + 128) >> 8: below 2^16, so 16-bit lanes hold it, and exactly a for w = 0.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/lanes.h"

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>
#endif
#if defined(PLATFORM_LANES_AVX2)
#include "platform/wide_intrinsics.h"
#endif

namespace raster::sampler {

// Lanes as the compiler's vector types: the intrinsics' types convert to and from them for free.
using F32x4 = float __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using U16x8 = uint16_t __attribute__((vector_size(16)));
using F32x8 = float __attribute__((vector_size(32)));
using I32x8 = int32_t __attribute__((vector_size(32)));
using U16x16 = uint16_t __attribute__((vector_size(32)));
using F32x16 = float __attribute__((vector_size(64)));
using I32x16 = int32_t __attribute__((vector_size(64)));
using U16x32 = uint16_t __attribute__((vector_size(64)));

// The position's offset and upper clamp for a level of `edge` texels (the scale is edge * 256). All
// values involved are exact floats (below 2^22).
struct LevelPositions {
  float scale, offset, high;
};

inline LevelPositions PositionsFor(int32_t edge, bool bilinear) {
  const float scale = static_cast<float>(edge) * 256.0f;
  if (bilinear) return LevelPositions{scale, -128.0f + 0.5f, static_cast<float>((edge - 1) * 256)};
  return LevelPositions{scale, 0.0f, static_cast<float>(edge * 256 - 1)};
}

// The clamps the formulas use: a > b ? a : b and a < b ? a : b, which are exactly what the vector
// maximum and minimum of floats compute (either gives its second operand where one is NaN); spelled
// out here, as compilers make a compare and a mask of the generic form (and a call with wide vectors
// must reach a function of the width's target). The generic templates serve one lane.
template <class V>
inline __attribute__((always_inline)) V Higher(V a, V b) {
  return a > b ? a : b;
}
template <class V>
inline __attribute__((always_inline)) V Lower(V a, V b) {
  return a < b ? a : b;
}
// The lesser of two texel indices (below the level's edge, 2^13, and not negative).
template <class I>
inline __attribute__((always_inline)) I LowerIndex(I a, I b) {
  return Lower(a, b);
}

#if defined(PLATFORM_LANES_SSE2)
inline __attribute__((always_inline)) F32x4 Higher(F32x4 a, F32x4 b) { return F32x4(_mm_max_ps(__m128(a), __m128(b))); }
inline __attribute__((always_inline)) F32x4 Lower(F32x4 a, F32x4 b) { return F32x4(_mm_min_ps(__m128(a), __m128(b))); }
// SSE2 has no 32-bit minimum; texel indices have a zero upper half and a lower half below 2^15, for
// which the 16-bit minimum is the same.
inline __attribute__((always_inline)) I32x4 LowerIndex(I32x4 a, I32x4 b) {
  return I32x4(_mm_min_epi16(__m128i(a), __m128i(b)));
}
#endif

#if defined(PLATFORM_LANES_AVX2)
PLATFORM_TARGET_AVX2 inline __attribute__((always_inline)) F32x8 Higher(F32x8 a, F32x8 b) {
  return F32x8(_mm256_max_ps(__m256(a), __m256(b)));
}
PLATFORM_TARGET_AVX2 inline __attribute__((always_inline)) F32x8 Lower(F32x8 a, F32x8 b) {
  return F32x8(_mm256_min_ps(__m256(a), __m256(b)));
}
PLATFORM_TARGET_AVX2 inline __attribute__((always_inline)) I32x8 LowerIndex(I32x8 a, I32x8 b) {
  return I32x8(_mm256_min_epi32(__m256i(a), __m256i(b)));
}
#endif

#if defined(PLATFORM_LANES_AVX512)
PLATFORM_TARGET_AVX512 inline __attribute__((always_inline)) F32x16 Higher(F32x16 a, F32x16 b) {
  return F32x16(_mm512_max_ps(__m512(a), __m512(b)));
}
PLATFORM_TARGET_AVX512 inline __attribute__((always_inline)) F32x16 Lower(F32x16 a, F32x16 b) {
  return F32x16(_mm512_min_ps(__m512(a), __m512(b)));
}
PLATFORM_TARGET_AVX512 inline __attribute__((always_inline)) I32x16 LowerIndex(I32x16 a, I32x16 b) {
  return I32x16(_mm512_min_epi32(__m512i(a), __m512i(b)));
}
#endif

// The formulas. Vector arguments need the width's instruction set on the function that takes them,
// so the same text is stated once per target below (the generic one serves one lane and SSE2,
// which every build with vector code has throughout).
#define PRENDLE_SAMPLER_FORMULAS(TARGET)                                                                  \
  /* The float position to integer lanes, truncated: positions are clamped, so always in range. */      \
  template <class I, class F>                                                                           \
  TARGET inline __attribute__((always_inline)) I Truncate(F p) {                                        \
    if constexpr (std::is_arithmetic_v<F>) {                                                            \
      return static_cast<I>(p);                                                                         \
    } else {                                                                                            \
      return __builtin_convertvector(p, I);                                                             \
    }                                                                                                   \
  }                                                                                                     \
  /* 24.8 position of a coordinate; a NaN becomes 0, as the low clamp of MAXPS(p, 0) makes it. */       \
  template <class I, class F>                                                                           \
  TARGET inline __attribute__((always_inline)) I TexelPosition(F coordinate, F scale, F offset, F high) { \
    const F p = coordinate * scale + offset;                                                            \
    return Truncate<I>(Lower(Higher(p, F{}), high));                                           \
  }                                                                                                     \
  /* A bilinear position to the left (upper) texel of its pair and the right (lower) one's weight. */   \
  template <class I>                                                                                    \
  TARGET inline __attribute__((always_inline)) void BilinearAddress(I position, I lastLeft, I& index,   \
                                                                    I& weight) {                        \
    index = position >> 8;                                                                              \
    index = LowerIndex(index, lastLeft);                                                                \
    weight = position - (index << 8);                                                                   \
  }                                                                                                     \
  /* A weight in both 16-bit halves of a 32-bit lane, for channels two to a lane. */                    \
  template <class I>                                                                                    \
  TARGET inline __attribute__((always_inline)) I BothHalves(I weight) {                                 \
    return weight | (weight << 16);                                                                     \
  }                                                                                                     \
  /* One rounded linear step between 8-bit values (16-bit or wider lanes). */                           \
  template <class V>                                                                                    \
  TARGET inline __attribute__((always_inline)) V LerpStep(V a, V b, V w) {                              \
    return (a * (256 - w) + b * w + 128) >> 8;                                                          \
  }                                                                                                     \
  /* The bilinear sample of one channel: across the upper and the lower pair, then down. */             \
  template <class V>                                                                                    \
  TARGET inline __attribute__((always_inline)) V Bilinear(V t00, V t10, V t01, V t11, V wx, V wy) {     \
    return LerpStep(LerpStep(t00, t10, wx), LerpStep(t01, t11, wx), wy);                                \
  }

PRENDLE_SAMPLER_FORMULAS()

// The AVX2 and AVX-512 code's green channel: the step across done for both rows at once (upper
// row's green in the low half of a 32-bit lane, lower row's in the high half), the step down is
// then one multiply-add of the halves with (256 - wy, wy), plus 128, >> 8: LerpStep's sum exactly.

#if defined(PLATFORM_LANES_AVX2)
namespace avx2 {
PRENDLE_SAMPLER_FORMULAS(PLATFORM_TARGET_AVX2)
}  // namespace avx2
#endif

#if defined(PLATFORM_LANES_AVX512)
namespace avx512 {
PRENDLE_SAMPLER_FORMULAS(PLATFORM_TARGET_AVX512)
}  // namespace avx512
#endif

#undef PRENDLE_SAMPLER_FORMULAS

}  // namespace raster::sampler
