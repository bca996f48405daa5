// Frames, mesh builders, faces, the two arrays, lights and materials.
#include <algorithm>
#include <cmath>
#include <new>

#include "platform/no_throw.h"
#include "platform/retained_objects.h"

namespace platform {

// ---- material ------------------------------------------------------------------------------

HRESULT Material::SetSpecular(D3DVALUE r, D3DVALUE g, D3DVALUE b) {
  // A nonzero result from SeamCall goes straight back to the caller before any state is touched.
  // The other methods here that return an HRESULT start the same way.
  if (HRESULT hr = SeamCall("IDirect3DRMMaterial::SetSpecular", this)) return hr;
  // Stored as given, with no clamping, unlike the mesh color in SetColorRGB.
  specular_ = {r, g, b};
  return D3DRM_OK;
}

HRESULT Material::SetEmissive(D3DVALUE r, D3DVALUE g, D3DVALUE b) {
  if (HRESULT hr = SeamCall("IDirect3DRMMaterial::SetEmissive", this)) return hr;
  emissive_ = {r, g, b};
  return D3DRM_OK;
}

// ---- face ----------------------------------------------------------------------------------

Face::~Face() { UnrefAndClear(texture_); }

// Null is a valid argument and clears the texture. A non-null pointer that Texture::From does not
// accept is refused, and the current texture stays.
HRESULT Face::SetTexture(IDirect3DRMTexture* texture) {
  if (HRESULT hr = SeamCall("IDirect3DRMFace::SetTexture", this)) return hr;
  Texture* t = Texture::From(texture);
  if (texture && !t) return D3DRMERR_BADOBJECT;
  // The new texture gains its reference before the old one loses its own. Setting the same texture
  // again could otherwise free it between the two steps.
  if (t) t->Ref();
  UnrefAndClear(texture_);
  texture_ = t;
  return D3DRM_OK;
}

int Face::GetVertexCount() {
  // The return value is a count, so there is no way to pass on a SeamCall failure and its result
  // is dropped.
  SeamCall("IDirect3DRMFace::GetVertexCount", this);
  return static_cast<int>(vertexIndex_.size());
}

HRESULT Face::SetTextureCoordinates(DWORD index, D3DVALUE u, D3DVALUE v) {
  if (HRESULT hr = SeamCall("IDirect3DRMFace::SetTextureCoordinates", this)) return hr;
  // AddFaces gives u_ and v_ the same length, one entry per corner, so a single check covers both.
  if (index >= u_.size()) return D3DRMERR_BADVALUE;
  u_[index] = u;
  v_[index] = v;
  return D3DRM_OK;
}

// ---- arrays --------------------------------------------------------------------------------

FaceArray::FaceArray(const std::vector<Face*>& faces) : faces_(faces) {
  // The array holds its own reference on each face, so its elements stay valid even if the mesh
  // builder goes away first. The destructor gives these back.
  for (Face* f : faces_) f->Ref();
}

FaceArray::~FaceArray() {
  for (Face* f : faces_) f->Unref();
}

DWORD FaceArray::GetSize() {
  SeamCall("IDirect3DRMFaceArray::GetSize", this);
  return static_cast<DWORD>(faces_.size());
}

HRESULT FaceArray::GetElement(DWORD index, IDirect3DRMFace** face) {
  if (HRESULT hr = SeamCall("IDirect3DRMFaceArray::GetElement", this)) return hr;
  if (!face) return D3DRMERR_BADVALUE;
  *face = nullptr;
  if (index >= faces_.size()) return D3DRMERR_BADVALUE;
  // The caller receives a reference of its own and has to release it. On a bad index the output
  // has already been set to null.
  faces_[index]->Ref();
  *face = faces_[index];
  return D3DRM_OK;
}

VisualArray::VisualArray(const std::vector<IDirect3DRMVisual*>& visuals) : visuals_(visuals) {
  // A visual for which BaseOf finds no counted base is listed without a reference. The destructor
  // makes the same test, so the counts balance.
  for (IDirect3DRMVisual* v : visuals_)
    if (ObjectBase* b = BaseOf(v)) b->Ref();
}

VisualArray::~VisualArray() {
  for (IDirect3DRMVisual* v : visuals_)
    if (ObjectBase* b = BaseOf(v)) b->Unref();
}

DWORD VisualArray::GetSize() {
  SeamCall("IDirect3DRMVisualArray::GetSize", this);
  return static_cast<DWORD>(visuals_.size());
}

HRESULT VisualArray::GetElement(DWORD index, IDirect3DRMVisual** visual) {
  if (HRESULT hr = SeamCall("IDirect3DRMVisualArray::GetElement", this)) return hr;
  if (!visual) return D3DRMERR_BADVALUE;
  *visual = nullptr;
  if (index >= visuals_.size()) return D3DRMERR_BADVALUE;
  if (ObjectBase* b = BaseOf(visuals_[index])) b->Ref();
  *visual = visuals_[index];
  return D3DRM_OK;
}

// ---- mesh builder --------------------------------------------------------------------------

MeshBuilder::~MeshBuilder() {
  // Drops the reference each face was created with, which AddFaces handed to faces_. A face still
  // held by a FaceArray lives on.
  for (Face* f : faces_) f->Unref();
  UnrefAndClear(material_);
}

namespace {

// Newell's normal of a polygon, unit length; for a face clockwise as seen from -z it points to -z.
Vec3 PolygonNormal(const std::vector<Vec3>& vertices, const std::vector<uint32_t>& index) {
  // Sums one term per edge, with the modulo closing the polygon from last corner to first. For the
  // square (0,0,0), (0,1,0), (1,1,0), (1,0,0), only the second edge counts: (0 - 1) * (1 + 1) = -2
  // in z, which normalizes to (0,0,-1). Using all edges means that three collinear corners at the
  // start do no harm.
  Vec3 n{0, 0, 0};
  for (size_t i = 0; i < index.size(); ++i) {
    Vec3 a = vertices[index[i]], b = vertices[index[(i + 1) % index.size()]];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return Normalized(n);
}

}  // namespace

// The face data is a run of faces, each a corner count followed by its corners, ended by a count
// of zero. A corner is one vertex index, or a vertex and normal index pair when normals are given.
// So 3 0 1 2 0 is one triangle without normals, and 3 0 0 1 0 2 0 0 is the same triangle with all
// corners on normal 0.
HRESULT MeshBuilder::AddFaces(DWORD vertexCount, D3DVECTOR* vertices, DWORD normalCount, D3DVECTOR* normals,
                              DWORD* faceData, IDirect3DRMFaceArray** faces) {
  if (HRESULT hr = SeamCall("IDirect3DRMMeshBuilder::AddFaces", this)) return hr;
  if (faces) *faces = nullptr;
  if ((vertexCount && !vertices) || (normalCount && !normals) || !faceData) return D3DRMERR_BADVALUE;
  // Without normals the face data holds vertex indices only, and each face gets its own normal.
  const bool pairs = normalCount > 0;
  // Indices in the face data count from the start of this block, while the mesh keeps one shared
  // list. With 4 vertices already present, index 2 becomes 6. The two bases also mark where to cut
  // back on failure.
  const uint32_t vertexBase = static_cast<uint32_t>(vertices_.size());
  const uint32_t normalBase = static_cast<uint32_t>(normals_.size());
  // Check everything before changing anything, so a bad block leaves the mesh as it was.
  size_t position = 0, faceCount = 0;
  // This pass only validates and counts. The second pass below must step through the data in
  // exactly the same way, as it repeats none of these checks.
  while (DWORD n = faceData[position++]) {
    if (n < 3) return D3DRMERR_BADVALUE;
    for (DWORD k = 0; k < n; ++k) {
      if (faceData[position] >= vertexCount) return D3DRMERR_BADVALUE;
      if (pairs && faceData[position + 1] >= normalCount) return D3DRMERR_BADVALUE;
      position += pairs ? 2 : 1;
    }
    ++faceCount;
  }
  std::vector<Face*> added;
  try {
    // Both reservations matter. The first ensures that push_back cannot throw and lose a face just
    // created; the second lets the final insert into faces_ run outside the try block without
    // allocating.
    added.reserve(faceCount);
    faces_.reserve(faces_.size() + faceCount);
    for (DWORD i = 0; i < vertexCount; ++i) vertices_.push_back({vertices[i].x, vertices[i].y, vertices[i].z});
    for (DWORD i = 0; i < normalCount; ++i)
      normals_.push_back(Normalized(Vec3{normals[i].x, normals[i].y, normals[i].z}));
    position = 0;
    while (DWORD n = faceData[position++]) {
      Face* face = new Face();
      added.push_back(face);
      for (DWORD k = 0; k < n; ++k) {
        face->vertexIndex_.push_back(vertexBase + faceData[position]);
        // Without normals, g_faceNormal takes the place of an index, marking the corner as using
        // the face's own normal.
        face->normalIndex_.push_back(pairs ? normalBase + faceData[position + 1] : Face::g_faceNormal);
        position += pairs ? 2 : 1;
      }
      // Texture coordinates start at zero and get their final size here, which
      // SetTextureCoordinates relies on for its range check.
      face->u_.assign(n, 0.0f);
      face->v_.assign(n, 0.0f);
      // Needs the new vertices already appended, since vertexIndex_ holds indices into the whole
      // mesh list.
      face->faceNormal_ = PolygonNormal(vertices_, face->vertexIndex_);
    }
    // The last step that can throw, so on failure the caller's output is still null. The array
    // adds its own references to those in added.
    if (faces) *faces = new FaceArray(added);
  } catch (...) {
    // The faces are not yet in faces_, so dropping their creation reference frees them. Cutting
    // both lists back to their old sizes restores the mesh.
    for (Face* f : added) f->Unref();
    vertices_.resize(vertexBase);
    normals_.resize(normalBase);
    return D3DRMERR_BADALLOC;
  }
  // The creation references move to faces_ with the pointers, so no Ref is needed.
  faces_.insert(faces_.end(), added.begin(), added.end());
  return D3DRM_OK;
}

HRESULT MeshBuilder::GetFaces(IDirect3DRMFaceArray** faces) {
  if (HRESULT hr = SeamCall("IDirect3DRMMeshBuilder::GetFaces", this)) return hr;
  if (!faces) return D3DRMERR_BADVALUE;
  // The array copies the face list: its constructor allocates too.
  *faces = MakeObject<FaceArray>(faces_);
  return *faces ? D3DRM_OK : D3DRMERR_BADALLOC;
}

HRESULT MeshBuilder::Translate(D3DVALUE tx, D3DVALUE ty, D3DVALUE tz) {
  if (HRESULT hr = SeamCall("IDirect3DRMMeshBuilder::Translate", this)) return hr;
  // Normals are left alone because moving a mesh does not turn it.
  for (Vec3& v : vertices_) v = v + Vec3{tx, ty, tz};
  return D3DRM_OK;
}

HRESULT MeshBuilder::SetColorRGB(D3DVALUE r, D3DVALUE g, D3DVALUE b) {
  if (HRESULT hr = SeamCall("IDirect3DRMMeshBuilder::SetColorRGB", this)) return hr;
  // Out of range components are pulled in rather than refused: 1.5 is stored as 1 and -0.2 as 0.
  color_ = {std::clamp(r, 0.0f, 1.0f), std::clamp(g, 0.0f, 1.0f), std::clamp(b, 0.0f, 1.0f)};
  return D3DRM_OK;
}

HRESULT MeshBuilder::SetMaterial(IDirect3DRMMaterial* material) {
  if (HRESULT hr = SeamCall("IDirect3DRMMeshBuilder::SetMaterial", this)) return hr;
  Material* m = Material::From(material);
  if (material && !m) return D3DRMERR_BADOBJECT;
  // Same order as in Face::SetTexture, so setting the current material again cannot free it. Null
  // clears the material.
  if (m) m->Ref();
  UnrefAndClear(material_);
  material_ = m;
  return D3DRM_OK;
}

HRESULT MeshBuilder::SetPerspective(BOOL perspective) {
  if (HRESULT hr = SeamCall("IDirect3DRMMeshBuilder::SetPerspective", this)) return hr;
  perspective_ = perspective != FALSE;
  return D3DRM_OK;
}

// ---- frame ---------------------------------------------------------------------------------

Frame::~Frame() {
  // parent_ is a plain pointer without a reference, so it must be cleared in children that outlive
  // this frame. Clearing it before Unref also makes OnOneReferenceLeft return at once for such a
  // child, instead of erasing from the list being walked.
  for (Frame* child : children_) {
    child->parent_ = nullptr;
    child->Unref();
  }
  for (IDirect3DRMVisual* v : visuals_)
    if (ObjectBase* b = BaseOf(v)) b->Unref();
  for (Light* l : lights_) l->Unref();
  UnrefAndClear(material_);
}

// Takes a frame out of the tree once its parent is the sole holder and it carries no children,
// visuals or lights. A material alone does not keep it. The effect can climb: if A holds B, B
// holds C, and only the tree refers to B and C, removing C leaves B empty, and B is then removed
// from A.
void Frame::OnOneReferenceLeft() {
  if (!parent_ || !children_.empty() || !visuals_.empty() || !lights_.empty()) return;
  Frame* parent = parent_;
  auto it = std::find(parent->children_.begin(), parent->children_.end(), this);
  if (it == parent->children_.end()) return;
  parent->children_.erase(it);
  parent_ = nullptr;
  // The parent may now be an empty frame that only its own parent holds.
  if (parent->Refs() == 1) parent->OnOneReferenceLeft();
  Unref();  // the parent's reference, the last: frees this frame
}

// Takes a reference only after the list has grown, so a false return leaves both frames unchanged.
// The child must come without a parent, because it is not removed from any earlier list.
bool Frame::Adopt(Frame* child) {
  if (!NoThrow(false, [&] {
        children_.push_back(child);
        return true;
      }))
    return false;
  child->Ref();
  child->parent_ = this;
  return true;
}

Mat4 Frame::World() const {
  // Points are row vectors, so the frame's own transform comes first and each ancestor is
  // multiplied on the right. A frame at x = 3 under a parent that scales by 2 and sits at x = 5
  // ends up at x = 3 * 2 + 5 = 11.
  Mat4 world = local_;
  for (const Frame* f = parent_; f; f = f->parent_) world = world * f->local_;
  return world;
}

void Frame::SetRotationKeepingScale(const Mat4& rotation) {
  // Rows 0 to 2 are the frame's axes and row 3 is its position, which stays. With axisScale_ {2,
  // 1, 1} and an identity rotation, row 0 becomes (2, 0, 0).
  for (int i = 0; i < 3; ++i) local_.SetRow(i, rotation.Row(i) * axisScale_[i]);
}

Material* Frame::MaterialForMeshes() const {
  switch (materialMode_) {
    case D3DRMMATERIAL_FROMPARENT:
      // Looks one level up only and takes the parent's own material_, whatever mode the parent is
      // in.
      return parent_ ? parent_->material_ : nullptr;
    case D3DRMMATERIAL_FROMFRAME:
      return material_;
    default:
      return nullptr;
  }
}

HRESULT Frame::AddLight(IDirect3DRMLight* light) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::AddLight", this)) return hr;
  Light* l = Light::From(light);
  if (!l) return D3DRMERR_BADOBJECT;
  // Adding a light twice succeeds without a second entry or reference, so the destructor releases
  // it once.
  if (std::find(lights_.begin(), lights_.end(), l) != lights_.end()) return D3DRM_OK;
  return NoThrow(D3DRMERR_BADALLOC, [&] {
    lights_.push_back(l);
    l->Ref();  // only once the list holds it
    return D3DRM_OK;
  });
}

HRESULT Frame::AddVisual(IDirect3DRMVisual* visual) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::AddVisual", this)) return hr;
  ObjectBase* base = BaseOf(visual);
  if (!base) return D3DRMERR_BADOBJECT;
  // A frame carried as a visual by itself or by one of its descendants would hold a reference on
  // itself through the tree and never be freed.
  if (Frame* asFrame = dynamic_cast<Frame*>(visual)) {
    for (const Frame* f = this; f; f = f->parent_)
      if (f == asFrame) return D3DRMERR_BADVALUE;
  }
  // Unlike lights, a visual may be listed more than once, with one reference per entry.
  return NoThrow(D3DRMERR_BADALLOC, [&] {
    visuals_.push_back(visual);
    base->Ref();  // only once the list holds it
    return D3DRM_OK;
  });
}

