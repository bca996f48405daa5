// Retained-Mode scene graph without rendering: transforms and their conventions, quaternions,
// animation interpolation, meshes and faces, reference counting, and the test seam.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/views.h"
#include "platform/retained.h"
#include "platform/seam.h"

namespace {

// Drives the Retained Mode interfaces as a caller would and reads the outcome back through
// Inspect, which fills view structures with matrices, faces, links and settings. The fixture makes
// one root interface per test and keeps a list of references to drop at the end, so a test body
// releases by hand only what it did not hand to that list. The animation tests share one path:
// keys go into an animation, the animation gets a frame and joins a set, SetTime places the frame,
// and only then is its world matrix read. The Lifetime and Seam tests stay outside the fixture
// because they depend on whether the seam exists before or after the first object is created.
constexpr float g_eps = 1e-5f;

struct Point {
  float x, y, z;
};

// Treats the point as a row vector multiplied from the left, so rows 0 to 2 are the images of the
// x, y and z axes and row 3 is the translation. The fourth column is ignored, which suits affine
// matrices only. The tests that index a matrix directly rely on this same layout.
Point Apply(const Matrix4& m, Point p) {
  return {p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
          p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
          p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2]};
}

// A macro rather than a function, so a failure is reported at the line of the test that used it.
// The point expression is evaluated once into a_, and the do/while makes the three checks one
// statement. Braced points are fine as arguments while they sit inside the parentheses of a call
// such as Apply, which keep their commas from splitting the macro's arguments.
#define EXPECT_POINT(actual, ex, ey, ez, tolerance) \
  do {                                              \
    Point a_ = (actual);                            \
    EXPECT_NEAR(a_.x, (ex), (tolerance));           \
    EXPECT_NEAR(a_.y, (ey), (tolerance));           \
    EXPECT_NEAR(a_.z, (ez), (tolerance));           \
  } while (0)

class SceneTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the enclosing function, which a constructor
  // does not permit.
  SceneTest() { EXPECT_EQ(Direct3DRMCreate(&rm_), D3DRM_OK); }
  // Drops references in the order they were added, so a parent frame usually goes before its
  // children, and the root interface goes last.
  ~SceneTest() override {
    for (IUnknown* o : owned_) o->Release();
    rm_->Release();
  }
  // Takes over the caller's reference without adding one. An object passed here must not be
  // released by the test as well, nor passed twice, or it would be released once too often. The
  // object is returned so the call can be chained.
  template <class T>
  T* Own(T* object) {
    owned_.push_back(object);
    return object;
  }
  IDirect3DRMFrame* NewFrame(IDirect3DRMFrame* parent) {
    IDirect3DRMFrame* f = nullptr;
    EXPECT_EQ(rm_->CreateFrame(parent, &f), D3DRM_OK);
    return Own(f);
  }
  // Returns a snapshot of the frame's world matrix. It does not follow later changes, so call it
  // again after each SetTime or SetPosition.
  static Matrix4 World(IDirect3DRMFrame* f) {
    FrameView view;
    EXPECT_TRUE(Inspect(f, &view));
    return view.world;
  }
  // The angle is in radians and the axis need not have unit length, since
  // D3DRMQuaternionFromRotation normalises it.
  static D3DRMQUATERNION Rotation(float x, float y, float z, float theta) {
    D3DRMQUATERNION q;
    D3DVECTOR axis{x, y, z};
    D3DRMQuaternionFromRotation(&q, &axis, theta);
    return q;
  }

  IDirect3DRM* rm_ = nullptr;
  // Holds one reference per entry. The common IUnknown base lets frames, animations, sets, meshes
  // and materials share a single list.
  std::vector<IUnknown*> owned_;
};

