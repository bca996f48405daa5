// The scaling blit's portable and SSE2 loops, and the choice among every lane width per stage: the
// AVX2 and AVX-512 loops are in scale_avx2.cpp and scale_avx512.cpp.
#include <algorithm>

#include "platform/scale_stages.h"

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>
#endif

namespace platform::blit {

namespace {

// `taps` rows of `bytes` bytes combined down into out, 8.8 fixed point per byte. N is the tap count
// when known at compile time, 0 otherwise.
#if defined(PLATFORM_LANES_SSE2)
template <int N>
void FilterDownSse2(const uint8_t* const* rows, const uint16_t* weights, int tapCount, int32_t bytes, uint16_t* out) {
  // With N known, taps is a constant and the inner loops can be unrolled; with N 0 the run-time
  // count is used and w has room for g_maxTaps.
  const int taps = N ? N : tapCount;
  int32_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  __m128i w[N ? N : g_maxTaps];
  // A weight of 1 << 15 turns negative as a short, but its bits are unchanged and the unsigned
  // multiply below reads them as 32768.
  for (int k = 0; k < taps; ++k) w[k] = _mm_set1_epi16(static_cast<short>(weights[k]));
  for (; i + 16 <= bytes; i += 16) {
    __m128i lo = zero, hi = zero;
    for (int k = 0; k < taps; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      // Unpacking with zero first puts each byte in the high half of its lane, that is, byte << 8.
      // The high product with a 1.15 weight is then 8.7 fixed point.
      lo = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v), w[k]));
      hi = _mm_add_epi16(hi, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v), w[k]));
    }
    // The shift turns 8.7 into 8.8: byte 200 under two weights of 16384 gives 12800 twice, 25600
    // in all, and 51200 here, which is 200 * 256. The largest sum, 32640, still fits after
    // doubling.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_slli_epi16(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_slli_epi16(hi, 1));
  }
  // Fewer than 16 bytes are left, and the loads above would run past the rows' end. The scalar
  // loop starts at i and yields the same integers.
  FilterDownScalar(rows, weights, taps, i, bytes, out);
}
#endif

// Each tap pair covers two neighbouring source pixels of C lanes, and channel c adds up its
// products from both. The 8.8 input leaves as 8.7, with no doubling, which is the form
// RoundToBytes takes.
template <int C>
void FilterAcrossScalar(const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                        const uint16_t* pairWeights, uint16_t* out) {
  for (int32_t j = 0; j < pixels; ++j) {
    const uint16_t* taps = row + first[j];
    // Weights are stored for two output pixels together, 8 lanes each, pair by pair. For j = 3 and
    // 2 pairs the first set is at (1 * 2 * 2 + 1) * 8 = 40 and the next one 16 lanes on, at 56.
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
// Same layout as the scalar form, but a whole tap pair is multiplied in one 8-lane load. With C =
// 3 the load takes in two lanes beyond the pair, which the zero padding of the weights cancels, so
// the row must be readable that far.
template <int C, int P>
void FilterAcrossSse2(const uint16_t* row, int32_t pixels, int pairCount, const int32_t* first,
                      const uint16_t* pairWeights, uint16_t* out) {
  const int pairs = P ? P : pairCount;
  for (int32_t j = 0; j < pixels; ++j) {
    const uint16_t* taps = row + first[j];
    const uint16_t* weights = pairWeights + (static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes;
    __m128i sum = _mm_setzero_si128();
    for (int p = 0; p < pairs; ++p)
      sum = _mm_add_epi16(
          sum, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 2 * C * p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * g_pairLanes * p))));
    // The upper pixel of the pair is moved down by C lanes and added to the lower one, giving the
    // C channel sums in the lowest lanes.
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2 * C));
    // Four lanes are stored even when C is 3. The extra one is overwritten by the next pixel, so
    // pixels must go in ascending order and out needs one spare lane after the last.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * j), sum);
  }
}
#endif