HRESULT Frame::GetVisuals(IDirect3DRMVisualArray** visuals) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::GetVisuals", this)) return hr;
  if (!visuals) return D3DRMERR_BADVALUE;
  *visuals = MakeObject<VisualArray>(visuals_);
  return *visuals ? D3DRM_OK : D3DRMERR_BADALLOC;
}

HRESULT Frame::DeleteVisual(IDirect3DRMVisual* visual) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::DeleteVisual", this)) return hr;
  // Finds the first matching entry only, so a visual added twice needs two calls. The pointer is
  // merely compared until a match proves that this frame holds it.
  auto it = std::find(visuals_.begin(), visuals_.end(), visual);
  if (it == visuals_.end()) return D3DRMERR_BADVALUE;
  visuals_.erase(it);
  if (ObjectBase* b = BaseOf(visual)) b->Unref();
  return D3DRM_OK;
}

HRESULT Frame::AddScale(D3DRMCOMBINETYPE combine, D3DVALUE sx, D3DVALUE sy, D3DVALUE sz) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::AddScale", this)) return hr;
  const Mat4 scale = Mat4::Scale(sx, sy, sz);
  switch (combine) {
    case D3DRMCOMBINE_REPLACE:
      // Replaces the whole transform, so rotation and position are lost as well. axisScale_ holds
      // lengths, hence the absolute values.
      local_ = scale;
      axisScale_[0] = std::fabs(sx), axisScale_[1] = std::fabs(sy), axisScale_[2] = std::fabs(sz);
      return D3DRM_OK;
    case D3DRMCOMBINE_BEFORE:
      // Scaling first stretches rows 0 to 2 and leaves the position alone, so the lengths simply
      // multiply: an axis at 2 scaled by -3 is recorded as 6.
      local_ = scale * local_;
      axisScale_[0] *= std::fabs(sx), axisScale_[1] *= std::fabs(sy), axisScale_[2] *= std::fabs(sz);
      return D3DRM_OK;
    case D3DRMCOMBINE_AFTER:
      // A scale after the rotation mixes the axes: the new lengths can only be measured.
      local_ = local_ * scale;
      for (int i = 0; i < 3; ++i) axisScale_[i] = Length(local_.Row(i));
      return D3DRM_OK;
    default:
      return D3DRMERR_BADVALUE;
  }
}

