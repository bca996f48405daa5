// The flight of the whole net: six keys of position and orientation for motionFrame, the positions
// mirrored toward one of eight directions and stretched to the frame's proportions.
#pragma once

#include <cstdint>

#include "platform/retained.h"

struct FlightKey {
  D3DVALUE time;       // effect time, 0 to 1
  D3DVECTOR position;  // before the direction signs and aspect factors
  D3DVECTOR axis;      // not normalised; the rotation is the angle about its direction
  D3DVALUE angle;      // the whole orientation at this time, not a step from the key before
};

constexpr int kFlightKeyCount = 6;
extern const FlightKey g_flightKeys[kFlightKeyCount];

// The signs (sx, sy) that multiply the x and y of every key position: +x is right, +y up. The first
// of VX_DIR_LEFT, RIGHT, DOWN, UP, UP_LEFT, DOWN_RIGHT, UP_RIGHT, DOWN_LEFT (0x04, 0x08, 0x01, 0x02,
// 0x20, 0x40, 0x80, 0x10) found set decides; with none of them set the net flies toward the bottom
// right, as for VX_DIR_DOWN_RIGHT.
void DirectionSigns(uint32_t flags, int32_t* sx, int32_t* sy);
