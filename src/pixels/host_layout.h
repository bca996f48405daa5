// The layout of the host's frames in the frame path. The export's hosts hand over 24-bit rows (blue,
// green, red; rows padded to a multiple of four bytes, vxFrameStride). The frei0r plug-in hands
// over its host's own 32-bit rows as they are (red in byte 0, alpha in byte 3, rows of width * 4
// bytes), so that its frames are read and written in place instead of being converted on the way
// in and out; the output gets alpha 255 in every pixel it writes, and the alpha of the inputs is
// never read. Either way a frame's output bytes carry the same colours.
#pragma once

#include <cstdint>

namespace pixels {

enum class HostLayout : uint8_t { kBgr24, kRgba32 };

inline int32_t HostPixelBytes(HostLayout layout) { return layout == HostLayout::kRgba32 ? 4 : 3; }

}  // namespace pixels
