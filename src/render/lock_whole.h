// Locking a whole surface the way every pixel transfer does: a fresh, zeroed description whose
// dwSize is the record's size. The caller unlocks after a success.
#pragma once

#include <cstring>

#include "platform/directdraw.h"

inline HRESULT LockWhole(IDirectDrawSurface* surface, DDSURFACEDESC* desc, DWORD flags) {
  std::memset(desc, 0, sizeof *desc);
  desc->dwSize = sizeof(DDSURFACEDESC);
  return surface->Lock(nullptr, desc, flags, nullptr);
}
