// The scaling blit. Separable: shrinking directions average the covered source area, growing
// directions interpolate bilinearly between the two nearest pixel centres. Two pipelines, chosen by
// the sizes alone:
//
// Down first, where the height shrinks by well over a half (a large render target into the
// texture). Each destination row is made in two steps that stream the source once, top to bottom.
// The source rows it covers are combined down into one row of 16-bit values: source rows are
// contiguous bytes, so this is a plain vector loop over every byte whatever the pixel format. Then
// that row is filtered across, one destination pixel at a time: 8 lanes read at the pixel's first
// tap hold two neighbouring source pixels, each lane weighted by its tap, and the halves are added.
//
// Across first, elsewhere. Source rows are taken eight at a time and transposed, so that one
// 16-bit vector holds the same byte of eight rows; filtering across is then plain vector arithmetic
// with no gathering, and a second transpose gives eight filtered rows (8.8 fixed point, one lane per
// byte of a pixel) to a small cache. With AVX-512 (its byte permutes), where each 32 lanes of a
// filtered row take their taps from 64 source bytes (a width shrinking by up to about 1.6), there
// are no transposes: per tap one permute of those bytes puts each lane's source byte in place, so
// the rows are filtered as they are, straight into the cache. Each destination row is filtered down
// from the cached rows straight into the destination's byte layout.
//
// Weights are 1.15 fixed point summing to exactly 1 << 15 per output, applied as (a * w) >> 16 on
// values held 8 bits up: the truncations lose less than a level in all, so a constant colour stays
// exactly constant. The AVX-512, AVX2, SSE2 and scalar loops compute the same integers, lane for
// lane; the caller picks one per blit (the widest the processor runs, unless a test asks for
// another; the sums wrap at 16 bits, so the order their products are added in does not matter).
// AVX-512 has stages of its own only where they measured faster than AVX2 (the permuted filter
// across, combining source rows down); elsewhere it runs the AVX2 stages, which 512-bit versions of
// the transposes and the other filters made no faster.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/lanes.h"
#include "platform/surface.h"

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif
#if defined(PLATFORM_LANES_AVX2)
#include "platform/wide_intrinsics.h"
#endif

namespace platform {

namespace {

constexpr int32_t g_weightOne = 1 << 15;
constexpr int g_maxTaps = 64;
constexpr int g_group = 8;      // source rows transposed and filtered across together, across first
constexpr int g_rowGroup = 8;   // destination rows filtered down before they are filtered across together
constexpr int g_pairLanes = 8;  // lanes of one across tap pair: two pixels of C channels, zero padded

// Calls `f` with a count known only at run time as a constant: for the counts Low..High that a loop
// is unrolled for, that count; for any other, 0, the loop's general form.
template <int Low, int High, class F>
inline void WithCount(int count, F&& f) {
  if constexpr (Low > High) {
    f(std::integral_constant<int, 0>{});
  } else {
    if (count == Low) return f(std::integral_constant<int, Low>{});
    WithCount<Low + 1, High>(count, f);
  }
}

// Taps of one direction: `taps` per output, tap indices clamped into [0, sourceLength), weights 1.15.
void PlanAxis(int32_t sourceLength, int32_t outputLength, std::vector<int32_t>& index, std::vector<uint16_t>& weights,
              int& taps) {
  const double scale = static_cast<double>(sourceLength) / outputLength;
  const bool shrink = sourceLength > outputLength;
  taps = shrink ? std::min(static_cast<int>(std::ceil(scale)) + 1, g_maxTaps) : 2;
  index.resize(static_cast<size_t>(outputLength) * taps);
  weights.resize(static_cast<size_t>(outputLength) * taps);
  double w[g_maxTaps];
  int32_t fixed[g_maxTaps];
  for (int32_t i = 0; i < outputLength; ++i) {
    int32_t first;
    if (shrink) {
      const double a = i * scale, b = (i + 1) * scale;
      first = static_cast<int32_t>(std::floor(a));
      for (int k = 0; k < taps; ++k) {
        const double lo = std::max(a, static_cast<double>(first + k));
        const double hi = std::min(b, static_cast<double>(first + k + 1));
        w[k] = hi > lo ? (hi - lo) / scale : 0.0;
      }
    } else {
      const double centre = (i + 0.5) * scale - 0.5;
      first = static_cast<int32_t>(std::floor(centre));
      double f = centre - first;
      if (first < 0) first = 0, f = 0;
      if (first >= sourceLength - 1) first = sourceLength - 1, f = 0;
      w[0] = 1.0 - f;
      w[1] = f;
    }
    int32_t sum = 0;
    int largest = 0;
    for (int k = 0; k < taps; ++k) {
      fixed[k] = static_cast<int32_t>(std::lround(w[k] * g_weightOne));
      sum += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    fixed[largest] += g_weightOne - sum;
    for (int k = 0; k < taps; ++k) {
      index[static_cast<size_t>(i) * taps + k] = std::min(first + k, sourceLength - 1);
      weights[static_cast<size_t>(i) * taps + k] = static_cast<uint16_t>(fixed[k]);
    }
  }
}

// The AVX-512 variant runs the AVX2 stages where it has none of its own, and for the tails too
// short for its vectors.
inline bool Wide(Lanes variant) { return variant == Lanes::kAvx2 || variant == Lanes::kAvx512; }

inline uint16_t MulHigh(uint16_t a, uint16_t b) { return static_cast<uint16_t>((uint32_t{a} * b) >> 16); }

// Asks for a source row ahead of its use. The filters read several rows at once, a pattern the
// processor's own prefetching follows poorly when the source comes from memory rather than a cache
// (a host's frame read in place). A hint only: nothing is read, whatever the address.
inline void PrefetchRow(const uint8_t* row, int32_t bytes) {
  for (int32_t i = 0; i < bytes; i += 64) __builtin_prefetch(row + i);
}

// The tail of a row filtered down, and the whole of it without SSE2: the same integers per byte.
void FilterDownScalar(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t from, int32_t bytes,
                      uint16_t* out) {
  for (int32_t i = from; i < bytes; ++i) {
    uint16_t sum = 0;
    for (int k = 0; k < taps; ++k)
      sum = static_cast<uint16_t>(sum + MulHigh(static_cast<uint16_t>(rows[k][i] << 8), weights[k]));
    out[i] = static_cast<uint16_t>(sum << 1);
  }
}

// `taps` rows of `bytes` bytes combined down into out, 8.8 fixed point per byte. N is the tap count
// when known at compile time, 0 otherwise.
#if defined(PLATFORM_LANES_SSE2)
template <int N>
void FilterDownSse2(const uint8_t* const* rows, const uint16_t* weights, int tapCount, int32_t bytes, uint16_t* out) {
  const int taps = N ? N : tapCount;
  int32_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  __m128i w[N ? N : g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm_set1_epi16(static_cast<short>(weights[k]));
  for (; i + 16 <= bytes; i += 16) {
    __m128i lo = zero, hi = zero;
    for (int k = 0; k < taps; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      lo = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v), w[k]));
      hi = _mm_add_epi16(hi, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v), w[k]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_slli_epi16(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_slli_epi16(hi, 1));
  }
  FilterDownScalar(rows, weights, taps, i, bytes, out);
}
#endif

#if defined(PLATFORM_LANES_AVX2)
// As FilterDownSse2, 32 bytes at a time. The byte unpacks work within 16-byte halves; the halves
// are put back in order when the row is stored.
template <int N>
PLATFORM_TARGET_AVX2 void FilterDownAvx2(const uint8_t* const* rows, const uint16_t* weights, int tapCount,
                                         int32_t bytes, uint16_t* out, int32_t from = 0) {
  const int taps = N ? N : tapCount;
  const __m256i zero = _mm256_setzero_si256();
  __m256i w[N ? N : g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm256_set1_epi16(static_cast<short>(weights[k]));
  int32_t i = from;
  for (; i + 32 <= bytes; i += 32) {
    __m256i lo = zero, hi = zero;
    for (int k = 0; k < taps; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      lo = _mm256_add_epi16(lo, _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, v), w[k]));
      hi = _mm256_add_epi16(hi, _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, v), w[k]));
    }
    lo = _mm256_slli_epi16(lo, 1);  // bytes 0-7 and 16-23
    hi = _mm256_slli_epi16(hi, 1);  // bytes 8-15 and 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  FilterDownScalar(rows, weights, taps, i, bytes, out);
}

