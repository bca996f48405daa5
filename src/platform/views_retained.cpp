// Inspect views of Retained-Mode objects.
#include <algorithm>
#include <iterator>

#include "platform/views.h"
#include "platform/retained_objects.h"

namespace {

using namespace platform;

// Copies element by element with the same indices and no transpose, so the translation stays in
// row 3 as Matrix4 expects.
Matrix4 ToMatrix4(const Mat4& m) {
  Matrix4 out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = m.m[i][j];
  return out;
}

D3DVECTOR ToVector(Vec3 v) { return D3DVECTOR{v.x, v.y, v.z}; }

}  // namespace

// A failed check returns before the first write, so the caller's view keeps its earlier contents
// when the result is false.
bool Inspect(IDirect3DRMMaterial* object, MaterialView* view) {
  Material* m = Material::From(object);
  if (!m || !view) return false;
  view->power = m->power_;
  view->specular[0] = m->specular_.x, view->specular[1] = m->specular_.y, view->specular[2] = m->specular_.z;
  view->emissive[0] = m->emissive_.x, view->emissive[1] = m->emissive_.y, view->emissive[2] = m->emissive_.z;
  return true;
}

bool Inspect(IDirect3DRMMeshBuilder* object, MeshView* view) {
  MeshBuilder* mesh = object ? dynamic_cast<MeshBuilder*>(object) : nullptr;
  if (!mesh || !view) return false;
  view->color[0] = mesh->color_.x, view->color[1] = mesh->color_.y, view->color[2] = mesh->color_.z;
  view->material = mesh->material_;
  view->perspective = mesh->perspective_ ? TRUE : FALSE;
  // A view may be reused for another mesh. Without the clear, the new faces would be appended to
  // the old ones.
  view->faces.clear();
  for (const Face* face : mesh->faces_) {
    FaceView f;
    // Expands the mesh's shared vertices into one position and one normal per corner. vertexIndex_
    // and normalIndex_ run in parallel, so normalIndex_ must have an entry for each corner k.
    for (size_t k = 0; k < face->vertexIndex_.size(); ++k) {
      f.positions.push_back(ToVector(mesh->vertices_[face->vertexIndex_[k]]));
      const uint32_t n = face->normalIndex_[k];
      // g_faceNormal is a marker, not an index: it must be tested before normals_ is read, or the
      // lookup would use it as a subscript. Such corners get the face's own normal.
      f.normals.push_back(ToVector(n == Face::g_faceNormal ? face->faceNormal_ : mesh->normals_[n]));
    }
    f.u = face->u_;
    f.v = face->v_;
    f.texture = face->texture_;
    view->faces.push_back(std::move(f));
  }
  return true;
}

// The pointers are copied without an AddRef, so they are good only while the frame graph keeps
// those objects alive. The world matrix comes from World() at the time of the call, the local one
// straight from the field.
bool Inspect(IDirect3DRMFrame* object, FrameView* view) {
  Frame* frame = Frame::From(object);
  if (!frame || !view) return false;
  view->parent = frame->parent_;
  view->children.assign(frame->children_.begin(), frame->children_.end());
  view->visuals = frame->visuals_;
  view->lights.assign(frame->lights_.begin(), frame->lights_.end());
  view->materialMode = frame->materialMode_;
  view->local = ToMatrix4(frame->local_);
  view->world = ToMatrix4(frame->World());
  return true;
}

bool Inspect(IDirect3DRMAnimation* object, AnimationView* view) {
  Animation* a = Animation::From(object);
  if (!a || !view) return false;
  view->options = a->options_;
  view->frame = a->frame_;
  // Keys are copied in stored order with no sorting here, so the time order promised by the view
  // rests on how the animation keeps them.
  view->positionKeys.clear();
  for (const PositionKey& k : a->positionKeys_)
    view->positionKeys.push_back({k.time, k.position.x, k.position.y, k.position.z});
  view->rotateKeys.clear();
  for (const RotateKey& k : a->rotateKeys_) view->rotateKeys.push_back({k.time, k.q});
  return true;
}

bool Inspect(IDirect3DRMAnimationSet* object, AnimationSetView* view) {
  AnimationSet* set = object ? dynamic_cast<AnimationSet*>(object) : nullptr;
  if (!set || !view) return false;
  view->animations.assign(set->animations_.begin(), set->animations_.end());
  view->time = set->time_;
  return true;
}

bool Inspect(IDirect3DRMLight* object, LightView* view) {
  Light* light = Light::From(object);
  if (!light || !view) return false;
  view->type = light->type_;
  view->color[0] = light->color_.x, view->color[1] = light->color_.y, view->color[2] = light->color_.z;
  return true;
}

bool Inspect(IDirect3DRMDevice* object, DeviceView* view) {
  Device* device = Device::From(object);
  if (!device || !view) return false;
  // The size is read from the target surface on each call, so the device must still hold one.
  view->width = device->surface_->Width();
  view->height = device->surface_->Height();
  view->quality = device->quality_;
  view->textureQuality = device->textureQuality_;
  view->shades = device->shades_;
  view->surface = device->surface_;
  return true;
}

bool Inspect(IDirect3DRMViewport* object, ViewportView* view) {
  Viewport* v = Viewport::From(object);
  if (!v || !view) return false;
  view->width = v->width_;
  view->height = v->height_;
  view->left = v->left_, view->right = v->right_, view->bottom = v->bottom_, view->top = v->top_;
  view->front = v->front_;
  view->back = v->back_;
  view->camera = v->camera_;
  // Copies the whole array whatever passCount_ is, so read the planes together with passCount.
  std::copy(std::begin(v->passPlanes_), std::end(v->passPlanes_), std::begin(view->passPlanes));
  view->passCount = v->passCount_;
  return true;
}

bool Inspect(IDirect3DRM* object, RetainedView* view) {
  RetainedMode* rm = object ? dynamic_cast<RetainedMode*>(object) : nullptr;
  if (!rm || !view) return false;
  view->textureColors = rm->textureColors_;
  view->textureShades = rm->textureShades_;
  return true;
}

bool Inspect(IDirect3DRMTexture* object, TextureView* view) {
  Texture* t = Texture::From(object);
  if (!t || !view) return false;
  view->size = t->size_;
  view->texels = t->texels_;
  view->surface = t->surface_;
  view->levels.clear();
  // Read fills only levels 0 and 1, so the rest must be made before copying or they could show
  // zeros or texels of an earlier read. For size 8 there are 4 levels, and asking for level 3
  // makes 2 and 3. After a failed Read levelCount_ is 0: MakeLevel(-1) returns at once and the
  // loop copies nothing.
  t->MakeLevel(t->levelCount_ - 1);
  for (int32_t k = 1; k < t->levelCount_; ++k) {
    // Level k is a square of size_ >> k: with size 256, level 3 has edge 32 and 1024 texels.
    const size_t edge = static_cast<size_t>(t->size_ >> k);
    view->levels.emplace_back(t->levels_[k], t->levels_[k] + edge * edge);
  }
  return true;
}