TEST_F(SceneTest, ChildTransformAppliesInsideItsParentAsScaleRotateTranslate) {
  IDirect3DRMFrame* root = NewFrame(nullptr);
  IDirect3DRMFrame* parent = NewFrame(root);
  IDirect3DRMFrame* child = NewFrame(parent);
  // Parent: scale 2 along x, then turned a quarter about +z, then moved by (10, 0, 0).
  ASSERT_EQ(parent->AddScale(D3DRMCOMBINE_REPLACE, 2, 1, 1), D3DRM_OK);
  IDirect3DRMAnimation* turn = nullptr;
  ASSERT_EQ(rm_->CreateAnimation(&turn), D3DRM_OK);
  Own(turn);
  D3DRMQUATERNION q = Rotation(0, 0, 1, static_cast<float>(3.14159265358979 / 2));
  // A single key gives a constant rotation, so the animation serves here as a way to turn the
  // frame by a quaternion.
  turn->AddRotateKey(0, &q);
  turn->SetFrame(parent);
  IDirect3DRMAnimationSet* set = nullptr;
  ASSERT_EQ(rm_->CreateAnimationSet(&set), D3DRM_OK);
  Own(set);
  set->AddAnimation(turn);
  // This call is what places the frame, so it has to follow both SetFrame and AddAnimation. The
  // scale set earlier survives it, as the expected (10, 2, 0) below shows.
  set->SetTime(0);
  ASSERT_EQ(parent->SetPosition(root, 10, 0, 0), D3DRM_OK);
  ASSERT_EQ(child->SetPosition(parent, 1, 0, 0), D3DRM_OK);
  // (1,0,0) in the parent: scaled to (2,0,0), turned about +z to (0,2,0), moved to (10,2,0).
  EXPECT_POINT(Apply(World(child), {0, 0, 0}), 10, 2, 0, g_eps);
  // SetPosition relative to the root puts the child at that root position, whatever the parent does.
  ASSERT_EQ(child->SetPosition(root, 3, 4, 5), D3DRM_OK);
  // Undoing the parent by hand gives the child's local position: (3, 4, 5) less (10, 0, 0) is (-7,
  // 4, 5), turned back about z it is (4, 7, 5), and halved along x it is (2, 7, 5). The extra
  // arithmetic is a reason for the wider tolerance.
  EXPECT_POINT(Apply(World(child), {0, 0, 0}), 3, 4, 5, 1e-4f);
  // AddScale REPLACE makes the frame's own transform exactly the scale: rotation and position gone.
  ASSERT_EQ(parent->AddScale(D3DRMCOMBINE_REPLACE, 1, 3, 1), D3DRM_OK);
  FrameView view;
  ASSERT_TRUE(Inspect(parent, &view));
  // Expects the diagonal 1, 3, 1, 1 and zeros elsewhere. The zero in row 3 shows that the earlier
  // x position of 10 has gone too.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(view.local[i][j], i == j ? (i == 1 ? 3.0f : 1.0f) : 0.0f);
  // Replacing the transform must leave the links alone: the frame still hangs under root and still
  // has its one child.
  EXPECT_EQ(view.parent, root);
  ASSERT_EQ(view.children.size(), 1u);
  EXPECT_EQ(view.children[0], child);
}

TEST_F(SceneTest, SetOrientationAimsZAndKeepsYUp) {
  IDirect3DRMFrame* root = NewFrame(nullptr);
  IDirect3DRMFrame* f = NewFrame(root);
  ASSERT_EQ(f->SetPosition(root, 0.5f, 0.5f, 1.0f), D3DRM_OK);
  ASSERT_EQ(f->SetOrientation(root, -0.75f, -0.75f, 1.0f, 0, 1, 0), D3DRM_OK);
  Matrix4 w = World(f);
  // Length of the direction (-0.75, -0.75, 1), about 1.458. Row 2 of the world matrix is the image
  // of the z axis, so it must equal that direction divided by its length, about (-0.514, -0.514,
  // 0.686).
  const float n = std::sqrt(0.75f * 0.75f * 2 + 1);
  EXPECT_NEAR(w[2][0], -0.75f / n, g_eps);
  EXPECT_NEAR(w[2][1], -0.75f / n, g_eps);
  EXPECT_NEAR(w[2][2], 1.0f / n, g_eps);
  // x is horizontal (up x direction), y completes a left-handed frame and leans toward +y.
  EXPECT_NEAR(w[0][1], 0, g_eps);
  // Removing from the up vector its part along z leaves a y component of about 0.735, or 0.857
  // once normalised, so 0.5 is a loose bound that fails only if y is flipped or far off.
  EXPECT_GT(w[1][1], 0.5f);
  EXPECT_POINT(Apply(w, {0, 0, 0}), 0.5f, 0.5f, 1.0f, g_eps);
  // A parallel up vector has no answer.
  EXPECT_EQ(f->SetOrientation(root, 0, 1, 0, 0, 2, 0), D3DRMERR_BADVALUE);
  // A direction of zero length is refused like the parallel up vector above, because neither
  // determines a set of axes.
  EXPECT_EQ(f->SetOrientation(root, 0, 0, 0, 0, 1, 0), D3DRMERR_BADVALUE);
}

