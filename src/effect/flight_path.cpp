#include "effect/flight_path.h"

#include <iterator>

#include "effect/cube_net_effect.h"
#include "prendle/vfx.h"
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

// The signs of each direction of the public table, keyed by its flag. The rows are in the order the
// flags are tested, which decides for flags that name several directions: the first set wins.
struct DirectionRow {
  uint32_t flag;
  int32_t sx, sy;
};
constexpr DirectionRow g_directionRows[] = {
    {VX_DIR_LEFT, -1, 0},    {VX_DIR_RIGHT, 1, 0},       {VX_DIR_DOWN, 0, -1},    {VX_DIR_UP, 0, 1},
    {VX_DIR_UP_LEFT, -1, 1}, {VX_DIR_DOWN_RIGHT, 1, -1}, {VX_DIR_UP_RIGHT, 1, 1}, {VX_DIR_DOWN_LEFT, -1, -1},
};
// A direction added to the table needs its signs here (tests/effect check each row against its name).
static_assert(std::size(g_directionRows) == VX_DIRECTION_COUNT);

}  // namespace

void DirectionSigns(uint32_t flags, int32_t* sx, int32_t* sy) {
  for (const DirectionRow& row : g_directionRows) {
    if (flags & row.flag) {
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
