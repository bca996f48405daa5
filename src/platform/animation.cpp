// Key-frame animations and animation sets.
//
// Position keys interpolate linearly or along a cubic Hermite spline through every key whose
// tangent at a key is the slope between its two neighbours, (p[k+1] - p[k-1]) / (t[k+1] - t[k-1]),
// per unit of time (one-sided at the ends), multiplied by each segment's length in time: unequal key
// spacing then neither overshoots nor bends the path. Rotation keys interpolate by spherical linear
// interpolation along the shorter arc. An open animation holds its first key before it and its last
// after it; a closed one repeats. Rotation keys set the frame's orientation (keeping its scale)
// and position keys its position relative to its parent, whichever kinds of key the animation has.
#include <algorithm>
#include <cmath>

#include "platform/no_throw.h"
#include "platform/retained_objects.h"

namespace platform {

namespace {

// The segment [k, k + 1] that holds time, and the fraction into it; keys must not be empty.
// Returns false when time lies at or outside the ends (then k is the end key to hold).
template <class Key>
bool Segment(const std::vector<Key>& keys, float time, size_t* k, float* fraction) {
  if (time <= keys.front().time) {
    *k = 0;
    return false;
  }
  if (time >= keys.back().time) {
    *k = keys.size() - 1;
    return false;
  }
  // First key later than time; the one before it starts the segment.
  auto later = std::upper_bound(keys.begin(), keys.end(), time, [](float t, const Key& key) { return t < key.time; });
  size_t i = static_cast<size_t>(later - keys.begin()) - 1;
  const float length = keys[i + 1].time - keys[i].time;
  *k = i;
  *fraction = length > 0 ? (time - keys[i].time) / length : 1.0f;
  return true;
}

Vec3 Tangent(const std::vector<PositionKey>& keys, size_t k) {
  const size_t last = keys.size() - 1;
  const size_t before = k == 0 ? 0 : k - 1, after = k == last ? last : k + 1;
  const float span = keys[after].time - keys[before].time;
  if (span <= 0) return {0, 0, 0};
  return (keys[after].position - keys[before].position) * (1.0f / span);
}

template <class Key>
void InsertInTimeOrder(std::vector<Key>& keys, const Key& key) {
  auto at = std::upper_bound(keys.begin(), keys.end(), key.time, [](float t, const Key& k) { return t < k.time; });
  keys.insert(at, key);
}

}  // namespace

Animation::~Animation() { UnrefAndClear(frame_); }

HRESULT Animation::SetOptions(D3DRMANIMATIONOPTIONS options) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimation::SetOptions", this)) return hr;
  const D3DRMANIMATIONOPTIONS known = D3DRMANIMATION_OPEN | D3DRMANIMATION_CLOSED | D3DRMANIMATION_LINEARPOSITION |
                                      D3DRMANIMATION_SPLINEPOSITION | D3DRMANIMATION_SCALEANDROTATION |
                                      D3DRMANIMATION_POSITION;
  if ((options & ~known) || ((options & D3DRMANIMATION_OPEN) && (options & D3DRMANIMATION_CLOSED)) ||
      ((options & D3DRMANIMATION_LINEARPOSITION) && (options & D3DRMANIMATION_SPLINEPOSITION)))
    return D3DRMERR_BADVALUE;
  options_ = options;
  return D3DRM_OK;
}

HRESULT Animation::AddPositionKey(D3DVALUE time, D3DVALUE x, D3DVALUE y, D3DVALUE z) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimation::AddPositionKey", this)) return hr;
  return NoThrow(D3DRMERR_BADALLOC, [&] {
    InsertInTimeOrder(positionKeys_, PositionKey{time, {x, y, z}});
    return D3DRM_OK;
  });
}

HRESULT Animation::AddRotateKey(D3DVALUE time, D3DRMQUATERNION* quaternion) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimation::AddRotateKey", this)) return hr;
  if (!quaternion) return D3DRMERR_BADVALUE;
  D3DRMQUATERNION q = *quaternion;
  const float length = std::sqrt(q.s * q.s + q.v.x * q.v.x + q.v.y * q.v.y + q.v.z * q.v.z);
  if (!(length > 0)) return D3DRMERR_BADVALUE;
  q.s /= length, q.v.x /= length, q.v.y /= length, q.v.z /= length;
  return NoThrow(D3DRMERR_BADALLOC, [&] {
    InsertInTimeOrder(rotateKeys_, RotateKey{time, q});
    return D3DRM_OK;
  });
}

