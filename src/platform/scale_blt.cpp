// The scaling blit. Separable: shrinking directions average the covered source area, growing
// directions interpolate bilinearly between the two nearest pixel centres.
//
// Source rows are taken eight at a time and transposed, so that one 16-bit vector holds the same
// byte of eight rows; filtering across is then plain vector arithmetic with no gathering, and a
// second transpose gives eight filtered rows (8.8 fixed point, one lane per byte of a pixel) to a
// small cache. Each destination row is filtered down from the cached rows straight into the
// destination's byte layout.
//
// Weights are 1.15 fixed point summing to exactly 1 << 15 per output, applied as (a * w) >> 16 on
// values held 8 bits up: the truncations lose less than a level in all, so a constant colour stays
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

constexpr int32_t g_weightOne = 1 << 15;
constexpr int g_maxTaps = 64;
constexpr int g_group = 8;  // source rows filtered across together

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

// columns[b * 8 + r] = rows[r][b] << 8 for every byte b below `bytes` rounded up to 16. Rows must
// be readable 15 bytes past `bytes`.
PLATFORM_REALIGN_STACK void TransposeRows(const uint8_t* const* rows, int32_t bytes, uint16_t* columns) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int32_t b = 0; b < bytes; b += 16) {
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
  const int32_t rounded = (bytes + 15) / 16 * 16;
  for (int32_t b = 0; b < rounded; ++b)
    for (int q = 0; q < 8; ++q) columns[static_cast<size_t>(b) * 8 + q] = static_cast<uint16_t>(rows[q][b] << 8);
#endif
}

// Filters the transposed rows across: across[(i * C + c) * 8 + r] is channel c of output pixel i
// in row r, 8.8 fixed point. `index` holds each tap's source pixel as an offset into columns (pixel
// times C times 8). T is the tap count when known at compile time, 0 otherwise.
template <int C, int T>
PLATFORM_REALIGN_STACK void FilterAcross(const uint16_t* columns, int32_t outputWidth, int tapCount,
                                         const int32_t* index, const uint16_t* wideWeights, uint16_t* across) {
  const int taps = T ? T : tapCount;
  for (int32_t i = 0; i < outputWidth; ++i, index += taps, wideWeights += 8 * taps, across += 8 * C) {
#if defined(__SSE2__)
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
#else
    for (int c = 0; c < C; ++c)
      for (int q = 0; q < 8; ++q) {
        uint16_t sum = 0;
        for (int k = 0; k < taps; ++k)
          sum = static_cast<uint16_t>(sum + MulHigh(columns[index[k] + 8 * c + q], wideWeights[8 * k]));
        across[8 * c + q] = static_cast<uint16_t>(sum << 1);
      }
#endif
  }
}

template <int C>
void FilterAcrossAnyTaps(const uint16_t* columns, int32_t outputWidth, int taps, const int32_t* index,
                         const uint16_t* wideWeights, uint16_t* across) {
  switch (taps) {
    case 2:
      return FilterAcross<C, 2>(columns, outputWidth, taps, index, wideWeights, across);
    case 3:
      return FilterAcross<C, 3>(columns, outputWidth, taps, index, wideWeights, across);
    case 4:
      return FilterAcross<C, 4>(columns, outputWidth, taps, index, wideWeights, across);
    default:
      return FilterAcross<C, 0>(columns, outputWidth, taps, index, wideWeights, across);
  }
}

