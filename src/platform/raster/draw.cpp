/*
 * Draws a batch in one pass: each triangle is clipped in camera space, what remains is projected
 * to fixed-point screen corners and split into a fan, and each fan triangle is set up and walked
 * span by span with the shading routine held in the context. Frustum and context are prepared once
 * per batch, and a projection or batch they refuse draws nothing. Between triangles only the
 * context's texture level is switched. ClearTarget belongs before a picture's first batch, because
 * later fragments are tested against the depths it leaves.
 */
#include "platform/raster/draw.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/fill.h"
#include "platform/raster/clip.h"
#include "platform/raster/setup.h"
#include "platform/raster/shade.h"

namespace raster {

PLATFORM_ALIGN_STACK void ClearTarget(const Target& target) {
  if (target.width <= 0 || target.height <= 0) return;
  const size_t rowBytes = static_cast<size_t>(target.width) * (target.format.bitsPerPixel / 8);
  if (target.color) {
    // Rows without padding are zeroed in one run. Otherwise each row is cleared alone and the
    // bytes between rows stay as they were: 10 pixels of 24 bits take 30 bytes, so a pitch of 32
    // goes row by row.
    if (static_cast<size_t>(target.pitchBytes) == rowBytes) {
      platform::FillZero(target.color, rowBytes * static_cast<size_t>(target.height));
    } else {
      for (int32_t y = 0; y < target.height; ++y)
        platform::FillZero(target.color + static_cast<int64_t>(y) * target.pitchBytes, rowBytes);
    }
  }
  if (target.depth) {
    // Infinity lies beyond every finite depth, so the first fragment of a pixel passes.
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
  if (!target.color || !target.depth || !batch.vertices || !batch.indices) return;
  Frustum frustum;
  if (!MakeFrustum(target, projection, frustum)) return;
  ShadeContext context;
  if (!PrepareShading(target, batch, lanes, context)) return;
  Vertex clipped[kMaxClippedVertices];
  ScreenVertex screen[kMaxClippedVertices];
  TriangleSetup setup;
  for (uint32_t t = 0; t < batch.triangleCount; ++t) {
    const uint32_t* index = batch.indices + 3 * static_cast<size_t>(t);
    const int count =
        ClipTriangle(frustum, batch.vertices[index[0]], batch.vertices[index[1]], batch.vertices[index[2]], clipped);
    for (int i = 0; i < count; ++i) screen[i] = ProjectVertex(frustum, clipped[i], batch.perspective);
    // The clipped polygon is convex; a fan keeps the original winding.
    for (int i = 1; i + 1 < count; ++i) {
      if (SetupTriangle(screen[0], screen[i], screen[i + 1], target.width, target.height, setup)) {
        if (context.usableLevels > 1) {
          const int32_t level =
              ChooseLevel(screen[0], screen[i], screen[i + 1], context.baseSize, context.usableLevels, batch.perspective);
          // A level made on use may not exist until this returns, so it comes before the context
          // is switched to that level.
          NeedLevel(*batch.texture, level);
          UseLevel(context, level);
        }
        WalkSpans(setup, context.shadeSpan, &context, target.rows);
        if (touched) touched->Include(Rect{setup.colBegin, setup.rowBegin, setup.colEnd, setup.rowEnd});
      }
    }
  }
}

void DrawBatch(const Target& target, const Projection& projection, const Batch& batch, Rect* touched) {
  DrawBatchVariant(target, projection, batch, Lanes::kBest, touched);
}

}  // namespace raster
