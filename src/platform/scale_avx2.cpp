// The scaling blit's AVX2 loops, each the same integers as its SSE2 form (scale_sse2.cpp). The
// AVX-512 variant runs these too where it has no loop of its own.
#include "platform/scale_stages.h"

#if defined(PLATFORM_LANES_AVX2)
#include "platform/wide_intrinsics.h"

namespace platform::blit {

namespace {

// As FilterDownSse2, 32 bytes at a time. The byte unpacks work within 16-byte halves; the halves
// are put back in order when the row is stored.
template <int N>
PLATFORM_TARGET_AVX2 void FilterDownLoop(const uint8_t* const* rows, const uint16_t* weights, int tapCount,
                                         int32_t bytes, uint16_t* out, int32_t from) {
  // A nonzero N fixes the tap count at compile time, which lets the inner loops be unrolled; N of
  // 0 falls back to the count passed in, with room for g_maxTaps weights.
  const int taps = N ? N : tapCount;
  const __m256i zero = _mm256_setzero_si256();
  __m256i w[N ? N : g_maxTaps];
  // The cast only keeps the 16 bits for the intrinsic's signed parameter. The multiply below is
  // unsigned, so a weight of 32768 or more still counts as positive.
  for (int k = 0; k < taps; ++k) w[k] = _mm256_set1_epi16(static_cast<short>(weights[k]));
  int32_t i = from;
  // Starts at `from` and leaves the output before it untouched. With `from` 0 and 100 bytes, this
  // loop does bytes 0-95 and the scalar call after it does 96-99.
  for (; i + 32 <= bytes; i += 32) {
    __m256i lo = zero, hi = zero;
    for (int k = 0; k < taps; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      // Unpacking with zero as the first operand puts each byte in the high half of its lane, so
      // it enters as value * 256 and the high half of the product is value * weight / 256, rounded
      // down for each tap.
      lo = _mm256_add_epi16(lo, _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, v), w[k]));
      hi = _mm256_add_epi16(hi, _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, v), w[k]));
    }
    // Doubling restores the scale. With weights that sum to 32768, a byte of 200 has come to 25600
    // here and leaves as 51200, which is 200 * 256. The additions and this shift wrap instead of
    // saturating, so the weights must keep the doubled sum within 16 bits.
    lo = _mm256_slli_epi16(lo, 1);  // bytes 0-7 and 16-23
    hi = _mm256_slli_epi16(hi, 1);  // bytes 8-15 and 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  // Finishes the fewer than 32 bytes that are left, starting exactly where the vector loop
  // stopped.
  FilterDownScalar(rows, weights, taps, i, bytes, out);
}

// As FilterAcross, two destination pixels at a time, one in each 16-byte half.
template <int C, int P>
PLATFORM_TARGET_AVX2 void FilterAcrossLoop(const uint16_t* row, int32_t pixels, int pairCount, const int32_t* first,
                                           const uint16_t* pairWeights, uint16_t* out) {
  const int pairs = P ? P : pairCount;
  // An odd `pixels` still makes a full last pass, which reads first[pixels] and its weights and
  // stores one more pixel, so the tables and the output must have room for an even count.
  for (int32_t j = 0; j < pixels; j += 2, pairWeights += 2 * g_pairLanes * pairs) {
    // The entries of `first` are offsets in lanes, not in pixels: they are added to the row
    // without a factor of C.
    const uint16_t* taps0 = row + first[j];
    const uint16_t* taps1 = row + first[j + 1];
    __m256i sum = _mm256_setzero_si256();
    for (int p = 0; p < pairs; ++p) {
      // Each load takes 8 lanes, a pair of neighbouring taps. With four channels the pair fills
      // them; with three it fills 6, and the other 2 come from beyond the pair, so the row must be
      // readable that far.
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps0 + 2 * C * p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps1 + 2 * C * p)), 1);
      // The weights of the two pixels lie interleaved pair by pair, the first pixel's block and
      // then the second's, so one 32-byte load matches the two halves of v.
      sum = _mm256_add_epi16(
          sum, _mm256_mulhi_epu16(
                   v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairWeights + 2 * g_pairLanes * p))));
    }
    // Shifting by 2 * C bytes moves each half down by C lanes, which adds the pair's second tap to
    // its first. For three channels lanes 3-5 fall onto lanes 0-2.
    sum = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 2 * C));
    // The sum is not doubled here as it is in FilterDownLoop: with weights that sum to 32768, an
    // input of 51200 leaves as 25600. Each store writes four lanes even for three channels; the
    // next pixel overwrites the spare one, so pixels must be stored in rising order and the output
    // needs one lane beyond the last.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * j), _mm256_castsi256_si128(sum));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * (j + 1)), _mm256_extracti128_si256(sum, 1));
  }
}

