// Sub-pixel offsets of the eight anti-aliasing passes, in pass order, in pixels (each within
// -0.5..0.5); the frame renderer scales them into front-plane units.
#pragma once

struct JitterOffset {
  double dx, dy;
};

extern const JitterOffset g_jitterOffsets[8];
