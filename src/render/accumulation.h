// The arithmetic of the anti-aliasing sums: one 16-bit counter per surface byte, filled by the first
// pass, added to by the others and divided by their count at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "diag/diag.h"
#include "platform/directdraw.h"
#include "platform/lanes.h"
#include "pixels/lock_whole.h"

namespace accumulation {

// Sums and surface bytes never overlap; saying so lets the compiler vectorise.
inline void StoreBytes(uint16_t* __restrict sums, const uint8_t* __restrict bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) sums[k] = bytes[k];
}
inline void AddBytesPlain(uint16_t* __restrict sums, const uint8_t* __restrict bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) sums[k] = static_cast<uint16_t>(sums[k] + bytes[k]);
}
#if defined(PLATFORM_LANES_AVX2)
// The same sums, 32 bytes a step where the processor has AVX2.
PLATFORM_TARGET_AVX2 inline void AddBytesAvx2(uint16_t* __restrict sums, const uint8_t* __restrict bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) sums[k] = static_cast<uint16_t>(sums[k] + bytes[k]);
}
#endif
inline void AddBytes(uint16_t* __restrict sums, const uint8_t* __restrict bytes, size_t count) {
#if defined(PLATFORM_LANES_AVX2)
  if (platform::CpuHasAvx2()) return AddBytesAvx2(sums, bytes, count);
#endif
  AddBytesPlain(sums, bytes, count);
}
// Quotients are clamped to 255: sums of passes that were all stored never exceed 255 times their
// count, but sums a caller left from an earlier frame may, and a wrapped byte would be a plainly
// wrong colour. 8, the divisor of a frame whose passes were all stored, is a shift.
inline void DivideSums(uint8_t* __restrict bytes, const uint16_t* __restrict sums, size_t count, uint16_t divisor) {
  if (divisor == 8) {
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>(std::min(sums[k] >> 3, 255));
  } else {
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>(std::min(sums[k] / divisor, 255));
  }
}

// Locks a surface for the accumulation or the resolve; a failure is traced with their text.
inline bool LockForSums(IDirectDrawSurface* surface, DDSURFACEDESC* desc, DWORD flags) {
  if (HRESULT hr = LockWhole(surface, desc, flags)) {
    TraceMessage("Lock failed while in ToAccBuffer.\n%s", ErrorText(hr));
    return false;
  }
  return true;
}

}  // namespace accumulation
