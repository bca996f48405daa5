// Projection, clipping, culling and depth order through DrawBatch, checked against a ray caster:
// for every pixel centre, the nearest drawn triangle its view ray meets between the front and back
// planes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "raster/net_scene.h"

namespace {

using namespace rastertest;

constexpr int kMiss = -1, kUnsure = -2;

struct Ray {
  double x, y, z;
};

// Möller-Trumbore; returns the camera-space z of the hit or NaN.
double HitZ(const Ray& d, const raster::Vertex& a, const raster::Vertex& b, const raster::Vertex& c) {
  const double e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
  const double p[3] = {d.y * e2[2] - d.z * e2[1], d.z * e2[0] - d.x * e2[2], d.x * e2[1] - d.y * e2[0]};
  const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
  if (std::fabs(det) < 1e-300) return NAN;
  const double s[3] = {-a.x, -a.y, -a.z};
  const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
  const double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
  const double v = (d.x * q[0] + d.y * q[1] + d.z * q[2]) / det;
  const double t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
  if (u < 0 || v < 0 || u + v > 1 || t <= 0) return NAN;
  return t * d.z;
}

// Drawn triangles are clockwise as the camera sees them: det(a, b, c) < 0 with the eye at the origin.
bool FacesCamera(const raster::Vertex& a, const raster::Vertex& b, const raster::Vertex& c) {
  const double det = a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
  return det < 0;
}

int NearestAt(const Mesh& mesh, const raster::Projection& p, int width, int height, double px, double py) {
  const Ray ray{p.left + px / width * (p.right - p.left), p.top - py / height * (p.top - p.bottom), p.front};
  int nearest = kMiss;
  double nearestZ = std::numeric_limits<double>::infinity();
  for (size_t t = 0; t < mesh.indices.size() / 3; ++t) {
    const raster::Vertex& a = mesh.vertices[mesh.indices[3 * t]];
    const raster::Vertex& b = mesh.vertices[mesh.indices[3 * t + 1]];
    const raster::Vertex& c = mesh.vertices[mesh.indices[3 * t + 2]];
    if (!FacesCamera(a, b, c)) continue;
    const double z = HitZ(ray, a, b, c);
    if (z >= p.front && z <= p.back && z < nearestZ) nearest = static_cast<int>(t), nearestZ = z;
  }
  return nearest;
}

// The triangle seen at pixel (x, y), or kUnsure near an edge, where sub-pixel snapping may decide.
int Expected(const Mesh& mesh, const raster::Projection& p, int width, int height, int x, int y) {
  const int centre = NearestAt(mesh, p, width, height, x + 0.5, y + 0.5);
  const double d = 0.02;
  const double offsets[4][2] = {{-d, -d}, {d, -d}, {-d, d}, {d, d}};
  for (const auto& o : offsets) {
    if (NearestAt(mesh, p, width, height, x + 0.5 + o[0], y + 0.5 + o[1]) != centre) return kUnsure;
  }
  return centre;
}

// Each triangle untextured in its own colour: red channel = index + 1.
Mesh Numbered(Mesh mesh) {
  for (size_t t = 0; t < mesh.indices.size() / 3; ++t) {
    for (int k = 0; k < 3; ++k) {
      raster::Vertex& v = mesh.vertices[mesh.indices[3 * t + k]];
      v.r = (t + 1) / 255.0f, v.g = 0.5f, v.b = 0.0f;
    }
  }
  return mesh;
}

// Separate vertices per triangle, so Numbered can colour each alone.
Mesh Unshared(const Mesh& mesh) {
  Mesh out;
  for (size_t t = 0; t < mesh.indices.size() / 3; ++t) {
    out.Triangle(mesh.vertices[mesh.indices[3 * t]], mesh.vertices[mesh.indices[3 * t + 1]],
                 mesh.vertices[mesh.indices[3 * t + 2]]);
  }
  return out;
}

void ExpectMatchesRayCast(const Mesh& source, int width, int height, raster::Projection p) {
  const Mesh mesh = Numbered(Unshared(source));
  Canvas canvas(width, height);
  raster::DrawBatch(canvas.Target(), p, mesh.Batch());
  ASSERT_TRUE(canvas.PaddingIntact());
  int checked = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int expected = Expected(mesh, p, width, height, x, y);
      if (expected == kUnsure) continue;
      ++checked;
      const int drawn = canvas.Covered(x, y) ? static_cast<int>(canvas.Rgb(x, y) >> 16) - 1 : kMiss;
      ASSERT_EQ(drawn, expected) << "pixel " << x << "," << y;
    }
  }
  EXPECT_GT(checked, width * height / 2);
}