namespace {

// The reference frame's world transform; a null reference means the frame's parent.
bool ReferenceWorld(IDirect3DRMFrame* reference, const Frame* self, Mat4* world) {
  // Fails only for a non-null reference that Frame::From does not accept. A null reference on a
  // frame without a parent gives the identity, so the values are then in world space.
  if (reference) {
    Frame* r = Frame::From(reference);
    if (!r) return false;
    *world = r->World();
  } else {
    *world = self->parent_ ? self->parent_->World() : Mat4::Identity();
  }
  return true;
}

}  // namespace

HRESULT Frame::SetPosition(IDirect3DRMFrame* reference, D3DVALUE x, D3DVALUE y, D3DVALUE z) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::SetPosition", this)) return hr;
  Mat4 referenceWorld;
  if (!ReferenceWorld(reference, this, &referenceWorld)) return D3DRMERR_BADOBJECT;
  const Vec3 inWorld = referenceWorld.TransformPoint({x, y, z});
  const Mat4 parentWorld = parent_ ? parent_->World() : Mat4::Identity();
  // Goes through world space because the reference may be anywhere in the tree. With no rotation
  // or scale, x = 1 relative to a reference at 10 is 11 in the world, and under a parent at 4 the
  // stored x is 7. Only row 3 changes.
  local_.SetRow(3, InverseAffine(parentWorld).TransformPoint(inWorld));
  return D3DRM_OK;
}