HRESULT Animation::SetFrame(IDirect3DRMFrame* frame) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimation::SetFrame", this)) return hr;
  Frame* f = Frame::From(frame);
  if (frame && !f) return D3DRMERR_BADOBJECT;
  if (f) f->Ref();
  UnrefAndClear(frame_);
  frame_ = f;
  return D3DRM_OK;
}

float Animation::KeyTime(float time, float first, float last) const {
  if (!(options_ & D3DRMANIMATION_CLOSED) || !(last > first)) return time;
  const float period = last - first;
  float into = std::fmod(time - first, period);
  if (into < 0) into += period;
  return first + into;
}

bool Animation::PositionAt(float time, Vec3* position) const {
  if (positionKeys_.empty()) return false;
  time = KeyTime(time, positionKeys_.front().time, positionKeys_.back().time);
  size_t k;
  float u = 0;
  if (!Segment(positionKeys_, time, &k, &u)) {
    *position = positionKeys_[k].position;
    return true;
  }
  const Vec3 p0 = positionKeys_[k].position, p1 = positionKeys_[k + 1].position;
  if (!(options_ & D3DRMANIMATION_SPLINEPOSITION)) {
    *position = p0 + (p1 - p0) * u;
    return true;
  }
  const float length = positionKeys_[k + 1].time - positionKeys_[k].time;
  const Vec3 m0 = Tangent(positionKeys_, k) * length, m1 = Tangent(positionKeys_, k + 1) * length;
  const float u2 = u * u, u3 = u2 * u;
  *position = p0 * (2 * u3 - 3 * u2 + 1) + m0 * (u3 - 2 * u2 + u) + p1 * (3 * u2 - 2 * u3) + m1 * (u3 - u2);
  return true;
}

bool Animation::RotationAt(float time, D3DRMQUATERNION* q) const {
  if (rotateKeys_.empty()) return false;
  time = KeyTime(time, rotateKeys_.front().time, rotateKeys_.back().time);
  size_t k;
  float u = 0;
  if (!Segment(rotateKeys_, time, &k, &u)) {
    *q = rotateKeys_[k].q;
    return true;
  }
  *q = Slerp(rotateKeys_[k].q, rotateKeys_[k + 1].q, u);
  return true;
}

void Animation::Apply(float time) {
  if (!frame_) return;
  D3DRMQUATERNION q;
  if (RotationAt(time, &q)) frame_->SetRotationKeepingScale(RotationOf(q));
  Vec3 position;
  if (PositionAt(time, &position)) frame_->local_.SetRow(3, position);
}

// ---- animation set -------------------------------------------------------------------------

AnimationSet::~AnimationSet() {
  for (Animation* a : animations_) a->Unref();
}

HRESULT AnimationSet::AddAnimation(IDirect3DRMAnimation* animation) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimationSet::AddAnimation", this)) return hr;
  Animation* a = Animation::From(animation);
  if (!a) return D3DRMERR_BADOBJECT;
  if (std::find(animations_.begin(), animations_.end(), a) != animations_.end()) return D3DRMERR_BADVALUE;
  return NoThrow(D3DRMERR_BADALLOC, [&] {
    animations_.push_back(a);
    a->Ref();  // only once the set holds it
    return D3DRM_OK;
  });
}

HRESULT AnimationSet::DeleteAnimation(IDirect3DRMAnimation* animation) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimationSet::DeleteAnimation", this)) return hr;
  Animation* a = Animation::From(animation);
  auto it = std::find(animations_.begin(), animations_.end(), a);
  if (!a || it == animations_.end()) return D3DRMERR_BADVALUE;
  animations_.erase(it);
  a->Unref();
  return D3DRM_OK;
}

HRESULT AnimationSet::SetTime(D3DVALUE time) {
  if (HRESULT hr = SeamCall("IDirect3DRMAnimationSet::SetTime", this)) return hr;
  time_ = time;
  for (Animation* a : animations_) a->Apply(time);
  return D3DRM_OK;
}

}  // namespace platform