// As FilterAcross for g_rowGroup rows at once (rows `downStride` and `outStride` lanes
// apart), two rows in the two 16-byte halves: each pixel's taps and weights are read once for all.
template <int C, int P>
PLATFORM_TARGET_AVX2 void FilterAcrossRowsLoop(const uint16_t* down, size_t downStride, int32_t pixels, int pairCount,
                                               const int32_t* first, const uint16_t* pairWeights, uint16_t* out,
                                               size_t outStride) {
  const int pairs = P ? P : pairCount;
  for (int32_t j = 0; j < pixels; ++j) {
    // Finds this pixel's blocks in the table laid out for two pixels at a time. With 2 pairs,
    // pixel 5 starts at block (2 * 2 * 2 + 1) = 9, and its second pair is at block 11, two further
    // on, because pixel 4's blocks lie between.
    const uint16_t* weights = pairWeights + (static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes;
    __m256i w[P ? P : g_maxTaps];
    for (int p = 0; p < pairs; ++p)
      w[p] =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * g_pairLanes * p)));
    const uint16_t* taps = down + first[j];
    uint16_t* target = out + C * j;
    // Rows go in twos, so g_rowGroup must be even.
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
      // Folds the second tap of each pair onto the first, for both rows at once.
      sum = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 2 * C));
      // With three channels the fourth lane stored is a spare that the next pixel overwrites.
      // After the last pixel it stays, so `outStride` must exceed 3 * pixels or it would land on
      // the first lane of the following row.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(target + r * outStride), _mm256_castsi256_si128(sum));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(target + (r + 1) * outStride), _mm256_extracti128_si256(sum, 1));
    }
  }
}

// As FilterAcrossTransposed, two channels' 8 rows to a vector (the third channel of three in a
// 16-byte one): each tap's weights are loaded once for all channels.
template <int C, int T>
PLATFORM_TARGET_AVX2 void FilterAcrossTransposedLoop(const uint16_t* columns, int32_t outputWidth, int tapCount,
                                                     const int32_t* index, const uint16_t* wideWeights,
                                                     uint16_t* across) {
  static_assert(C == 3 || C == 4);
  const int taps = T ? T : tapCount;
  // Each output pixel takes `taps` entries of `index`, 8 lanes of weights a tap, and 8 lanes a
  // channel of output. Channel 1 of pixel 2 with three channels is thus lane 7 and starts at
  // across[56], the layout TransposeBackAvx2 reads.
  for (int32_t i = 0; i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();  // channels 0-1 and 2-3
    __m128i third = _mm_setzero_si128();                                  // channel 2 of three
    for (int k = 0; k < taps; ++k) {
      const __m256i w =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wideWeights + 8 * k)));
      // `index` holds lane offsets into `columns`, where a channel's 8 rows lie together and the
      // pixel's next channel follows 8 lanes later.
      const uint16_t* column = columns + index[k];
      low = _mm256_add_epi16(low, _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column)), w));
      if constexpr (C == 4) {
        high = _mm256_add_epi16(
            high, _mm256_mulhi_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 16)), w));
      } else {
        // A 16-byte load and store for the lone third channel keep the access to exactly 24 lanes
        // a pixel, so nothing spills into the next one.
        third = _mm_add_epi16(third, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 16)),
                                                     _mm256_castsi256_si128(w)));
      }
    }
    // Doubled as in FilterDownLoop, so the values keep the scale of the columns when the weights
    // sum to 32768.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(across), _mm256_slli_epi16(low, 1));
    if constexpr (C == 4)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(across + 16), _mm256_slli_epi16(high, 1));
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(across + 16), _mm_slli_epi16(third, 1));
  }
}

// As FilterDownCached, 32 lanes at a time; `lanes` is a multiple of 32.
template <int N>
PLATFORM_TARGET_AVX2 void FilterDownCachedLoop(const uint16_t* const* rows, int tapCount, const uint16_t* weights,
                                               int32_t lanes, uint8_t* out) {
  const int taps = N ? N : tapCount;
  // Half of the 128 that the shift by 7 divides by, so the result rounds to nearest: a sum of
  // 25590 gives (25590 + 64) >> 7 = 200, where plain truncation would give 199.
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
    // 0xD8 picks blocks 0, 2, 1, 3, which puts the 32 bytes back in lane order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + l), _mm256_permute4x64_epi64(packed, 0xD8));
  }
}

}  // namespace

