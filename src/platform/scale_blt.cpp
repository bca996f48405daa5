// The scaling blit. Separable: each needed source row is first filtered across into 16-bit lanes
// (8.6 fixed point, four lanes per pixel) and kept in a small ring of rows; each destination row is
// then filtered down from the ring. Shrinking directions average the covered source area, growing
// directions interpolate bilinearly between the two nearest pixel centres.
//
// Weights are 2.14 fixed point and sum to exactly 1 << 14 per output, so a constant colour stays
// exactly constant. The SSE2 and the scalar loops compute the same integers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/surface.h"

#if defined(__SSE2__)
#include <emmintrin.h>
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

constexpr int g_weightBits = 14;
constexpr int g_weightOne = 1 << g_weightBits;
// Across: bytes times weights, shifted down by 8, leave 8.6 fixed point in the row cache.
constexpr int g_acrossShift = 8;
// Down: 8.6 lanes times 2.14 weights, shifted by 20, give bytes again.
constexpr int g_downShift = 20;

// Fills taps for one direction: `taps` per output (even), tap indices clamped into [0, sourceLength),
// and weights packed two to an int32 (low half the even tap, high half the odd tap).
void PlanAxis(int32_t sourceLength, int32_t outputLength, std::vector<int32_t>& index, std::vector<int32_t>& weights,
              int& taps) {
  const double scale = static_cast<double>(sourceLength) / outputLength;
  if (sourceLength > outputLength) {
    taps = static_cast<int>(std::ceil(scale)) + 1;
  } else {
    taps = 2;
  }
  taps += taps & 1;
  if (taps > 64) taps = 64;  // shrinking by more than 62 times: the outer taps are dropped
  index.resize(static_cast<size_t>(outputLength) * taps);
  weights.resize(static_cast<size_t>(outputLength) * taps / 2);
  double w[64];
  int32_t fixedWeights[64];
  for (int32_t i = 0; i < outputLength; ++i) {
    int32_t first;
    if (sourceLength > outputLength) {
      const double a = i * scale, b = (i + 1) * scale;
      first = static_cast<int32_t>(std::floor(a));
      for (int k = 0; k < taps; ++k) {
        const double lo = std::max(a, static_cast<double>(first + k));
        const double hi = std::min(b, static_cast<double>(first + k + 1));
        w[k] = hi > lo ? (hi - lo) / scale : 0.0;
      }
    } else {
      double centre = (i + 0.5) * scale - 0.5;
      first = static_cast<int32_t>(std::floor(centre));
      double f = centre - first;
      if (first < 0) {
        first = 0;
        f = 0;
      }
      if (first >= sourceLength - 1) {
        first = sourceLength - 1;
        f = 0;
      }
      w[0] = 1.0 - f;
      w[1] = f;
      for (int k = 2; k < taps; ++k) w[k] = 0;
    }
    int32_t sum = 0, largest = 0;
    for (int k = 0; k < taps; ++k) {
      fixedWeights[k] = static_cast<int32_t>(std::lround(w[k] * g_weightOne));
      sum += fixedWeights[k];
      if (fixedWeights[k] > fixedWeights[largest]) largest = k;
    }
    fixedWeights[largest] += g_weightOne - sum;
    for (int k = 0; k < taps; ++k)
      index[static_cast<size_t>(i) * taps + k] = std::min(first + k, sourceLength - 1);
    for (int k = 0; k < taps; k += 2)
      weights[(static_cast<size_t>(i) * taps + k) / 2] =
          static_cast<int32_t>((static_cast<uint32_t>(fixedWeights[k]) & 0xFFFF) |
                               (static_cast<uint32_t>(fixedWeights[k + 1]) << 16));
  }
}

inline int16_t WeightLow(int32_t pair) { return static_cast<int16_t>(pair & 0xFFFF); }
inline int16_t WeightHigh(int32_t pair) { return static_cast<int16_t>(static_cast<uint32_t>(pair) >> 16); }

