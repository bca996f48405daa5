// The display description: the single piece of platform configuration. It says which Direct3D
// devices IDirect3D::EnumDevices offers and which surface pixel formats IDirectDraw can create, in
// enumeration order. DirectDrawCreate takes a snapshot of the current description, so changing it
// never affects a DirectDraw object that already exists.
#pragma once

#include <string>
#include <vector>

#include "platform/directdraw.h"

struct DisplayDevice {
  GUID guid;
  std::string description;
  std::string name;
  D3DDEVICEDESC hardware;  // dcmColorModel 0: not a hardware device
  D3DDEVICEDESC software;
};

struct DisplayFormat {
  DWORD bitsPerPixel;  // 16, 24 or 32
  DWORD rMask, gMask, bMask;
};

struct DisplayDescription {
  std::vector<DisplayDevice> devices;
  std::vector<DisplayFormat> formats;
};

// One software RGB device rendering at 16, 24 and 32 bits; formats 24-bit (blue in the low byte),
// 32-bit (blue low), 16-bit 5-6-5.
DisplayDescription DefaultDisplay();
DisplayDescription CurrentDisplay();
void SetDisplay(const DisplayDescription& display);
void ResetDisplay();

// Sets a display for the lifetime of the object and puts the previous one back afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const DisplayDescription& display);
  ~ScopedDisplay();
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  DisplayDescription previous_;
};
