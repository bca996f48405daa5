// The scaling blit. Separable: shrinking directions average the covered source area, growing
// directions interpolate bilinearly between the two nearest pixel centres.
//
// Each destination row is made in two steps that stream the source once, top to bottom. First the
// source rows it covers are combined down into one row of 16-bit values: source rows are contiguous
// bytes, so this is a plain vector loop over every byte of the row whatever the pixel format. Then
// that row is filtered across, one destination pixel at a time: 8 lanes read at the pixel's first
// tap hold two neighbouring source pixels, each lane weighted by its tap, and the halves are added.
// Only the one filtered row is kept, small enough to stay in the first-level cache.
//
// Weights are 1.15 fixed point summing to exactly 1 << 15 per output, applied as (a * w) >> 16 on
// values held 8 bits up: the truncations lose less than a level in all, so a constant colour stays
// exactly constant. The AVX2, SSE2 and scalar loops compute the same integers, lane for lane.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/surface.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && !defined(_WIN32) && defined(__GNUC__)
#include <immintrin.h>
#define PLATFORM_BLT_AVX2 1
#endif

// 32-bit Windows hosts may call in with a stack aligned to 4 bytes only; realign where vector
// registers may be spilled.
#if defined(_WIN32) && !defined(_WIN64) && defined(__GNUC__)
#define PLATFORM_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define PLATFORM_REALIGN_STACK
#endif

namespace platform {

namespace {

constexpr int32_t g_weightOne = 1 << 15;
constexpr int g_maxTaps = 64;
constexpr int g_rowGroup = 8;   // destination rows filtered down before they are filtered across together
constexpr int g_pairLanes = 8;  // lanes of one across tap pair: two pixels of C channels, zero padded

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

inline uint16_t MulHigh(uint16_t a, uint16_t b) { return static_cast<uint16_t>((uint32_t{a} * b) >> 16); }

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
template <int N>
PLATFORM_REALIGN_STACK void FilterDownSse2(const uint8_t* const* rows, const uint16_t* weights, int tapCount,
                                           int32_t bytes, uint16_t* out) {
  const int taps = N ? N : tapCount;
  int32_t i = 0;
#if defined(__SSE2__)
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
#endif
  FilterDownScalar(rows, weights, taps, i, bytes, out);
}

#if defined(PLATFORM_BLT_AVX2)
#define PLATFORM_TARGET_AVX2 __attribute__((target("avx2")))

// As FilterDownSse2, 32 bytes at a time. The byte unpacks work within 16-byte halves; the halves
// are put back in order when the row is stored.
template <int N>
PLATFORM_TARGET_AVX2 void FilterDownAvx2(const uint8_t* const* rows, const uint16_t* weights, int tapCount,
                                         int32_t bytes, uint16_t* out) {
  const int taps = N ? N : tapCount;
  const __m256i zero = _mm256_setzero_si256();
  __m256i w[N ? N : g_maxTaps];
  for (int k = 0; k < taps; ++k) w[k] = _mm256_set1_epi16(static_cast<short>(weights[k]));
  int32_t i = 0;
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
  switch (pairs) {
    case 1:
      return FilterAcrossRowsAvx2<C, 1>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
    case 2:
      return FilterAcrossRowsAvx2<C, 2>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
    case 3:
      return FilterAcrossRowsAvx2<C, 3>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
    default:
      return FilterAcrossRowsAvx2<C, 0>(down, downStride, pixels, pairs, first, pairWeights, out, outStride);
  }
}

const bool g_avx2 = __builtin_cpu_supports("avx2");
#endif

void FilterDownRow(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t bytes, uint16_t* out) {
#if defined(PLATFORM_BLT_AVX2)
  if (g_avx2) {
    switch (taps) {
      case 1:
        return FilterDownAvx2<1>(rows, weights, taps, bytes, out);
      case 2:
        return FilterDownAvx2<2>(rows, weights, taps, bytes, out);
      case 3:
        return FilterDownAvx2<3>(rows, weights, taps, bytes, out);
      case 4:
        return FilterDownAvx2<4>(rows, weights, taps, bytes, out);
      default:
        return FilterDownAvx2<0>(rows, weights, taps, bytes, out);
    }
  }
#endif
  switch (taps) {
    case 1:
      return FilterDownSse2<1>(rows, weights, taps, bytes, out);
    case 2:
      return FilterDownSse2<2>(rows, weights, taps, bytes, out);
    case 3:
      return FilterDownSse2<3>(rows, weights, taps, bytes, out);
    case 4:
      return FilterDownSse2<4>(rows, weights, taps, bytes, out);
    default:
      return FilterDownSse2<0>(rows, weights, taps, bytes, out);
  }
}

// One row filtered across. For destination pixel j (`pixels` is even; a last odd one has zero
// weights), `pairs` groups of 8 lanes are read at row + first[j] + 2 * C * p, weighted, summed, and
// the two pixels of the sum added: out[C * j + c] is channel c, 8.7 fixed point, and out is written
// 4 lanes from the last pixel's first. The weights of pair p of pixels 2i and 2i + 1 are the 16 lanes at
// pairWeights + (i * pairs + p) * 16. P is the pair count when known at compile time, 0 otherwise.
template <int C, int P>
PLATFORM_REALIGN_STACK void FilterAcross(const uint16_t* row, int32_t pixels, int pairCount, const int32_t* first,
                                         const uint16_t* pairWeights, uint16_t* out) {
#if defined(PLATFORM_BLT_AVX2)
  if (g_avx2) return FilterAcrossAvx2<C, P>(row, pixels, pairCount, first, pairWeights, out);
#endif
  const int pairs = P ? P : pairCount;
  for (int32_t j = 0; j < pixels; ++j) {
    const uint16_t* taps = row + first[j];
    const uint16_t* weights = pairWeights + (static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes;
#if defined(__SSE2__)
    __m128i sum = _mm_setzero_si128();
    for (int p = 0; p < pairs; ++p)
      sum = _mm_add_epi16(
          sum, _mm_mulhi_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 2 * C * p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * g_pairLanes * p))));
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 2 * C));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + C * j), sum);
#else
    for (int c = 0; c < C; ++c) {
      uint16_t sum = 0;
      for (int p = 0; p < pairs; ++p)
        sum = static_cast<uint16_t>(sum + MulHigh(taps[2 * C * p + c], weights[2 * g_pairLanes * p + c]) +
                                    MulHigh(taps[2 * C * p + C + c], weights[2 * g_pairLanes * p + C + c]));
      out[C * j + c] = sum;
    }
