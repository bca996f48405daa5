// The anti-aliasing sums as the plain frame path kept them, for the tests that hold the frame path
// to it: every pass summed over the whole surface, and the whole surface overwritten with the
// averages. Only 24-bit surfaces are summed: one 16-bit counter per surface byte, rows packed
// densely, so the channel order does not matter. The arithmetic is the frame path's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/accumulation.h"

namespace oldpath {

// Stores (`first`) or adds one pass; 0 if the surface would not lock.
inline int AccumulateSurface(uint16_t* buffer, IDirectDrawSurface* surface, int first) {
  DDSURFACEDESC desc;
  if (!accumulation::LockForSums(surface, &desc, DDLOCK_WAIT | DDLOCK_READONLY)) return 0;
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    const uint8_t* row = static_cast<const uint8_t*>(desc.lpSurface);
    uint16_t* sums = buffer;
    for (DWORD r = 0; r < desc.dwHeight; ++r, row += desc.lPitch, sums += rowBytes) {
      if (first)
        accumulation::StoreBytes(sums, row, rowBytes);
      else
        accumulation::AddBytes(sums, row, rowBytes);
    }
  }
  UnlockWhole(surface);
  return 1;
}

// Writes the sums divided by `divisor` (0: nothing) over the surface; 0 if it would not lock.
inline int ResolveAccumulation(IDirectDrawSurface* surface, const uint16_t* buffer, uint16_t divisor) {
  DDSURFACEDESC desc;
  if (!accumulation::LockForSums(surface, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY)) return 0;
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24 && divisor != 0) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    uint8_t* row = static_cast<uint8_t*>(desc.lpSurface);
    const uint16_t* sums = buffer;
    for (DWORD r = 0; r < desc.dwHeight; ++r, row += desc.lPitch, sums += rowBytes)
      accumulation::DivideSums(row, sums, rowBytes, divisor);
  }
  UnlockWhole(surface);
  return 1;
}

}  // namespace oldpath