// As TransposeRows, 32 bytes of each row at a time while whole 32 bytes remain; returns the bytes done. The
// unpacks work within 16-byte halves: columns b .. b + 15 come out of the low halves and
// b + 16 .. b + 31 out of the high ones, and are put in order as they are stored.
PLATFORM_TARGET_AVX2 int32_t TransposeRowsAvx2(const uint8_t* const* rows, int32_t bytes, uint16_t* columns) {
  const __m256i zero = _mm256_setzero_si256();
  int32_t b = 0;
  for (; b + 32 <= bytes; b += 32) {
    // Three rounds of unpacking, by 1, 2 and 4 bytes, gather the 8 rows of one column into 8
    // neighbouring bytes.
    __m256i r[8];
    for (int q = 0; q < 8; ++q) r[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[q] + b));
    const __m256i t0 = _mm256_unpacklo_epi8(r[0], r[1]), t1 = _mm256_unpacklo_epi8(r[2], r[3]);
    const __m256i t2 = _mm256_unpacklo_epi8(r[4], r[5]), t3 = _mm256_unpacklo_epi8(r[6], r[7]);
    const __m256i t4 = _mm256_unpackhi_epi8(r[0], r[1]), t5 = _mm256_unpackhi_epi8(r[2], r[3]);
    const __m256i t6 = _mm256_unpackhi_epi8(r[4], r[5]), t7 = _mm256_unpackhi_epi8(r[6], r[7]);
    // Ordered so that u[2 * h] holds rows 0-3 and u[2 * h + 1] rows 4-7 of the same four columns,
    // b + 4 * h onward, with the columns 16 further on in the high halves.
    const __m256i u[8] = {_mm256_unpacklo_epi16(t0, t1), _mm256_unpacklo_epi16(t2, t3), _mm256_unpackhi_epi16(t0, t1),
                          _mm256_unpackhi_epi16(t2, t3), _mm256_unpacklo_epi16(t4, t5), _mm256_unpacklo_epi16(t6, t7),
                          _mm256_unpackhi_epi16(t4, t5), _mm256_unpackhi_epi16(t6, t7)};
    for (int h = 0; h < 4; ++h) {
      const __m256i lo = _mm256_unpacklo_epi32(u[2 * h], u[2 * h + 1]);
      const __m256i hi = _mm256_unpackhi_epi32(u[2 * h], u[2 * h + 1]);
      // Widens each byte to value * 256, the same scale FilterDownLoop stores, and leaves one
      // column's 8 rows in each 16-byte half: c0 to c3 are four successive columns.
      const __m256i c0 = _mm256_unpacklo_epi8(zero, lo), c1 = _mm256_unpackhi_epi8(zero, lo);
      const __m256i c2 = _mm256_unpacklo_epi8(zero, hi), c3 = _mm256_unpackhi_epi8(zero, hi);
      // Column n takes 8 lanes from columns[8 * n], row 0 first.
      uint16_t* low = columns + static_cast<size_t>(b + 4 * h) * 8;
      uint16_t* high = columns + static_cast<size_t>(b + 16 + 4 * h) * 8;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(low), _mm256_permute2x128_si256(c0, c1, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + 16), _mm256_permute2x128_si256(c2, c3, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high), _mm256_permute2x128_si256(c0, c1, 0x31));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + 16), _mm256_permute2x128_si256(c2, c3, 0x31));
    }
  }
  // Fewer than 32 bytes can remain for the caller: of 100 bytes, 96 are done and 96 is returned.
  return b;
}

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
    // Unpacking by 2, 4 and then 8 bytes turns 8 lanes of 8 rows into 8 rows of 8 lanes in each
    // half. The halves never mix, so no permute is needed before the stores.
    const __m256i t0 = _mm256_unpacklo_epi16(a[0], a[1]), t1 = _mm256_unpacklo_epi16(a[2], a[3]);
    const __m256i t2 = _mm256_unpacklo_epi16(a[4], a[5]), t3 = _mm256_unpacklo_epi16(a[6], a[7]);
    const __m256i t4 = _mm256_unpackhi_epi16(a[0], a[1]), t5 = _mm256_unpackhi_epi16(a[2], a[3]);
    const __m256i t6 = _mm256_unpackhi_epi16(a[4], a[5]), t7 = _mm256_unpackhi_epi16(a[6], a[7]);
    const __m256i u[8] = {_mm256_unpacklo_epi32(t0, t1), _mm256_unpacklo_epi32(t2, t3), _mm256_unpackhi_epi32(t0, t1),
                          _mm256_unpackhi_epi32(t2, t3), _mm256_unpacklo_epi32(t4, t5), _mm256_unpacklo_epi32(t6, t7),
                          _mm256_unpackhi_epi32(t4, t5), _mm256_unpackhi_epi32(t6, t7)};
    for (int h = 0; h < 4; ++h) {
      // u[2 * h] holds rows 2 * h and 2 * h + 1 for the first four lanes of each half and u[2 * h
      // + 1] the same rows for the other four; the low 8 bytes belong to the even row and the high
      // 8 to the odd one.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[2 * h] + s), _mm256_unpacklo_epi64(u[2 * h], u[2 * h + 1]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[2 * h + 1] + s),
                          _mm256_unpackhi_epi64(u[2 * h], u[2 * h + 1]));
    }
  }
  // A multiple of 16; the lanes from here up to `lanes` have not been written.
  return s;
}