TEST_F(SceneTest, QuaternionConventionAndTheFlapsFoldAwayFromTheCamera) {
  // About +y by theta, (1, 0, 0) goes to (cos theta, 0, -sin theta); the axis is normalised.
  D3DRMQUATERNION q = Rotation(0, 5, 0, 0.5f);
  // A quaternion stores the half angle, so 0.5 radians shows up as the cosine and sine of 0.25.
  // Had the axis of length 5 not been normalised, v.y would be five times too large.
  EXPECT_NEAR(q.s, std::cos(0.25f), g_eps);
  EXPECT_NEAR(q.v.y, std::sin(0.25f), g_eps);
  IDirect3DRMFrame* root = NewFrame(nullptr);

  // The four flaps of the net: hinge origin, hinge axis, and a point of the flap relative to the
  // hinge origin. For the positive fold angle each must move to +z, away from the camera at -z.
  struct Flap {
    const char* name;
    Point origin, axis, point;
  };
  // Each axis is signed so that a positive angle lifts its flap. For the left one, x = -1 turned
  // about +y gives z = sin theta, by the convention above. The right flap has x = +1, so its axis
  // is -y to get the same sign.
  const Flap flaps[] = {
      {"left", {-0.5f, -0.5f, 0}, {0, 1, 0}, {-1, 0.5f, 0}},
      {"bottom", {-0.5f, -0.5f, 0}, {-1, 0, 0}, {0.5f, -1, 0}},
      {"top", {-0.5f, 0.5f, 0}, {1, 0, 0}, {0.5f, 1, 0}},
      {"right", {0.5f, 0, 0}, {0, -1, 0}, {1, 0, 0}},
  };
  IDirect3DRMAnimationSet* set = nullptr;
  ASSERT_EQ(rm_->CreateAnimationSet(&set), D3DRM_OK);
  Own(set);
  for (const Flap& flap : flaps) {
    IDirect3DRMFrame* hinge = NewFrame(root);
    IDirect3DRMAnimation* a = nullptr;
    ASSERT_EQ(rm_->CreateAnimation(&a), D3DRM_OK);
    Own(a);
    a->SetOptions(0x35);
    D3DRMQUATERNION q0 = Rotation(flap.axis.x, flap.axis.y, flap.axis.z, 0);
    D3DRMQUATERNION q1 = Rotation(flap.axis.x, flap.axis.y, flap.axis.z, 1.570795f);
    // The fold runs from no rotation at time 0 to just under a quarter turn at 0.5, so time 0.25
    // is half way, about 45 degrees. There z is about 0.707, well over the bound of 0.3, and at
    // the end it is almost 1.
    a->AddRotateKey(0, &q0);
    a->AddRotateKey(0.5f, &q1);
    // Both position keys hold the same point, which pins the hinge at its origin while the
    // rotation changes.
    a->AddPositionKey(0, flap.origin.x, flap.origin.y, flap.origin.z);
    a->AddPositionKey(0.5f, flap.origin.x, flap.origin.y, flap.origin.z);
    a->SetFrame(hinge);
    // The set keeps the animations of earlier flaps, so SetTime moves those hinges as well. That
    // is harmless because every hinge hangs directly under root and only the current one is
    // measured.
    set->AddAnimation(a);
    set->SetTime(0.25f);
    Point half = Apply(World(hinge), flap.point);
    set->SetTime(0.5f);
    Point folded = Apply(World(hinge), flap.point);
    EXPECT_GT(half.z, 0.3f) << flap.name;
    EXPECT_GT(folded.z, 0.99f) << flap.name;
    // The hinge line itself stays put.
    EXPECT_POINT(Apply(World(hinge), {0, 0, 0}), flap.origin.x, flap.origin.y, flap.origin.z, g_eps);
  }
}

TEST_F(SceneTest, RotationKeysSlerpAlongTheShorterArcAndClampOutside) {
  IDirect3DRMFrame* f = NewFrame(nullptr);
  IDirect3DRMAnimation* a = nullptr;
  ASSERT_EQ(rm_->CreateAnimation(&a), D3DRM_OK);
  Own(a);
  a->SetOptions(D3DRMANIMATION_OPEN | D3DRMANIMATION_LINEARPOSITION | D3DRMANIMATION_SCALEANDROTATION |
                D3DRMANIMATION_POSITION);
  a->SetFrame(f);
  // From +10 degrees to -10 degrees about z, the second given as its negated quaternion (which is
  // the long way round if taken literally).
  D3DRMQUATERNION q0 = Rotation(0, 0, 1, 0.1745329f);
  D3DRMQUATERNION q1 = Rotation(0, 0, 1, -0.1745329f);
  // Negating all four components leaves the rotation unchanged but makes the dot product with q0
  // negative, about -0.985. Interpolation has to notice this and flip one of the two, or the frame
  // would swing nearly a full turn instead of 20 degrees.
  q1.s = -q1.s, q1.v.x = -q1.v.x, q1.v.y = -q1.v.y, q1.v.z = -q1.v.z;
  a->AddRotateKey(1, &q0);
  // The first key is at 1 rather than 0, so that there are times before the keys as well as after
  // them to test.
  a->AddRotateKey(3, &q1);
  IDirect3DRMAnimationSet* set = nullptr;
  ASSERT_EQ(rm_->CreateAnimationSet(&set), D3DRM_OK);
  Own(set);
  set->AddAnimation(a);
  struct Case {
    float time, degrees;
  };
  // Between the keys the angle falls evenly. Time 1.5 is a quarter of the way from 1 to 3, giving
  // 10 - 0.25 * 20 = 5 degrees. Times -5 and 9 lie outside the keys and must give the nearest
  // key's angle.
  const Case cases[] = {{-5, 10}, {1, 10}, {1.5f, 5}, {2, 0}, {2.5f, -5}, {3, -10}, {9, -10}};
  for (const Case& c : cases) {
    set->SetTime(c.time);
    Matrix4 w = World(f);
    // The image of +x about z by phi in this convention: (cos phi, sin phi, 0).
    EXPECT_NEAR(std::atan2(w[0][1], w[0][0]) * 180 / 3.14159265358979, c.degrees, 1e-3) << "time " << c.time;
  }
}

