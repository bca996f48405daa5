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
// The stages these pipelines are made of, in every lane width, are in scale_sse2.cpp, scale_avx2.cpp
// and scale_avx512.cpp (scale_stages.h says which is where); the caller picks one width per blit (the
// widest the processor runs, unless a test asks for another).
#include <algorithm>
#include <cstring>

#include "platform/scale_stages.h"

namespace platform {

namespace {

using namespace blit;

// Source bytes per row filtered between prefetches of the rows that come next (a multiple of 64:
// the widest vector loop's step). Measured at 1080p and 2160p into the texture: 128 to 512 about
// the same, 1024 and more gave back most of the gain of asking piece by piece.
constexpr int32_t kPrefetchPiece = 256;

// What both pipelines work out before they filter: the sizes, how the pixels are filtered (as they
// are, widened or packed), the down taps, and where the rows are.
struct Blit {
  enum class Pipeline { kDownFirst, kAcrossFirst };

  Blit(Pipeline pipeline, Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels,
       int32_t sourcePitch, const PixelLayout& sourceLayout, const RECT& sourceRect, ScaleScratch& scratch,
       int32_t rowShift);

  // Rows are addressed in memory rows: source row r of the rectangle is memory row MemoryRow(r)
  // below sourceOrigin. Rows that share a memory row filter to the same values.
  int32_t MemoryRow(int32_t r) const { return ((sourceTop + r) >> rowShift) - firstMemoryRow; }

  const PixelLayout& sourceLayout;
  const PixelLayout& destinationLayout;
  const int32_t sourceWidth, sourceHeight, outputWidth, outputHeight;
  const int32_t sourcePitch, destinationPitch;
  // Same 24- or 32-bit format on both sides (raw): the bytes are filtered as they are, whatever the
  // channel order. Otherwise source rows are widened to blue, green, red, 0 bytes first (decode),
  // except 32-bit rows of whole-byte channels, filtered as they are too (ByteLanes), and packed
  // where the destination has three whole-byte channels (PackLanes): before they are filtered
  // across first, after they are filtered down first.
  LaneOrder order = g_decodedLanes;
  int pick[3] = {0, 1, 2};
  bool byteLanes = false, pack = false, raw = false, decode = false;
  int channels = 4;  // lanes filtered per pixel
  const uint8_t* sourceOrigin;
  uint8_t* destinationOrigin;