TEST(Geometry, MatchesRayCasting) {
  constexpr int kW = 64, kH = 48;
  const raster::Projection p = DefaultProjection(kW, kH);
  struct Case {
    const char* name;
    Mesh mesh;
  };
  std::vector<Case> cases;
  {
    Mesh m;  // a floor running from behind the camera to beyond the back plane
    m.Quad(At(-3, -0.6f, -2), At(-3, -0.6f, 150), At(3, -0.6f, 150), At(3, -0.6f, -2));
    cases.push_back({"floor through front and back planes", m});
  }
  {
    Mesh m;  // one vertex behind the camera, one between the eye and the front plane
    m.Triangle(At(-0.3f, -0.2f, -4), At(0.0f, 0.9f, 0.3f), At(0.8f, -0.1f, 3));
    cases.push_back({"vertices behind the camera", m});
  }
  {
    Mesh m;  // far outside the guard band on every side
    m.Triangle(At(-1e6f, -1e6f, 10), At(0, 2e6f, 10), At(1e6f, -1e6f, 10));
    m.Triangle(At(-0.2f, -0.2f, 5), At(0, 0.2f, 5), At(0.2f, -0.2f, 5));
    cases.push_back({"huge triangle behind a small one", m});
  }
  {
    Mesh m;  // clockwise and counter-clockwise quads
    m.Quad(At(-0.6f, -0.3f, 2), At(-0.6f, 0.3f, 2), At(-0.1f, 0.3f, 2), At(-0.1f, -0.3f, 2));
    m.Quad(At(0.6f, -0.3f, 2), At(0.6f, 0.3f, 2), At(0.1f, 0.3f, 2), At(0.1f, -0.3f, 2));
    cases.push_back({"culling", m});
  }
  {
    Mesh m;  // two quads crossing each other in depth
    m.Quad(At(-0.6f, -0.3f, 1.5f), At(-0.6f, 0.3f, 1.5f), At(0.4f, 0.3f, 3.5f), At(0.4f, -0.3f, 3.5f));
    m.Quad(At(-0.4f, -0.2f, 3.5f), At(-0.4f, 0.4f, 3.5f), At(0.6f, 0.4f, 1.5f), At(0.6f, -0.2f, 1.5f));
    cases.push_back({"intersecting quads", m});
  }
  cases.push_back({"half-folded net", BuildNet(HalfFoldedPose(kW, kH))});
  NetPose close = HalfFoldedPose(kW, kH);
  close.offset[2] = -1.2f;  // flaps reach through the front plane
  cases.push_back({"net through the front plane", BuildNet(close)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMatchesRayCast(c.mesh, kW, kH, p);
  }
}

TEST(Geometry, DepthOrderDoesNotDependOnDrawingOrder) {
  constexpr int kW = 32, kH = 32;
  const raster::Projection p = DefaultProjection(kW, kH);
  auto quad = [](Mesh& m, float x0, float x1, float z, float r, float g) {
    m.Quad(At(x0 * z, -0.2f * z, z, 0, 0, r, g, 0), At(x0 * z, 0.2f * z, z, 0, 0, r, g, 0),
           At(x1 * z, 0.2f * z, z, 0, 0, r, g, 0), At(x1 * z, -0.2f * z, z, 0, 0, r, g, 0));
  };
  for (const bool nearFirst : {true, false}) {
    Mesh m;
    if (nearFirst) quad(m, -0.3f, 0.1f, 2, 1, 0);
    quad(m, -0.1f, 0.3f, 3, 0, 1);
    if (!nearFirst) quad(m, -0.3f, 0.1f, 2, 1, 0);
    Canvas canvas(kW, kH);
    raster::DrawBatch(canvas.Target(), p, m.Batch());
    EXPECT_EQ(canvas.Rgb(13, 16), 0xFF0000u) << nearFirst;  // overlap: the nearer, red quad
    EXPECT_EQ(canvas.Rgb(20, 16), 0x00FF00u) << nearFirst;  // only the far quad
    EXPECT_EQ(canvas.Rgb(6, 16), 0xFF0000u) << nearFirst;
    EXPECT_FLOAT_EQ(canvas.Depth(13, 16), canvas.Depth(6, 16));
    EXPECT_LT(canvas.Depth(13, 16), canvas.Depth(20, 16));
  }
}

// The front-plane rectangle maps exactly onto the target, and moving it by a fraction of a pixel
// moves every edge by that fraction: one whole pixel moves the picture by exactly one pixel.
TEST(Geometry, PlaneShiftMovesEdgesBySubPixelAmounts) {
  constexpr int kW = 64, kH = 32;  // pixel widths 1/64 of a unit: the shifted planes are exact floats
  const raster::Projection base = DefaultProjection(kW, kH);
  const double leftEdge = 10.3, rightEdge = 40.6, topEdge = 5.2, bottomEdge = 20.9;  // pixels, unshifted
  Mesh m;
  m.Quad(AtPixel(base, kW, kH, leftEdge, bottomEdge, 2.5f), AtPixel(base, kW, kH, leftEdge, topEdge, 2.5f),
         AtPixel(base, kW, kH, rightEdge, topEdge, 2.5f), AtPixel(base, kW, kH, rightEdge, bottomEdge, 2.5f));
  const float pixel = (base.right - base.left) / kW;
  for (const double shift : {0.0, 0.125, 0.25, 0.5, 0.75, 0.875, 1.0, -0.375, 2.0}) {
    SCOPED_TRACE(shift);
    raster::Projection p = base;
    p.left += static_cast<float>(shift) * pixel, p.right += static_cast<float>(shift) * pixel;
    p.top += static_cast<float>(shift) * pixel, p.bottom += static_cast<float>(shift) * pixel;
    Canvas canvas(kW, kH);
    raster::DrawBatch(canvas.Target(), p, m.Batch());
    // Moving the plane right and up moves the picture left and down. Centres on a left or top edge
    // are inside, on a right or bottom edge outside.
    const int firstColumn = static_cast<int>(std::ceil(leftEdge - shift - 0.5));
    const int endColumn = static_cast<int>(std::ceil(rightEdge - shift - 0.5));
    const int firstRow = static_cast<int>(std::ceil(topEdge + shift - 0.5));
    const int endRow = static_cast<int>(std::ceil(bottomEdge + shift - 0.5));
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const bool inside = x >= firstColumn && x < endColumn && y >= firstRow && y < endRow;
        ASSERT_EQ(canvas.Covered(x, y), inside) << x << "," << y;
      }
    }
  }
}

