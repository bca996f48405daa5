// Display descriptions that tests put in place of the default one.
#pragma once

#include "platform/display.h"

namespace testdisplay {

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