// across (lanes vectors of 8 rows, lanes a multiple of 8) back into 8 rows of `lanes` values.
PLATFORM_REALIGN_STACK void TransposeBack(const uint16_t* across, int32_t lanes, uint16_t* const* rows) {
#if defined(__SSE2__)
  for (int32_t s = 0; s < lanes; s += 8) {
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
  for (int32_t s = 0; s < lanes; ++s)
    for (int q = 0; q < 8; ++q) rows[q][s] = across[static_cast<size_t>(s) * 8 + q];
#endif
}

// Cached rows down into bytes: `lanes` (a multiple of 16) bytes of out.
PLATFORM_REALIGN_STACK void FilterDown(const uint16_t* const* rows, int taps, const uint16_t* weights, int32_t lanes,
                                       uint8_t* out) {
#if defined(__SSE2__)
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
#else
  for (int32_t l = 0; l < lanes; ++l) {
    uint16_t sum = 64;
    for (int k = 0; k < taps; ++k) sum = static_cast<uint16_t>(sum + MulHigh(rows[k][l], weights[k]));
    out[l] = static_cast<uint8_t>(std::min(sum >> 7, 255));
  }
#endif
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
    PlanAxis(sourceWidth, outputWidth, scratch.columnIndex, scratch.columnWeights, scratch.tapsAcross);
    scratch.columnOffset.resize(scratch.columnIndex.size());
    for (size_t j = 0; j < scratch.columnIndex.size(); ++j)
      scratch.columnOffset[j] = scratch.columnIndex[j] * channels * 8;
    // The across weights once per lane, ready to load as vectors; built back to front in place.
    scratch.columnWeights.resize(scratch.columnWeights.size() * 8);
    for (size_t j = scratch.columnWeights.size() / 8; j-- > 0;)
      for (int q = 7; q >= 0; --q) scratch.columnWeights[j * 8 + q] = scratch.columnWeights[j];
    scratch.plannedAcross[0] = sourceWidth;
    scratch.plannedAcross[1] = outputWidth;
    scratch.plannedAcross[2] = channels;
  }
  if (scratch.plannedDown[0] != sourceHeight || scratch.plannedDown[1] != outputHeight) {
    PlanAxis(sourceHeight, outputHeight, scratch.rowIndex, scratch.rowWeights, scratch.tapsDown);
    scratch.plannedDown[0] = sourceHeight;
    scratch.plannedDown[1] = outputHeight;
  }
  const int tapsAcross = scratch.tapsAcross, tapsDown = scratch.tapsDown;

  const int32_t sourceBytes = sourceWidth * channels;
  const int32_t lanes = (outputWidth * channels + 15) / 16 * 16;
  const int slots = (tapsDown + g_group - 1) / g_group + 1;
  scratch.columns.resize(static_cast<size_t>(sourceBytes + 15) / 16 * 16 * 8);
  scratch.across.resize(static_cast<size_t>(lanes) * 8);
  scratch.rowCache.resize(static_cast<size_t>(slots) * g_group * lanes);
  scratch.groupTag.assign(slots, -1);
  scratch.output.resize(static_cast<size_t>(lanes));
  const size_t decodedPitch = static_cast<size_t>(sourceWidth) * 4 + 16;
  if (!raw) {
    scratch.decoded.resize(decodedPitch * g_group);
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
  const uint16_t* rows[g_maxTaps];

  for (int32_t y = 0; y < outputHeight; ++y) {
    const int32_t* rowIndex = &scratch.rowIndex[static_cast<size_t>(y) * tapsDown];
    for (int k = 0; k < tapsDown; ++k) {
      const int32_t sourceRow = rowIndex[k];
      const int32_t group = sourceRow / g_group;
      const int slot = group % slots;
      uint16_t* cached = &scratch.rowCache[static_cast<size_t>(slot) * g_group * lanes];
      if (scratch.groupTag[slot] != group) {
        const uint8_t* groupRows[g_group];
        for (int q = 0; q < g_group; ++q) {
          const int32_t r = std::min(group * g_group + q, sourceHeight - 1);
          const uint8_t* row = sourceOrigin + static_cast<ptrdiff_t>(r) * sourcePitch;
          if (!raw) {
            uint8_t* wide = &scratch.decoded[decodedPitch * q];
            DecodeRow(row, sourceWidth, sourceLayout, scratch.decodeTable, wide);
            row = wide;
          }
          groupRows[q] = row;
        }
        TransposeRows(groupRows, sourceBytes, scratch.columns.data());
        if (channels == 3)
          FilterAcrossAnyTaps<3>(scratch.columns.data(), outputWidth, tapsAcross, scratch.columnOffset.data(),
                                 scratch.columnWeights.data(), scratch.across.data());
        else
          FilterAcrossAnyTaps<4>(scratch.columns.data(), outputWidth, tapsAcross, scratch.columnOffset.data(),
                                 scratch.columnWeights.data(), scratch.across.data());
        uint16_t* filtered[g_group];
        for (int q = 0; q < g_group; ++q) filtered[q] = cached + static_cast<size_t>(q) * lanes;
        TransposeBack(scratch.across.data(), lanes, filtered);
        scratch.groupTag[slot] = group;
      }
      rows[k] = cached + static_cast<size_t>(sourceRow % g_group) * lanes;
    }
    uint8_t* target = destinationOrigin + static_cast<ptrdiff_t>(y) * destination.Pitch();
    const uint16_t* weights = &scratch.rowWeights[static_cast<size_t>(y) * tapsDown];
    if (raw) {
      // Whole 16-byte blocks go straight into the row; the rest through the row buffer, so that
      // nothing past the rectangle is written.
      const int32_t bytes = outputWidth * channels, direct = bytes / 16 * 16;
      FilterDown(rows, tapsDown, weights, direct, target);
      if (direct < bytes) {
        const uint16_t* rest[g_maxTaps];
        for (int k = 0; k < tapsDown; ++k) rest[k] = rows[k] + direct;
        FilterDown(rest, tapsDown, weights, 16, scratch.output.data());
        std::memcpy(target + direct, scratch.output.data(), static_cast<size_t>(bytes - direct));
      }
    } else {
      uint8_t* out = scratch.output.data();
      FilterDown(rows, tapsDown, weights, lanes, out);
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
        continue;
      }
      for (int32_t x = 0; x < outputWidth; ++x) {
        const uint8_t* lane = out + 4 * x;
        const uint32_t rgb = (uint32_t{lane[2]} << 16) | (uint32_t{lane[1]} << 8) | lane[0];
        destinationLayout.Store(target + static_cast<size_t>(x) * destinationLayout.bytesPerPixel,
                                destinationLayout.FromRgb(rgb));
      }
    }
  }
}

}  // namespace platform