template <int C>
void FilterAcrossAnyPairs(const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                          const uint16_t* pairWeights, uint16_t* out, Lanes variant) {
#if defined(PLATFORM_LANES_SSE2)
  // With no pairs the portable loop runs instead and stores zeros.
  if (variant != Lanes::kScalar && pairs != 0) {
#if defined(PLATFORM_LANES_AVX2)
    if (Wide(variant)) return FilterAcrossAvx2(C, row, pixels, pairs, first, pairWeights, out);
#endif
    // One to three pairs get their own unrolled loop; a larger count arrives as P = 0 and is read
    // from pairs at run time.
    return WithCount<1, 3>(pairs, [&]<int P>(std::integral_constant<int, P>) {
      FilterAcrossSse2<C, P>(row, pixels, pairs, first, pairWeights, out);
    });
  }
#endif
  FilterAcrossScalar<C>(row, pixels, pairs, first, pairWeights, out);
}

// Each group of 8 values in columns is one channel of one source pixel across 8 rows, so a single
// weight applies to the whole vector and 8 rows are filtered at once. The SSE2 loop handles every
// output pixel or, for the scalar variant, none; the portable loop takes what is left.
template <int C, int T>
void FilterAcrossTransposedSse2(const uint16_t* columns, int32_t outputWidth, int tapCount, const int32_t* index,
                                const uint16_t* wideWeights, uint16_t* across, Lanes variant) {
  const int taps = T ? T : tapCount;
  int32_t i = 0;
#if defined(PLATFORM_LANES_SSE2)
  // The three pointers advance with i, so the loop body and the portable loop after it address the
  // current pixel's taps, weights and output from offset 0.
  for (; variant != Lanes::kScalar && i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
    __m128i acc[C];
    for (int c = 0; c < C; ++c) acc[c] = _mm_setzero_si128();
    for (int k = 0; k < taps; ++k) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wideWeights + 8 * k));
      // index already counts pixel * C * 8 values, so channel c is simply 8 * c further on.
      const uint16_t* column = columns + index[k];
      for (int c = 0; c < C; ++c)
        acc[c] = _mm_add_epi16(acc[c],
                               _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 8 * c)), w));
    }
    // Doubling brings the 8.7 sums back to 8.8, the scale the cached rows are kept in for the
    // filter down.
    for (int c = 0; c < C; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(across + 8 * c), _mm_slli_epi16(acc[c], 1));
  }
#else
  (void)variant;
#endif
  for (; i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
    for (int c = 0; c < C; ++c)
      for (int q = 0; q < 8; ++q) {
        uint16_t sum = 0;
        // Only the first of the 8 lanes of each tap's weight is read here, whereas the vector loop
        // loads all 8; both agree because the lanes hold the same weight.
        for (int k = 0; k < taps; ++k)
          sum = static_cast<uint16_t>(sum + MulHigh(columns[index[k] + 8 * c + q], wideWeights[8 * k]));
        across[8 * c + q] = static_cast<uint16_t>(sum << 1);
      }
  }
}

template <int C>
void FilterAcrossTransposedAnyTaps(const uint16_t* columns, int32_t outputWidth, int taps, const int32_t* index,
                                   const uint16_t* wideWeights, uint16_t* across, Lanes variant) {
  // Two to four taps are unrolled, which includes the two taps of every enlargement; other counts
  // use the general loop.
  WithCount<2, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
    FilterAcrossTransposedSse2<C, T>(columns, outputWidth, taps, index, wideWeights, across, variant);
  });
}

