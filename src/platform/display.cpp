/*
 * Holds the process-wide display description behind one mutex and hands it out by value, so
 * callers never keep a reference to the guarded object. It is filled with the defaults on first
 * read unless SetDisplay came earlier.
 */
#include "platform/display.h"

#include <mutex>
#include <optional>

namespace {

// The display description is process-wide configuration, read by DirectDrawCreate (which keeps its
// own copy) and replaced only by tests.
std::mutex g_displayMutex;
std::optional<DisplayDescription> g_display;

// {7E3F1C20-5A4B-4D21-9C3E-2B6A1F0D8E41}: our CPU rasterizer.
constexpr GUID g_softwareDeviceGuid = {0x7E3F1C20, 0x5A4B, 0x4D21, {0x9C, 0x3E, 0x2B, 0x6A, 0x1F, 0x0D, 0x8E, 0x41}};

}  // namespace

DisplayDescription DefaultDisplay() {
  DisplayDevice device{};
  device.guid = g_softwareDeviceGuid;
  device.description = "CPU rasterizer";
  device.name = "RGB Emulation";
  device.hardware = D3DDEVICEDESC{sizeof(D3DDEVICEDESC), 0, 0, 0, 0};
  // The render depths combine to 0x700, one bit for each supported depth.
  device.software = D3DDEVICEDESC{sizeof(D3DDEVICEDESC), 0, D3DCOLOR_RGB, DDBD_16 | DDBD_24 | DDBD_32, DDBD_32};

  DisplayDescription display;
  display.devices.push_back(device);
  // Order matters: CreateSurface takes the first entry when no pixel format is requested, so the
  // default is 24-bit.
  display.formats.push_back(DisplayFormat{24, 0x00FF0000, 0x0000FF00, 0x000000FF});
  display.formats.push_back(DisplayFormat{32, 0x00FF0000, 0x0000FF00, 0x000000FF});
  display.formats.push_back(DisplayFormat{16, 0xF800, 0x07E0, 0x001F});
  return display;
}

DisplayDescription CurrentDisplay() {
  std::lock_guard<std::mutex> lock(g_displayMutex);
  if (!g_display) g_display = DefaultDisplay();
  // The copy is made before the lock is released.
  return *g_display;
}

void SetDisplay(const DisplayDescription& display) {
  std::lock_guard<std::mutex> lock(g_displayMutex);
  g_display = display;
}

void ResetDisplay() {
  std::lock_guard<std::mutex> lock(g_displayMutex);
  g_display = DefaultDisplay();
}

// previous_ is initialised before the body replaces the display. Nested scopes must end in reverse
// order, or an older description returns too late.
ScopedDisplay::ScopedDisplay(const DisplayDescription& display) : previous_(CurrentDisplay()) { SetDisplay(display); }

ScopedDisplay::~ScopedDisplay() { SetDisplay(previous_); }
