// Display descriptions and surfaces that tests and benchmarks make.
#pragma once

#include <cstring>
#include <initializer_list>

#include "platform/display.h"

// A surface pixel format: bits per pixel and the three channel masks.
struct Format {
  DWORD bits, r, g, b;
};
constexpr Format g_bgr24{24, 0xFF0000, 0xFF00, 0xFF};
constexpr Format g_rgb24{24, 0xFF, 0xFF00, 0xFF0000};
constexpr Format g_bgr32{32, 0xFF0000, 0xFF00, 0xFF};
constexpr Format g_rgb32{32, 0xFF, 0xFF00, 0xFF0000};
constexpr Format g_565{16, 0xF800, 0x07E0, 0x001F};
constexpr Format g_555{16, 0x7C00, 0x03E0, 0x001F};

namespace testdisplay {

// The default display offering exactly these creatable formats, in this order.
template <class Formats>
DisplayDescription WithFormats(const Formats& formats) {
  DisplayDescription display = DefaultDisplay();
  display.formats.clear();
  for (const Format& f : formats) display.formats.push_back(DisplayFormat{f.bits, f.r, f.g, f.b});
  return display;
}
inline DisplayDescription WithFormats(std::initializer_list<Format> formats) {
  return WithFormats<std::initializer_list<Format>>(formats);
}

// A surface of the given size, format and capabilities; null when it cannot be made.
inline IDirectDrawSurface* MakeSurface(IDirectDraw* ddraw, DWORD width, DWORD height, const Format& f, DWORD caps) {
  DDSURFACEDESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  desc.dwWidth = width;
  desc.dwHeight = height;
  desc.ddsCaps.dwCaps = caps;
  desc.ddpfPixelFormat = {sizeof(DDPIXELFORMAT), DDPF_RGB, 0, f.bits, f.r, f.g, f.b, 0};
  IDirectDrawSurface* surface = nullptr;
  if (ddraw->CreateSurface(&desc, &surface, nullptr) != DD_OK) return nullptr;
  return surface;
}

// The default display with no device that renders at 24 bits per pixel: no usable 3D device.
inline DisplayDescription Without24BitDevice() {
  DisplayDescription display = DefaultDisplay();
  for (DisplayDevice& device : display.devices) {
    device.hardware.dwDeviceRenderBitDepth &= ~DDBD_24;
    device.software.dwDeviceRenderBitDepth &= ~DDBD_24;
  }
  return display;
}

}  // namespace testdisplay