#if defined(PLATFORM_LANES_SSE2)
// As FilterDownCached, 16 lanes at a time.
void FilterDownCachedSse2(const uint16_t* const* rows, int taps, const uint16_t* weights, int32_t lanes, uint8_t* out) {
  // 64 is half of 1 << 7, so adding it before the shift rounds 8.7 to the nearest whole level.
  const __m128i round = _mm_set1_epi16(64);
  // Two taps, the count for enlarging, are written out without the inner loop; the integers match
  // those of the general loop below.
  if (taps == 2) {
    const __m128i w0 = _mm_set1_epi16(static_cast<short>(weights[0]));
    const __m128i w1 = _mm_set1_epi16(static_cast<short>(weights[1]));
    const uint16_t* a = rows[0];
    const uint16_t* b = rows[1];
    // Each step stores 16 bytes with no tail handling, so lanes must be a multiple of 16 or the
    // last step reads and writes past the end.
    for (int32_t l = 0; l < lanes; l += 16) {
      __m128i lo = _mm_add_epi16(_mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + l)), w0),
                                 _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + l)), w1));
      __m128i hi = _mm_add_epi16(_mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + l + 8)), w0),
                                 _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + l + 8)), w1));
      lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 7);
      hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 7);
      // Two inputs of 51200 with weights of 16384 add up to 25600; plus 64 and shifted by 7 that
      // is 200. The pack saturates, so a result above 255 would be held at 255.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l), _mm_packus_epi16(lo, hi));
    }
    return;
  }
  __m128i w[g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm_set1_epi16(static_cast<short>(weights[k]));
  for (int32_t l = 0; l < lanes; l += 16) {
    // Starting the sums at the rounding constant saves a separate addition; the order of the terms
    // does not change a 16-bit sum.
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

}  // namespace

// The tail of a row filtered down, and the whole of it without SSE2: the same integers per byte.
void FilterDownScalar(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t from, int32_t bytes,
                      uint16_t* out) {
  // Starting at `from` lets a vector loop hand over where it stopped; when `from` equals bytes
  // nothing is written.
  for (int32_t i = from; i < bytes; ++i) {
    uint16_t sum = 0;
    for (int k = 0; k < taps; ++k)
      sum = static_cast<uint16_t>(sum + MulHigh(static_cast<uint16_t>(rows[k][i] << 8), weights[k]));
    out[i] = static_cast<uint16_t>(sum << 1);
  }
}

void FilterDownRow(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t bytes, uint16_t* out,
                   Lanes variant) {
#if defined(PLATFORM_LANES_AVX512)
  // This test has to come before Wide, which is also true for kAvx512 and would send it to the
  // AVX2 loop.
  if (variant == Lanes::kAvx512) return FilterDownAvx512(rows, weights, taps, bytes, out);
#endif
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant)) return FilterDownAvx2(rows, weights, taps, bytes, out);
#endif
#if defined(PLATFORM_LANES_SSE2)
  if (variant == Lanes::kScalar) return FilterDownScalar(rows, weights, taps, 0, bytes, out);
  WithCount<1, 4>(taps,
                  [&]<int T>(std::integral_constant<int, T>) { FilterDownSse2<T>(rows, weights, taps, bytes, out); });
#else
  FilterDownScalar(rows, weights, taps, 0, bytes, out);
#endif
}

void FilterAcross(int channels, const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                  const uint16_t* pairWeights, uint16_t* out, Lanes variant) {
  // Any channel count other than 3 is filtered as 4.
  if (channels == 3) return FilterAcrossAnyPairs<3>(row, pixels, pairs, first, pairWeights, out, variant);
  FilterAcrossAnyPairs<4>(row, pixels, pairs, first, pairWeights, out, variant);
}

void RoundToBytes(const uint16_t* values, int32_t count, uint8_t* out, Lanes variant) {
  int32_t i = 0;
#if defined(PLATFORM_LANES_SSE2)
  const __m128i round = _mm_set1_epi16(64);
  // Every variant but the scalar one takes this loop, the wide ones included, since this stage has
  // no wider form here.
  for (; variant != Lanes::kScalar && i + 16 <= count; i += 16) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + i),
        _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, round), 7), _mm_srli_epi16(_mm_add_epi16(hi, round), 7)));
  }
#endif
  // The clamp matches the saturating pack above. A half rounds up: 25664 is 200.5 and becomes
  // (25664 + 64) >> 7 = 201.
  for (; i < count; ++i) out[i] = static_cast<uint8_t>(std::min((values[i] + 64) >> 7, 255));
}