TEST_F(SceneTest, PlacementAtATimeDoesNotDependOnEarlierTimes) {
  // A scaled, animated frame: the rotation must be applied to the frame's scale, not to whatever
  // the previous placement left in its matrix, or rendering a time twice gives two pictures.
  IDirect3DRMFrame* f = NewFrame(nullptr);
  ASSERT_EQ(f->AddScale(D3DRMCOMBINE_REPLACE, 2.0f, 4.0f / 3.0f, 1.0f), D3DRM_OK);
  IDirect3DRMAnimation* a = nullptr;
  ASSERT_EQ(rm_->CreateAnimation(&a), D3DRM_OK);
  Own(a);
  a->SetOptions(D3DRMANIMATION_OPEN | D3DRMANIMATION_SPLINEPOSITION | D3DRMANIMATION_SCALEANDROTATION |
                D3DRMANIMATION_POSITION);
  a->SetFrame(f);
  D3DRMQUATERNION q0 = Rotation(0, 0, 1, 0.628318f), q1 = Rotation(-1, -1, -1, 1.570795f);
  a->AddRotateKey(0, &q0);
  a->AddRotateKey(1, &q1);
  a->AddPositionKey(0, 0, 0, 0);
  a->AddPositionKey(1, 5.5f, 5.5f, 15);
  IDirect3DRMAnimationSet* set = nullptr;
  ASSERT_EQ(rm_->CreateAnimationSet(&set), D3DRM_OK);
  Own(set);
  set->AddAnimation(a);
  set->SetTime(0.37f);
  const Matrix4 first = World(f);
  // Visits later and earlier times, passes through 0.37 once on the way and ends on it, so any
  // state carried from one placement to the next would have several chances to show.
  for (float t : {0.9f, 0.1f, 0.37f, 0.55f, 0.37f}) set->SetTime(t);
  const Matrix4 again = World(f);
  // Compares bytes instead of using a tolerance, because even a rounding error that builds up from
  // call to call must fail here.
  EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
  // Scale comes before rotation, so each row is a rotated axis times its scale factor. The row
  // lengths must therefore still be 2 and 4/3 whatever the rotation is at this time.
  EXPECT_NEAR(std::hypot(first[0][0], first[0][1], first[0][2]), 2.0f, g_eps);
  EXPECT_NEAR(std::hypot(first[1][0], first[1][1], first[1][2]), 4.0f / 3.0f, g_eps);
}

TEST_F(SceneTest, PositionKeysLinearAndSplineThroughEveryKeyClampedOutside) {
  struct Key {
    float time, x, y, z;
  };
  // The keys are unevenly spaced in time, so a curve that took tangents per key instead of per
  // unit of time would miss the values worked out below.
  const Key keys[] = {{0, 0, 0, 0},        {0.1f, 0, 0, 1.5f}, {0.3f, 0, 0, 2.5f}, {0.4f, -0.3f, -0.4f, 4},
                      {0.6f, -0.3f, 0, 6}, {1, 5.5f, 5.5f, 15}};
  IDirect3DRMAnimationSet* set = nullptr;
  ASSERT_EQ(rm_->CreateAnimationSet(&set), D3DRM_OK);
  Own(set);
  // The same keys run under two option values. The checks at the keys and outside them are shared,
  // and only the values between keys are worked out separately, as a straight line for the first
  // and a Hermite curve for the second.
  for (DWORD options : {0x35u, 0x39u}) {
    IDirect3DRMFrame* f = NewFrame(nullptr);
    IDirect3DRMAnimation* a = nullptr;
    ASSERT_EQ(rm_->CreateAnimation(&a), D3DRM_OK);
    Own(a);
    ASSERT_EQ(a->SetOptions(options), D3DRM_OK);
    // Given out of order: the keys sort by time.
    for (int i = 5; i >= 0; --i) a->AddPositionKey(keys[i].time, keys[i].x, keys[i].y, keys[i].z);
    a->SetFrame(f);
    set->AddAnimation(a);
    for (const Key& k : keys) {
      set->SetTime(k.time);
      EXPECT_POINT(Apply(World(f), {0, 0, 0}), k.x, k.y, k.z, 1e-5f);
    }
    set->SetTime(-1);
    EXPECT_POINT(Apply(World(f), {0, 0, 0}), 0, 0, 0, g_eps);
    set->SetTime(7);
    EXPECT_POINT(Apply(World(f), {0, 0, 0}), 5.5f, 5.5f, 15, g_eps);
    set->SetTime(0.2f);
    Point mid = Apply(World(f), {0, 0, 0});
    if (options == 0x35) {
      EXPECT_NEAR(mid.z, 2.0f, 1e-5f);  // halfway between 1.5 and 2.5
    } else {
      // Hermite with tangents (2.5 - 0) / 0.3 and (4 - 1.5) / 0.3 per unit time, over 0.2 of time:
      // 1.5 * 0.5 + 2.5 * 0.5 + (m0 - m1) * 0.2 / 8 = 2 + (8.3333 - 8.3333) * 0.025 = 2.
      EXPECT_NEAR(mid.z, 2.0f, 1e-4f);
      // At 0.2 the two tangents are equal, so the curve and the straight line agree on 2 and that
      // check cannot tell them apart. Here a straight line would give 0.75 instead of 0.8333.
      set->SetTime(0.05f);
      // Tangents 15 at key 0 (one-sided) and 2.5 / 0.3 at key 1; h = 0.1:
      // 0 * 0.5 + 1.5 * 0.5 + (15 - 8.3333) * 0.1 / 8 = 0.83333.
      EXPECT_NEAR(Apply(World(f), {0, 0, 0}).z, 0.833333f, 1e-4f);
    }
    // Takes this pass's animation out of the set, so that SetTime in the next pass drives only the
    // new one. The fixture still holds its own reference.
    set->DeleteAnimation(a);
  }
}