HRESULT Frame::SetOrientation(IDirect3DRMFrame* reference, D3DVALUE dx, D3DVALUE dy, D3DVALUE dz, D3DVALUE ux,
                              D3DVALUE uy, D3DVALUE uz) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::SetOrientation", this)) return hr;
  Mat4 referenceWorld;
  if (!ReferenceWorld(reference, this, &referenceWorld)) return D3DRMERR_BADOBJECT;
  // The frame's +z along the direction and its +y as close to up as a right angle allows, both
  // taken in the reference frame and carried into world space.
  const Vec3 z = Normalized(referenceWorld.TransformDirection({dx, dy, dz}));
  const Vec3 up = referenceWorld.TransformDirection({ux, uy, uz});
  // The order of the factors fixes the handedness: up (0,1,0) and z (0,0,1) give x (1,0,0), and z
  // cross x then gives back (0,1,0).
  const Vec3 x = Normalized(Cross(up, z));
  // Catches a zero direction and an up vector that is zero or parallel to the direction, before
  // local_ is changed.
  if (Length(z) == 0 || Length(x) == 0) return D3DRMERR_BADVALUE;
  // z and x are unit length and at right angles, so y needs no normalizing.
  const Vec3 y = Cross(z, x);
  // Into the parent's space, keeping the frame's own scale on each axis.
  const Mat4 parentInverse = InverseAffine(parent_ ? parent_->World() : Mat4::Identity());
  const Vec3 axes[3] = {x, y, z};
  // Row 3 is not written, so turning the frame leaves its position alone.
  for (int i = 0; i < 3; ++i) local_.SetRow(i, parentInverse.TransformDirection(axes[i]) * axisScale_[i]);
  return D3DRM_OK;
}

HRESULT Frame::SetMaterialMode(D3DRMMATERIALMODE mode) {
  if (HRESULT hr = SeamCall("IDirect3DRMFrame::SetMaterialMode", this)) return hr;
  // D3DRMMATERIAL_FROMFRAME is the highest mode accepted; a larger value leaves the current mode
  // in place.
  if (mode > D3DRMMATERIAL_FROMFRAME) return D3DRMERR_BADVALUE;
  materialMode_ = mode;
  return D3DRM_OK;
}

}  // namespace platform
