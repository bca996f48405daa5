// Surface -> host output region. In field mode one row of each surface pair becomes a field row.
#include <cstddef>
#include <cstring>

#include "diag/diag.h"
#include "render/lock_whole.h"
#include "pixels/pixel_rows.h"
#include "render/scene_effect.h"

namespace {

struct Rows {
  const uint8_t* surface;  // surface row 0
  ptrdiff_t pitch;
  uint8_t* host;           // output row 0 of the region
  ptrdiff_t stride;
  int32_t width, height;   // pixels per row; surface rows
  bool field;
};

// `oddRows`: in field mode the 16-bit layout takes the second row of each pair. With an odd height
// that row would lie past the surface for the last pair, which then takes the last surface row.
template <bool oddRows, class Convert>
void DownloadRows(const Rows& rows, Convert convert) {
  if (!rows.field) {
    for (int64_t r = 0; r < rows.height; ++r) convert(rows.host + r * rows.stride, rows.surface + r * rows.pitch);
    return;
  }
  for (int64_t k = 0; 2 * k < rows.height; ++k) {
    int64_t row = oddRows ? 2 * k + 1 : 2 * k;
    if (row >= rows.height) row = rows.height - 1;
    convert(rows.host + k * rows.stride, rows.surface + row * rows.pitch);
  }
}

}  // namespace

int SceneEffect::DownloadImage(uint8_t* outputBits, IDirectDrawSurface* surface) {
  DDSURFACEDESC desc;
  if (HRESULT hr = LockWhole(surface, &desc, DDLOCK_WAIT | DDLOCK_READONLY)) {
    TraceMessage("A failure occured while copying scene.%s", ErrorText(hr));
    return 0;
  }
  if (width > 0 && height > 0) {
    const Rows rows = {static_cast<const uint8_t*>(desc.lpSurface), desc.lPitch, outputBits + regionOffset, stride,
                       width, height, IsFieldMode(fieldMode)};
    const int32_t w = width;
    const size_t hostRowBytes = static_cast<size_t>(w) * 3u;
    using namespace pixels;
    switch (ChooseLayout(desc.ddpfPixelFormat)) {
      case Layout::k32Host:
        if (HaveSsse3())
          DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From32ToHostSsse3<false>(d, s, w); });
        else
          DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From32ToHost<false>(d, s, w); });
        break;
      case Layout::k32Swapped:
        if (HaveSsse3())
          DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From32ToHostSsse3<true>(d, s, w); });
        else
          DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From32ToHost<true>(d, s, w); });
        break;
      case Layout::k24Host:
        DownloadRows<false>(rows, [hostRowBytes](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, hostRowBytes); });
        break;
      case Layout::k24Swapped:
        DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From24SwappedToHost(d, s, w); });
        break;
      case Layout::k16: {
        Unpacking16 unpacking;
        FillUnpacking(unpacking, desc.ddpfPixelFormat);
        if (HaveSsse3())
          DownloadRows<true>(rows,
                             [w, &unpacking](uint8_t* d, const uint8_t* s) { From16ToHostSsse3(d, s, w, unpacking); });
        else
          DownloadRows<true>(rows, [w, &unpacking](uint8_t* d, const uint8_t* s) { From16ToHost(d, s, w, unpacking); });
        break;
      }
    }
  }
  UnlockWhole(surface);
  return 1;
}
