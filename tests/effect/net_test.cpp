// The box net: its tables, the panel meshes, their texture coordinates and hinge keys, and the
// panel slots after a build and after a failed one.
#include <algorithm>
#include <cmath>

#include "effect_fixture.h"

namespace {

struct Square {
  float x0, x1, y0, y1;
};

// Panel by slot: its face block, the first face's vertex indices and the square it covers.
struct PanelRow {
  const char* name;
  const DWORD* faces;
  DWORD first[4];
  Square square;
  D3DVECTOR hingeOrigin;
  D3DVECTOR hingeAxis;
  float angle1;
};
const PanelRow kPanels[kPanelCount] = {
    {"left", g_leftFaces, {1, 2, 6, 5}, {-1.5f, -0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0}, {0, 1, 0}, 1.570795f},
    {"bottom", g_bottomFaces, {4, 5, 9, 8}, {-0.5f, 0.5f, -1.5f, -0.5f}, {-0.5f, -0.5f, 0}, {-1, 0, 0}, 1.570795f},
    {"centre", g_centreFaces, {5, 6, 10, 9}, {-0.5f, 0.5f, -0.5f, 0.5f}, {0, 0, 0}, {1, 0, 0}, 0.0f},
    {"top", g_topFaces, {6, 7, 11, 10}, {-0.5f, 0.5f, 0.5f, 1.5f}, {-0.5f, 0.5f, 0}, {1, 0, 0}, 1.570795f},
    {"right", g_rightFaces, {9, 10, 14, 13}, {0.5f, 1.5f, -0.5f, 0.5f}, {0.5f, 0, 0}, {0, -1, 0}, 1.570795f},
};

void ExpectVector(const D3DVECTOR& actual, const D3DVECTOR& expected, float tolerance, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// The quaternion of a rotation by angle about axis: (cos a/2, sin a/2 * unit axis).
void ExpectRotation(const D3DRMQUATERNION& q, const D3DVECTOR& axis, float angle, const std::string& what) {
  const double n = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
  const double s = std::sin(angle / 2.0) / n;
  EXPECT_NEAR(q.s, std::cos(angle / 2.0), 1e-6) << what;
  ExpectVector(q.v, {float(axis.x * s), float(axis.y * s), float(axis.z * s)}, 1e-6f, what);
}

TEST(NetTables, GridNormalsFaceBlocksAndUVs) {
  for (int i = 0; i < kNetVertexCount; ++i)
    ExpectVector(g_netVertices[i], {-1.5f + i / 4, -1.5f + i % 4, 0.0f}, 0.0f, "vertex " + std::to_string(i));
  ExpectVector(g_netNormals[0], {0, 0, -1}, 0.0f, "normal 0");
  ExpectVector(g_netNormals[1], {0, 0, 1}, 0.0f, "normal 1");

  for (const PanelRow& p : kPanels) {
    const DWORD* f = p.faces;
    // Count, four pairs, count, the same four pairs reversed, end; every pair with normal 0.
    const DWORD expected[kFaceBlockWords] = {4, p.first[0], 0, p.first[1], 0, p.first[2], 0, p.first[3], 0,
                                             4, p.first[3], 0, p.first[2], 0, p.first[1], 0, p.first[0], 0, 0};
    EXPECT_TRUE(std::equal(f, f + kFaceBlockWords, expected)) << p.name;
  }

  const UvPair lowerLeft{0.01f, 0.99f}, upperLeft{0.01f, 0.01f}, upperRight{0.99f, 0.01f}, lowerRight{0.99f, 0.99f};
  const UvPair uvs[kPanelUvCount] = {lowerLeft, upperLeft, upperRight, lowerRight,
                                     lowerRight, upperRight, upperLeft, lowerLeft};
  for (int i = 0; i < kPanelUvCount; ++i) {
    EXPECT_EQ(g_panelUVs[i].u, uvs[i].u) << "pair " << i + 1;
    EXPECT_EQ(g_panelUVs[i].v, uvs[i].v) << "pair " << i + 1;
  }

  for (int i = 0; i < kPanelCount; ++i) {
    const PanelRecord& r = g_panelRecords[i];
    const PanelRow& p = kPanels[i];
    EXPECT_EQ(r.vertices, g_netVertices);
    EXPECT_EQ(r.vertexCount, 16u);
    EXPECT_EQ(r.normals, g_netNormals);
    EXPECT_EQ(r.normalCount, 2u);
    EXPECT_EQ(r.faceData, p.faces) << p.name;
    EXPECT_EQ(r.uvs, g_panelUVs);
    ExpectVector(r.hingeOrigin, p.hingeOrigin, 0.0f, p.name);
    ExpectVector(r.hingeAxis, p.hingeAxis, 0.0f, p.name);
    EXPECT_EQ(r.angle0, 0.0f) << p.name;
    EXPECT_EQ(r.angle1, p.angle1) << p.name;
  }
}

// After the first scene build: the five panels in slots 0 to 4, two faces of four vertices each,
// textured upright on both sides, hinge keys at 0 and 0.5; placed at t = 0 they form the cross.
TEST_F(EffectTest, PanelsFormTheTexturedCrossAtTimeZero) {
  Prepare(64, 48);
  ASSERT_EQ(Update(0.0f), 0);
  for (int i = kPanelCount; i < CubeNetEffect::kPanelSlots; ++i) {
    EXPECT_EQ(effect->panelMesh[i], nullptr);
    EXPECT_EQ(effect->panelFrame[i], nullptr);
    EXPECT_EQ(effect->hingeAnim[i], nullptr);
  }
  AnimationSetView set{};
  ASSERT_TRUE(Inspect(effect->animSet, &set));
  EXPECT_EQ(set.animations.size(), 5u);

  for (int i = 0; i < kPanelCount; ++i) {
    const PanelRow& p = kPanels[i];
    MeshView mesh{};
    FrameView frame{};
    AnimationView hinge{};
    ASSERT_TRUE(Inspect(effect->panelMesh[i], &mesh)) << p.name;
    ASSERT_TRUE(Inspect(effect->panelFrame[i], &frame)) << p.name;
    ASSERT_TRUE(Inspect(effect->hingeAnim[i], &hinge)) << p.name;
    EXPECT_EQ(frame.parent, effect->modelFrame) << p.name;
    EXPECT_EQ(frame.visuals, std::vector<IDirect3DRMVisual*>{effect->panelMesh[i]}) << p.name;
    EXPECT_EQ(frame.materialMode, D3DRMMATERIAL_FROMPARENT) << p.name;
    EXPECT_TRUE(mesh.perspective) << p.name;
    EXPECT_TRUE(std::count(set.animations.begin(), set.animations.end(), effect->hingeAnim[i])) << p.name;

    EXPECT_EQ(hinge.options, 0x35u) << p.name;
    EXPECT_EQ(hinge.frame, effect->panelFrame[i]) << p.name;
    ASSERT_EQ(hinge.positionKeys.size(), 2u) << p.name;
    ASSERT_EQ(hinge.rotateKeys.size(), 2u) << p.name;
    const float times[2] = {0.0f, 0.5f};
    const float angles[2] = {0.0f, p.angle1};
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(hinge.positionKeys[k].time, times[k]) << p.name;
      ExpectVector({hinge.positionKeys[k].x, hinge.positionKeys[k].y, hinge.positionKeys[k].z}, p.hingeOrigin, 0.0f,
                   p.name);
      EXPECT_EQ(hinge.rotateKeys[k].time, times[k]) << p.name;
      ExpectRotation(hinge.rotateKeys[k].q, p.hingeAxis, angles[k], p.name);
    }

    ASSERT_EQ(mesh.faces.size(), 2u) << p.name;
    for (int f = 0; f < 2; ++f) {
      const FaceView& face = mesh.faces[f];
      ASSERT_EQ(face.positions.size(), 4u) << p.name;
      ASSERT_EQ(face.u.size(), 4u) << p.name;
      EXPECT_EQ(face.texture, effect->texture) << p.name;
      double twiceArea = 0;  // in (x right, y up): negative for clockwise
      for (int j = 0; j < 4; ++j) {
        const std::string what = std::string(p.name) + " face " + std::to_string(f) + " vertex " + std::to_string(j);
        const D3DVECTOR at = Transform(face.positions[j], frame.local);  // in the net's plane
        const D3DVECTOR next = Transform(face.positions[(j + 1) % 4], frame.local);
        twiceArea += double(at.x) * next.y - double(next.x) * at.y;
        EXPECT_NEAR(at.z, 0.0f, 1e-6f) << what;
        const bool left = std::fabs(at.x - p.square.x0) < 1e-5f, right = std::fabs(at.x - p.square.x1) < 1e-5f;
        const bool bottom = std::fabs(at.y - p.square.y0) < 1e-5f, top = std::fabs(at.y - p.square.y1) < 1e-5f;
        ASSERT_TRUE((left || right) && (bottom || top)) << what << " at " << at.x << ", " << at.y;
        // The whole picture upright: u from left to right, v from top to bottom, 0.01 inside.
        EXPECT_EQ(face.u[j], left ? 0.01f : 0.99f) << what;
        EXPECT_EQ(face.v[j], top ? 0.01f : 0.99f) << what;
        ExpectVector(face.normals[j], {0, 0, -1}, 0.0f, what);
      }
      if (f == 0)
        EXPECT_LT(twiceArea, 0) << p.name << ": the first face is clockwise as the camera sees it";
      else
        EXPECT_GT(twiceArea, 0) << p.name;
    }
  }
}

// Once folded (t from 0.5 on) every flap stands at right angles to the centre panel on the side
// away from the camera (which looks along +z from z = -2): its hinge edge stays, its far edge is at
// z = +1 above the hinge.
TEST_F(EffectTest, FlapsFoldAwayFromTheCamera) {
  Prepare(64, 48);
  for (float t : {0.5f, 0.8f}) {
    ASSERT_EQ(Update(t), 0);
    for (int i = 0; i < kPanelCount; ++i) {
      if (i == 2) continue;  // the centre panel never turns
      const PanelRow& p = kPanels[i];
      MeshView mesh{};
      FrameView frame{};
      ASSERT_TRUE(Inspect(effect->panelMesh[i], &mesh));
      ASSERT_TRUE(Inspect(effect->panelFrame[i], &frame));
      float zMin = 10, zMax = -10;
      for (const D3DVECTOR& v : mesh.faces[0].positions) {
        const D3DVECTOR at = Transform(v, frame.local);
        zMin = std::min(zMin, at.z);
        zMax = std::max(zMax, at.z);
      }
      EXPECT_NEAR(zMin, 0.0f, 1e-5f) << p.name << " at t " << t;
      EXPECT_NEAR(zMax, 1.0f, 1e-5f) << p.name << " at t " << t;
    }
  }
}

// A failure anywhere in the third panel's build takes the panels built so far out of the scene and
// their animations out of the set, gives up every slot and returns its code; the phase record
// matches no phase afterwards, so the next call builds again whatever its phase, and succeeds.
TEST_F(EffectTest, FailureInTheThirdPanelEmptiesEverySlot) {
  Prepare(64, 48);
  const struct {
    const char* op;
    int nth;
  } failures[] = {
      {"IDirect3DRM::CreateMeshBuilder", 3},
      {"IDirect3DRMMeshBuilder::AddFaces", 3},
      {"IDirect3DRMFace::SetTextureCoordinates", 2 * 8 + 1},
      {"IDirect3DRMFrame::SetMaterialMode", 3},
      {"IDirect3DRMAnimation::AddPositionKey", 2 * 2 + 2},
      {"IDirect3DRMAnimationSet::AddAnimation", 3},
  };
  // A forced rebuild at the stored progress, as a scene rebuild makes it.
  const auto rebuild = [&] { return effect->SyncPhase(CubeNetEffect::EffectTime(effect->previousProgress, effect->reverse), true); };
  for (const auto& failure : failures) {
    ASSERT_EQ(rebuild(), 0);
    seam.FailNth(failure.op, failure.nth, D3DRMERR_BADALLOC);
    EXPECT_EQ(rebuild(), D3DRMERR_BADALLOC) << failure.op;
    EXPECT_EQ(PanelsPresent(), 0) << failure.op;
    EXPECT_EQ(effect->lastPhase, -1) << failure.op;
    FrameView model{};
    ASSERT_TRUE(Inspect(effect->modelFrame, &model));
    EXPECT_TRUE(model.children.empty()) << failure.op << ": panel frames left in the scene";
    AnimationSetView set{};
    ASSERT_TRUE(Inspect(effect->animSet, &set));
    EXPECT_EQ(set.animations.size(), effect->flightAnim ? 1u : 0u) << failure.op << ": hinge animations left";
    seam.ClearFailures();
  }
  ASSERT_EQ(rebuild(), 0);
  EXPECT_EQ(PanelsPresent(), 3 * kPanelCount);
}

// The third hinge fails to join the set and that panel's frame then cannot be cleared: the slot stays
// for the next build to empty. That hinge was never in the set, so the next build must not wait for
// its removal from it; otherwise every later build stopped there and the box never came back.
TEST_F(EffectTest, APanelLeftByAFailedBuildGoesAtTheNextBuild) {
  Prepare(64, 48);
  const auto rebuild = [&] { return effect->SyncPhase(CubeNetEffect::EffectTime(effect->previousProgress, effect->reverse), true); };
  ASSERT_EQ(rebuild(), 0);
  seam.FailNth("IDirect3DRMAnimationSet::AddAnimation", 3, D3DRMERR_BADALLOC);
  // The build's own removals clear the five frames first; the clean-up's third clearing is slot 2.
  seam.FailNth("IDirect3DRMFrame::GetVisuals", kPanelCount + 3, D3DRMERR_BADALLOC);
  EXPECT_EQ(rebuild(), D3DRMERR_BADALLOC);
  EXPECT_NE(effect->panelFrame[2], nullptr) << "the frame that could not be cleared keeps its slot";
  seam.ClearFailures();
  for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(rebuild(), 0) << "build " << frame << " after the failure";
  EXPECT_EQ(PanelsPresent(), 3 * kPanelCount);
  AnimationSetView set{};
  ASSERT_TRUE(Inspect(effect->animSet, &set));
  EXPECT_EQ(set.animations.size(), kPanelCount + (effect->flightAnim ? 1u : 0u));
}

TEST_F(EffectTest, ClearFrameVisuals) {
  seam.ResetCounts();
  EXPECT_EQ(ClearFrameVisuals(nullptr), 0);
  EXPECT_EQ(seam.Total(), 0);

  IDirect3DRMFrame* frame = nullptr;
  IDirect3DRMMeshBuilder* meshes[2] = {};
  ASSERT_EQ(effect->rm->CreateFrame(nullptr, &frame), 0);
  EXPECT_EQ(ClearFrameVisuals(frame), 0);
  for (IDirect3DRMMeshBuilder*& mesh : meshes) {
    ASSERT_EQ(effect->rm->CreateMeshBuilder(&mesh), 0);
    ASSERT_EQ(frame->AddVisual(mesh), 0);
  }
  EXPECT_EQ(ClearFrameVisuals(frame), 0);
  FrameView view{};
  ASSERT_TRUE(Inspect(frame, &view));
  EXPECT_TRUE(view.visuals.empty());
  for (IDirect3DRMMeshBuilder* mesh : meshes) {
    EXPECT_EQ(RefCount(mesh), 1u);  // only ours is left
    mesh->Release();
  }
  frame->Release();
}

}  // namespace