#endif
  }
}

template <int C>
void FilterAcrossAnyPairs(const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                          const uint16_t* pairWeights, uint16_t* out) {
  switch (pairs) {
    case 1:
      return FilterAcross<C, 1>(row, pixels, pairs, first, pairWeights, out);
    case 2:
      return FilterAcross<C, 2>(row, pixels, pairs, first, pairWeights, out);
    case 3:
      return FilterAcross<C, 3>(row, pixels, pairs, first, pairWeights, out);
    default:
      return FilterAcross<C, 0>(row, pixels, pairs, first, pairWeights, out);
  }
}

// 8.7 values rounded into `count` bytes; `values` is readable up to count rounded up to 16.
PLATFORM_REALIGN_STACK void RoundToBytes(const uint16_t* values, int32_t count, uint8_t* out) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i round = _mm_set1_epi16(64);
  for (; i + 16 <= count; i += 16) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + i),
        _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, round), 7), _mm_srli_epi16(_mm_add_epi16(hi, round), 7)));
  }
#endif
  for (; i < count; ++i) out[i] = static_cast<uint8_t>(std::min((values[i] + 64) >> 7, 255));
}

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
  for (int32_t x = 0; x < width; ++x) {
    const uint32_t rgb = layout.ToRgb(layout.Load(row + static_cast<size_t>(x) * layout.bytesPerPixel));
    std::memcpy(out + 4 * x, &rgb, 4);  // little-endian: blue, green, red, 0
  }
}

}  // namespace

