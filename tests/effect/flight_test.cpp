// The flight path: its keys, the direction signs and the aspect factors, and when it is rebuilt.
#include <cmath>
#include <string>

#include "prendle/vfx.h"

#include "effect/flight_path.h"
#include "effect_fixture.h"

namespace {

TEST(FlightKeys, Table) {
  const FlightKey expected[kFlightKeyCount] = {
      {0.0f, {0, 0, 0}, {1, 0, 0}, 0.0f},
      {0.1f, {0, 0, 1.5f}, {0, 0, 1}, 0.628318f},
      {0.3f, {0, 0, 2.5f}, {0, 0, 1}, 1.570795f},
      {0.4f, {-0.3f, -0.4f, 4}, {0, 0, 1}, 2.827431f},
      {0.6f, {-0.3f, 0, 6}, {-1, -1, -1}, 0.628318f},
      {1.0f, {5.5f, 5.5f, 15}, {-1, -1, -1}, 1.570795f},
  };
  for (int k = 0; k < kFlightKeyCount; ++k) {
    const FlightKey &a = g_flightKeys[k], &e = expected[k];
    EXPECT_EQ(a.time, e.time) << k;
    EXPECT_EQ(a.position.x, e.position.x) << k;
    EXPECT_EQ(a.position.y, e.position.y) << k;
    EXPECT_EQ(a.position.z, e.position.z) << k;
    EXPECT_EQ(a.axis.x, e.axis.x) << k;
    EXPECT_EQ(a.axis.y, e.axis.y) << k;
    EXPECT_EQ(a.axis.z, e.axis.z) << k;
    EXPECT_EQ(a.angle, e.angle) << k;
  }
}

TEST(DirectionSigns, FirstBitInTestOrderDecides) {
  const struct {
    uint32_t flags;
    int32_t sx, sy;
  } cases[] = {
      {0x04, -1, 0}, {0x08, 1, 0},  {0x01, 0, -1},  {0x02, 0, 1},
      {0x20, -1, 1}, {0x40, 1, -1}, {0x80, 1, 1},   {0x10, -1, -1},
      {0x0C, -1, 0},  // 0x04 is tested before 0x08
      {0x81, 0, -1},  // 0x01 before 0x80
      {0x90, 1, 1},   // 0x80 before 0x10
      {0x00, 1, -1},  {0xFFFFFF00u, 1, -1},  // no direction bit: toward the bottom right
  };
  for (const auto& c : cases) {
    int32_t sx = 7, sy = 7;
    DirectionSigns(c.flags, &sx, &sy);
    EXPECT_EQ(sx, c.sx) << std::hex << c.flags;
    EXPECT_EQ(sy, c.sy) << std::hex << c.flags;
  }
}

// Every direction of the public table flies where its name says: a missing or exchanged row of
// signs (the default's signs for a ninth flag, or up for down) fails here by name.
TEST(DirectionSigns, EveryNamedDirectionFliesWhereItsNameSays) {
  for (const VxDirectionName& d : vxDirectionNames) {
    const std::string name = d.name;
    const int32_t sx = name.find("left") != std::string::npos ? -1 : name.find("right") != std::string::npos ? 1 : 0;
    const int32_t sy = name.find("up") != std::string::npos ? 1 : name.find("down") != std::string::npos ? -1 : 0;
    int32_t ax = 7, ay = 7;
    DirectionSigns(d.flags, &ax, &ay);
    EXPECT_EQ(ax, sx) << name;
    EXPECT_EQ(ay, sy) << name;
  }
}

// The key positions for a size and flags, as the flight animation holds them.
TEST_F(EffectTest, FlightKeysFollowDirectionAndAspect) {
  const struct {
    int32_t width, height;
    uint32_t flags;
    D3DVECTOR key3, key5;
  } cases[] = {
      {720, 480, 0x80, {-0.45f, -0.4f, 4}, {8.25f, 5.5f, 15}},
      {480, 720, 0x10, {0.3f, 0.6f, 4}, {-5.5f, -8.25f, 15}},
      {512, 512, 0x08, {-0.3f, 0, 4}, {5.5f, 0, 15}},
      {720, 576, 0x02, {0, -0.4f, 4}, {0, 5.5f, 15}},
  };
  for (const auto& c : cases) {
    effect->width = c.width;
    effect->height = c.height;
    effect->BuildFlightPath(c.flags);
    AnimationView anim{};
    ASSERT_TRUE(Inspect(effect->flightAnim, &anim));
    EXPECT_EQ(anim.options, 0x39u);
    EXPECT_EQ(anim.frame, effect->motionFrame);
    ASSERT_EQ(anim.positionKeys.size(), 6u);
    ASSERT_EQ(anim.rotateKeys.size(), 6u);
    for (int k = 0; k < kFlightKeyCount; ++k) {
      EXPECT_EQ(anim.positionKeys[k].time, g_flightKeys[k].time);
      EXPECT_EQ(anim.positionKeys[k].z, g_flightKeys[k].position.z);
      // The rotations are the same for every direction and size.
      const FlightKey& key = g_flightKeys[k];
      const double n = std::sqrt(key.axis.x * key.axis.x + key.axis.y * key.axis.y + key.axis.z * key.axis.z);
      const double s = std::sin(key.angle / 2.0) / n;
      EXPECT_EQ(anim.rotateKeys[k].time, key.time);
      EXPECT_NEAR(anim.rotateKeys[k].q.s, std::cos(key.angle / 2.0), 1e-6);
      EXPECT_NEAR(anim.rotateKeys[k].q.v.x, key.axis.x * s, 1e-6);
      EXPECT_NEAR(anim.rotateKeys[k].q.v.y, key.axis.y * s, 1e-6);
      EXPECT_NEAR(anim.rotateKeys[k].q.v.z, key.axis.z * s, 1e-6);
    }
    for (auto [k, expected] : {std::pair{3, c.key3}, std::pair{5, c.key5}}) {
      EXPECT_FLOAT_EQ(anim.positionKeys[k].x, expected.x) << c.width << "x" << c.height << " key " << k;
      EXPECT_FLOAT_EQ(anim.positionKeys[k].y, expected.y) << c.width << "x" << c.height << " key " << k;
      EXPECT_EQ(anim.positionKeys[k].z, expected.z);
    }
    EXPECT_EQ(effect->lastDirection, c.flags);
    EXPECT_EQ(effect->lastWidth, c.width);
    EXPECT_EQ(effect->lastHeight, c.height);
    AnimationSetView set{};
    ASSERT_TRUE(Inspect(effect->animSet, &set));
    EXPECT_EQ(set.animations, std::vector<IDirect3DRMAnimation*>{effect->flightAnim}) << "one flight at a time";
  }
}

// Same flags and size: no platform call at all. A change of size alone or of the flags alone
// replaces the flight animation.
TEST_F(EffectTest, FlightPathRebuildsOnlyWhenFlagsOrSizeChange) {
  const struct {
    int32_t width, height;
    uint32_t flags;
    bool rebuilt;
  } steps[] = {
      {720, 480, 0x40, true}, {720, 480, 0x40, false}, {720, 576, 0x40, true},
      {720, 576, 0x01, true}, {720, 576, 0x01, false}, {576, 720, 0x01, true},
  };
  for (const auto& s : steps) {
    effect->width = s.width;
    effect->height = s.height;
    IDirect3DRMAnimation* before = effect->flightAnim;
    seam.ResetCounts();
    effect->BuildFlightPath(s.flags);
    if (s.rebuilt) {
      EXPECT_EQ(seam.Count("IDirect3DRM::CreateAnimation"), 1);
      EXPECT_EQ(seam.Count("IDirect3DRMAnimationSet::DeleteAnimation"), before ? 1 : 0);
      EXPECT_EQ(seam.Count("IDirect3DRMAnimation::AddPositionKey"), 6);
    } else {
      EXPECT_EQ(seam.Total(), 0);
      EXPECT_EQ(effect->flightAnim, before);
    }
  }
}

// A failed build is not reported and leaves the record of the last complete build, so the next
// call builds again. A flight that could not join the set is given up at once: it could never be
// removed from the set, and the next build would stop at that removal for good.
TEST_F(EffectTest, FailedFlightBuildIsRetried) {
  effect->width = 720;
  effect->height = 480;
  const struct {
    const char* op;
    int nth;
  } failures[] = {
      {"IDirect3DRM::CreateAnimation", 1},
      {"IDirect3DRMAnimationSet::AddAnimation", 1},
      {"IDirect3DRMAnimation::AddPositionKey", 4},
      {"IDirect3DRMAnimation::SetFrame", 6},
  };
  for (const auto& failure : failures) {
    seam.FailNth(failure.op, failure.nth, D3DRMERR_BADALLOC);
    effect->BuildFlightPath(0x08);
    EXPECT_EQ(effect->lastDirection, 0u) << failure.op;
    seam.ClearFailures();
    effect->BuildFlightPath(0x08);
    AnimationView anim{};
    ASSERT_TRUE(Inspect(effect->flightAnim, &anim)) << failure.op;
    EXPECT_EQ(anim.positionKeys.size(), 6u) << failure.op;
    AnimationSetView set{};
    ASSERT_TRUE(Inspect(effect->animSet, &set));
    EXPECT_EQ(set.animations, std::vector<IDirect3DRMAnimation*>{effect->flightAnim}) << failure.op;
    effect->lastDirection = 0;  // forces the next round to build
  }
}

}  // namespace
