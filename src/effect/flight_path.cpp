#include "effect/flight_path.h"

#include "effect/cube_net_effect.h"
#include "render/release_field.h"

// Angles a little less than pi/5, pi/2 and 0.9 pi.
const FlightKey g_flightKeys[kFlightKeyCount] = {
    {0.0f, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.0f},
    {0.1f, {0.0f, 0.0f, 1.5f}, {0.0f, 0.0f, 1.0f}, 0.628318f},
    {0.3f, {0.0f, 0.0f, 2.5f}, {0.0f, 0.0f, 1.0f}, 1.570795f},
    {0.4f, {-0.3f, -0.4f, 4.0f}, {0.0f, 0.0f, 1.0f}, 2.827431f},
    {0.6f, {-0.3f, 0.0f, 6.0f}, {-1.0f, -1.0f, -1.0f}, 0.628318f},
    {1.0f, {5.5f, 5.5f, 15.0f}, {-1.0f, -1.0f, -1.0f}, 1.570795f},
};

namespace {

struct DirectionRow {
  uint32_t bit;
  int32_t sx, sy;
};

// In test order: the first bit found set wins.
constexpr DirectionRow g_directionRows[] = {
    {0x04, -1, 0}, {0x08, 1, 0}, {0x01, 0, -1}, {0x02, 0, 1},
    {0x20, -1, 1}, {0x40, 1, -1}, {0x80, 1, 1}, {0x10, -1, -1},
};

}  // namespace

void DirectionSigns(uint32_t flags, int32_t* sx, int32_t* sy) {
  for (const DirectionRow& row : g_directionRows) {
    if (flags & row.bit) {
      *sx = row.sx;
      *sy = row.sy;
      return;
    }
  }
  *sx = 1;
  *sy = -1;
}

bool CubeNetEffect::BuildFlightPath(uint32_t directionFlags) {
  if (directionFlags == lastDirection && width == lastWidth && height == lastHeight) return true;
  if (!rm || !animSet || !motionFrame) return false;  // an effect that never became ready
  if (flightAnim) {
    if (animSet->DeleteAnimation(flightAnim)) return false;  // the old flight stays where it is
    ReleaseField(flightAnim);
  }
  if (rm->CreateAnimation(&flightAnim)) return false;
  if (animSet->AddAnimation(flightAnim)) {
    // Never in the set, it could not be removed from it by the next build, which would then stop
    // at that removal for good; give it up now so the next build starts afresh.
    ReleaseField(flightAnim);
    return false;
  }
  if (flightAnim->SetOptions(D3DRMANIMATION_OPEN | D3DRMANIMATION_SPLINEPOSITION |
                             D3DRMANIMATION_SCALEANDROTATION | D3DRMANIMATION_POSITION))
    return false;

  int32_t sx = 0;
  int32_t sy = 0;
  DirectionSigns(directionFlags, &sx, &sy);
  // The far keys are stretched along the frame's longer side so the net leaves a wide frame as it
  // leaves a square one.
  double fx = 1.0;
  double fy = 1.0;
  // Without a render target yet (a size of 0) the factors stay 1.
  if (width > height) {
    if (height > 0) fx = static_cast<double>(width) / height;
  } else if (width > 0) {
    fy = static_cast<double>(height) / width;
  }

  for (const FlightKey& key : g_flightKeys) {
    const float x = static_cast<float>(sx * key.position.x * fx);
    const float y = static_cast<float>(sy * key.position.y * fy);
    if (flightAnim->AddPositionKey(key.time, x, y, key.position.z)) return false;
    D3DVECTOR axis = key.axis;
    D3DRMQUATERNION q;
    D3DRMQuaternionFromRotation(&q, &axis, key.angle);
    if (flightAnim->AddRotateKey(key.time, &q)) return false;
    if (flightAnim->SetFrame(motionFrame)) return false;
  }
  lastWidth = width;
  lastHeight = height;
  lastDirection = directionFlags;
  return true;
}
