// The stages of the scaling blit, shared by its two pipelines (scale_blt.cpp). Each stage comes in
// the lane widths it has: the portable and SSE2 loops, and the choice among every width per call, in
// scale_sse2.cpp; the AVX2 loops in scale_avx2.cpp; the AVX-512 ones in scale_avx512.cpp; the
// pixel formats' reading and writing in scale_formats.cpp; the taps in scale_plan.cpp. Every width
// of a stage computes the same integers, lane for lane.
//
// Weights are 1.15 fixed point summing to exactly 1 << 15 per output, applied as (a * w) >> 16 on
// values held 8 bits up: the truncations lose less than a level in all, so a constant colour stays
// exactly constant. The sums wrap at 16 bits, so the order their products are added in does not
// matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/lanes.h"
#include "platform/surface.h"

namespace platform::blit {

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

// --- Taps (scale_plan.cpp) ---

// Taps of one direction: `taps` per output, tap indices clamped into [0, sourceLength), weights 1.15.
void PlanAxis(int32_t sourceLength, int32_t outputLength, std::vector<int32_t>& index, std::vector<uint16_t>& weights,
              int& taps);

// Plans the windowed across filter (FilterAcrossWindows) for rows of `sourceBytes` bytes into
// `lanes` lanes (a multiple of 16) with the across-first taps: `offsets` each destination pixel's
// taps as transposed offsets (source pixel times channels times 8), `wideWeights` their weights.
// Returns whether every step's taps fit its window.
bool PlanWindows(const std::vector<int32_t>& offsets, const std::vector<uint16_t>& wideWeights, int taps,
                 int32_t outputWidth, int channels, int32_t sourceBytes, int32_t lanes, ScaleScratch& scratch);

// --- Pixel formats (scale_formats.cpp) ---

// Where blue, green and red sit among the four lanes of a pixel being filtered.
struct LaneOrder {
  int b, g, r;
};
constexpr LaneOrder g_decodedLanes{0, 1, 2};  // DecodeRow's blue, green, red, 0

// One source row widened to blue, green, red, 0 bytes per pixel.
void DecodeRow(const uint8_t* row, int32_t width, const PixelLayout& layout, const std::vector<uint32_t>& table,
               uint8_t* out);

// A 32-bit source whose channels are whole bytes is filtered as its bytes are, four lanes a pixel
// with no decoding (the filter treats every lane alike); its channels then sit at their bytes. The
// fourth byte is filtered too and never stored.
bool ByteLanes(const PixelLayout& layout, LaneOrder* order);

// A 32-bit source of whole-byte channels into a 24-bit destination of whole-byte channels. Across
// first, each source row is packed into the destination's three bytes a pixel and then filtered
// as a source of the destination's own format would be (three lanes a pixel, not four: the
// transposes cost by the byte). Down first, the four lanes are filtered (down by the byte, across
// eight lanes a tap pair whatever the channels) and each destination row is packed, so no source
// row is touched twice. `pick[k]` is the lane that destination byte k takes.
bool PackLanes(const PixelLayout& destination, const LaneOrder& order, int pick[3]);

// One row of 32-bit pixels packed (PackLanes): exactly width * 3 bytes written.
void PackRow(const uint8_t* row, int32_t width, const int pick[3], uint8_t* out);

// One filtered row of 4-byte lanes (blue, green, red where `order` says) into a destination format
// that is not the source's own: 16-bit formats keep each channel's top bits, others go through
// 0x00RRGGBB.
void StoreLanes(const uint8_t* out, int32_t outputWidth, const PixelLayout& destinationLayout, uint8_t* target,
                LaneOrder order = g_decodedLanes);

// --- Filters, every lane width chosen per call (scale_sse2.cpp) ---

// `taps` rows of `bytes` bytes combined down into out, 8.8 fixed point per byte.
void FilterDownRow(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t bytes, uint16_t* out,
                   Lanes variant);

// One row filtered across. For destination pixel j (`pixels` is even; a last odd one has zero
// weights), `pairs` groups of 8 lanes are read at row + first[j] + 2 * C * p, weighted, summed, and
// the two pixels of the sum added: out[C * j + c] is channel c, 8.7 fixed point, and out is written
// 4 lanes from the last pixel's first. The weights of pair p of pixels 2i and 2i + 1 are the 16
// lanes at pairWeights + (i * pairs + p) * 16. `channels` (C) is 3 or 4.
void FilterAcross(int channels, const uint16_t* row, int32_t pixels, int pairs, const int32_t* first,
                  const uint16_t* pairWeights, uint16_t* out, Lanes variant);

// 8.7 values rounded into `count` bytes; `values` is readable up to count rounded up to 16.
void RoundToBytes(const uint16_t* values, int32_t count, uint8_t* out, Lanes variant);

// columns[b * 8 + r] = rows[r][b] << 8 for every byte b below `bytes` rounded up to 16 (those
// past `bytes` are 0). No byte of a row past `bytes` is read.
void TransposeRows(const uint8_t* const* rows, int32_t bytes, uint16_t* columns, Lanes variant);

// Filters the transposed rows across: across[(i * C + c) * 8 + r] is channel c of output pixel i
// in row r, 8.8 fixed point. `index` holds each tap's source pixel as an offset into columns (pixel
// times C times 8). `channels` (C) is 3 or 4.
void FilterAcrossTransposed(int channels, const uint16_t* columns, int32_t outputWidth, int taps, const int32_t* index,
                            const uint16_t* wideWeights, uint16_t* across, Lanes variant);

// across (lanes vectors of 8 rows, lanes a multiple of 8) back into 8 rows of `lanes` values.
void TransposeBack(const uint16_t* across, int32_t lanes, uint16_t* const* rows, Lanes variant);

// Cached rows filtered across, down into bytes: `lanes` (a multiple of 16) bytes of out.
void FilterDownCached(const uint16_t* const* rows, int taps, const uint16_t* weights, int32_t lanes, uint8_t* out,
                      Lanes variant);

// The portable form of FilterDownRow from byte `from` on: the tail the vector loops leave.
void FilterDownScalar(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t from, int32_t bytes,
                      uint16_t* out);

// --- AVX2 loops (scale_avx2.cpp), the stages above where the processor has AVX2 ---
#if defined(PLATFORM_LANES_AVX2)
// FilterDownRow from byte `from` on.
PLATFORM_TARGET_AVX2 void FilterDownAvx2(const uint8_t* const* rows, const uint16_t* weights, int taps, int32_t bytes,
                                         uint16_t* out, int32_t from = 0);
PLATFORM_TARGET_AVX2 void FilterAcrossAvx2(int channels, const uint16_t* row, int32_t pixels, int pairs,
                                           const int32_t* first, const uint16_t* pairWeights, uint16_t* out);
// FilterAcross for g_rowGroup rows at once (rows `downStride` and `outStride` lanes apart): each
// pixel's taps and weights are read once for all.
PLATFORM_TARGET_AVX2 void FilterAcrossRowsAvx2(int channels, const uint16_t* down, size_t downStride, int32_t pixels,
                                               int pairs, const int32_t* first, const uint16_t* pairWeights,
                                               uint16_t* out, size_t outStride);
// TransposeRows while whole 32 bytes remain; returns the bytes done.
PLATFORM_TARGET_AVX2 int32_t TransposeRowsAvx2(const uint8_t* const* rows, int32_t bytes, uint16_t* columns);
PLATFORM_TARGET_AVX2 void FilterAcrossTransposedAvx2(int channels, const uint16_t* columns, int32_t outputWidth,
                                                     int taps, const int32_t* index, const uint16_t* wideWeights,
                                                     uint16_t* across);
// TransposeBack 16 lanes at a time; returns the lanes done.
PLATFORM_TARGET_AVX2 int32_t TransposeBackAvx2(const uint16_t* across, int32_t lanes, uint16_t* const* rows);
// FilterDownCached for `lanes` a multiple of 32.
PLATFORM_TARGET_AVX2 void FilterDownCachedAvx2(const uint16_t* const* rows, int taps, const uint16_t* weights,
                                               int32_t lanes, uint8_t* out);
#endif

// --- AVX-512 loops (scale_avx512.cpp), only where they measured faster than AVX2 ---
#if defined(PLATFORM_LANES_AVX512)
// FilterDownRow, 64 bytes at a time and the rest with AVX2.
PLATFORM_TARGET_AVX512 void FilterDownAvx512(const uint8_t* const* rows, const uint16_t* weights, int taps,
                                             int32_t bytes, uint16_t* out);
// g_group source rows filtered across straight into `lanes` lanes of each row of `out` through the
// windows PlanWindows made (8.8 fixed point, as FilterAcrossTransposed and TransposeBack give them).
PLATFORM_TARGET_AVX512 void FilterAcrossWindows(const uint8_t* const* rows, int32_t lanes, int taps,
                                                const ScaleScratch& plan, uint16_t* const* out);
#endif

}  // namespace platform::blit