 private:
  const int32_t sourceTop, rowShift, firstMemoryRow;
};

Blit::Blit(Pipeline pipeline, Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels,
           int32_t sourcePitch, const PixelLayout& sourceLayout, const RECT& sourceRect, ScaleScratch& scratch,
           int32_t rowShift)
    : sourceLayout(sourceLayout),
      destinationLayout(destination.Layout()),
      sourceWidth(sourceRect.right - sourceRect.left),
      sourceHeight(sourceRect.bottom - sourceRect.top),
      outputWidth(destinationRect.right - destinationRect.left),
      outputHeight(destinationRect.bottom - destinationRect.top),
      sourcePitch(sourcePitch),
      destinationPitch(destination.Pitch()),
      sourceTop(sourceRect.top),
      rowShift(rowShift),
      firstMemoryRow(sourceRect.top >> rowShift) {
  const bool same = sourceLayout.SameAs(destinationLayout) && sourceLayout.bytesPerPixel >= 3;
  byteLanes = !sourceLayout.SameAs(destinationLayout) && ByteLanes(sourceLayout, &order);
  pack = byteLanes && PackLanes(destinationLayout, order, pick);
  if (pipeline == Pipeline::kAcrossFirst) {
    raw = same || pack;
    decode = (!raw && !byteLanes) || pack;
  } else {
    raw = same;
    decode = !raw && !byteLanes;
  }
  channels = raw ? static_cast<int>(destinationLayout.bytesPerPixel) : 4;
  sourceOrigin = sourcePixels + static_cast<ptrdiff_t>(firstMemoryRow) * sourcePitch +
                 sourceRect.left * sourceLayout.bytesPerPixel;
  destinationOrigin = destination.Pixels() + static_cast<ptrdiff_t>(destinationRect.top) * destinationPitch +
                      destinationRect.left * destinationLayout.bytesPerPixel;

  // Blits of the same sizes, frame after frame, reuse their taps and their table.
  if (scratch.plannedDown[0] != sourceHeight || scratch.plannedDown[1] != outputHeight) {
    PlanAxis(sourceHeight, outputHeight, scratch.rowIndex, scratch.rowWeights, scratch.tapsDown);
    scratch.plannedDown[0] = sourceHeight;
    scratch.plannedDown[1] = outputHeight;
  }
  if (decode && sourceLayout.bytesPerPixel == 2 &&
      (scratch.decodeTable.empty() || !scratch.decodeLayout.SameAs(sourceLayout))) {
    scratch.decodeTable.resize(65536);
    for (uint32_t v = 0; v < 65536; ++v) scratch.decodeTable[v] = sourceLayout.ToRgb(v);
    scratch.decodeLayout = sourceLayout;
  }
}

void ScaleDownFirst(const Blit& b, ScaleScratch& scratch, Lanes variant) {
  // Blits of the same sizes, frame after frame, reuse their taps.
  if (scratch.plannedAcross[0] != b.sourceWidth || scratch.plannedAcross[1] != b.outputWidth ||
      scratch.plannedAcross[2] != b.channels) {
    int taps = 0;
    PlanAxis(b.sourceWidth, b.outputWidth, scratch.columnIndex, scratch.columnWeights, taps);
    // Taps past the last one with a weight anywhere are dropped; the rest go in pairs. The first
    // tap is never clamped, and every later tap that is has weight 0, so reading on past the
    // row's end (into its zero padding) gives the same sums.
    int used = 1;
    for (int32_t j = 0; j < b.outputWidth; ++j)
      for (int k = 0; k < taps; ++k)
        if (scratch.columnWeights[static_cast<size_t>(j) * taps + k]) used = std::max(used, k + 1);
    const int pairs = (used + 1) / 2;
    // An even number of pixels, the last odd one reading the row's start with zero weights.
    const int32_t pixels = (b.outputWidth + 1) / 2 * 2;
    scratch.columnFirst.assign(static_cast<size_t>(pixels), 0);
    scratch.pairWeights.assign(static_cast<size_t>(pixels) * pairs * g_pairLanes, 0);
    for (int32_t j = 0; j < b.outputWidth; ++j) {
      scratch.columnFirst[j] = scratch.columnIndex[static_cast<size_t>(j) * taps] * b.channels;
      uint16_t* weights = &scratch.pairWeights[(static_cast<size_t>(j / 2) * pairs * 2 + j % 2) * g_pairLanes];
      for (int k = 0; k < used; ++k)
        for (int c = 0; c < b.channels; ++c)
          weights[(k / 2) * 2 * g_pairLanes + (k % 2) * b.channels + c] =
              scratch.columnWeights[static_cast<size_t>(j) * taps + k];
    }
    scratch.tapsAcross = used;
    scratch.pairsAcross = pairs;
    scratch.plannedAcross[0] = b.sourceWidth;
    scratch.plannedAcross[1] = b.outputWidth;
    scratch.plannedAcross[2] = b.channels;
  }
  const int tapsDown = scratch.tapsDown, pairs = scratch.pairsAcross;
  const int32_t pixels = (b.outputWidth + 1) / 2 * 2;

  const int32_t sourceBytes = b.sourceWidth * b.channels;
  const int32_t outputBytes = b.outputWidth * b.channels;
  const int32_t outputRounded = (outputBytes + 15) / 16 * 16;
  // Padding: the last pixel's pairs read up to 2 * channels * pairs + 8 lanes past its first tap.
  const size_t downLength = static_cast<size_t>(sourceBytes) + 2 * b.channels * pairs + g_pairLanes;
  if (scratch.filteredDown.size() != downLength * g_rowGroup) scratch.filteredDown.assign(downLength * g_rowGroup, 0);
  const size_t filteredLength = static_cast<size_t>(outputRounded) + 2 * g_pairLanes;
  scratch.filtered.resize(filteredLength * g_rowGroup);
  scratch.output.resize(static_cast<size_t>(outputRounded));
  const size_t decodedPitch = static_cast<size_t>(b.sourceWidth) * 4;
  if (b.decode) {
    scratch.decoded.resize(decodedPitch * tapsDown);
    scratch.decodedTag.assign(tapsDown, -1);
  }

  const uint8_t* rows[g_maxTaps];
  uint16_t weights[g_maxTaps];

  // One destination row from its filtered values.
  const auto store = [&](const uint16_t* filtered, uint8_t* target) {
    if (b.raw) {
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
    if (b.pack)
      PackRow(out, b.outputWidth, b.pick, target);
    else
      StoreLanes(out, b.outputWidth, b.destinationLayout, target, b.order);
  };

  for (int32_t top = 0; top < b.outputHeight; top += g_rowGroup) {
    const int count = std::min(g_rowGroup, b.outputHeight - top);
    for (int row = 0; row < count; ++row) {
      const int32_t y = top + row;
      // The rows the next destination row adds, while this one is filtered.
      const uint8_t* ahead[g_maxTaps];
      int aheadCount = 0;
      if (y + 1 < b.outputHeight) {
        const int32_t last = b.MemoryRow(scratch.rowIndex[static_cast<size_t>(y) * tapsDown + tapsDown - 1]);
        const int32_t nextLast = b.MemoryRow(scratch.rowIndex[static_cast<size_t>(y + 1) * tapsDown + tapsDown - 1]);
        for (int32_t r = last + 1; r <= nextLast && aheadCount < g_maxTaps; ++r)
          ahead[aheadCount++] = b.sourceOrigin + static_cast<ptrdiff_t>(r) * b.sourcePitch;
      }
      // Rows read as they are take their prefetches a piece at a time, between pieces of this
      // row's filter, so that waiting for memory overlaps the arithmetic; rows widened first are
      // asked for whole before they are widened.
      if (b.decode)
        for (int q = 0; q < aheadCount; ++q) PrefetchRow(ahead[q], b.sourceWidth * b.sourceLayout.bytesPerPixel);
      // The taps of this row that carry weight.
      int taps = 0;
      for (int k = 0; k < tapsDown; ++k) {
        const uint16_t weight = scratch.rowWeights[static_cast<size_t>(y) * tapsDown + k];
        if (!weight) continue;
        const int32_t sourceRow = b.MemoryRow(scratch.rowIndex[static_cast<size_t>(y) * tapsDown + k]);
        const uint8_t* line = b.sourceOrigin + static_cast<ptrdiff_t>(sourceRow) * b.sourcePitch;
        if (b.decode) {
          // One row's taps cover at most tapsDown consecutive memory rows: their slots differ.
          const int slot = sourceRow % tapsDown;
          uint8_t* wide = &scratch.decoded[decodedPitch * slot];
          if (scratch.decodedTag[slot] != sourceRow) {
            DecodeRow(line, b.sourceWidth, b.sourceLayout, scratch.decodeTable, wide);
            scratch.decodedTag[slot] = sourceRow;
          }
          line = wide;
        }
        rows[taps] = line;
        weights[taps++] = weight;
      }
      uint16_t* down = &scratch.filteredDown[downLength * row];
      if (b.decode || aheadCount == 0) {
        FilterDownRow(rows, weights, taps, sourceBytes, down, variant);
      } else {
        // The same integers piece by piece: every byte is filtered on its own.
        for (int32_t at = 0; at < sourceBytes; at += kPrefetchPiece) {
          const int32_t bytes = std::min(kPrefetchPiece, sourceBytes - at);
          for (int q = 0; q < aheadCount; ++q) PrefetchRow(ahead[q] + at, bytes);
          const uint8_t* piece[g_maxTaps];
          for (int k = 0; k < taps; ++k) piece[k] = rows[k] + at;
          FilterDownRow(piece, weights, taps, bytes, down + at, variant);
        }
      }
    }
#if defined(PLATFORM_LANES_AVX2)
    // All g_rowGroup rows are filtered across; those past the rectangle's last hold older values
    // and are not stored.
    if (Wide(variant)) {
      FilterAcrossRowsAvx2(b.channels, scratch.filteredDown.data(), downLength, pixels, pairs,
                           scratch.columnFirst.data(), scratch.pairWeights.data(), scratch.filtered.data(),
                           filteredLength);
      for (int row = 0; row < count; ++row)
        store(&scratch.filtered[filteredLength * row],
              b.destinationOrigin + static_cast<ptrdiff_t>(top + row) * b.destinationPitch);
      continue;
    }
#endif
    for (int row = 0; row < count; ++row) {
      FilterAcross(b.channels, &scratch.filteredDown[downLength * row], pixels, pairs, scratch.columnFirst.data(),
                   scratch.pairWeights.data(), scratch.filtered.data(), variant);
      store(scratch.filtered.data(), b.destinationOrigin + static_cast<ptrdiff_t>(top + row) * b.destinationPitch);
    }
  }
}

void ScaleAcrossFirst(const Blit& b, ScaleScratch& scratch, Lanes variant) {
  // Blits of the same sizes, frame after frame, reuse their taps.
  if (scratch.plannedTransposed[0] != b.sourceWidth || scratch.plannedTransposed[1] != b.outputWidth ||
      scratch.plannedTransposed[2] != b.channels) {
    PlanAxis(b.sourceWidth, b.outputWidth, scratch.columnIndex, scratch.transposedWeights, scratch.tapsTransposed);
    scratch.transposedOffset.resize(scratch.columnIndex.size());
    for (size_t j = 0; j < scratch.columnIndex.size(); ++j)
      scratch.transposedOffset[j] = scratch.columnIndex[j] * b.channels * 8;
    // The across weights once per lane, ready to load as vectors; built back to front in place.
    scratch.transposedWeights.resize(scratch.transposedWeights.size() * 8);
    for (size_t j = scratch.transposedWeights.size() / 8; j-- > 0;)
      for (int q = 7; q >= 0; --q) scratch.transposedWeights[j * 8 + q] = scratch.transposedWeights[j];
    scratch.plannedTransposed[0] = b.sourceWidth;
    scratch.plannedTransposed[1] = b.outputWidth;
    scratch.plannedTransposed[2] = b.channels;
  }
  const int tapsAcross = scratch.tapsTransposed, tapsDown = scratch.tapsDown;

  const int32_t sourceBytes = b.sourceWidth * b.channels;
  const int32_t lanes = (b.outputWidth * b.channels + 15) / 16 * 16;
  // AVX-512 filters rows across through byte permutes where the taps allow, with no transposes.
  bool windows = false;
  if (variant == Lanes::kAvx512) {
    if (scratch.plannedWindows[0] != b.sourceWidth || scratch.plannedWindows[1] != b.outputWidth ||
        scratch.plannedWindows[2] != b.channels) {
      scratch.windowsFit = PlanWindows(scratch.transposedOffset, scratch.transposedWeights, tapsAcross, b.outputWidth,
                                       b.channels, sourceBytes, lanes, scratch);
      scratch.plannedWindows[0] = b.sourceWidth;
      scratch.plannedWindows[1] = b.outputWidth;
      scratch.plannedWindows[2] = b.channels;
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
  const size_t decodedPitch = static_cast<size_t>(b.sourceWidth) * 4 + 16;
  if (b.decode) scratch.decoded.resize(decodedPitch * g_group);

  const uint16_t* rows[g_maxTaps];

  // Groups are of memory rows: a memory row standing for two source rows is filtered across once.
  const int32_t memoryRows = b.MemoryRow(b.sourceHeight - 1) + 1;
  for (int32_t y = 0; y < b.outputHeight; ++y) {
    const int32_t* rowIndex = &scratch.rowIndex[static_cast<size_t>(y) * tapsDown];
    for (int k = 0; k < tapsDown; ++k) {
      const int32_t sourceRow = b.MemoryRow(rowIndex[k]);
      const int32_t group = sourceRow / g_group;
      const int slot = group % slots;
      uint16_t* cached = &scratch.rowCache[static_cast<size_t>(slot) * g_group * lanes];
      if (scratch.groupTag[slot] != group) {
        // The next group's rows, while this one is filtered: asked for a piece at a time between
        // pieces of the transpose where this group's rows are transposed as they are (so that
        // waiting for memory overlaps the arithmetic), otherwise all at once.
        const uint8_t* ahead[g_group];
        int aheadCount = 0;
        for (int q = 0; q < g_group && (group + 1) * g_group + q < memoryRows; ++q)
          ahead[aheadCount++] = b.sourceOrigin + static_cast<ptrdiff_t>((group + 1) * g_group + q) * b.sourcePitch;
        const bool inPieces = !b.decode && !windows;
        if (!inPieces)
          for (int q = 0; q < aheadCount; ++q) PrefetchRow(ahead[q], b.sourceWidth * b.sourceLayout.bytesPerPixel);
        const uint8_t* groupRows[g_group];
        for (int q = 0; q < g_group; ++q) {
          const int32_t r = std::min(group * g_group + q, memoryRows - 1);
          const uint8_t* row = b.sourceOrigin + static_cast<ptrdiff_t>(r) * b.sourcePitch;
          if (b.decode) {
            uint8_t* wide = &scratch.decoded[decodedPitch * q];
            if (b.pack)
              PackRow(row, b.sourceWidth, b.pick, wide);
            else
              DecodeRow(row, b.sourceWidth, b.sourceLayout, scratch.decodeTable, wide);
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
        if (inPieces) {
          // The same columns piece by piece: each byte is transposed on its own.
          for (int32_t at = 0; at < sourceBytes; at += kPrefetchPiece) {
            const int32_t bytes = std::min(kPrefetchPiece, sourceBytes - at);
            for (int q = 0; q < aheadCount; ++q) PrefetchRow(ahead[q] + at, bytes);
            const uint8_t* piece[g_group];
            for (int q = 0; q < g_group; ++q) piece[q] = groupRows[q] + at;
            TransposeRows(piece, bytes, scratch.columns.data() + static_cast<size_t>(at) * 8, variant);
          }
        } else {
          TransposeRows(groupRows, sourceBytes, scratch.columns.data(), variant);
        }
        FilterAcrossTransposed(b.channels, scratch.columns.data(), b.outputWidth, tapsAcross,
                               scratch.transposedOffset.data(), scratch.transposedWeights.data(), scratch.across.data(),
                               variant);
        TransposeBack(scratch.across.data(), lanes, filtered, variant);
      }
      rows[k] = cached + static_cast<size_t>(sourceRow % g_group) * lanes;
    }
    uint8_t* target = b.destinationOrigin + static_cast<ptrdiff_t>(y) * b.destinationPitch;
    const uint16_t* weights = &scratch.rowWeights[static_cast<size_t>(y) * tapsDown];
    if (b.raw) {
      // Whole 16-byte blocks go straight into the row; the rest through the row buffer, so that
      // nothing past the rectangle is written.
      const int32_t bytes = b.outputWidth * b.channels, direct = bytes / 16 * 16;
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
      StoreLanes(out, b.outputWidth, b.destinationLayout, target, b.order);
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
  const Blit::Pipeline pipeline =
      2 * sourceHeight >= 3 * outputHeight ? Blit::Pipeline::kDownFirst : Blit::Pipeline::kAcrossFirst;
  const Blit blit(pipeline, destination, destinationRect, sourcePixels, sourcePitch, sourceLayout, sourceRect, scratch,
                  sourceRowShift);
  if (pipeline == Blit::Pipeline::kDownFirst)
    ScaleDownFirst(blit, scratch, variant);
  else
    ScaleAcrossFirst(blit, scratch, variant);
}

}  // namespace platform