#if defined(PLATFORM_LANES_AVX512)
// As FilterDownAvx2, 64 bytes at a time, and the rest with it. The unpacks give each 16-byte
// quarter's low and high 8 bytes; the quarters are put back in order as the row is stored.
template <int N>
PLATFORM_TARGET_AVX512 void FilterDownAvx512(const uint8_t* const* rows, const uint16_t* weights, int tapCount,
                                             int32_t bytes, uint16_t* out) {
  const int taps = N ? N : tapCount;
  const __m512i zero = _mm512_setzero_si512();
  __m512i w[N ? N : g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm512_set1_epi16(static_cast<short>(weights[k]));
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  int32_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    __m512i lo = zero, hi = zero;
    for (int k = 0; k < taps; ++k) {
      const __m512i v = _mm512_loadu_si512(rows[k] + i);
      lo = _mm512_add_epi16(lo, _mm512_mulhi_epu16(_mm512_unpacklo_epi8(zero, v), w[k]));
      hi = _mm512_add_epi16(hi, _mm512_mulhi_epu16(_mm512_unpackhi_epi8(zero, v), w[k]));
    }
    lo = _mm512_slli_epi16(lo, 1);
    hi = _mm512_slli_epi16(hi, 1);
    _mm512_storeu_si512(out + i, _mm512_permutex2var_epi64(lo, first, hi));
    _mm512_storeu_si512(out + i + 32, _mm512_permutex2var_epi64(lo, second, hi));
  }
  FilterDownAvx2<N>(rows, weights, tapCount, bytes, out, i);
}

#endif

// As FilterAcross below, two destination pixels at a time, one in each 16-byte half.
template <int C, int P>
PLATFORM_TARGET_AVX2 void FilterAcrossAvx2(const uint16_t* row, int32_t pixels, int pairCount, const int32_t* first,
                                           const uint16_t* pairWeights, uint16_t* out) {
  const int pairs = P ? P : pairCount;
  for (int32_t j = 0; j < pixels; j += 2, pairWeights += 2 * g_pairLanes * pairs) {
    const uint16_t* taps0 = row + first[j];
    const uint16_t* taps1 = row + first[j + 1];
    __m256i sum = _mm256_setzero_si256();
    for (int p = 0; p < pairs; ++p) {
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps0 + 2 * C * p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps1 + 2 * C * p)), 1);
      sum = _mm256_add_epi16(
          sum, _mm256_mulhi_epu16(
                   v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairWeights + 2 * g_pairLanes * p))));
    }
    sum = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 2 * C));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * j), _mm256_castsi256_si128(sum));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * (j + 1)), _mm256_extracti128_si256(sum, 1));
  }
}

// As FilterAcross below for g_rowGroup rows at once (rows `downStride` and `outStride` lanes
// apart), two rows in the two 16-byte halves: each pixel's taps and weights are read once for all.
template <int C, int P>
PLATFORM_TARGET_AVX2 void FilterAcrossRowsAvx2(const uint16_t* down, size_t downStride, int32_t pixels, int pairCount,
                                               const int32_t* first, const uint16_t* pairWeights, uint16_t* out,
                                               size_t outStride) {
  const int pairs = P ? P : pairCount;
  for (int32_t j = 0; j < pixels; ++j) {
    const uint16_t* weights = pairWeights + (static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes;
    __m256i w[P ? P : g_maxTaps];
    for (int p = 0; p < pairs; ++p)
      w[p] =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * g_pairLanes * p)));
    const uint16_t* taps = down + first[j];
    uint16_t* target = out + C * j;
    for (int r = 0; r < g_rowGroup; r += 2) {
      const uint16_t* upper = taps + r * downStride;
      const uint16_t* lower = upper + downStride;
      __m256i sum = _mm256_setzero_si256();
      for (int p = 0; p < pairs; ++p) {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * C * p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * C * p)), 1);
        sum = _mm256_add_epi16(sum, _mm256_mulhi_epu16(v, w[p]));
      }
      sum = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 2 * C));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(target + r * outStride), _mm256_castsi256_si128(sum));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(target + (r + 1) * outStride), _mm256_extracti128_si256(sum, 1));
    }
  }
}

template <int C>
void FilterAcrossRowsAnyPairs(const uint16_t* down, size_t downStride, int32_t pixels, int pairs, const int32_t* first,
                              const uint16_t* pairWeights, uint16_t* out, size_t outStride) {
  WithCount<1, 3>(pairs, [&]<int P>(std::integral_constant<int, P>) {
    FilterAcrossRowsAvx2<C, P>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
  });
}

#endif

void FilterDownRow(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t bytes, uint16_t* out,
                   Lanes variant) {
#if defined(PLATFORM_LANES_AVX512)
  if (variant == Lanes::kAvx512) {
    return WithCount<1, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
      FilterDownAvx512<T>(rows, weights, taps, bytes, out);
    });
  }
#endif
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant)) {
    return WithCount<1, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
      FilterDownAvx2<T>(rows, weights, taps, bytes, out);
    });
  }
#endif
#if defined(PLATFORM_LANES_SSE2)
  if (variant == Lanes::kScalar) return FilterDownScalar(rows, weights, taps, 0, bytes, out);
  WithCount<1, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
    FilterDownSse2<T>(rows, weights, taps, bytes, out);
  });
#else
  FilterDownScalar(rows, weights, taps, 0, bytes, out);
#endif
}

// One row filtered across. For destination pixel j (`pixels` is even; a last odd one has zero
// weights), `pairs` groups of 8 lanes are read at row + first[j] + 2 * C * p, weighted, summed, and
// the two pixels of the sum added: out[C * j + c] is channel c, 8.7 fixed point, and out is written
// 4 lanes from the last pixel's first. The weights of pair p of pixels 2i and 2i + 1 are the 16 lanes at
// pairWeights + (i * pairs + p) * 16. P is the pair count when known at compile time, 0 otherwise.
template <int C>
void FilterAcrossScalar(const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                        const uint16_t* pairWeights, uint16_t* out) {
  for (int32_t j = 0; j < pixels; ++j) {
    const uint16_t* taps = row + first[j];
    const uint16_t* weights = pairWeights + (static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes;
    for (int c = 0; c < C; ++c) {
      uint16_t sum = 0;
      for (int p = 0; p < pairs; ++p)
        sum = static_cast<uint16_t>(sum + MulHigh(taps[2 * C * p + c], weights[2 * g_pairLanes * p + c]) +
                                    MulHigh(taps[2 * C * p + C + c], weights[2 * g_pairLanes * p + C + c]));
      out[C * j + c] = sum;
    }
  }
}

#if defined(PLATFORM_LANES_SSE2)
template <int C, int P>
void FilterAcross(const uint16_t* row, int32_t pixels, int pairCount, const int32_t* first,
                  const uint16_t* pairWeights, uint16_t* out, Lanes variant) {
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant)) return FilterAcrossAvx2<C, P>(row, pixels, pairCount, first, pairWeights, out);
#else
  (void)variant;
#endif
  const int pairs = P ? P : pairCount;
  for (int32_t j = 0; j < pixels; ++j) {
    const uint16_t* taps = row + first[j];
    const uint16_t* weights = pairWeights + (static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes;
    __m128i sum = _mm_setzero_si128();
    for (int p = 0; p < pairs; ++p)
      sum = _mm_add_epi16(
          sum, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 2 * C * p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * g_pairLanes * p))));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2 * C));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * j), sum);
  }
}
#endif

template <int C>
void FilterAcrossAnyPairs(const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                          const uint16_t* pairWeights, uint16_t* out, Lanes variant) {
#if defined(PLATFORM_LANES_SSE2)
  if (variant != Lanes::kScalar && pairs != 0) {
    return WithCount<1, 3>(pairs, [&]<int P>(std::integral_constant<int, P>) {
      FilterAcross<C, P>(row, pixels, pairs, first, pairWeights, out, variant);
    });
  }
#endif
  FilterAcrossScalar<C>(row, pixels, pairs, first, pairWeights, out);
}

// 8.7 values rounded into `count` bytes; `values` is readable up to count rounded up to 16.
void RoundToBytes(const uint16_t* values, int32_t count, uint8_t* out, Lanes variant) {
  int32_t i = 0;
#if defined(PLATFORM_LANES_SSE2)
  const __m128i round = _mm_set1_epi16(64);
  for (; variant != Lanes::kScalar && i + 16 <= count; i += 16) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + i),
        _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, round), 7), _mm_srli_epi16(_mm_add_epi16(hi, round), 7)));
  }
#endif
  for (; i < count; ++i) out[i] = static_cast<uint8_t>(std::min((values[i] + 64) >> 7, 255));
}