// One source row (pixels `bytesPerPixel` apart, four bytes readable at each) into `outputLength`
// pixels of four 8.6 lanes.
PLATFORM_REALIGN_STACK void FilterAcross(const uint8_t* row, uint32_t bytesPerPixel, int32_t outputLength, int taps,
                                         const int32_t* index, const int32_t* weights, int16_t* out) {
  const int pairs = taps / 2;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (g_acrossShift - 1));
  for (int32_t i = 0; i < outputLength; ++i) {
    __m128i acc = _mm_setzero_si128();
    for (int p = 0; p < pairs; ++p) {
      uint32_t a, b;
      std::memcpy(&a, row + static_cast<size_t>(index[2 * p]) * bytesPerPixel, 4);
      std::memcpy(&b, row + static_cast<size_t>(index[2 * p + 1]) * bytesPerPixel, 4);
      // Bytes a0 b0 a1 b1 ... widened to 16 bits: each pair of lanes is one channel of both taps.
      __m128i ab = _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a)),
                                                       _mm_cvtsi32_si128(static_cast<int>(b))),
                                     zero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(ab, _mm_set1_epi32(weights[p])));
    }
    acc = _mm_srai_epi32(_mm_add_epi32(acc, round), g_acrossShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(acc, acc));
    index += taps;
    weights += pairs;
  }
#else
  for (int32_t i = 0; i < outputLength; ++i) {
    int32_t acc[4] = {0, 0, 0, 0};
    for (int p = 0; p < pairs; ++p) {
      const uint8_t* a = row + static_cast<size_t>(index[2 * p]) * bytesPerPixel;
      const uint8_t* b = row + static_cast<size_t>(index[2 * p + 1]) * bytesPerPixel;
      for (int c = 0; c < 4; ++c) acc[c] += a[c] * WeightLow(weights[p]) + b[c] * WeightHigh(weights[p]);
    }
    for (int c = 0; c < 4; ++c) out[4 * i + c] = static_cast<int16_t>((acc[c] + (1 << (g_acrossShift - 1))) >> g_acrossShift);
    index += taps;
    weights += pairs;
  }
#endif
}

// Filtered rows down into bytes: `lanes` (a multiple of 8) lanes of out.
PLATFORM_REALIGN_STACK void FilterDown(const int16_t* const* rows, int taps, const int32_t* weights, int32_t lanes,
                                       uint8_t* out) {
  const int pairs = taps / 2;
#if defined(__SSE2__)
  const __m128i round = _mm_set1_epi32(1 << (g_downShift - 1));
  for (int32_t i = 0; i < lanes; i += 8) {
    __m128i lo = round, hi = round;
    for (int p = 0; p < pairs; ++p) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p] + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p + 1] + i));
      __m128i w = _mm_set1_epi32(weights[p]);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
    }
    __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, g_downShift), _mm_srai_epi32(hi, g_downShift));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
#else
  for (int32_t i = 0; i < lanes; ++i) {
    int32_t acc = 1 << (g_downShift - 1);
    for (int p = 0; p < pairs; ++p)
      acc += rows[2 * p][i] * WeightLow(weights[p]) + rows[2 * p + 1][i] * WeightHigh(weights[p]);
    acc >>= g_downShift;
    out[i] = static_cast<uint8_t>(std::clamp(acc, 0, 255));
  }
#endif
}

// Four-byte lanes to three-byte pixels, four pixels per step through two word stores.
void PackTo24(const uint8_t* lanes, int32_t pixels, uint8_t* out) {
  int32_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    uint32_t p[4];
    std::memcpy(p, lanes + 4 * i, 16);
    uint64_t first = (uint64_t{p[0]} & 0xFFFFFF) | ((uint64_t{p[1]} & 0xFFFFFF) << 24) | (uint64_t{p[2] & 0xFFFF} << 48);
    uint32_t second = ((p[2] >> 16) & 0xFF) | ((p[3] & 0xFFFFFF) << 8);
    std::memcpy(out + 3 * i, &first, 8);
    std::memcpy(out + 3 * i + 8, &second, 4);
  }
  for (; i < pixels; ++i) {
    out[3 * i] = lanes[4 * i];
    out[3 * i + 1] = lanes[4 * i + 1];
    out[3 * i + 2] = lanes[4 * i + 2];
  }
}

}  // namespace