void TransposeRows(const uint8_t* const* rows, int32_t bytes, uint16_t* columns, Lanes variant) {
  int32_t b = 0;
#if defined(PLATFORM_LANES_AVX2)
  // The wide loop returns how many bytes it did; b carries on from there, so the 16-byte loop and
  // then the scalar loop only take the remainder.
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
    // Each vector now holds four columns of four rows: u[0] has columns 0 to 3 of rows 0 to 3 and
    // u[1] the same columns of rows 4 to 7, so each even and odd neighbour complete each other
    // below.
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
  // For 20 bytes this is 32, so columns 20 to 31 are filled with zeros and columns needs room for
  // 32 * 8 values. The test on b keeps the rows from being read past their end.
  const int32_t rounded = (bytes + 15) / 16 * 16;
  for (; b < rounded; ++b)
    for (int q = 0; q < 8; ++q)
      columns[static_cast<size_t>(b) * 8 + q] = b < bytes ? static_cast<uint16_t>(rows[q][b] << 8) : uint16_t{0};
}

void FilterAcrossTransposed(int channels, const uint16_t* columns, int32_t outputWidth, int taps, const int32_t* index,
                            const uint16_t* wideWeights, uint16_t* across, Lanes variant) {
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant))
    return FilterAcrossTransposedAvx2(channels, columns, outputWidth, taps, index, wideWeights, across);
#endif
  if (channels == 3)
    return FilterAcrossTransposedAnyTaps<3>(columns, outputWidth, taps, index, wideWeights, across, variant);
  FilterAcrossTransposedAnyTaps<4>(columns, outputWidth, taps, index, wideWeights, across, variant);
}

void TransposeBack(const uint16_t* across, int32_t lanes, uint16_t* const* rows, Lanes variant) {
  int32_t s = 0;
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant)) s = TransposeBackAvx2(across, lanes, rows);
#endif
#if defined(PLATFORM_LANES_SSE2)
  // An 8 by 8 transpose of 16-bit values per step: each load is one lane across 8 rows, each store
  // 8 lanes of one row. A step is not cut short, so lanes must be a multiple of 8.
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
      // u[2 * h] holds lanes 0 to 3 of rows 2h and 2h + 1, and its neighbour lanes 4 to 7. Joining
      // the low halves completes the even row, the high halves the odd one.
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

void FilterDownCached(const uint16_t* const* rows, int taps, const uint16_t* weights, int32_t lanes, uint8_t* out,
                      Lanes variant) {
#if defined(PLATFORM_LANES_AVX2)
  if (Wide(variant) && lanes >= 32) {
    // The AVX2 loop needs a multiple of 32, while lanes is only a multiple of 16: 48 lanes are
    // split into 32 here and 16 for the SSE2 loop.
    const int32_t wide = lanes / 32 * 32;
    FilterDownCachedAvx2(rows, taps, weights, wide, out);
    if (wide == lanes) return;
    const uint16_t* rest[g_maxTaps];
    for (int k = 0; k < taps; ++k) rest[k] = rows[k] + wide;
    // Passing kSse2 makes Wide false in the nested call, so it goes no deeper. Rows and out move
    // on by the same count, in values and in bytes.
    return FilterDownCached(rest, taps, weights, lanes - wide, out + wide, Lanes::kSse2);
  }
#endif
#if defined(PLATFORM_LANES_SSE2)
  if (variant != Lanes::kScalar) return FilterDownCachedSse2(rows, taps, weights, lanes, out);
#else
  (void)variant;
#endif
  for (int32_t l = 0; l < lanes; ++l) {
    // The sum starts at the rounding half, as in the vector loop, and the clamp to 255 stands in
    // for its saturating pack.
    uint16_t sum = 64;
    for (int k = 0; k < taps; ++k) sum = static_cast<uint16_t>(sum + MulHigh(rows[k][l], weights[k]));
    out[l] = static_cast<uint8_t>(std::min(sum >> 7, 255));
  }
}

}  // namespace platform::blit