#if defined(PLATFORM_LANES_SSE2)
// Blue, green, red pixels spread to four bytes each while 16 bytes can be read from the pixel on;
// returns the pixels done.
__attribute__((target("ssse3"))) PLATFORM_ALIGN_STACK int32_t SpreadBgrSsse3(const uint8_t* row, int32_t width,
                                                                            uint8_t* out) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int32_t x = 0;
  for (; 3 * (x + 4) + 4 <= 3 * width; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x)), spread));
  return x;
}
#endif

// One source row widened to blue, green, red, 0 bytes per pixel.
void DecodeRow(const uint8_t* row, int32_t width, const PixelLayout& layout, const std::vector<uint32_t>& table,
               uint8_t* out) {
  if (layout.bytesPerPixel == 2) {
    for (int32_t x = 0; x < width; ++x) {
      uint16_t v;
      std::memcpy(&v, row + 2 * x, 2);
      std::memcpy(out + 4 * x, &table[v], 4);
    }
    return;
  }
  // Blue, green, red bytes (a host's frame read in place): the pixels as they are, a 0 byte added.
  if (layout.bytesPerPixel == 3 && layout.b.shift == 0 && layout.g.shift == 8 && layout.r.shift == 16 &&
      layout.b.bits == 8 && layout.g.bits == 8 && layout.r.bits == 8) {
    int32_t x = 0;
#if defined(PLATFORM_LANES_SSE2)
    // Four pixels a step from 16-byte loads, which stop 4 bytes short of the row's end.
    if (CpuHasSsse3()) x = SpreadBgrSsse3(row, width, out);
#endif
    for (; x < width; ++x) {
      out[4 * x] = row[3 * x];
      out[4 * x + 1] = row[3 * x + 1];
      out[4 * x + 2] = row[3 * x + 2];
      out[4 * x + 3] = 0;
    }
    return;
  }
  for (int32_t x = 0; x < width; ++x) {
    const uint32_t rgb = layout.ToRgb(layout.Load(row + static_cast<size_t>(x) * layout.bytesPerPixel));
    std::memcpy(out + 4 * x, &rgb, 4);  // little-endian: blue, green, red, 0
  }
}

// columns[b * 8 + r] = rows[r][b] << 8 for every byte b below `bytes` rounded up to 16 (those
// past `bytes` are 0). No byte of a row past `bytes` is read.
#if defined(PLATFORM_LANES_AVX2)
// As TransposeRows, 32 bytes of each row at a time while whole 32 bytes remain; returns the bytes done. The
// unpacks work within 16-byte halves: columns b .. b + 15 come out of the low halves and
// b + 16 .. b + 31 out of the high ones, and are put in order as they are stored.
PLATFORM_TARGET_AVX2 int32_t TransposeRowsAvx2(const uint8_t* const* rows, int32_t bytes, uint16_t* columns) {
  const __m256i zero = _mm256_setzero_si256();
  int32_t b = 0;
  for (; b + 32 <= bytes; b += 32) {
    __m256i r[8];
    for (int q = 0; q < 8; ++q) r[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[q] + b));
    const __m256i t0 = _mm256_unpacklo_epi8(r[0], r[1]), t1 = _mm256_unpacklo_epi8(r[2], r[3]);
    const __m256i t2 = _mm256_unpacklo_epi8(r[4], r[5]), t3 = _mm256_unpacklo_epi8(r[6], r[7]);
    const __m256i t4 = _mm256_unpackhi_epi8(r[0], r[1]), t5 = _mm256_unpackhi_epi8(r[2], r[3]);
    const __m256i t6 = _mm256_unpackhi_epi8(r[4], r[5]), t7 = _mm256_unpackhi_epi8(r[6], r[7]);
    const __m256i u[8] = {_mm256_unpacklo_epi16(t0, t1), _mm256_unpacklo_epi16(t2, t3), _mm256_unpackhi_epi16(t0, t1),
                          _mm256_unpackhi_epi16(t2, t3), _mm256_unpacklo_epi16(t4, t5), _mm256_unpacklo_epi16(t6, t7),
                          _mm256_unpackhi_epi16(t4, t5), _mm256_unpackhi_epi16(t6, t7)};
    for (int h = 0; h < 4; ++h) {
      const __m256i lo = _mm256_unpacklo_epi32(u[2 * h], u[2 * h + 1]);
      const __m256i hi = _mm256_unpackhi_epi32(u[2 * h], u[2 * h + 1]);
      const __m256i c0 = _mm256_unpacklo_epi8(zero, lo), c1 = _mm256_unpackhi_epi8(zero, lo);
      const __m256i c2 = _mm256_unpacklo_epi8(zero, hi), c3 = _mm256_unpackhi_epi8(zero, hi);
      uint16_t* low = columns + static_cast<size_t>(b + 4 * h) * 8;
      uint16_t* high = columns + static_cast<size_t>(b + 16 + 4 * h) * 8;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(low), _mm256_permute2x128_si256(c0, c1, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + 16), _mm256_permute2x128_si256(c2, c3, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high), _mm256_permute2x128_si256(c0, c1, 0x31));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + 16), _mm256_permute2x128_si256(c2, c3, 0x31));
    }
  }
  return b;
}
#endif

void TransposeRows(const uint8_t* const* rows, int32_t bytes, uint16_t* columns, Lanes variant) {
  int32_t b = 0;
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant)) b = TransposeRowsAvx2(rows, bytes, columns);
#endif
#if defined(PLATFORM_LANES_SSE2)
  const __m128i zero = _mm_setzero_si128();
  for (; variant != Lanes::kScalar && b + 16 <= bytes; b += 16) {
    __m128i r[8];
    for (int q = 0; q < 8; ++q) r[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[q] + b));
    // Interleave rows pairwise, then by pairs of pairs: each 8-byte half ends up one column.
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i t4 = _mm_unpackhi_epi8(r[0], r[1]), t5 = _mm_unpackhi_epi8(r[2], r[3]);
    const __m128i t6 = _mm_unpackhi_epi8(r[4], r[5]), t7 = _mm_unpackhi_epi8(r[6], r[7]);
    const __m128i u[8] = {_mm_unpacklo_epi16(t0, t1), _mm_unpacklo_epi16(t2, t3), _mm_unpackhi_epi16(t0, t1),
                          _mm_unpackhi_epi16(t2, t3), _mm_unpacklo_epi16(t4, t5), _mm_unpacklo_epi16(t6, t7),
                          _mm_unpackhi_epi16(t4, t5), _mm_unpackhi_epi16(t6, t7)};
    for (int h = 0; h < 4; ++h) {
      // Columns 4h .. 4h + 3, two to a vector, widened with the byte in the high half.
      const __m128i lo = _mm_unpacklo_epi32(u[2 * h], u[2 * h + 1]);
      const __m128i hi = _mm_unpackhi_epi32(u[2 * h], u[2 * h + 1]);
      uint16_t* out = columns + static_cast<size_t>(b + 4 * h) * 8;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(zero, lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(zero, lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpacklo_epi8(zero, hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm_unpackhi_epi8(zero, hi));
    }
  }
#else
  (void)variant;
#endif
  const int32_t rounded = (bytes + 15) / 16 * 16;
  for (; b < rounded; ++b)
    for (int q = 0; q < 8; ++q)
      columns[static_cast<size_t>(b) * 8 + q] = b < bytes ? static_cast<uint16_t>(rows[q][b] << 8) : uint16_t{0};
}

// Filters the transposed rows across: across[(i * C + c) * 8 + r] is channel c of output pixel i
// in row r, 8.8 fixed point. `index` holds each tap's source pixel as an offset into columns (pixel
// times C times 8). T is the tap count when known at compile time, 0 otherwise.
#if defined(PLATFORM_LANES_AVX2)
// As FilterAcrossTransposed, two channels' 8 rows to a vector (the third channel of three in a
// 16-byte one): each tap's weights are loaded once for all channels.
template <int C, int T>
PLATFORM_TARGET_AVX2 void FilterAcrossTransposedAvx2(const uint16_t* columns, int32_t outputWidth, int tapCount,
                                                     const int32_t* index, const uint16_t* wideWeights,
                                                     uint16_t* across) {
  static_assert(C == 3 || C == 4);
  const int taps = T ? T : tapCount;
  for (int32_t i = 0; i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();  // channels 0-1 and 2-3
    __m128i third = _mm_setzero_si128();                                 // channel 2 of three
    for (int k = 0; k < taps; ++k) {
      const __m256i w = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wideWeights + 8 * k)));
      const uint16_t* column = columns + index[k];
      low = _mm256_add_epi16(low, _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column)), w));
      if constexpr (C == 4) {
        high = _mm256_add_epi16(
            high, _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 16)), w));
      } else {
        third = _mm_add_epi16(third, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 16)),
                                                     _mm256_castsi256_si128(w)));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(across), _mm256_slli_epi16(low, 1));
    if constexpr (C == 4)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(across + 16), _mm256_slli_epi16(high, 1));
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(across + 16), _mm_slli_epi16(third, 1));
  }
}
#endif

