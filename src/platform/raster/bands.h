// A render's batches clipped and set up once, then drawn a band of rows at a time: the bands are
// independent (each row's colour, depth and drawn bits are written only by that row's spans), so
// they may be drawn in any order or on several threads at once, and every band draws the batches'
// triangles in their order, so each pixel sees the same fragments in the same order as a draw of
// the whole target, and ends with the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/raster/shade.h"

namespace raster {

class SetUpBatches {
 public:
  // Clips, projects and sets up the batch's triangles and makes the texture levels they read;
  // `touched` grows as DrawBatch's would. Draws nothing. Throws std::bad_alloc before anything is
  // added when the lists cannot grow; the batch can then be drawn whole with DrawBatchVariant
  // once what is here has been drawn.
  void Add(const Target& target, const Projection& projection, const Batch& batch, Lanes lanes, Rect* touched);
  // Draws the rows [rowBegin, rowEnd) of every triangle added since the last Reset, in order.
  // Calls for different bands may run at once; the list must not change meanwhile.
  void DrawRows(int32_t rowBegin, int32_t rowEnd) const;
  // Rows that the triangles may cover, as one range ([0, 0) when there are none).
  int32_t FirstRow() const { return firstRow_; }
  int32_t EndRow() const { return endRow_; }
  bool Empty() const { return triangles_.empty(); }
  // Forgets the triangles; the lists keep their memory for the next render.
  void Reset();

 private:
  struct Triangle {
    TriangleSetup setup;
    int32_t level;     // texture level it reads
    uint32_t context;  // index into contexts_
  };
  std::vector<ShadeContext> contexts_;
  std::vector<Triangle> triangles_;
  RowSet rows_ = RowSet::kAll;
  int32_t firstRow_ = 0, endRow_ = 0;
};

}  // namespace raster