TEST(Geometry, OnePixelShiftOfTexturedPerspectiveQuadShiftsThePicture) {
  constexpr int kW = 64, kH = 64;
  const std::vector<uint32_t> texels = MakeTexels(32, true);
  const raster::Texture texture{texels.data(), 32};
  Mesh m;  // tilted: z runs from 1.5 to 4 across the quad
  m.Quad(At(-0.5f, -0.4f, 1.5f, 0, 1), At(-0.5f, 0.5f, 1.5f, 0, 0), At(1.2f, 1.0f, 4, 1, 0), At(1.3f, -1.1f, 4, 1, 1));
  raster::Projection p = DefaultProjection(kW, kH);
  Canvas original(kW, kH), shifted(kW, kH);
  raster::DrawBatch(original.Target(), p, m.Batch(&texture));
  p.left += 1.0f / kW, p.right += 1.0f / kW;
  raster::DrawBatch(shifted.Target(), p, m.Batch(&texture));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x + 1 < kW; ++x) {
      ASSERT_EQ(shifted.Covered(x, y), original.Covered(x + 1, y)) << x << "," << y;
      const uint32_t a = shifted.Rgb(x, y), b = original.Rgb(x + 1, y);
      for (int s = 0; s <= 16; s += 8) ASSERT_NEAR(static_cast<int>((a >> s) & 0xFF), static_cast<int>((b >> s) & 0xFF), 1);
    }
  }
}