template <int C, int T>
void FilterAcrossTransposed(const uint16_t* columns, int32_t outputWidth, int tapCount, const int32_t* index,
                            const uint16_t* wideWeights, uint16_t* across, Lanes variant) {
  const int taps = T ? T : tapCount;
  int32_t i = 0;
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant))
    return FilterAcrossTransposedAvx2<C, T>(columns, outputWidth, tapCount, index, wideWeights, across);
#endif
#if defined(PLATFORM_LANES_SSE2)
  for (; variant != Lanes::kScalar && i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
    __m128i acc[C];
    for (int c = 0; c < C; ++c) acc[c] = _mm_setzero_si128();
    for (int k = 0; k < taps; ++k) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wideWeights + 8 * k));
      const uint16_t* column = columns + index[k];
      for (int c = 0; c < C; ++c)
        acc[c] = _mm_add_epi16(acc[c],
                               _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 8 * c)), w));
    }
    for (int c = 0; c < C; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(across + 8 * c), _mm_slli_epi16(acc[c], 1));
  }
#else
  (void)variant;
#endif
  for (; i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
    for (int c = 0; c < C; ++c)
      for (int q = 0; q < 8; ++q) {
        uint16_t sum = 0;
        for (int k = 0; k < taps; ++k)
          sum = static_cast<uint16_t>(sum + MulHigh(columns[index[k] + 8 * c + q], wideWeights[8 * k]));
        across[8 * c + q] = static_cast<uint16_t>(sum << 1);
      }
  }
}

template <int C>
void FilterAcrossTransposedAnyTaps(const uint16_t* columns, int32_t outputWidth, int taps, const int32_t* index,
                                   const uint16_t* wideWeights, uint16_t* across, Lanes variant) {
  WithCount<2, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
    FilterAcrossTransposed<C, T>(columns, outputWidth, taps, index, wideWeights, across, variant);
  });
}

// across (lanes vectors of 8 rows, lanes a multiple of 8) back into 8 rows of `lanes` values.
#if defined(PLATFORM_LANES_AVX2)
// As TransposeBack, 16 lanes at a time: lanes s .. s + 7 in the low halves, s + 8 .. s + 15 in the
// high ones, so each row's 16 values leave in one store. Returns the lanes done.
PLATFORM_TARGET_AVX2 int32_t TransposeBackAvx2(const uint16_t* across, int32_t lanes, uint16_t* const* rows) {
  int32_t s = 0;
  for (; s + 16 <= lanes; s += 16) {
    __m256i a[8];
    for (int j = 0; j < 8; ++j)
      a[j] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(across + (s + j) * 8))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(across + (s + 8 + j) * 8)), 1);
    const __m256i t0 = _mm256_unpacklo_epi16(a[0], a[1]), t1 = _mm256_unpacklo_epi16(a[2], a[3]);
    const __m256i t2 = _mm256_unpacklo_epi16(a[4], a[5]), t3 = _mm256_unpacklo_epi16(a[6], a[7]);
    const __m256i t4 = _mm256_unpackhi_epi16(a[0], a[1]), t5 = _mm256_unpackhi_epi16(a[2], a[3]);
    const __m256i t6 = _mm256_unpackhi_epi16(a[4], a[5]), t7 = _mm256_unpackhi_epi16(a[6], a[7]);
    const __m256i u[8] = {_mm256_unpacklo_epi32(t0, t1), _mm256_unpacklo_epi32(t2, t3), _mm256_unpackhi_epi32(t0, t1),
                          _mm256_unpackhi_epi32(t2, t3), _mm256_unpacklo_epi32(t4, t5), _mm256_unpacklo_epi32(t6, t7),
                          _mm256_unpackhi_epi32(t4, t5), _mm256_unpackhi_epi32(t6, t7)};
    for (int h = 0; h < 4; ++h) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[2 * h] + s), _mm256_unpacklo_epi64(u[2 * h], u[2 * h + 1]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[2 * h + 1] + s),
                          _mm256_unpackhi_epi64(u[2 * h], u[2 * h + 1]));
    }
  }
  return s;
}
#endif

void TransposeBack(const uint16_t* across, int32_t lanes, uint16_t* const* rows, Lanes variant) {
  int32_t s = 0;
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant)) s = TransposeBackAvx2(across, lanes, rows);
#endif
#if defined(PLATFORM_LANES_SSE2)
  for (; variant != Lanes::kScalar && s < lanes; s += 8) {
    __m128i a[8];
    for (int j = 0; j < 8; ++j) a[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(across + (s + j) * 8));
    const __m128i t0 = _mm_unpacklo_epi16(a[0], a[1]), t1 = _mm_unpacklo_epi16(a[2], a[3]);
    const __m128i t2 = _mm_unpacklo_epi16(a[4], a[5]), t3 = _mm_unpacklo_epi16(a[6], a[7]);
    const __m128i t4 = _mm_unpackhi_epi16(a[0], a[1]), t5 = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i t6 = _mm_unpackhi_epi16(a[4], a[5]), t7 = _mm_unpackhi_epi16(a[6], a[7]);
    const __m128i u[8] = {_mm_unpacklo_epi32(t0, t1), _mm_unpacklo_epi32(t2, t3), _mm_unpackhi_epi32(t0, t1),
                          _mm_unpackhi_epi32(t2, t3), _mm_unpacklo_epi32(t4, t5), _mm_unpacklo_epi32(t6, t7),
                          _mm_unpackhi_epi32(t4, t5), _mm_unpackhi_epi32(t6, t7)};
    for (int h = 0; h < 4; ++h) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[2 * h] + s), _mm_unpacklo_epi64(u[2 * h], u[2 * h + 1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[2 * h + 1] + s), _mm_unpackhi_epi64(u[2 * h], u[2 * h + 1]));
    }
  }
#else
  (void)variant;
#endif
  for (; s < lanes; ++s)
    for (int q = 0; q < 8; ++q) rows[q][s] = across[static_cast<size_t>(s) * 8 + q];
}

// Plans the windowed across filter (FilterAcrossWindowsAvx512) for rows of `sourceBytes` bytes into
// `lanes` lanes (a multiple of 16) with the across-first taps: `offsets` each destination pixel's
// taps as transposed offsets (source pixel times channels times 8), `wideWeights` their weights. Returns whether every step's taps fit its window.
bool PlanWindows(const std::vector<int32_t>& offsets, const std::vector<uint16_t>& wideWeights, int taps,
                 int32_t outputWidth, int channels, int32_t sourceBytes, int32_t lanes, ScaleScratch& scratch) {
  constexpr int kStep = 32, kWindow = 64;
  const int32_t steps = (lanes + kStep - 1) / kStep;
  const int32_t used = outputWidth * channels;
  scratch.windowStart.assign(static_cast<size_t>(steps), 0);
  scratch.windowBytes.assign(static_cast<size_t>(steps), 0);
  scratch.windowPick.assign(static_cast<size_t>(steps) * taps * kWindow, 0);
  scratch.windowWeights.assign(static_cast<size_t>(steps) * taps * kStep, 0);
  for (int32_t m = 0; m < steps; ++m) {
    int32_t start = sourceBytes;
    for (int32_t t = 0; t < kStep && m * kStep + t < used; ++t) {
      const int32_t lane = m * kStep + t, j = lane / channels, c = lane % channels;
      for (int k = 0; k < taps; ++k) start = std::min(start, offsets[static_cast<size_t>(j) * taps + k] / 8 + c);
    }
    if (start == sourceBytes) start = 0;  // no lane of this step is used
    scratch.windowStart[m] = start;
    scratch.windowBytes[m] = std::min(kWindow, sourceBytes - start);
    for (int32_t t = 0; t < kStep && m * kStep + t < used; ++t) {
      const int32_t lane = m * kStep + t, j = lane / channels, c = lane % channels;
      for (int k = 0; k < taps; ++k) {
        const int32_t at = offsets[static_cast<size_t>(j) * taps + k] / 8 + c - start;
        if (at >= scratch.windowBytes[m]) return false;
        const size_t slot = static_cast<size_t>(m) * taps + k;
        scratch.windowPick[slot * kWindow + 2 * t + 1] = static_cast<uint8_t>(at);
        scratch.windowWeights[slot * kStep + t] = wideWeights[(static_cast<size_t>(j) * taps + k) * 8];
      }
    }
  }
  return true;
}

