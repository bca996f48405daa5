#include "pixels/mask_shift.h"

void MaskShift(uint32_t mask, int32_t* shift, int32_t* bits) {
  int32_t s = 0;
  while (s < 32 && (mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  int32_t b = 0;
  while (b < 32 - s && (mask & 1u) != 0) {
    mask >>= 1;
    ++b;
  }
  *shift = s;
  *bits = b;
}