PLATFORM_REALIGN_STACK void ScaleRect(Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels,
                                      int32_t sourcePitch, const PixelLayout& sourceLayout, const RECT& sourceRect,
                                      ScaleScratch& scratch) {
  const PixelLayout& destinationLayout = destination.Layout();
  const int32_t sourceWidth = sourceRect.right - sourceRect.left;
  const int32_t sourceHeight = sourceRect.bottom - sourceRect.top;
  const int32_t outputWidth = destinationRect.right - destinationRect.left;
  const int32_t outputHeight = destinationRect.bottom - destinationRect.top;
  // Same 24- or 32-bit format on both sides: the bytes are filtered as they are, whatever the
  // channel order. Otherwise source rows are widened to blue, green, red, 0 bytes first.
  const bool raw = sourceLayout.SameAs(destinationLayout) && sourceLayout.bytesPerPixel >= 3;
  const int channels = raw ? static_cast<int>(sourceLayout.bytesPerPixel) : 4;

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
  if (!raw) {
    scratch.decoded.resize(decodedPitch * tapsDown);
    scratch.decodedTag.assign(tapsDown, -1);
    if (sourceLayout.bytesPerPixel == 2 &&
        (scratch.decodeTable.empty() || !scratch.decodeLayout.SameAs(sourceLayout))) {
      scratch.decodeTable.resize(65536);
      for (uint32_t v = 0; v < 65536; ++v) scratch.decodeTable[v] = sourceLayout.ToRgb(v);
      scratch.decodeLayout = sourceLayout;
    }
  }

  const uint8_t* sourceOrigin = sourcePixels + static_cast<ptrdiff_t>(sourceRect.top) * sourcePitch +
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
      RoundToBytes(filtered, direct, target);
      if (direct < outputBytes) {
        RoundToBytes(filtered + direct, 16, scratch.output.data());
        std::memcpy(target + direct, scratch.output.data(), static_cast<size_t>(outputBytes - direct));
      }
      return;
    }
    uint8_t* out = scratch.output.data();
    RoundToBytes(filtered, outputBytes, out);
    const auto narrow = [](const ChannelField& c) { return c.bits >= 1 && c.bits <= 8; };
    if (destinationLayout.bytesPerPixel == 2 && narrow(destinationLayout.r) && narrow(destinationLayout.g) &&
        narrow(destinationLayout.b)) {
      // Each channel keeps its top bits.
      const ChannelField &r = destinationLayout.r, &g = destinationLayout.g, &b = destinationLayout.b;
      for (int32_t x = 0; x < outputWidth; ++x) {
        const uint8_t* lane = out + 4 * x;
        const uint16_t v =
            static_cast<uint16_t>(((lane[2] >> (8 - r.bits)) << r.shift) | ((lane[1] >> (8 - g.bits)) << g.shift) |
                                  ((lane[0] >> (8 - b.bits)) << b.shift));
        std::memcpy(target + 2 * x, &v, 2);
      }
      return;
    }
    for (int32_t x = 0; x < outputWidth; ++x) {
      const uint8_t* lane = out + 4 * x;
      const uint32_t rgb = (uint32_t{lane[2]} << 16) | (uint32_t{lane[1]} << 8) | lane[0];
      destinationLayout.Store(target + static_cast<size_t>(x) * destinationLayout.bytesPerPixel,
                              destinationLayout.FromRgb(rgb));
    }
  };

  for (int32_t top = 0; top < outputHeight; top += g_rowGroup) {
    const int count = std::min(g_rowGroup, outputHeight - top);
    for (int row = 0; row < count; ++row) {
      const int32_t y = top + row;
      // The taps of this row that carry weight.
      int taps = 0;
      for (int k = 0; k < tapsDown; ++k) {
        const uint16_t weight = scratch.rowWeights[static_cast<size_t>(y) * tapsDown + k];
        if (!weight) continue;
        const int32_t sourceRow = scratch.rowIndex[static_cast<size_t>(y) * tapsDown + k];
        const uint8_t* line = sourceOrigin + static_cast<ptrdiff_t>(sourceRow) * sourcePitch;
        if (!raw) {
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
      FilterDownRow(rows, weights, taps, sourceBytes, &scratch.filteredDown[downLength * row]);
    }
#if defined(PLATFORM_BLT_AVX2)
    // All g_rowGroup rows are filtered across; those past the rectangle's last hold older values
    // and are not stored.
    if (g_avx2) {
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
                                scratch.pairWeights.data(), scratch.filtered.data());
      else
        FilterAcrossAnyPairs<4>(&scratch.filteredDown[downLength * row], pixels, pairs, scratch.columnFirst.data(),
                                scratch.pairWeights.data(), scratch.filtered.data());
      store(scratch.filtered.data(), destinationOrigin + static_cast<ptrdiff_t>(top + row) * destination.Pitch());
    }
  }
}

}  // namespace platform