#if defined(PLATFORM_LANES_AVX512)
// g_group source rows filtered across straight into `lanes` lanes of each row of `out` (8.8 fixed point, as
// FilterAcrossTransposed and TransposeBack give them): each step of 32 lanes loads each row's bytes
// at its window, and per tap one byte permute puts each lane's source byte in the high byte of its
// 16-bit lane (the low byte zero), which is then weighted. The same products as the transposed
// filter, summed the same way; nothing is read past the row's `sourceBytes`. The permutes cost less
// than the two transposes they replace.
template <int T>
PLATFORM_TARGET_AVX512 void FilterAcrossWindowsAvx512(const uint8_t* const* rows, int32_t lanes, int tapCount,
                                                      const ScaleScratch& plan, uint16_t* const* out) {
  const int taps = T ? T : tapCount;
  const int32_t steps = (lanes + 31) / 32;
  const __mmask64 highBytes = 0xAAAAAAAAAAAAAAAAull;
  const uint8_t* pick = plan.windowPick.data();
  const uint16_t* weights = plan.windowWeights.data();
  for (int32_t m = 0; m < steps; ++m, pick += 64 * taps, weights += 32 * taps) {
    const int32_t bytes = plan.windowBytes[m], start = plan.windowStart[m];
    const __mmask64 readable = bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
    const __mmask32 store = lanes - 32 * m >= 32 ? ~__mmask32{0} : __mmask32{0xFFFF};
    __m512i p[T ? T : g_maxTaps], w[T ? T : g_maxTaps];
    for (int k = 0; k < taps; ++k) {
      p[k] = _mm512_loadu_si512(pick + 64 * k);
      w[k] = _mm512_loadu_si512(weights + 32 * k);
    }
    for (int q = 0; q < g_group; ++q) {
      const __m512i window = _mm512_maskz_loadu_epi8(readable, rows[q] + start);
      __m512i sum = _mm512_setzero_si512();
      for (int k = 0; k < taps; ++k)
        sum = _mm512_add_epi16(sum, _mm512_mulhi_epu16(_mm512_maskz_permutexvar_epi8(highBytes, p[k], window), w[k]));
      _mm512_mask_storeu_epi16(out[q] + 32 * m, store, _mm512_slli_epi16(sum, 1));
    }
  }
}

void FilterAcrossWindows(const uint8_t* const* rows, int32_t lanes, int taps, const ScaleScratch& plan,
                         uint16_t* const* out) {
  WithCount<2, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
    FilterAcrossWindowsAvx512<T>(rows, lanes, taps, plan, out);
  });
}
#endif

// Where blue, green and red sit among the four lanes of a pixel being filtered.
struct LaneOrder {
  int b, g, r;
};
constexpr LaneOrder g_decodedLanes{0, 1, 2};  // DecodeRow's blue, green, red, 0

// A 32-bit source whose channels are whole bytes is filtered as its bytes are, four lanes a pixel
// with no decoding (the filter treats every lane alike); its channels then sit at their bytes. The
// fourth byte is filtered too and never stored.
bool ByteLanes(const PixelLayout& layout, LaneOrder* order) {
  const auto whole = [](const ChannelField& c) { return c.bits == 8 && c.shift % 8 == 0 && c.mask == 0xFFu << c.shift; };
  if (layout.bytesPerPixel != 4 || !whole(layout.r) || !whole(layout.g) || !whole(layout.b)) return false;
  *order = LaneOrder{layout.b.shift / 8, layout.g.shift / 8, layout.r.shift / 8};
  return true;
}

// A 32-bit source of whole-byte channels into a 24-bit destination of whole-byte channels. Across
// first, each source row is packed into the destination's three bytes a pixel and then filtered
// as a source of the destination's own format would be (three lanes a pixel, not four: the
// transposes cost by the byte). Down first, the four lanes are filtered (down by the byte, across
// eight lanes a tap pair whatever the channels) and each destination row is packed, so no source
// row is touched twice. `pick[k]` is the lane that destination byte k takes.
bool PackLanes(const PixelLayout& destination, const LaneOrder& order, int pick[3]) {
  const auto whole = [](const ChannelField& c) { return c.bits == 8 && c.shift % 8 == 0 && c.mask == 0xFFu << c.shift; };
  if (destination.bytesPerPixel != 3 || !whole(destination.r) || !whole(destination.g) || !whole(destination.b))
    return false;
  pick[destination.b.shift / 8] = order.b;
  pick[destination.g.shift / 8] = order.g;
  pick[destination.r.shift / 8] = order.r;
  return true;
}

#if defined(PLATFORM_LANES_SSE2)
// Four pixels a step; each step stores 16 bytes of which the last 4 the next step (or the scalar
// tail) overwrites, and steps stop where that would write past the row. Returns the pixels done.
__attribute__((target("ssse3"))) PLATFORM_ALIGN_STACK int32_t PackRowSsse3(const uint8_t* row, int32_t width,
                                                                           const int pick[3], uint8_t* out) {
  int8_t mask[16];
  for (int j = 0; j < 16; ++j) mask[j] = static_cast<int8_t>(j < 12 ? (j / 3) * 4 + pick[j % 3] : -1);
  const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
  int32_t x = 0;
  for (; x + 6 <= width; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x)), shuffle));
  return x;
}
#endif

// One row of 32-bit pixels packed (PackLanes): exactly width * 3 bytes written.
void PackRow(const uint8_t* row, int32_t width, const int pick[3], uint8_t* out) {
  int32_t x = 0;
#if defined(PLATFORM_LANES_SSE2)
  if (CpuHasSsse3()) x = PackRowSsse3(row, width, pick, out);
#endif
  for (; x < width; ++x) {
    out[3 * x] = row[4 * x + pick[0]];
    out[3 * x + 1] = row[4 * x + pick[1]];
    out[3 * x + 2] = row[4 * x + pick[2]];
  }
}

// One filtered row of 4-byte lanes (blue, green, red where `order` says) into a destination format
// that is not the source's own: 16-bit formats keep each channel's top bits, others go through
// 0x00RRGGBB.
void StoreLanes(const uint8_t* out, int32_t outputWidth, const PixelLayout& destinationLayout, uint8_t* target,
                LaneOrder order = g_decodedLanes) {
  const auto narrow = [](const ChannelField& c) { return c.bits >= 1 && c.bits <= 8; };
  if (destinationLayout.bytesPerPixel == 2 && narrow(destinationLayout.r) && narrow(destinationLayout.g) &&
      narrow(destinationLayout.b)) {
    const ChannelField &r = destinationLayout.r, &g = destinationLayout.g, &b = destinationLayout.b;
    for (int32_t x = 0; x < outputWidth; ++x) {
      const uint8_t* lane = out + 4 * x;
      const uint16_t v = static_cast<uint16_t>(((lane[order.r] >> (8 - r.bits)) << r.shift) |
                                               ((lane[order.g] >> (8 - g.bits)) << g.shift) |
                                               ((lane[order.b] >> (8 - b.bits)) << b.shift));
      std::memcpy(target + 2 * x, &v, 2);
    }
    return;
  }
  if (destinationLayout.bytesPerPixel == 3 && destinationLayout.r.shift == 16 && destinationLayout.g.shift == 8 &&
      destinationLayout.b.shift == 0 && destinationLayout.r.bits == 8 && destinationLayout.g.bits == 8 &&
      destinationLayout.b.bits == 8) {
    // Blue, green, red bytes: the lanes picked straight.
    for (int32_t x = 0; x < outputWidth; ++x) {
      const uint8_t* lane = out + 4 * x;
      target[3 * x] = lane[order.b];
      target[3 * x + 1] = lane[order.g];
      target[3 * x + 2] = lane[order.r];
    }
    return;
  }
  for (int32_t x = 0; x < outputWidth; ++x) {
    const uint8_t* lane = out + 4 * x;
    const uint32_t rgb = (uint32_t{lane[order.r]} << 16) | (uint32_t{lane[order.g]} << 8) | lane[order.b];
    destinationLayout.Store(target + static_cast<size_t>(x) * destinationLayout.bytesPerPixel,
                            destinationLayout.FromRgb(rgb));
  }
}

