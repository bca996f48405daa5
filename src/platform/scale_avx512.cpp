// The scaling blit's AVX-512 loops, only for the stages where they measured faster than AVX2 (the
// permuted filter across, combining source rows down); elsewhere the AVX-512 variant runs the AVX2
// loops, which 512-bit versions of the transposes and the other filters made no faster.
#include "platform/scale_stages.h"

#if defined(PLATFORM_LANES_AVX512)
#include "platform/wide_intrinsics.h"

namespace platform::blit {

namespace {

// As FilterDownAvx2, 64 bytes at a time, and the rest with it. The unpacks give each 16-byte
// quarter's low and high 8 bytes; the quarters are put back in order as the row is stored.
template <int N>
PLATFORM_TARGET_AVX512 void FilterDownLoop(const uint8_t* const* rows, const uint16_t* weights, int tapCount,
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
  FilterDownAvx2(rows, weights, taps, bytes, out, i);
}

// g_group source rows filtered across straight into `lanes` lanes of each row of `out` (8.8 fixed point, as
// FilterAcrossTransposed and TransposeBack give them): each step of 32 lanes loads each row's bytes
// at its window, and per tap one byte permute puts each lane's source byte in the high byte of its
// 16-bit lane (the low byte zero), which is then weighted. The same products as the transposed
// filter, summed the same way; nothing is read past the row's `sourceBytes`. The permutes cost less
// than the two transposes they replace.
template <int T>
PLATFORM_TARGET_AVX512 void FilterAcrossWindowsLoop(const uint8_t* const* rows, int32_t lanes, int tapCount,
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

}  // namespace

PLATFORM_TARGET_AVX512 void FilterDownAvx512(const uint8_t* const* rows, const uint16_t* weights, int taps,
                                             int32_t bytes, uint16_t* out) {
  WithCount<1, 4>(taps,
                  [&]<int T>(std::integral_constant<int, T>) { FilterDownLoop<T>(rows, weights, taps, bytes, out); });
}

PLATFORM_TARGET_AVX512 void FilterAcrossWindows(const uint8_t* const* rows, int32_t lanes, int taps,
                                                const ScaleScratch& plan, uint16_t* const* out) {
  WithCount<2, 4>(
      taps, [&]<int T>(std::integral_constant<int, T>) { FilterAcrossWindowsLoop<T>(rows, lanes, taps, plan, out); });
}

}  // namespace platform::blit

#endif
