// The in-process face of the effect, for hosts that link it and keep one effect instance per
// render thread (the frei0r, OBS and GStreamer plug-ins). It is all such a host may include of the
// effect besides the public header: an opaque instance, its settings and one frame call in either
// host layout. Calls on one instance come one at a time; instances are independent of each other.
#pragma once

#include <cstdint>

#include "prendle/vfx.h"

namespace prendle {

struct Instance;  // opaque: an effect and what it keeps between frames

// How a host's frames are laid out. Bgr24: the export's rows, blue, green, red, each row padded to
// vxFrameStride(width) bytes. Rgba32: red, green, blue, alpha, rows of exactly width * 4 bytes; the
// output gets alpha 255 and the inputs' alpha is never read.
enum class Layout : uint8_t { kBgr24, kRgba32 };

struct Settings {
  uint32_t directionFlags = VX_DIR_DOWN_RIGHT;  // VX_DIR_*, vxDirectionNames[i].flags
  bool reverse = false;    // swaps the clips and runs the effect backwards
  bool antialias = false;  // eight jittered passes averaged
  // A sharper texture: its edge the smallest power of two at least the frame's width, up to 4096
  // texels and below twice the frame's height (2048 at 1920 x 1080, 4096 at 3840 x 2160), instead
  // of at most 512. Off, the frames are the export's; on, the instance keeps a texture of up to
  // 4096^2 texels (about 134 MB with its surface and smaller levels, 34 MB at 2048).
  bool detail = false;
};

// One whole frame of width x height pixels: the two clips and the output, all in one layout. a is
// the picture at progress 0, b at progress 1; a null b is black. The output may be one of the
// inputs. Sides of 1 to 16384.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* a = nullptr;
  const uint8_t* b = nullptr;
  uint8_t* out = nullptr;
};

// A new instance, or null when not even its record could be had. Its renderer is set up here; when
// that fails (memory short) it is set up again by the first frame inside the transition that needs
// it, so such an instance still serves the ends and recovers when memory comes back.
Instance* CreateInstance() noexcept;
// Null is allowed.
void DestroyInstance(Instance* instance) noexcept;

// Renders one frame at `progress`, clamped to 0..1 (NaN is 0). Progress exactly 0 or 1 copies a or
// b (black for a missing one) whatever the settings; in between the transition is rendered. A
// frame that fails is tried once more. Returns 1 when the output holds the frame, -1 when it could
// not be made (a null instance or frame pointer, a side out of range, a missing a inside the
// transition, memory): then the output is untouched and the host shows what it thinks best. The
// instance only reads and writes the frame's buffers during the call.
int32_t ApplyInstance(Instance* instance, const Settings& settings, double progress, const Frame& frame,
                      Layout layout) noexcept;

// The progress a host's value stands for: within 0 to 1, NaN as 0, as a 32-bit float.
float ClampProgress(double progress) noexcept;

// Threads one frame call renders on, the calling thread included, for every instance in the
// process: 1 renders on the calling thread alone; 0 returns to the default (PRENDLE_THREADS, else
// the processors up to 8). The pictures are the same for every count. Optional: a host that runs
// several frame calls at once (one per strip or per source) may ask for fewer.
void SetRenderThreads(int32_t count) noexcept;

}  // namespace prendle