#if defined(PLATFORM_LANES_SSE2)
// As FilterDownCached, 16 lanes at a time.
void FilterDownCachedSse2(const uint16_t* const* rows, int taps, const uint16_t* weights, int32_t lanes, uint8_t* out) {
  const __m128i round = _mm_set1_epi16(64);
  if (taps == 2) {
    const __m128i w0 = _mm_set1_epi16(static_cast<short>(weights[0]));
    const __m128i w1 = _mm_set1_epi16(static_cast<short>(weights[1]));
    const uint16_t* a = rows[0];
    const uint16_t* b = rows[1];
    for (int32_t l = 0; l < lanes; l += 16) {
      __m128i lo = _mm_add_epi16(_mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + l)), w0),
                                 _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + l)), w1));
      __m128i hi = _mm_add_epi16(_mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + l + 8)), w0),
                                 _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + l + 8)), w1));
      lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 7);
      hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 7);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l), _mm_packus_epi16(lo, hi));
    }
    return;
  }
  __m128i w[g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm_set1_epi16(static_cast<short>(weights[k]));
  for (int32_t l = 0; l < lanes; l += 16) {
    __m128i lo = round, hi = round;
    for (int k = 0; k < taps; ++k) {
      lo = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + l)), w[k]));
      hi = _mm_add_epi16(hi, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + l + 8)), w[k]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l),
                     _mm_packus_epi16(_mm_srli_epi16(lo, 7), _mm_srli_epi16(hi, 7)));
  }
}
#endif

#if defined(PLATFORM_LANES_AVX2)
// As FilterDownCached, 32 lanes at a time; `lanes` is a multiple of 32.
template <int N>
PLATFORM_TARGET_AVX2 void FilterDownCachedAvx2(const uint16_t* const* rows, int tapCount, const uint16_t* weights,
                                               int32_t lanes, uint8_t* out) {
  const int taps = N ? N : tapCount;
  const __m256i round = _mm256_set1_epi16(64);
  __m256i w[N ? N : g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm256_set1_epi16(static_cast<short>(weights[k]));
  for (int32_t l = 0; l < lanes; l += 32) {
    __m256i lo = round, hi = round;
    for (int k = 0; k < taps; ++k) {
      lo = _mm256_add_epi16(
          lo, _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + l)), w[k]));
      hi = _mm256_add_epi16(
          hi, _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + l + 16)), w[k]));
    }
    // The pack works within 16-byte halves: 8-byte blocks come out in the order 0, 2, 1, 3.
    const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(lo, 7), _mm256_srli_epi16(hi, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + l), _mm256_permute4x64_epi64(packed, 0xD8));
  }
}
#endif

// Cached rows filtered across, down into bytes: `lanes` (a multiple of 16) bytes of out.
void FilterDownCached(const uint16_t* const* rows, int taps, const uint16_t* weights, int32_t lanes, uint8_t* out,
                      Lanes variant) {
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant) && lanes >= 32) {
    const int32_t wide = lanes / 32 * 32;
    WithCount<2, 3>(taps, [&]<int T>(std::integral_constant<int, T>) {
      FilterDownCachedAvx2<T>(rows, taps, weights, wide, out);
    });
    if (wide == lanes) return;
    const uint16_t* rest[g_maxTaps];
    for (int k = 0; k < taps; ++k) rest[k] = rows[k] + wide;
    return FilterDownCached(rest, taps, weights, lanes - wide, out + wide, Lanes::kSse2);
  }
#endif
#if defined(PLATFORM_LANES_SSE2)
  if (variant != Lanes::kScalar) return FilterDownCachedSse2(rows, taps, weights, lanes, out);
#else
  (void)variant;
#endif
  for (int32_t l = 0; l < lanes; ++l) {
    uint16_t sum = 64;
    for (int k = 0; k < taps; ++k) sum = static_cast<uint16_t>(sum + MulHigh(rows[k][l], weights[k]));
    out[l] = static_cast<uint8_t>(std::min(sum >> 7, 255));
  }
}