TEST_F(SceneTest, ClosedAnimationsRepeat) {
  IDirect3DRMFrame* f = NewFrame(nullptr);
  IDirect3DRMAnimation* a = nullptr;
  ASSERT_EQ(rm_->CreateAnimation(&a), D3DRM_OK);
  Own(a);
  a->SetOptions(D3DRMANIMATION_CLOSED | D3DRMANIMATION_LINEARPOSITION | D3DRMANIMATION_POSITION);
  a->AddPositionKey(0, 0, 0, 0);
  a->AddPositionKey(2, 4, 0, 0);
  a->SetFrame(f);
  IDirect3DRMAnimationSet* set = nullptr;
  ASSERT_EQ(rm_->CreateAnimationSet(&set), D3DRM_OK);
  Own(set);
  set->AddAnimation(a);
  // The keys span 0 to 2, so 2.5 wraps round to 0.5, a quarter of the way to x = 4, which gives 1.
  // Clamping, as an open animation does, would give 4.
  set->SetTime(2.5f);
  EXPECT_POINT(Apply(World(f), {0, 0, 0}), 1, 0, 0, g_eps);
  // Open and closed exclude each other, so asking for both is refused.
  EXPECT_EQ(a->SetOptions(D3DRMANIMATION_OPEN | D3DRMANIMATION_CLOSED), D3DRMERR_BADVALUE);
}