// Passes the tap count on as a template argument, so that common counts can run a loop of fixed
// length; the run-time count goes along for the instance where T is 0.
PLATFORM_TARGET_AVX2 void FilterDownAvx2(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t bytes,
                                         uint16_t* out, int32_t from) {
  WithCount<1, 4>(
      taps, [&]<int T>(std::integral_constant<int, T>) { FilterDownLoop<T>(rows, weights, taps, bytes, out, from); });
}

// `pairs` counts pairs of taps, not single taps. Any channel count other than 3 is handled as 4.
PLATFORM_TARGET_AVX2 void FilterAcrossAvx2(int channels, const uint16_t* row, int32_t pixels, int pairs,
                                           const int32_t* first, const uint16_t* pairWeights, uint16_t* out) {
  WithCount<1, 3>(pairs, [&]<int P>(std::integral_constant<int, P>) {
    if (channels == 3)
      FilterAcrossLoop<3, P>(row, pixels, pairs, first, pairWeights, out);
    else
      FilterAcrossLoop<4, P>(row, pixels, pairs, first, pairWeights, out);
  });
}

// Writes g_rowGroup rows on each call, whatever the picture's height, so the input and output must
// hold that many. Takes the same weight table as FilterAcrossAvx2.
PLATFORM_TARGET_AVX2 void FilterAcrossRowsAvx2(int channels, const uint16_t* down, size_t downStride, int32_t pixels,
                                               int pairs, const int32_t* first, const uint16_t* pairWeights,
                                               uint16_t* out, size_t outStride) {
  WithCount<1, 3>(pairs, [&]<int P>(std::integral_constant<int, P>) {
    if (channels == 3)
      FilterAcrossRowsLoop<3, P>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
    else
      FilterAcrossRowsLoop<4, P>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
  });
}

// Here `taps` counts single taps, and `wideWeights` has 8 lanes for each tap of each output pixel,
// unlike the paired table of FilterAcrossAvx2.
PLATFORM_TARGET_AVX2 void FilterAcrossTransposedAvx2(int channels, const uint16_t* columns, int32_t outputWidth,
                                                     int taps, const int32_t* index, const uint16_t* wideWeights,
                                                     uint16_t* across) {
  WithCount<2, 4>(taps, [&]<int T>(std::integral_constant<int, T>) {
    if (channels == 3)
      FilterAcrossTransposedLoop<3, T>(columns, outputWidth, taps, index, wideWeights, across);
    else
      FilterAcrossTransposedLoop<4, T>(columns, outputWidth, taps, index, wideWeights, across);
  });
}

// Turns 16-bit lanes into final bytes, rounding and clamping to 255. It has no scalar tail, so a
// count that is not a multiple of 32 would read and write past the end.
PLATFORM_TARGET_AVX2 void FilterDownCachedAvx2(const uint16_t* const* rows, int taps, const uint16_t* weights,
                                               int32_t lanes, uint8_t* out) {
  WithCount<2, 3>(
      taps, [&]<int T>(std::integral_constant<int, T>) { FilterDownCachedLoop<T>(rows, taps, weights, lanes, out); });
}

}  // namespace platform::blit

#endif