void ScaleDownFirst(Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels,
                    int32_t sourcePitch, const PixelLayout& sourceLayout, const RECT& sourceRect,
                    ScaleScratch& scratch, Lanes variant, int32_t rowShift) {
  const PixelLayout& destinationLayout = destination.Layout();
  const int32_t sourceWidth = sourceRect.right - sourceRect.left;
  const int32_t sourceHeight = sourceRect.bottom - sourceRect.top;
  const int32_t outputWidth = destinationRect.right - destinationRect.left;
  const int32_t outputHeight = destinationRect.bottom - destinationRect.top;
  // Same 24- or 32-bit format on both sides: the bytes are filtered as they are, whatever the
  // channel order. Otherwise source rows are widened to blue, green, red, 0 bytes first, except
  // 32-bit rows of whole-byte channels, filtered as they are too (ByteLanes).
  LaneOrder order = g_decodedLanes;
  int pick[3];
  const bool byteLanes = !sourceLayout.SameAs(destinationLayout) && ByteLanes(sourceLayout, &order);
  const bool pack = byteLanes && PackLanes(destinationLayout, order, pick);
  const bool raw = sourceLayout.SameAs(destinationLayout) && sourceLayout.bytesPerPixel >= 3;
  const int channels = raw ? static_cast<int>(sourceLayout.bytesPerPixel) : 4;
  const bool decode = !raw && !byteLanes;

  // Blits of the same sizes, frame after frame, reuse their taps.
  if (scratch.plannedAcross[0] != sourceWidth || scratch.plannedAcross[1] != outputWidth ||
      scratch.plannedAcross[2] != channels) {
    int taps = 0;
    PlanAxis(sourceWidth, outputWidth, scratch.columnIndex, scratch.columnWeights, taps);
    // Taps past the last one with a weight anywhere are dropped; the rest go in pairs. The first
    // tap is never clamped, and every later tap that is has weight 0, so reading on past the
    // row's end (into its zero padding) gives the same sums.
    int used = 1;
    for (int32_t j = 0; j < outputWidth; ++j)
      for (int k = 0; k < taps; ++k)
        if (scratch.columnWeights[static_cast<size_t>(j) * taps + k]) used = std::max(used, k + 1);
    const int pairs = (used + 1) / 2;
    // An even number of pixels, the last odd one reading the row's start with zero weights.
    const int32_t pixels = (outputWidth + 1) / 2 * 2;
    scratch.columnFirst.assign(static_cast<size_t>(pixels), 0);
    scratch.pairWeights.assign(static_cast<size_t>(pixels) * pairs * g_pairLanes, 0);
    for (int32_t j = 0; j < outputWidth; ++j) {
      scratch.columnFirst[j] = scratch.columnIndex[static_cast<size_t>(j) * taps] * channels;
      uint16_t* weights = &scratch.pairWeights[(static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes];
      for (int k = 0; k < used; ++k)
        for (int c = 0; c < channels; ++c)
          weights[(k / 2) * 2 * g_pairLanes + (k % 2) * channels + c] =
              scratch.columnWeights[static_cast<size_t>(j) * taps + k];
    }
    scratch.tapsAcross = used;
    scratch.pairsAcross = pairs;
    scratch.plannedAcross[0] = sourceWidth;
    scratch.plannedAcross[1] = outputWidth;
    scratch.plannedAcross[2] = channels;
  }
  if (scratch.plannedDown[0] != sourceHeight || scratch.plannedDown[1] != outputHeight) {
    PlanAxis(sourceHeight, outputHeight, scratch.rowIndex, scratch.rowWeights, scratch.tapsDown);
    scratch.plannedDown[0] = sourceHeight;
    scratch.plannedDown[1] = outputHeight;
  }
  const int tapsDown = scratch.tapsDown, pairs = scratch.pairsAcross;
  const int32_t pixels = (outputWidth + 1) / 2 * 2;

  const int32_t sourceBytes = sourceWidth * channels;
  const int32_t outputBytes = outputWidth * channels;
  const int32_t outputRounded = (outputBytes + 15) / 16 * 16;
  // Padding: the last pixel's pairs read up to 2 * channels * pairs + 8 lanes past its first tap.
  const size_t downLength = static_cast<size_t>(sourceBytes) + 2 * channels * pairs + g_pairLanes;
  if (scratch.filteredDown.size() != downLength * g_rowGroup) scratch.filteredDown.assign(downLength * g_rowGroup, 0);
  const size_t filteredLength = static_cast<size_t>(outputRounded) + 2 * g_pairLanes;
  scratch.filtered.resize(filteredLength * g_rowGroup);
  scratch.output.resize(static_cast<size_t>(outputRounded));
  const size_t decodedPitch = static_cast<size_t>(sourceWidth) * 4;
  if (decode) {
    scratch.decoded.resize(decodedPitch * tapsDown);
    scratch.decodedTag.assign(tapsDown, -1);
    if (sourceLayout.bytesPerPixel == 2 &&
        (scratch.decodeTable.empty() || !scratch.decodeLayout.SameAs(sourceLayout))) {
      scratch.decodeTable.resize(65536);
      for (uint32_t v = 0; v < 65536; ++v) scratch.decodeTable[v] = sourceLayout.ToRgb(v);
      scratch.decodeLayout = sourceLayout;
    }
  }

  // Rows are addressed in memory rows: source row r of the rectangle is memory row
  // MemoryRow(r) below sourceOrigin. Rows that share a memory row filter to the same values.
  const int32_t firstMemoryRow = sourceRect.top >> rowShift;
  const auto MemoryRow = [&](int32_t r) { return ((sourceRect.top + r) >> rowShift) - firstMemoryRow; };
  const uint8_t* sourceOrigin = sourcePixels + static_cast<ptrdiff_t>(firstMemoryRow) * sourcePitch +
                                sourceRect.left * sourceLayout.bytesPerPixel;
  uint8_t* destinationOrigin = destination.Pixels() +
                               static_cast<ptrdiff_t>(destinationRect.top) * destination.Pitch() +
                               destinationRect.left * destinationLayout.bytesPerPixel;
  const uint8_t* rows[g_maxTaps];
  uint16_t weights[g_maxTaps];

  // One destination row from its filtered values.
  const auto store = [&](const uint16_t* filtered, uint8_t* target) {
    if (raw) {
      // Whole 16-byte blocks go straight into the row; the rest through the row buffer, so that
      // nothing past the rectangle is written.
      const int32_t direct = outputBytes / 16 * 16;
      RoundToBytes(filtered, direct, target, variant);
      if (direct < outputBytes) {
        RoundToBytes(filtered + direct, 16, scratch.output.data(), variant);
        std::memcpy(target + direct, scratch.output.data(), static_cast<size_t>(outputBytes - direct));
      }
      return;
    }
    uint8_t* out = scratch.output.data();
    RoundToBytes(filtered, outputBytes, out, variant);
    if (pack)
      PackRow(out, outputWidth, pick, target);
    else
      StoreLanes(out, outputWidth, destinationLayout, target, order);
  };

  for (int32_t top = 0; top < outputHeight; top += g_rowGroup) {
    const int count = std::min(g_rowGroup, outputHeight - top);
    for (int row = 0; row < count; ++row) {
      const int32_t y = top + row;
      // The rows the next destination row adds, while this one is filtered.
      if (y + 1 < outputHeight) {
        const int32_t last = MemoryRow(scratch.rowIndex[static_cast<size_t>(y) * tapsDown + tapsDown - 1]);
        const int32_t nextLast = MemoryRow(scratch.rowIndex[static_cast<size_t>(y + 1) * tapsDown + tapsDown - 1]);
        for (int32_t r = last + 1; r <= nextLast; ++r)
          PrefetchRow(sourceOrigin + static_cast<ptrdiff_t>(r) * sourcePitch, sourceWidth * sourceLayout.bytesPerPixel);
      }
      // The taps of this row that carry weight.
      int taps = 0;
      for (int k = 0; k < tapsDown; ++k) {
        const uint16_t weight = scratch.rowWeights[static_cast<size_t>(y) * tapsDown + k];
        if (!weight) continue;
        const int32_t sourceRow = MemoryRow(scratch.rowIndex[static_cast<size_t>(y) * tapsDown + k]);
        const uint8_t* line = sourceOrigin + static_cast<ptrdiff_t>(sourceRow) * sourcePitch;
        if (decode) {
          // One row's taps cover at most tapsDown consecutive memory rows: their slots differ.
          const int slot = sourceRow % tapsDown;
          uint8_t* wide = &scratch.decoded[decodedPitch * slot];
          if (scratch.decodedTag[slot] != sourceRow) {
            DecodeRow(line, sourceWidth, sourceLayout, scratch.decodeTable, wide);
            scratch.decodedTag[slot] = sourceRow;
          }
          line = wide;
        }
        rows[taps] = line;
        weights[taps++] = weight;
      }
      FilterDownRow(rows, weights, taps, sourceBytes, &scratch.filteredDown[downLength * row], variant);
    }
#if defined(PLATFORM_LANES_AVX2)
    // All g_rowGroup rows are filtered across; those past the rectangle's last hold older values
    // and are not stored.
    if (Wide(variant)) {
      if (channels == 3)
        FilterAcrossRowsAnyPairs<3>(scratch.filteredDown.data(), downLength, pixels, pairs, scratch.columnFirst.data(),
                                    scratch.pairWeights.data(), scratch.filtered.data(), filteredLength);
      else
        FilterAcrossRowsAnyPairs<4>(scratch.filteredDown.data(), downLength, pixels, pairs, scratch.columnFirst.data(),
                                    scratch.pairWeights.data(), scratch.filtered.data(), filteredLength);
      for (int row = 0; row < count; ++row)
        store(&scratch.filtered[filteredLength * row],
              destinationOrigin + static_cast<ptrdiff_t>(top + row) * destination.Pitch());
      continue;
    }
#endif
    for (int row = 0; row < count; ++row) {
      if (channels == 3)
        FilterAcrossAnyPairs<3>(&scratch.filteredDown[downLength * row], pixels, pairs, scratch.columnFirst.data(),
                                scratch.pairWeights.data(), scratch.filtered.data(), variant);
      else
        FilterAcrossAnyPairs<4>(&scratch.filteredDown[downLength * row], pixels, pairs, scratch.columnFirst.data(),
                                scratch.pairWeights.data(), scratch.filtered.data(), variant);
      store(scratch.filtered.data(), destinationOrigin + static_cast<ptrdiff_t>(top + row) * destination.Pitch());
    }
  }
}

void ScaleAcrossFirst(Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels,
                      int32_t sourcePitch, const PixelLayout& sourceLayout, const RECT& sourceRect,
                      ScaleScratch& scratch, Lanes variant, int32_t rowShift) {
  const PixelLayout& destinationLayout = destination.Layout();
  const int32_t sourceWidth = sourceRect.right - sourceRect.left;
  const int32_t sourceHeight = sourceRect.bottom - sourceRect.top;
  const int32_t outputWidth = destinationRect.right - destinationRect.left;
  const int32_t outputHeight = destinationRect.bottom - destinationRect.top;
  // Same 24- or 32-bit format on both sides: the bytes are filtered as they are, whatever the
  // channel order. Otherwise source rows are widened to blue, green, red, 0 bytes first, except
  // 32-bit rows of whole-byte channels, filtered as they are too (ByteLanes).
  LaneOrder order = g_decodedLanes;
  int pick[3];
  const bool byteLanes = !sourceLayout.SameAs(destinationLayout) && ByteLanes(sourceLayout, &order);
  const bool pack = byteLanes && PackLanes(destinationLayout, order, pick);
  const bool raw = (sourceLayout.SameAs(destinationLayout) && sourceLayout.bytesPerPixel >= 3) || pack;
  const int channels = raw ? static_cast<int>(destinationLayout.bytesPerPixel) : 4;
  const bool decode = (!raw && !byteLanes) || pack;

  // Blits of the same sizes, frame after frame, reuse their taps.
  if (scratch.plannedTransposed[0] != sourceWidth || scratch.plannedTransposed[1] != outputWidth ||
      scratch.plannedTransposed[2] != channels) {
    PlanAxis(sourceWidth, outputWidth, scratch.columnIndex, scratch.transposedWeights, scratch.tapsTransposed);
    scratch.transposedOffset.resize(scratch.columnIndex.size());
    for (size_t j = 0; j < scratch.columnIndex.size(); ++j)
      scratch.transposedOffset[j] = scratch.columnIndex[j] * channels * 8;
    // The across weights once per lane, ready to load as vectors; built back to front in place.
    scratch.transposedWeights.resize(scratch.transposedWeights.size() * 8);
    for (size_t j = scratch.transposedWeights.size() / 8; j-- > 0;)
      for (int q = 7; q >= 0; --q) scratch.transposedWeights[j * 8 + q] = scratch.transposedWeights[j];
    scratch.plannedTransposed[0] = sourceWidth;
    scratch.plannedTransposed[1] = outputWidth;
    scratch.plannedTransposed[2] = channels;
  }
  if (scratch.plannedDown[0] != sourceHeight || scratch.plannedDown[1] != outputHeight) {
    PlanAxis(sourceHeight, outputHeight, scratch.rowIndex, scratch.rowWeights, scratch.tapsDown);
    scratch.plannedDown[0] = sourceHeight;
    scratch.plannedDown[1] = outputHeight;
  }
  const int tapsAcross = scratch.tapsTransposed, tapsDown = scratch.tapsDown;

  const int32_t sourceBytes = sourceWidth * channels;
  const int32_t lanes = (outputWidth * channels + 15) / 16 * 16;
  // AVX-512 filters rows across through byte permutes where the taps allow, with no transposes.
  bool windows = false;
  if (variant == Lanes::kAvx512) {
    if (scratch.plannedWindows[0] != sourceWidth || scratch.plannedWindows[1] != outputWidth ||
        scratch.plannedWindows[2] != channels) {
      scratch.windowsFit = PlanWindows(scratch.transposedOffset, scratch.transposedWeights, tapsAcross, outputWidth,
                                       channels, sourceBytes, lanes, scratch);
      scratch.plannedWindows[0] = sourceWidth;
      scratch.plannedWindows[1] = outputWidth;
      scratch.plannedWindows[2] = channels;
    }
    windows = scratch.windowsFit;
  }
  (void)windows;
  const int slots = (tapsDown + g_group - 1) / g_group + 1;
  scratch.columns.resize(static_cast<size_t>(sourceBytes + 15) / 16 * 16 * 8);
  scratch.across.resize(static_cast<size_t>(lanes) * 8);
  scratch.rowCache.resize(static_cast<size_t>(slots) * g_group * lanes);
  scratch.groupTag.assign(slots, -1);
  scratch.output.resize(static_cast<size_t>(lanes));
  const size_t decodedPitch = static_cast<size_t>(sourceWidth) * 4 + 16;
  if (decode) {
    scratch.decoded.resize(decodedPitch * g_group);
    if (sourceLayout.bytesPerPixel == 2 &&
        (scratch.decodeTable.empty() || !scratch.decodeLayout.SameAs(sourceLayout))) {
      scratch.decodeTable.resize(65536);
      for (uint32_t v = 0; v < 65536; ++v) scratch.decodeTable[v] = sourceLayout.ToRgb(v);
      scratch.decodeLayout = sourceLayout;
    }
  }

  // Rows are addressed in memory rows: source row r of the rectangle is memory row
  // MemoryRow(r) below sourceOrigin. Rows that share a memory row filter to the same values.
  const int32_t firstMemoryRow = sourceRect.top >> rowShift;
  const auto MemoryRow = [&](int32_t r) { return ((sourceRect.top + r) >> rowShift) - firstMemoryRow; };
  const uint8_t* sourceOrigin = sourcePixels + static_cast<ptrdiff_t>(firstMemoryRow) * sourcePitch +
                                sourceRect.left * sourceLayout.bytesPerPixel;
  uint8_t* destinationOrigin = destination.Pixels() +
                               static_cast<ptrdiff_t>(destinationRect.top) * destination.Pitch() +
                               destinationRect.left * destinationLayout.bytesPerPixel;
  const uint16_t* rows[g_maxTaps];

  // Groups are of memory rows: a memory row standing for two source rows is filtered across once.
  const int32_t memoryRows = MemoryRow(sourceHeight - 1) + 1;
  for (int32_t y = 0; y < outputHeight; ++y) {
    const int32_t* rowIndex = &scratch.rowIndex[static_cast<size_t>(y) * tapsDown];
    for (int k = 0; k < tapsDown; ++k) {
      const int32_t sourceRow = MemoryRow(rowIndex[k]);
      const int32_t group = sourceRow / g_group;
      const int slot = group % slots;
      uint16_t* cached = &scratch.rowCache[static_cast<size_t>(slot) * g_group * lanes];
      if (scratch.groupTag[slot] != group) {
        // The next group's rows, while this one is filtered.
        for (int q = 0; q < g_group && (group + 1) * g_group + q < memoryRows; ++q)
          PrefetchRow(sourceOrigin + static_cast<ptrdiff_t>((group + 1) * g_group + q) * sourcePitch,
                      sourceWidth * sourceLayout.bytesPerPixel);
        const uint8_t* groupRows[g_group];
        for (int q = 0; q < g_group; ++q) {
          const int32_t r = std::min(group * g_group + q, memoryRows - 1);
          const uint8_t* row = sourceOrigin + static_cast<ptrdiff_t>(r) * sourcePitch;
          if (decode) {
            uint8_t* wide = &scratch.decoded[decodedPitch * q];
            if (pack)
              PackRow(row, sourceWidth, pick, wide);
            else
              DecodeRow(row, sourceWidth, sourceLayout, scratch.decodeTable, wide);
            row = wide;
          }
          groupRows[q] = row;
        }
        uint16_t* filtered[g_group];
        for (int q = 0; q < g_group; ++q) filtered[q] = cached + static_cast<size_t>(q) * lanes;
        scratch.groupTag[slot] = group;
#if defined(PLATFORM_LANES_AVX512)
        if (windows) {
          FilterAcrossWindows(groupRows, lanes, tapsAcross, scratch, filtered);
          rows[k] = cached + static_cast<size_t>(sourceRow % g_group) * lanes;
          continue;
        }
#endif
        TransposeRows(groupRows, sourceBytes, scratch.columns.data(), variant);
        if (channels == 3)
          FilterAcrossTransposedAnyTaps<3>(scratch.columns.data(), outputWidth, tapsAcross,
                                           scratch.transposedOffset.data(), scratch.transposedWeights.data(),
                                           scratch.across.data(), variant);
        else
          FilterAcrossTransposedAnyTaps<4>(scratch.columns.data(), outputWidth, tapsAcross,
                                           scratch.transposedOffset.data(), scratch.transposedWeights.data(),
                                           scratch.across.data(), variant);
        TransposeBack(scratch.across.data(), lanes, filtered, variant);
      }
      rows[k] = cached + static_cast<size_t>(sourceRow % g_group) * lanes;
    }
    uint8_t* target = destinationOrigin + static_cast<ptrdiff_t>(y) * destination.Pitch();
    const uint16_t* weights = &scratch.rowWeights[static_cast<size_t>(y) * tapsDown];
    if (raw) {
      // Whole 16-byte blocks go straight into the row; the rest through the row buffer, so that
      // nothing past the rectangle is written.
      const int32_t bytes = outputWidth * channels, direct = bytes / 16 * 16;
      FilterDownCached(rows, tapsDown, weights, direct, target, variant);
      if (direct < bytes) {
        const uint16_t* rest[g_maxTaps];
        for (int k = 0; k < tapsDown; ++k) rest[k] = rows[k] + direct;
        FilterDownCached(rest, tapsDown, weights, 16, scratch.output.data(), variant);
        std::memcpy(target + direct, scratch.output.data(), static_cast<size_t>(bytes - direct));
      }
    } else {
      uint8_t* out = scratch.output.data();
      FilterDownCached(rows, tapsDown, weights, lanes, out, variant);
      StoreLanes(out, outputWidth, destinationLayout, target, order);
    }
  }
}

}  // namespace

PLATFORM_ALIGN_STACK void ScaleRect(Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels,
                                    int32_t sourcePitch, const PixelLayout& sourceLayout, const RECT& sourceRect,
                                    ScaleScratch& scratch, Lanes lanes, int32_t sourceRowShift) {
  const Lanes variant = Resolve(lanes, Lanes::kAvx512);
  // Combining rows down first costs in proportion to the destination's rows, filtering across first
  // in proportion to the source's: the first wins when the height shrinks by well over a half. The
  // two round differently (by a level at most), so the choice depends on the sizes alone, never on
  // the processor.
  const int64_t sourceHeight = sourceRect.bottom - sourceRect.top;
  const int64_t outputHeight = destinationRect.bottom - destinationRect.top;
  if (2 * sourceHeight >= 3 * outputHeight)
    ScaleDownFirst(destination, destinationRect, sourcePixels, sourcePitch, sourceLayout, sourceRect, scratch, variant,
                   sourceRowShift);
  else
    ScaleAcrossFirst(destination, destinationRect, sourcePixels, sourcePitch, sourceLayout, sourceRect, scratch,
                     variant, sourceRowShift);
}

}  // namespace platform
