// Locking a whole surface the way every pixel transfer does: a fresh, zeroed description whose
// dwSize is the record's size. The caller unlocks after a success, with UnlockWhole.
#pragma once

#include <cstring>

#include "platform/directdraw.h"

inline HRESULT LockWhole(IDirectDrawSurface* surface, DDSURFACEDESC* desc, DWORD flags) {
  std::memset(desc, 0, sizeof *desc);
  desc->dwSize = sizeof(DDSURFACEDESC);
  return surface->Lock(nullptr, desc, flags, nullptr);
}

// Gives a lock back. A surface left locked refuses every later lock and draw, so an Unlock that
// fails is tried once more: its result is not looked at, but a lock must not outlive its frame.
inline void UnlockWhole(IDirectDrawSurface* surface) {
  if (surface->Unlock(nullptr) != 0) surface->Unlock(nullptr);
}
