// Vector, matrix and quaternion arithmetic of the scene graph. Row vectors, as Direct3D: a point p
// maps to p * M, rows 0 to 2 of M are the images of the x, y and z axes and row 3 the translation.
// Coordinates are left-handed: +x right, +y up, +z away from the viewer.
#pragma once

#include <cmath>

#include "platform/retained.h"

namespace platform {

struct Vec3 {
  float x, y, z;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
// Unit vector along a, or zero for a zero vector.
inline Vec3 Normalized(Vec3 a) {
  float length = Length(a);
  return length > 0 ? a * (1.0f / length) : Vec3{0, 0, 0};
}

struct Mat4 {
  float m[4][4];

  static Mat4 Identity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}; }
  static Mat4 Scale(float sx, float sy, float sz) {
    return {{{sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, sz, 0}, {0, 0, 0, 1}}};
  }

  Vec3 Row(int i) const { return {m[i][0], m[i][1], m[i][2]}; }
  void SetRow(int i, Vec3 v) {
    m[i][0] = v.x;
    m[i][1] = v.y;
    m[i][2] = v.z;
  }
  Vec3 TransformPoint(Vec3 p) const {
    return {p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
            p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
            p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2]};
  }
  Vec3 TransformDirection(Vec3 d) const {
    return {d.x * m[0][0] + d.y * m[1][0] + d.z * m[2][0], d.x * m[0][1] + d.y * m[1][1] + d.z * m[2][1],
            d.x * m[0][2] + d.y * m[1][2] + d.z * m[2][2]};
  }
};

// a then b: p * (a * b) = (p * a) * b.
Mat4 operator*(const Mat4& a, const Mat4& b);
// Inverse of an affine transform (last column 0, 0, 0, 1); identity when singular.
Mat4 InverseAffine(const Mat4& a);
// The matrix that carries normals: the inverse transpose of the linear part, as a 3 x 3 in a Mat4.
Mat4 NormalMatrix(const Mat4& a);

// Rotation matrix of a unit quaternion. About +y by theta, (1, 0, 0) goes to (cos theta, 0, -sin theta).
Mat4 RotationOf(const D3DRMQUATERNION& q);
// Spherical linear interpolation from a to b along the shorter arc.
D3DRMQUATERNION Slerp(const D3DRMQUATERNION& a, const D3DRMQUATERNION& b, float t);

}  // namespace platform
