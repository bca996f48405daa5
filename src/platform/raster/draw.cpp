/*
 * Clears a render target and draws batches into it at once, triangle by triangle. PrepareBatch
 * fills the frustum and shade context, then each set-up triangle goes through the context's span
 * function. Depth carries over from batch to batch, so a new picture needs a clear before its
 * first batch.
 */
#include "platform/raster/draw.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/fill.h"
#include "platform/raster/shade.h"
#include "platform/raster/triangles.h"

namespace raster {

PLATFORM_ALIGN_STACK void ClearTarget(const Target& target) {
  if (target.width <= 0 || target.height <= 0) return;
  const size_t rowBytes = static_cast<size_t>(target.width) * (target.format.bitsPerPixel / 8);
  if (target.color) {
    // Tightly packed rows go in one fill; otherwise each row is filled alone, leaving the bytes
    // between rows untouched. A negative pitch never equals rowBytes after the cast, so it takes
    // the row loop, where the offset is signed.
    if (static_cast<size_t>(target.pitchBytes) == rowBytes) {
      platform::FillZero(target.color, rowBytes * static_cast<size_t>(target.height));
    } else {
      for (int32_t y = 0; y < target.height; ++y)
        platform::FillZero(target.color + static_cast<int64_t>(y) * target.pitchBytes, rowBytes);
    }
  }
  if (target.depth) {
    // Any finite depth is less than infinity, so the first fragment at each pixel passes.
    platform::FillWords(target.depth, std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity()),
                        static_cast<size_t>(target.width) * static_cast<size_t>(target.height));
  }
  if (target.drawn) {
    platform::FillZero(target.drawn, static_cast<size_t>(DrawnWords(target.width)) *
                                         static_cast<size_t>(target.height) * sizeof(uint64_t));
  }
}

PLATFORM_ALIGN_STACK void DrawBatchVariant(const Target& target, const Projection& projection, const Batch& batch,
                                          Lanes lanes, Rect* touched) {
  Frustum frustum;
  ShadeContext context;
  if (!PrepareBatch(target, projection, batch, lanes, frustum, context)) return;
  TriangleSetup scratch;
  ForEachSetUpTriangle(target, frustum, batch, scratch,
                       [&](const TriangleSetup& setup, const ScreenVertex& v0, const ScreenVertex& v1,
                           const ScreenVertex& v2) {
                         if (context.usableLevels > 1) {
                           const int32_t level =
                               ChooseLevel(v0, v1, v2, context.baseSize, context.usableLevels, batch.perspective);
                           // The level may be made on first use, so this must come before the
                           // spans read it.
                           NeedLevel(*batch.texture, level);
                           UseLevel(context, level);
                         }
                         WalkSpans(setup, context.shadeSpan, &context, target.rows);
                         // Grows by the triangle's bounds, so pixels that failed the depth test
                         // may be included.
                         if (touched) touched->Include(Rect{setup.colBegin, setup.rowBegin, setup.colEnd, setup.rowEnd});
                       });
}

void DrawBatch(const Target& target, const Projection& projection, const Batch& batch, Rect* touched) {
  DrawBatchVariant(target, projection, batch, Lanes::kBest, touched);
}

}  // namespace raster