// Nothing here may crash, write outside the target or overflow (run under the sanitizers too).
TEST(Geometry, HugeAndDegenerateInputIsSafe) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float big = 3e38f;
  const raster::Vertex cases[][3] = {
      {At(0, 0, 2), At(0, 0, 2), At(0, 0, 2)},
      {At(-big, -big, 2), At(0, big, 2), At(big, -big, 2)},
      {At(-big, -big, big), At(0, big, big), At(big, -big, big)},
      {At(-1, -1, 1e-30f), At(0, 1, 1e-30f), At(1, -1, 1e-30f)},
      {At(-1, -1, 0), At(0, 1, 0), At(1, -1, 0)},
      {At(nan, 0, 2), At(0, 1, 2), At(1, 0, 2)},
      {At(inf, 0, 2), At(0, 1, 2), At(1, 0, 2)},
      {At(-1, -1, 2, nan, inf, nan, inf, -inf), At(-1, 1, 2, inf, -inf, 1e30f, -1e30f, 5), At(1, 1, 2, -inf, nan, 0, 0, 0)},
      {At(-1e7f, -1, 1.0001f), At(-1e7f, 1, 1.0001f), At(1e7f, 1, 99.999f)},
      {At(-0.5f, -0.5f, 2), At(-0.5f, 0.5f, 2), At(-0.5f + 1e-7f, 0.5f, 2)},
  };
  const std::vector<uint32_t> texels = MakeTexels(8, false);
  const raster::Texture texture{texels.data(), 8};
  for (const raster::PixelFormat format : {Xrgb32(), Bgr24(), Rgb565()}) {
    for (const auto& c : cases) {
      for (const int size : {1, 7}) {
        Canvas canvas(size, size, format);
        Mesh m;
        m.Triangle(c[0], c[1], c[2]);
        m.Triangle(c[0], c[2], c[1]);
        raster::DrawBatch(canvas.Target(), DefaultProjection(size, size), m.Batch(&texture));
        raster::DrawBatchReference(canvas.Target(), DefaultProjection(size, size), m.Batch(&texture));
        ASSERT_TRUE(canvas.PaddingIntact());
      }
    }
  }
  // Projections that cannot map onto the target draw nothing.
  Mesh m;
  m.Triangle(At(-1, -1, 2), At(-1, 1, 2), At(1, 1, 2));
  const raster::Projection bad[] = {{0.5f, -0.5f, -0.5f, 0.5f, 1, 100}, {-0.5f, 0.5f, -0.5f, 0.5f, 0, 100},
                                    {-0.5f, 0.5f, -0.5f, 0.5f, 1, 1}, {-0.5f, 0.5f, nan, 0.5f, 1, 100}};
  for (const raster::Projection& p : bad) {
    Canvas canvas(8, 8);
    raster::DrawBatch(canvas.Target(), p, m.Batch());
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) ASSERT_FALSE(canvas.Covered(x, y));
    }
  }
}

}  // namespace
