#include "platform/raster/bands.h"

#include <algorithm>

#include "platform/raster/clip.h"
#include "platform/raster/setup.h"

namespace raster {

PLATFORM_ALIGN_STACK void SetUpBatches::Add(const Target& target, const Projection& projection, const Batch& batch,
                                            Lanes lanes, Rect* touched) {
  if (!target.color || !target.depth || !batch.vertices || !batch.indices) return;
  Frustum frustum;
  if (!MakeFrustum(target, projection, frustum)) return;
  ShadeContext context;
  if (!PrepareShading(target, batch, lanes, context)) return;
  // Room for the most a clipped triangle's fan can make, so nothing below allocates; grown by
  // doubling, so that renders of a steady scene soon stop allocating.
  const size_t most = triangles_.size() + static_cast<size_t>(batch.triangleCount) * (kMaxClippedVertices - 2);
  if (most > triangles_.capacity()) triangles_.reserve(std::max(most, 2 * triangles_.capacity()));
  if (contexts_.size() == contexts_.capacity()) contexts_.reserve(std::max<size_t>(8, 2 * contexts_.capacity()));
  contexts_.push_back(context);
  const uint32_t contextIndex = static_cast<uint32_t>(contexts_.size() - 1);
  if (triangles_.empty()) rows_ = target.rows;
  Vertex clipped[kMaxClippedVertices];
  ScreenVertex screen[kMaxClippedVertices];
  Triangle triangle;
  triangle.context = contextIndex;
  for (uint32_t t = 0; t < batch.triangleCount; ++t) {
    const uint32_t* index = batch.indices + 3 * static_cast<size_t>(t);
    const int count =
        ClipTriangle(frustum, batch.vertices[index[0]], batch.vertices[index[1]], batch.vertices[index[2]], clipped);
    for (int i = 0; i < count; ++i) screen[i] = ProjectVertex(frustum, clipped[i], batch.perspective);
    // The clipped polygon is convex; a fan keeps the original winding.
    for (int i = 1; i + 1 < count; ++i) {
      TriangleSetup& setup = triangle.setup;
      if (!SetupTriangle(screen[0], screen[i], screen[i + 1], target.width, target.height, setup)) continue;
      triangle.level = 0;
      if (context.usableLevels > 1) {
        triangle.level =
            ChooseLevel(screen[0], screen[i], screen[i + 1], context.baseSize, context.usableLevels, batch.perspective);
        NeedLevel(*batch.texture, triangle.level);
      }
      if (triangles_.empty()) {
        firstRow_ = setup.rowBegin;
        endRow_ = setup.rowEnd;
      } else {
        firstRow_ = std::min(firstRow_, setup.rowBegin);
        endRow_ = std::max(endRow_, setup.rowEnd);
      }
      triangles_.push_back(triangle);
      if (touched) touched->Include(Rect{setup.colBegin, setup.rowBegin, setup.colEnd, setup.rowEnd});
    }
  }
}

PLATFORM_ALIGN_STACK void SetUpBatches::DrawRows(int32_t rowBegin, int32_t rowEnd) const {
  ShadeContext context;
  uint32_t current = UINT32_MAX;
  int32_t level = -1;
  for (const Triangle& triangle : triangles_) {
    if (triangle.setup.rowEnd <= rowBegin || triangle.setup.rowBegin >= rowEnd) continue;
    if (triangle.context != current) {
      current = triangle.context;
      context = contexts_[current];
      level = 0;
    }
    if (context.usableLevels > 1 && triangle.level != level) {
      level = triangle.level;
      UseLevel(context, level);
    }
    WalkSpans(triangle.setup, context.shadeSpan, &context, rows_, rowBegin, rowEnd);
  }
}

void SetUpBatches::Reset() {
  triangles_.clear();
  contexts_.clear();
  firstRow_ = endRow_ = 0;
}

}  // namespace raster