TEST_F(SceneTest, MeshFacesFromFaceData) {
  IDirect3DRMMeshBuilder* mesh = nullptr;
  ASSERT_EQ(rm_->CreateMeshBuilder(&mesh), D3DRM_OK);
  Own(mesh);
  D3DVECTOR vertices[] = {{-1.5f, -0.5f, 0}, {-1.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}, {-0.5f, -0.5f, 0}};
  D3DVECTOR normals[] = {{0, 0, -2}, {0, 0, 1}};
  // Each face is a corner count followed by that many pairs of vertex index and normal index, and
  // a zero in the place of a count ends the list. This makes two faces of four corners on the same
  // vertices, the second in reverse order, all using normal 0.
  DWORD faceData[] = {4, 0, 0, 1, 0, 2, 0, 3, 0, 4, 3, 0, 2, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(mesh->AddFaces(4, vertices, 2, normals, faceData, nullptr), D3DRM_OK);
  ASSERT_EQ(mesh->Translate(0.5f, 0.5f, 0), D3DRM_OK);
  IDirect3DRMFaceArray* faces = nullptr;
  ASSERT_EQ(mesh->GetFaces(&faces), D3DRM_OK);
  ASSERT_EQ(faces->GetSize(), 2u);
  IDirect3DRMFace* face = nullptr;
  ASSERT_EQ(faces->GetElement(1, &face), D3DRM_OK);
  EXPECT_EQ(face->GetVertexCount(), 4);
  // Corners are numbered from 0, so 3 is the last valid one of four and 4 is refused.
  EXPECT_EQ(face->SetTextureCoordinates(3, 0.25f, 0.75f), D3DRM_OK);
  EXPECT_EQ(face->SetTextureCoordinates(4, 0, 0), D3DRMERR_BADVALUE);
  // GetElement and GetFaces each hand out a reference that the caller must release. The
  // coordinates set through this face are still found on the mesh afterwards, so the face is part
  // of the mesh and not a copy.
  face->Release();
  EXPECT_EQ(faces->GetElement(2, &face), D3DRMERR_BADVALUE);
  faces->Release();
  MeshView view;
  ASSERT_TRUE(Inspect(mesh, &view));
  ASSERT_EQ(view.faces.size(), 2u);
  // Corner 0 of the second face is vertex 3, since that face lists its vertices backwards.
  // Translate moved it from (-0.5, -0.5, 0) to the origin.
  EXPECT_FLOAT_EQ(view.faces[1].positions[0].x, 0.0f);  // vertex 3 after Translate
  EXPECT_FLOAT_EQ(view.faces[1].positions[0].y, 0.0f);
  EXPECT_FLOAT_EQ(view.faces[1].normals[0].z, -1.0f);  // normalised
  EXPECT_FLOAT_EQ(view.faces[1].u[3], 0.25f);
  EXPECT_FLOAT_EQ(view.faces[1].v[3], 0.75f);
  EXPECT_FLOAT_EQ(view.color[0], 1.0f);

  // Bad blocks change nothing.
  DWORD badVertex[] = {3, 0, 0, 1, 0, 9, 0, 0};
  // The three blocks each break one rule: vertex index 9 with only four vertices, normal index 5
  // with only two normals, and a face of two corners.
  DWORD badNormal[] = {3, 0, 0, 1, 0, 2, 5, 0};
  DWORD tooSmall[] = {2, 0, 0, 1, 0, 0};
  for (DWORD* data : {badVertex, badNormal, tooSmall})
    EXPECT_EQ(mesh->AddFaces(4, vertices, 2, normals, data, nullptr), D3DRMERR_BADVALUE);
  ASSERT_TRUE(Inspect(mesh, &view));
  EXPECT_EQ(view.faces.size(), 2u);
}

TEST_F(SceneTest, VisualsAndLightsOfAFrame) {
  IDirect3DRMFrame* root = NewFrame(nullptr);
  IDirect3DRMFrame* child = NewFrame(root);
  IDirect3DRMMeshBuilder* mesh = nullptr;
  ASSERT_EQ(rm_->CreateMeshBuilder(&mesh), D3DRM_OK);
  ASSERT_EQ(child->AddVisual(mesh), D3DRM_OK);
  // One reference belongs to the test and one to the frame.
  EXPECT_EQ(RefCount(mesh), 2u);
  IDirect3DRMVisualArray* visuals = nullptr;
  ASSERT_EQ(child->GetVisuals(&visuals), D3DRM_OK);
  ASSERT_EQ(visuals->GetSize(), 1u);
  IDirect3DRMVisual* visual = nullptr;
  ASSERT_EQ(visuals->GetElement(0, &visual), D3DRM_OK);
  EXPECT_EQ(visual, static_cast<IDirect3DRMVisual*>(mesh));
  EXPECT_EQ(child->DeleteVisual(visual), D3DRM_OK);
  // The second removal finds nothing to remove. The pointer is still valid for this call because
  // the reference from GetElement is released only afterwards.
  EXPECT_EQ(child->DeleteVisual(visual), D3DRMERR_BADVALUE);
  visual->Release();
  visuals->Release();
  // The frame, the array and the element have all let go, so only the reference from
  // CreateMeshBuilder is left and the next Release frees the mesh.
  EXPECT_EQ(RefCount(mesh), 1u);
  mesh->Release();
  // A frame cannot carry itself or an ancestor as a visual: that would be a reference cycle.
  EXPECT_EQ(child->AddVisual(root), D3DRMERR_BADVALUE);
  EXPECT_EQ(child->AddVisual(child), D3DRMERR_BADVALUE);
  EXPECT_EQ(child->AddVisual(nullptr), D3DRMERR_BADOBJECT);
  IDirect3DRMLight* light = nullptr;
  ASSERT_EQ(rm_->CreateLightRGB(D3DRMLIGHT_DIRECTIONAL, 0.8f, 0.8f, 0.8f, &light), D3DRM_OK);
  ASSERT_EQ(child->AddLight(light), D3DRM_OK);
  LightView lv;
  ASSERT_TRUE(Inspect(light, &lv));
  EXPECT_EQ(lv.type, D3DRMLIGHT_DIRECTIONAL);
  EXPECT_FLOAT_EQ(lv.color[1], 0.8f);
  light->Release();
  EXPECT_EQ(rm_->CreateLightRGB(7, 1, 1, 1, &light), D3DRMERR_BADVALUE);
  // The variable still held the light released above, so null here shows that a failing create
  // call overwrites its output.
  EXPECT_EQ(light, nullptr);
}

TEST_F(SceneTest, AnEmptyChildThatOnlyItsParentHoldsLeavesTheTree) {
  PlatformSeam seam;
  IDirect3DRMFrame* root = NewFrame(nullptr);
  // Inspects root afresh on each call and counts its direct children only, so a grandchild never
  // shows up in the number.
  const auto children = [&] {
    FrameView view;
    EXPECT_TRUE(Inspect(root, &view));
    return view.children.size();
  };
  // Emptied and released, as a panel rebuild leaves its frames: gone, with a frame under it that
  // was empty too.
  IDirect3DRMFrame* emptied = nullptr;
  IDirect3DRMFrame* grandchild = nullptr;
  IDirect3DRMMeshBuilder* mesh = nullptr;
  ASSERT_EQ(rm_->CreateFrame(root, &emptied), D3DRM_OK);
  ASSERT_EQ(rm_->CreateFrame(emptied, &grandchild), D3DRM_OK);
  ASSERT_EQ(rm_->CreateMeshBuilder(&mesh), D3DRM_OK);
  ASSERT_EQ(emptied->AddVisual(mesh), D3DRM_OK);
  grandchild->Release();
  EXPECT_EQ(children(), 1u);
  // The mesh has to come off before the release below. A frame that still carries a visual stays
  // in the tree, as the next case shows.
  ASSERT_EQ(emptied->DeleteVisual(mesh), D3DRM_OK);
  emptied->Release();
  EXPECT_EQ(children(), 0u);
  // Still carrying a visual, or still held by an animation: it stays and still draws.
  IDirect3DRMFrame* carrying = nullptr;
  ASSERT_EQ(rm_->CreateFrame(root, &carrying), D3DRM_OK);
  ASSERT_EQ(carrying->AddVisual(mesh), D3DRM_OK);
  carrying->Release();
  IDirect3DRMFrame* animated = nullptr;
  IDirect3DRMAnimation* animation = nullptr;
  ASSERT_EQ(rm_->CreateFrame(root, &animated), D3DRM_OK);
  ASSERT_EQ(rm_->CreateAnimation(&animation), D3DRM_OK);
  ASSERT_EQ(animation->SetFrame(animated), D3DRM_OK);
  animated->Release();
  EXPECT_EQ(children(), 2u);
  // The animation was the last holder of the empty frame apart from its parent, so that frame
  // leaves the tree now and only the one with the mesh remains.
  animation->Release();
  EXPECT_EQ(children(), 1u);
  mesh->Release();
  EXPECT_EQ(seam.OverReleases(), 0);
}

TEST_F(SceneTest, MaterialKeepsSpecularAndEmissive) {
  IDirect3DRMMaterial* m = nullptr;
  ASSERT_EQ(rm_->CreateMaterial(8.0f, &m), D3DRM_OK);
  Own(m);
  m->SetSpecular(0.5f, 0.5f, 0.5f);
  // The three channels differ, so a mix-up in their order would show in the middle one.
  m->SetEmissive(1, 0.5f, 0);
  MaterialView view;
  ASSERT_TRUE(Inspect(m, &view));
  EXPECT_FLOAT_EQ(view.power, 8.0f);
  EXPECT_FLOAT_EQ(view.specular[2], 0.5f);
  EXPECT_FLOAT_EQ(view.emissive[1], 0.5f);
  // A null object makes Inspect return false.
  EXPECT_FALSE(Inspect(static_cast<IDirect3DRMMaterial*>(nullptr), &view));
  RetainedView rv;
  ASSERT_EQ(rm_->SetDefaultTextureColors(64), D3DRM_OK);
  ASSERT_EQ(rm_->SetDefaultTextureShades(256), D3DRM_OK);
  ASSERT_TRUE(Inspect(rm_, &rv));
  EXPECT_EQ(rv.textureColors, 64u);
  EXPECT_EQ(rv.textureShades, 256u);
}

// The whole object graph of a scene like the effect's, released in an arbitrary order, leaves no
// object behind; the parent going first clears its children's parent links.
TEST(Lifetime, EverythingReleasedLeavesNoLiveObject) {
  // Installed before the root interface is created, so that object is counted as well.
  PlatformSeam seam;
  IDirect3DRM* rm = nullptr;
  ASSERT_EQ(Direct3DRMCreate(&rm), D3DRM_OK);
  IDirect3DRMFrame *scene, *camera, *model, *panel;
  rm->CreateFrame(nullptr, &scene);
  rm->CreateFrame(scene, &camera);
  rm->CreateFrame(scene, &model);
  rm->CreateFrame(model, &panel);
  IDirect3DRMMeshBuilder* mesh;
  rm->CreateMeshBuilder(&mesh);
  D3DVECTOR v[] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  D3DVECTOR n[] = {{0, 0, -1}};
  DWORD data[] = {3, 0, 0, 1, 0, 2, 0, 0};
  mesh->AddFaces(3, v, 1, n, data, nullptr);
  IDirect3DRMMaterial* material;
  rm->CreateMaterial(8, &material);
  mesh->SetMaterial(material);
  panel->AddVisual(mesh);
  IDirect3DRMLight* light;
  rm->CreateLightRGB(D3DRMLIGHT_AMBIENT, 0.3f, 0.3f, 0.3f, &light);
  scene->AddLight(light);
  IDirect3DRMAnimationSet* set;
  rm->CreateAnimationSet(&set);
  IDirect3DRMAnimation* anim;
  rm->CreateAnimation(&anim);
  anim->SetFrame(panel);
  set->AddAnimation(anim);
  EXPECT_EQ(seam.LiveObjects(), 11);

  // The scene goes first although camera and model still name it as their parent, so their links
  // have to be cleared. Letting go of the mesh here does not free it, because panel still carries
  // it as a visual.
  for (IUnknown* o : std::initializer_list<IUnknown*>{scene, material, mesh, light, anim, model}) o->Release();
  FrameView view;
  ASSERT_TRUE(Inspect(camera, &view));
  EXPECT_EQ(view.parent, nullptr) << "the scene is gone";
  ASSERT_TRUE(Inspect(panel, &view));
  EXPECT_EQ(view.parent, nullptr) << "the model frame is gone";
  EXPECT_GT(seam.LiveObjects(), 0);
  // The animation was given panel as its frame, so dropping panel and then the set also exercises
  // the release of that link. The root interface goes last.
  for (IUnknown* o : std::initializer_list<IUnknown*>{camera, panel, set, rm}) o->Release();
  EXPECT_EQ(seam.LiveObjects(), 0);
  EXPECT_EQ(seam.OverReleases(), 0);
}

TEST(Seam, CountsCallsAndInjectsFailures) {
  PlatformSeam seam;
  IDirect3DRM* rm = nullptr;
  ASSERT_EQ(Direct3DRMCreate(&rm), D3DRM_OK);
  // Set before the first CreateFrame, so the calls run success, failure, success: the rule hits
  // the second call and does not affect the third.
  seam.FailNth("IDirect3DRM::CreateFrame", 2, D3DRMERR_BADALLOC);
  IDirect3DRMFrame *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(rm->CreateFrame(nullptr, &a), D3DRM_OK);
  EXPECT_EQ(rm->CreateFrame(a, &b), D3DRMERR_BADALLOC);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(rm->CreateFrame(a, &c), D3DRM_OK);
  seam.FailAlways("IDirect3DRMFrame::SetPosition", DDERR_GENERIC);
  EXPECT_EQ(c->SetPosition(a, 1, 2, 3), DDERR_GENERIC);
  EXPECT_EQ(c->SetPosition(a, 1, 2, 3), DDERR_GENERIC);
  seam.ClearFailures();
  EXPECT_EQ(c->SetPosition(a, 1, 2, 3), D3DRM_OK);
  EXPECT_EQ(seam.Count("Direct3DRMCreate"), 1);
  // Calls made to fail are counted too: one of these three, and two of the three SetPosition calls
  // below.
  EXPECT_EQ(seam.Count("IDirect3DRM::CreateFrame"), 3);
  EXPECT_EQ(seam.Count("IDirect3DRMFrame::SetPosition"), 3);
  // Matches by part of the name: one Direct3DRMCreate and three CreateFrame calls make 4.
  EXPECT_EQ(seam.CountMatching("Create"), 4);
  std::vector<std::string> seen;
  // The callback gets the operation's name and the object it was called on. The pointer is only
  // compared with c, never used to reach the object.
  seam.OnCall([&](std::string_view op, const void* object) {
    seen.emplace_back(op);
    EXPECT_EQ(object, static_cast<const void*>(c));
  });
  c->Release();
  // Removed before the other objects are released, since the callback expects each call to be on
  // c.
  seam.OnCall(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"IDirect3DRMFrame::Release"});
  // Clears the log along with the counters, which is why the log checked below holds just the two
  // releases that follow.
  seam.ResetCounts();
  EXPECT_EQ(seam.Total(), 0);
  a->Release();
  rm->Release();
  EXPECT_EQ(seam.Log(), (std::vector<std::string>{"IDirect3DRMFrame::Release", "IDirect3DRM::Release"}));
  EXPECT_EQ(seam.LiveObjects(), 0);
}

TEST(Seam, ObjectsMadeBeforeTheSeamDoNotCountAgainstIt) {
  IDirect3DRM* rm = nullptr;
  ASSERT_EQ(Direct3DRMCreate(&rm), D3DRM_OK);
  PlatformSeam seam;
  // Releases under the seam an object that it never saw created. The live count must stay at 0
  // rather than drop to -1.
  rm->Release();
  EXPECT_EQ(seam.LiveObjects(), 0);
}

}  // namespace
