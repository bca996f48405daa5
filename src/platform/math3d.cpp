/*
 * Provides the matrix and quaternion arithmetic for 3D transforms. Points are row vectors, so a
 * matrix keeps its translation in row 3 and a product applies its left factor first. Both inverse
 * routines go through Invert3, which works in double precision, and they fall back to the identity
 * when the linear part cannot be inverted.
 */
#include "platform/math3d.h"

namespace platform {

// The result is built in a separate local, so assigning it back to an operand, as in a = a * b, is
// fine.
Mat4 operator*(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + a.m[i][3] * b.m[3][j];
  return r;
}

namespace {

// Inverse of the 3 x 3 linear part in double precision; false when singular.
bool Invert3(const Mat4& a, double out[3][3]) {
  const double m00 = a.m[0][0], m01 = a.m[0][1], m02 = a.m[0][2];
  const double m10 = a.m[1][0], m11 = a.m[1][1], m12 = a.m[1][2];
  const double m20 = a.m[2][0], m21 = a.m[2][1], m22 = a.m[2][2];
  // Cofactors of the first row; they give the determinant and are reused as the first column of
  // the inverse.
  const double c00 = m11 * m22 - m12 * m21, c01 = m12 * m20 - m10 * m22, c02 = m10 * m21 - m11 * m20;
  const double det = m00 * c00 + m01 * c01 + m02 * c02;
  // Only an exact zero counts as singular, so nearly flat matrices are still inverted. The finite
  // test catches NaN and infinite entries; out is left unwritten on failure.
  if (det == 0 || !std::isfinite(det)) return false;
  const double inv = 1.0 / det;
  out[0][0] = c00 * inv;
  out[0][1] = (m02 * m21 - m01 * m22) * inv;
  out[0][2] = (m01 * m12 - m02 * m11) * inv;
  out[1][0] = c01 * inv;
  out[1][1] = (m00 * m22 - m02 * m20) * inv;
  out[1][2] = (m02 * m10 - m00 * m12) * inv;
  out[2][0] = c02 * inv;
  out[2][1] = (m01 * m20 - m00 * m21) * inv;
  out[2][2] = (m00 * m11 - m01 * m10) * inv;
  return true;
}

}  // namespace

// Assumes the last column is 0, 0, 0, 1 and does not read it. A uniform scale of 2 with an x
// translation of 6 gives a scale of 0.5 and an x translation of -3.
Mat4 InverseAffine(const Mat4& a) {
  double inv[3][3];
  if (!Invert3(a, inv)) return Mat4::Identity();
  Mat4 r = Mat4::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = static_cast<float>(inv[i][j]);
  // Translation: -t * inverse(linear).
  for (int j = 0; j < 3; ++j)
    r.m[3][j] = static_cast<float>(-(a.m[3][0] * inv[0][j] + a.m[3][1] * inv[1][j] + a.m[3][2] * inv[2][j]));
  return r;
}

// Inverse transpose of the linear part, without translation, which keeps normals perpendicular
// under uneven scaling. The results are not unit length: a scale of 2 along x becomes 0.5.
Mat4 NormalMatrix(const Mat4& a) {
  double inv[3][3];
  if (!Invert3(a, inv)) return Mat4::Identity();
  Mat4 r = Mat4::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = static_cast<float>(inv[j][i]);
  return r;
}

// Expects a unit quaternion, as nothing is normalised here. With s = z = 0.7071 (90 degrees about
// z), row 0 becomes (0, 1, 0), so the x axis turns to y.
Mat4 RotationOf(const D3DRMQUATERNION& q) {
  const float s = q.s, x = q.v.x, y = q.v.y, z = q.v.z;
  // The transpose of the column-vector rotation matrix of q, because points are row vectors here.
  Mat4 r = Mat4::Identity();
  r.m[0][0] = 1 - 2 * (y * y + z * z);
  r.m[0][1] = 2 * (x * y + s * z);
  r.m[0][2] = 2 * (x * z - s * y);
  r.m[1][0] = 2 * (x * y - s * z);
  r.m[1][1] = 1 - 2 * (x * x + z * z);
  r.m[1][2] = 2 * (y * z + s * x);
  r.m[2][0] = 2 * (x * z + s * y);
  r.m[2][1] = 2 * (y * z - s * x);
  r.m[2][2] = 1 - 2 * (x * x + y * y);
  return r;
}

D3DRMQUATERNION Slerp(const D3DRMQUATERNION& a, const D3DRMQUATERNION& b, float t) {
  double bs = b.s, bx = b.v.x, by = b.v.y, bz = b.v.z;
  double cosine = a.s * bs + a.v.x * bx + a.v.y * by + a.v.z * bz;
  // q and -q are the same rotation; the negated end is the shorter way round.
  if (cosine < 0) {
    cosine = -cosine;
    bs = -bs, bx = -bx, by = -by, bz = -bz;
  }
  double wa, wb;
  // Below about 1.8 degrees between the quaternions the sine nears zero and the division loses
  // accuracy. This branch also keeps a cosine rounded above 1 away from acos, which would return
  // NaN.
  if (cosine > 0.9995) {
    wa = 1 - t;  // nearly the same rotation: linear, renormalised below
    wb = t;
  } else {
    const double angle = std::acos(cosine);
    const double sine = std::sin(angle);
    // At t = 0.5 and an angle of 90 degrees both weights are 0.7071, so the blend keeps unit
    // length.
    wa = std::sin((1 - t) * angle) / sine;
    wb = std::sin(t * angle) / sine;
  }
  double s = wa * a.s + wb * bs, x = wa * a.v.x + wb * bx, y = wa * a.v.y + wb * by, z = wa * a.v.z + wb * bz;
  const double length = std::sqrt(s * s + x * x + y * y + z * z);
  // The guard leaves an all-zero blend as it is instead of dividing by zero.
  if (length > 0) s /= length, x /= length, y /= length, z /= length;
  return D3DRMQUATERNION{static_cast<float>(s), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)}};
}

}  // namespace platform
