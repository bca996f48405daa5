// Where one frame's region lies in the host's buffers and the size it renders at. The frame path
// works it out once per frame (MakeGeometry) and hands the record down: the targets keep it for the
// frame, the pixel transfers, the anti-aliasing sums and the resolve read it, and the copy path at
// the transition's ends uses it too, so the region offset and the field rows have one definition.
#pragma once

#include <cstdint>

#include "pixels/host_layout.h"
#include "prendle/vfx.h"

namespace pixels {

// The host's field modes are 1 and 2: the buffers hold one field, rendered at twice its height,
// whose rows are every other row of the render. Any other value, 0 included, is a whole frame, in
// every stage alike; a mode the host does not define names no field to pick, and rendering the
// whole frame writes every row of the region the host asked for.
inline bool IsFieldMode(int32_t fieldMode) { return fieldMode == 1 || fieldMode == 2; }

struct FrameGeometry {
  int32_t width = 0;         // pixels per row of the region, and of the render
  int32_t hostRows = 0;      // rows of the region in the host's buffers
  int32_t height = 0;        // rows of the render: hostRows, twice as many in field mode
  int32_t stride = 0;        // bytes between host rows
  int32_t regionOffset = 0;  // bytes from a host buffer's start to the region's first pixel
  int32_t fieldMode = 0;     // the host's, as given (IsFieldMode)
  HostLayout layout = HostLayout::kBgr24;

  bool Field() const { return IsFieldMode(fieldMode); }
};

// Bytes between a frame's rows in either layout, in the wrapping 32-bit arithmetic of vxFrameStride.
inline int32_t HostStride(int32_t frameWidth, HostLayout layout) {
  return layout == HostLayout::kRgba32 ? static_cast<int32_t>(static_cast<uint32_t>(frameWidth) * 4u)
                                       : vxFrameStride(frameWidth);
}

// The region (x, y) of width x rows host pixels in buffers of `stride` bytes a row. Wrapping 32-bit
// arithmetic throughout, as vxRegionOffset's: an absurd region becomes sizes the targets refuse,
// never undefined behaviour.
inline FrameGeometry MakeGeometry(int32_t x, int32_t y, int32_t width, int32_t rows, int32_t stride,
                                  int32_t fieldMode, HostLayout layout = HostLayout::kBgr24) {
  FrameGeometry g;
  g.width = width;
  g.hostRows = rows;
  g.height = IsFieldMode(fieldMode) ? static_cast<int32_t>(static_cast<uint32_t>(rows) * 2u) : rows;
  g.stride = stride;
  g.regionOffset = static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(HostPixelBytes(layout)) +
                                        static_cast<uint32_t>(y) * static_cast<uint32_t>(stride));
  g.fieldMode = fieldMode;
  g.layout = layout;
  return g;
}

}  // namespace pixels
