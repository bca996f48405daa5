// The effect's cross-shaped net of five double-faced unit panels, posed directly in camera space
// for rasterizer tests and benchmarks: flaps folded about their hinges away from the camera, the
// whole net scaled to the frame's proportions, turned, and placed 2 units in front of the camera.
#pragma once

#include <cmath>

#include "raster/canvas.h"

namespace rastertest {

struct NetPose {
  float fold = 0;                  // hinge angle of every flap, radians
  float scaleX = 2, scaleY = 2;    // 2 along the longer side of the frame
  float axis[3] = {0, 1, 0};       // turn of the whole net
  float turn = 0;                  // radians
  float offset[3] = {0, 0, 0};     // added to the net's centre, which sits at z = 2
  float emissive = 1;              // 1: every vertex lit white
};

struct Vec3 {
  double x, y, z;
};

inline Vec3 Rotate(const Vec3& p, const Vec3& axis, double angle) {
  const double n = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
  const Vec3 k{axis.x / n, axis.y / n, axis.z / n};
  const double c = std::cos(angle), s = std::sin(angle);
  const double dot = k.x * p.x + k.y * p.y + k.z * p.z;
  const Vec3 cross{k.y * p.z - k.z * p.y, k.z * p.x - k.x * p.z, k.x * p.y - k.y * p.x};
  return Vec3{p.x * c + cross.x * s + k.x * dot * (1 - c), p.y * c + cross.y * s + k.y * dot * (1 - c),
              p.z * c + cross.z * s + k.z * dot * (1 - c)};
}

// The net's five panels, two faces each (the second with reversed corners), two triangles per
// face. Texture coordinates as the effect gives them: (0.01, 0.99) at each panel's lower left.
inline Mesh BuildNet(const NetPose& pose) {
  // Centre panel, then flaps: hinge midpoint, outward direction, along-hinge direction.
  struct Panel {
    Vec3 hinge, out, along;
  };
  const Panel panels[5] = {{{0, -0.5, 0}, {0, 1, 0}, {1, 0, 0}},  // centre: spans "out" 0..1 from its bottom edge
                           {{-0.5, 0, 0}, {-1, 0, 0}, {0, 1, 0}},
                           {{0, -0.5, 0}, {0, -1, 0}, {1, 0, 0}},
                           {{0, 0.5, 0}, {0, 1, 0}, {1, 0, 0}},
                           {{0.5, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  const Vec3 axis{pose.axis[0], pose.axis[1], pose.axis[2]};
  // Light from the upper left, in front of the net; ambient keeps the flaps visible.
  const Vec3 toLight{-0.4, 0.5, -0.77};
  Mesh mesh;
  for (int p = 0; p < 5; ++p) {
    const Panel& panel = panels[p];
    const double angle = p == 0 ? 0.0 : pose.fold;
    // Folding turns "out" towards +z, away from the camera.
    const Vec3 out{panel.out.x * std::cos(angle), panel.out.y * std::cos(angle), std::sin(angle)};
    auto corner = [&](double t, double s) {
      // t: 0 at the hinge, 1 at the far edge; s: -0.5..0.5 along the hinge.
      Vec3 q{panel.hinge.x + out.x * t + panel.along.x * s, panel.hinge.y + out.y * t + panel.along.y * s,
             out.z * t};
      q = Vec3{q.x * pose.scaleX, q.y * pose.scaleY, q.z};
      q = Rotate(q, axis, pose.turn);
      return Vec3{q.x + pose.offset[0], q.y + pose.offset[1], q.z + 2.0 + pose.offset[2]};
    };
    // Corners by position in the unfolded net, so "lower left" means smallest x and y.
    Vec3 c[4];
    const double ts[2] = {0, 1}, ss[2] = {-0.5, 0.5};
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) c[i * 2 + j] = corner(ts[i], ss[j]);
    }
    // Sort the four corners into lower-left, upper-left, upper-right, lower-right of the flat net.
    Vec3 flat[4];
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        flat[i * 2 + j] = Vec3{panel.hinge.x + panel.out.x * ts[i] + panel.along.x * ss[j],
                               panel.hinge.y + panel.out.y * ts[i] + panel.along.y * ss[j], 0};
      }
    }
    int ll = 0, ul = 0, ur = 0, lr = 0;
    for (int i = 0; i < 4; ++i) {
      const bool left = flat[i].x < (flat[0].x + flat[1].x + flat[2].x + flat[3].x) / 4;
      const bool low = flat[i].y < (flat[0].y + flat[1].y + flat[2].y + flat[3].y) / 4;
      (left ? (low ? ll : ul) : (low ? lr : ur)) = i;
    }
    // Face normal for the lighting (both faces lit alike).
    const Vec3 e1{c[ul].x - c[ll].x, c[ul].y - c[ll].y, c[ul].z - c[ll].z};
    const Vec3 e2{c[lr].x - c[ll].x, c[lr].y - c[ll].y, c[lr].z - c[ll].z};
    Vec3 n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const double lambert = std::fabs(n.x * toLight.x + n.y * toLight.y + n.z * toLight.z) / length;
    const float lit = static_cast<float>(std::fmin(1.0, pose.emissive + 0.35 + 0.65 * lambert));
    auto vertex = [&](int i, float u, float v) {
      return At(static_cast<float>(c[i].x), static_cast<float>(c[i].y), static_cast<float>(c[i].z), u, v, lit, lit,
                lit);
    };
    mesh.Quad(vertex(ll, 0.01f, 0.99f), vertex(ul, 0.01f, 0.01f), vertex(ur, 0.99f, 0.01f), vertex(lr, 0.99f, 0.99f));
    // The reversed face: seen from the camera it is counter-clockwise and culled unless turned round.
    const raster::Vertex rlr = vertex(lr, 0.99f, 0.99f), rur = vertex(ur, 0.99f, 0.01f);
    const raster::Vertex rul = vertex(ul, 0.01f, 0.01f), rll = vertex(ll, 0.01f, 0.99f);
    mesh.Triangle(rlr, rur, rul);
    mesh.Triangle(rlr, rul, rll);
  }
  return mesh;
}

// The pose the benchmarks use: the transition at a quarter of its time, flaps half folded, the net
// 2.25 units further away and spun about the line of sight.
inline NetPose HalfFoldedPose(int width, int height) {
  NetPose pose;
  pose.fold = 0.785f;
  pose.scaleX = width >= height ? 2.0f : 2.0f * width / height;
  pose.scaleY = width >= height ? 2.0f * height / width : 2.0f;
  pose.axis[0] = 0.05f;
  pose.axis[1] = 0.1f;
  pose.axis[2] = 1.0f;
  pose.turn = 1.3f;
  pose.offset[0] = 0.0f;
  pose.offset[1] = 0.0f;
  pose.offset[2] = 2.25f;
  pose.emissive = 0;
  return pose;
}

}  // namespace rastertest
