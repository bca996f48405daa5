// A surface whose pixel format, pitch and lock result a test chooses, for the pixel transfers and
// the accumulation: no platform behind it, so tests of src/pixels use it without the renderer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/directdraw.h"

// A surface with a scripted pixel format and pitch, for the pixel transfers and the accumulation:
// its memory holds `extraRows` sentinel rows past the height, so a write past the last row shows.
class ScriptedSurface final : public IDirectDrawSurface {
 public:
  ScriptedSurface(int32_t w, int32_t h, DWORD bits, DWORD rMask, DWORD gMask, DWORD bMask, int32_t padBytes = 0,
                  uint8_t fill = 0xEE, int32_t extraRows = 1)
      : width(w), height(h), bits(bits), rMask(rMask), gMask(gMask), bMask(bMask),
        pitch(w * static_cast<int32_t>(bits / 8) + padBytes),
        memory(static_cast<size_t>(pitch) * (h + extraRows), fill) {}
  ~ScriptedSurface() = default;

  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Lock(RECT*, DDSURFACEDESC* desc, DWORD flags, HANDLE) override {
    lockFlags.push_back(flags);
    if (lockResult) return lockResult;
    EXPECT_EQ(desc->dwSize, sizeof(DDSURFACEDESC));
    std::memset(desc, 0, sizeof *desc);
    desc->dwSize = sizeof(DDSURFACEDESC);
    desc->dwWidth = static_cast<DWORD>(width);
    desc->dwHeight = static_cast<DWORD>(height);
    desc->lPitch = pitch;
    desc->lpSurface = memory.data();
    desc->ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    desc->ddpfPixelFormat.dwFlags = DDPF_RGB;
    desc->ddpfPixelFormat.dwRGBBitCount = bits;
    desc->ddpfPixelFormat.dwRBitMask = rMask;
    desc->ddpfPixelFormat.dwGBitMask = gMask;
    desc->ddpfPixelFormat.dwBBitMask = bMask;
    locked = true;
    return 0;
  }
  HRESULT Unlock(void*) override {
    EXPECT_TRUE(locked);
    locked = false;
    ++unlocks;
    return 0;
  }
  HRESULT Blt(RECT*, IDirectDrawSurface*, RECT*, DWORD, DDBLTFX*) override { return DDERR_UNSUPPORTED; }
  HRESULT GetDC(HDC*) override { return DDERR_UNSUPPORTED; }
  HRESULT ReleaseDC(HDC) override { return DDERR_UNSUPPORTED; }
  HRESULT IsLost() override { return 0; }
  HRESULT Restore() override { return 0; }
  HRESULT SetSurfaceDesc(DDSURFACEDESC*, DWORD) override { return DDERR_UNSUPPORTED; }

  uint8_t* Row(int32_t r) { return memory.data() + static_cast<size_t>(r) * pitch; }

  int32_t width, height;
  DWORD bits, rMask, gMask, bMask;
  int32_t pitch;
  std::vector<uint8_t> memory;
  HRESULT lockResult = 0;
  std::vector<DWORD> lockFlags;
  int unlocks = 0;
  bool locked = false;
};