void ScaleRect(Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels, int32_t sourcePitch,
               const PixelLayout& sourceLayout, const RECT& sourceRect, ScaleScratch& scratch) {
  const PixelLayout& destinationLayout = destination.Layout();
  const int32_t sourceWidth = sourceRect.right - sourceRect.left;
  const int32_t sourceHeight = sourceRect.bottom - sourceRect.top;
  const int32_t outputWidth = destinationRect.right - destinationRect.left;
  const int32_t outputHeight = destinationRect.bottom - destinationRect.top;
  // Same 24- or 32-bit format on both sides: the bytes are filtered as they are, whatever the
  // channel order. Otherwise each source row is widened to blue, green, red, 0 bytes first.
  const bool raw = sourceLayout.SameAs(destinationLayout) && sourceLayout.bytesPerPixel >= 3;

  int tapsAcross = 0, tapsDown = 0;
  PlanAxis(sourceWidth, outputWidth, scratch.columnFirst, scratch.columnWeights, tapsAcross);
  PlanAxis(sourceHeight, outputHeight, scratch.rowFirst, scratch.rowWeights, tapsDown);

  // Lanes of one filtered row, padded to a whole number of 8-lane vectors.
  const int32_t lanes = (outputWidth * 4 + 7) / 8 * 8;
  scratch.rowCache.resize(static_cast<size_t>(lanes) * tapsDown);
  scratch.rowCacheTag.assign(tapsDown, -1);
  scratch.output.resize(static_cast<size_t>(lanes) + 16);
  if (!raw) scratch.decoded.resize(static_cast<size_t>(sourceWidth) * 4 + 16);

  const int16_t* rows[64];
  const uint8_t* sourceOrigin =
      sourcePixels + static_cast<ptrdiff_t>(sourceRect.top) * sourcePitch + sourceRect.left * sourceLayout.bytesPerPixel;
  uint8_t* destinationOrigin = destination.Pixels() + static_cast<ptrdiff_t>(destinationRect.top) * destination.Pitch() +
                               destinationRect.left * destinationLayout.bytesPerPixel;

  for (int32_t y = 0; y < outputHeight; ++y) {
    const int32_t* rowIndex = &scratch.rowFirst[static_cast<size_t>(y) * tapsDown];
    for (int k = 0; k < tapsDown; ++k) {
      const int32_t sourceRow = rowIndex[k];
      const int slot = sourceRow % tapsDown;
      int16_t* cached = &scratch.rowCache[static_cast<size_t>(slot) * lanes];
      if (scratch.rowCacheTag[slot] != sourceRow) {
        const uint8_t* row = sourceOrigin + static_cast<ptrdiff_t>(sourceRow) * sourcePitch;
        uint32_t step = sourceLayout.bytesPerPixel;
        if (!raw) {
          uint8_t* wide = scratch.decoded.data();
          for (int32_t x = 0; x < sourceWidth; ++x) {
            uint32_t rgb = sourceLayout.ToRgb(sourceLayout.Load(row + static_cast<size_t>(x) * step));
            std::memcpy(wide + 4 * x, &rgb, 4);  // little-endian: blue, green, red, 0
          }
          row = wide;
          step = 4;
        }
        FilterAcross(row, step, outputWidth, tapsAcross, scratch.columnFirst.data(), scratch.columnWeights.data(),
                     cached);
        scratch.rowCacheTag[slot] = sourceRow;
      }
      rows[k] = cached;
    }
    uint8_t* out = raw && destinationLayout.bytesPerPixel == 4
                       ? destinationOrigin + static_cast<ptrdiff_t>(y) * destination.Pitch()
                       : scratch.output.data();
    if (out != scratch.output.data() && lanes != outputWidth * 4) out = scratch.output.data();
    FilterDown(rows, tapsDown, &scratch.rowWeights[static_cast<size_t>(y) * tapsDown / 2], lanes, out);
    uint8_t* target = destinationOrigin + static_cast<ptrdiff_t>(y) * destination.Pitch();
    if (raw) {
      if (destinationLayout.bytesPerPixel == 4) {
        if (out != target) std::memcpy(target, out, static_cast<size_t>(outputWidth) * 4);
      } else {
        PackTo24(out, outputWidth, target);
      }
    } else {
      for (int32_t x = 0; x < outputWidth; ++x) {
        const uint8_t* lane = out + 4 * x;
        uint32_t rgb = (uint32_t{lane[2]} << 16) | (uint32_t{lane[1]} << 8) | lane[0];
        destinationLayout.Store(target + static_cast<size_t>(x) * destinationLayout.bytesPerPixel,
                                destinationLayout.FromRgb(rgb));
      }
    }
  }
}

}  // namespace platform
