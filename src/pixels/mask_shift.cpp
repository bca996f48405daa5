/*
 * Delegates mask scanning to platform::ReadMask; both output pointers are written unconditionally,
 * so neither may be null.
 */
#include "pixels/mask_shift.h"

#include "platform/pixel_layout.h"

void MaskShift(uint32_t mask, int32_t* shift, int32_t* bits) {
  const platform::MaskRun run = platform::ReadMask(mask);
  *shift = run.shift;
  *bits = run.bits;
}
