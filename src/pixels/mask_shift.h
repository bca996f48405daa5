// A channel mask of a pixel format as the index of its lowest set bit and the length of the run of
// set bits that starts there (a mask with a gap counts only its lowest run). An empty mask gives
// (32, 0).
#pragma once

#include <cstdint>

void MaskShift(uint32_t mask, int32_t* shift, int32_t* bits);
