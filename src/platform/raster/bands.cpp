/*
 * Splits drawing into a set-up pass and a row pass. Add clips and sets up a batch's triangles once
 * and stores them with a copy of the batch's shading context; DrawRows then walks the stored
 * triangles, in the order they were added, over whichever rows it is given. Reset must come before
 * batches for another target, since one set of rows serves all stored triangles.
 */
#include "platform/raster/bands.h"

#include <algorithm>

#include "platform/raster/triangles.h"

namespace raster {

PLATFORM_ALIGN_STACK void SetUpBatches::Add(const Target& target, const Projection& projection, const Batch& batch,
                                            Lanes lanes, Rect* touched) {
  Frustum frustum;
  ShadeContext context;
  if (!PrepareBatch(target, projection, batch, lanes, frustum, context)) return;
  // Room for the most a clipped triangle's fan can make, so nothing below allocates; grown by
  // doubling, so that renders of a steady scene soon stop allocating.
  const size_t most = triangles_.size() + static_cast<size_t>(batch.triangleCount) * (kMaxClippedVertices - 2);
  // With capacity 100, a need of 120 reserves 200, and a need of 500 reserves 500.
  if (most > triangles_.capacity()) triangles_.reserve(std::max(most, 2 * triangles_.capacity()));
  if (contexts_.size() == contexts_.capacity()) contexts_.reserve(std::max<size_t>(8, 2 * contexts_.capacity()));
  contexts_.push_back(context);
  const uint32_t contextIndex = static_cast<uint32_t>(contexts_.size() - 1);
  // Taken only while no triangle is stored, so later batches draw into the first one's rows.
  if (triangles_.empty()) rows_ = target.rows;
  Triangle triangle;
  triangle.context = contextIndex;
  ForEachSetUpTriangle(target, frustum, batch, triangle.setup,
                       [&](const TriangleSetup& setup, const ScreenVertex& v0, const ScreenVertex& v1,
                           const ScreenVertex& v2) {
                         triangle.level = 0;
                         if (context.usableLevels > 1) {
                           triangle.level =
                               ChooseLevel(v0, v1, v2, context.baseSize, context.usableLevels, batch.perspective);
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
                       });
}

PLATFORM_ALIGN_STACK void SetUpBatches::DrawRows(int32_t rowBegin, int32_t rowEnd) const {
  // A local copy, because UseLevel changes it while the stored contexts stay as Add left them.
  ShadeContext context;
  // Matches no stored index, so the first triangle drawn loads its context.
  uint32_t current = UINT32_MAX;
  int32_t level = -1;
  for (const Triangle& triangle : triangles_) {
    // Row ranges are half-open: a triangle on rows 10 to 20 is skipped for a band starting at 20.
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
  // Clearing keeps the vectors' capacity for the next round of Add calls.
  triangles_.clear();
  contexts_.clear();
  firstRow_ = endRow_ = 0;
}

}  // namespace raster
