// The Retained-Mode objects. Ownership (each arrow one reference, never a cycle):
//   frame -> its children, visuals and lights       (a child keeps only a plain pointer to its parent,
//                                                    cleared when the parent goes)
//   mesh -> its faces and its material; face -> its texture; texture -> its surface
//   animation set -> its animations; animation -> its frame
//   viewport -> its device and camera; device -> its surface
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/math3d.h"
#include "platform/object.h"
#include "platform/raster/bands.h"
#include "platform/raster/raster.h"
#include "platform/retained.h"
#include "platform/surface.h"

namespace platform {

class Frame;

// The interface pointer of any of our objects back to its base, or null for a foreign pointer.
inline ObjectBase* BaseOf(IUnknown* object) { return object ? dynamic_cast<ObjectBase*>(object) : nullptr; }

class Material final : public IDirect3DRMMaterial, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMMaterial")
  explicit Material(float power) : power_(power) {}
  HRESULT SetSpecular(D3DVALUE r, D3DVALUE g, D3DVALUE b) override;
  HRESULT SetEmissive(D3DVALUE r, D3DVALUE g, D3DVALUE b) override;

  static Material* From(IDirect3DRMMaterial* m) { return m ? dynamic_cast<Material*>(m) : nullptr; }
  // Specular colour and power are kept for the record only: the device draws no highlights.
  float power_;
  Vec3 specular_{0, 0, 0};
  Vec3 emissive_{0, 0, 0};

 private:
  ~Material() override = default;
};

class Light final : public IDirect3DRMLight, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMLight")
  Light(D3DRMLIGHTTYPE type, Vec3 color) : type_(type), color_(color) {}
  static Light* From(IDirect3DRMLight* l) { return l ? dynamic_cast<Light*>(l) : nullptr; }
  D3DRMLIGHTTYPE type_;
  Vec3 color_;

 private:
  ~Light() override = default;
};

class Texture final : public IDirect3DRMTexture, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMTexture")
  explicit Texture(Surface* surface);  // takes a reference on the surface
  HRESULT Changed(BOOL pixels, BOOL palette) override;

  static Texture* From(IDirect3DRMTexture* t) { return t ? dynamic_cast<Texture*>(t) : nullptr; }
  // Converts the surface's pixels into texels; square power-of-two surfaces keep their texels one
  // to one, others are sampled onto the next power-of-two square.
  HRESULT Read();
  raster::Texture View() const {
    return raster::Texture{texels_.data(), size_, levels_, levelCount_, &MakeLevelOf, this};
  }
  // Makes the smaller levels up to `level` that this Read has not made yet.
  void MakeLevel(int32_t level) const;
  static void MakeLevelOf(const void* texture, int32_t level) { static_cast<const Texture*>(texture)->MakeLevel(level); }
  Surface* surface_;
  std::vector<uint32_t> texels_;  // 0x00RRGGBB
  int32_t size_ = 0;
  // The smaller levels for minified drawing: level k (k >= 1) holds (size_ >> k)^2 texels and starts
  // at levels_[k] inside smaller_; levels_[0] is texels_. Read makes levels 0 and 1; a smaller
  // level is made from the one above when a triangle first reads it, and stays until the next Read.
  // Bit k of madeLevels_ says level k is made.
  static constexpr int kMaxLevels = 15;  // 2^14 down to 1
  std::vector<uint32_t> smaller_;
  const uint32_t* levels_[kMaxLevels] = {};
  int32_t levelCount_ = 0;
  mutable std::atomic<uint32_t> madeLevels_{0};
  mutable std::mutex levelLock_;  // held while a level is made: two devices may draw with one texture

 private:
  ~Texture() override;
};

class Face final : public IDirect3DRMFace, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMFace")
  Face() = default;
  HRESULT SetTexture(IDirect3DRMTexture* texture) override;
  int GetVertexCount() override;
  HRESULT SetTextureCoordinates(DWORD index, D3DVALUE u, D3DVALUE v) override;

  static constexpr uint32_t g_faceNormal = 0xFFFFFFFFu;  // normal index: use the face's own normal
  std::vector<uint32_t> vertexIndex_, normalIndex_;      // into the mesh's tables
  std::vector<float> u_, v_;
  Vec3 faceNormal_{0, 0, -1};
  Texture* texture_ = nullptr;

 private:
  ~Face() override;
};

class FaceArray final : public IDirect3DRMFaceArray, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMFaceArray")
  explicit FaceArray(const std::vector<Face*>& faces);
  DWORD GetSize() override;
  HRESULT GetElement(DWORD index, IDirect3DRMFace** face) override;

 private:
  ~FaceArray() override;
  std::vector<Face*> faces_;
};

class VisualArray final : public IDirect3DRMVisualArray, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMVisualArray")
  explicit VisualArray(const std::vector<IDirect3DRMVisual*>& visuals);
  DWORD GetSize() override;
  HRESULT GetElement(DWORD index, IDirect3DRMVisual** visual) override;

 private:
  ~VisualArray() override;
  std::vector<IDirect3DRMVisual*> visuals_;
};

class MeshBuilder final : public IDirect3DRMMeshBuilder, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMMeshBuilder")
  MeshBuilder() = default;
  HRESULT AddFaces(DWORD vertexCount, D3DVECTOR* vertices, DWORD normalCount, D3DVECTOR* normals, DWORD* faceData,
                   IDirect3DRMFaceArray** faces) override;
  HRESULT GetFaces(IDirect3DRMFaceArray** faces) override;
  HRESULT Translate(D3DVALUE tx, D3DVALUE ty, D3DVALUE tz) override;
  HRESULT SetColorRGB(D3DVALUE r, D3DVALUE g, D3DVALUE b) override;
  HRESULT SetMaterial(IDirect3DRMMaterial* material) override;
  HRESULT SetPerspective(BOOL perspective) override;

  std::vector<Vec3> vertices_, normals_;
  std::vector<Face*> faces_;
  Vec3 color_{1, 1, 1};
  Material* material_ = nullptr;
  bool perspective_ = false;

 private:
  ~MeshBuilder() override;
};

class Frame final : public IDirect3DRMFrame, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMFrame")
  Frame() = default;
  HRESULT AddLight(IDirect3DRMLight* light) override;
  HRESULT AddVisual(IDirect3DRMVisual* visual) override;
  HRESULT GetVisuals(IDirect3DRMVisualArray** visuals) override;
  HRESULT DeleteVisual(IDirect3DRMVisual* visual) override;
  HRESULT AddScale(D3DRMCOMBINETYPE combine, D3DVALUE sx, D3DVALUE sy, D3DVALUE sz) override;
  HRESULT SetPosition(IDirect3DRMFrame* reference, D3DVALUE x, D3DVALUE y, D3DVALUE z) override;
  HRESULT SetOrientation(IDirect3DRMFrame* reference, D3DVALUE dx, D3DVALUE dy, D3DVALUE dz, D3DVALUE ux, D3DVALUE uy,
                         D3DVALUE uz) override;
  HRESULT SetMaterialMode(D3DRMMATERIALMODE mode) override;

  static Frame* From(IDirect3DRMFrame* f) { return f ? dynamic_cast<Frame*>(f) : nullptr; }
  // Makes child a child of this frame, which takes a reference on it; false (and nothing changed)
  // when the list of children cannot grow.
  bool Adopt(Frame* child);
  Mat4 World() const;
  // The rotation rows scaled by the frame's own axis scales, so that a new orientation keeps the
  // frame's scale.
  void SetRotationKeepingScale(const Mat4& rotation);
  // The material the frame gives the meshes it carries, or null to use each mesh's own.
  Material* MaterialForMeshes() const;

  Frame* parent_ = nullptr;  // not a reference
  std::vector<Frame*> children_;
  std::vector<IDirect3DRMVisual*> visuals_;
  std::vector<Light*> lights_;
  Mat4 local_ = Mat4::Identity();
  // Length of each of local_'s first three rows, kept as state rather than measured from the
  // matrix: re-measuring would feed each frame's rounding into the next, so the same time rendered
  // twice would not give the same picture.
  float axisScale_[3] = {1, 1, 1};
  D3DRMMATERIALMODE materialMode_ = D3DRMMATERIAL_FROMMESH;
  Material* material_ = nullptr;  // a frame's own material; none of our operations sets one

 private:
  ~Frame() override;
  // A child frame that only its parent still holds can never be given anything again; once it
  // carries no visual, light or child it draws nothing, so the parent lets it go. Without this
  // every panel rebuild would leave its emptied frames in the tree for the module's lifetime.
  void OnOneReferenceLeft() override;
};

struct PositionKey {
  float time;
  Vec3 position;
};
struct RotateKey {
  float time;
  D3DRMQUATERNION q;
};

class Animation final : public IDirect3DRMAnimation, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMAnimation")
  Animation() = default;
  HRESULT SetOptions(D3DRMANIMATIONOPTIONS options) override;
  HRESULT AddPositionKey(D3DVALUE time, D3DVALUE x, D3DVALUE y, D3DVALUE z) override;
  HRESULT AddRotateKey(D3DVALUE time, D3DRMQUATERNION* quaternion) override;
  HRESULT SetFrame(IDirect3DRMFrame* frame) override;

  static Animation* From(IDirect3DRMAnimation* a) { return a ? dynamic_cast<Animation*>(a) : nullptr; }
  // Places the frame for this time; false when there is no frame or no key.
  void Apply(float time);
  bool PositionAt(float time, Vec3* position) const;
  bool RotationAt(float time, D3DRMQUATERNION* q) const;

  D3DRMANIMATIONOPTIONS options_ = D3DRMANIMATION_CLOSED | D3DRMANIMATION_LINEARPOSITION;
  Frame* frame_ = nullptr;
  std::vector<PositionKey> positionKeys_;  // in time order; equal times keep the order they came in
  std::vector<RotateKey> rotateKeys_;

 private:
  ~Animation() override;
  float KeyTime(float time, float first, float last) const;
};

class AnimationSet final : public IDirect3DRMAnimationSet, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMAnimationSet")
  AnimationSet() = default;
  HRESULT AddAnimation(IDirect3DRMAnimation* animation) override;
  HRESULT DeleteAnimation(IDirect3DRMAnimation* animation) override;
  HRESULT SetTime(D3DVALUE time) override;

  std::vector<Animation*> animations_;
  float time_ = 0;

 private:
  ~AnimationSet() override;
};

class Device;

// Rows of the bands a render is drawn in (0: the measured default); the pictures are the same for
// every height. For the tests.
void SetBandRows(int32_t rows);

// Where a depth buffer may hold anything but the cleared value: a rectangle, and the parities of
// its rows that a draw wrote (bit 0 the even rows, bit 1 the odd ones), so that a clear after
// draws of one field's rows resets only those.
struct DepthDirt {
  raster::Rect rect{0, 0, 0, 0};
  uint32_t parities = 0;
  void Add(const raster::Rect& drawn, raster::RowSet rows) {
    if (drawn.Empty()) return;
    rect.Include(drawn);
    parities |= rows == raster::RowSet::kEven ? 1u : rows == raster::RowSet::kOdd ? 2u : 3u;
  }
  // Grows to cover `other` too (a reset of more than was written changes nothing).
  void Add(const DepthDirt& other) {
    if (other.rect.Empty()) return;
    rect.Include(other.rect);
    parities |= other.parities;
  }
};

class Viewport final : public IDirect3DRMViewport, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMViewport")
  Viewport(Device* device, Frame* camera, DWORD x, DWORD y, DWORD width, DWORD height);
  HRESULT Clear() override;
  HRESULT Clear(DWORD flags) override;
  HRESULT Render(IDirect3DRMFrame* scene) override;
  HRESULT GetTouchedRect(RECT* rect) override;
  HRESULT SetRenderedRows(DWORD rows) override;
  HRESULT GetDrawnPixels(D3DRMDRAWNPIXELS* drawn) override;
  HRESULT RenderPasses(IDirect3DRMFrame* scene, DWORD count, const D3DRMPLANE* planes, D3DRMPASSCALLBACK callback,
                       void* context) override;
  HRESULT SetBack(D3DVALUE back) override;
  HRESULT GetPlane(D3DVALUE* left, D3DVALUE* right, D3DVALUE* bottom, D3DVALUE* top) override;
  HRESULT SetPlane(D3DVALUE left, D3DVALUE right, D3DVALUE bottom, D3DVALUE top) override;
  DWORD GetWidth() override;
  DWORD GetHeight() override;

  static Viewport* From(IDirect3DRMViewport* v) { return v ? dynamic_cast<Viewport*>(v) : nullptr; }
  raster::Target Target();

  Device* device_;
  Frame* camera_;
  DWORD x_, y_, width_, height_;
  float left_, right_, bottom_, top_;
  float front_ = 1.0f, back_ = 100.0f;
  std::vector<float> ownDepth_;  // only for a viewport smaller than its device
  std::vector<uint64_t> ownDrawn_;  // its drawn-pixel bits (raster::Target::drawn), beside ownDepth_
  // Where the depth buffer this viewport draws with may hold anything but the cleared value.
  DepthDirt ownDepthDirty_;
  // Where a Clear asked for the depth reset and the next use of the buffer has not yet done it.
  DepthDirt ownDepthPending_;
  raster::Rect touched_{0, 0, 0, 0};  // what the last Render may have changed
  D3DRMPLANE passPlanes_[D3DRMMAXPASSES] = {};  // the last RenderPasses' planes, for inspection
  DWORD passCount_ = 0;
  raster::RowSet rows_ = raster::RowSet::kAll;
  DepthDirt& DepthDirty();
  DepthDirt& DepthPending();
  // Does the reset a Clear left pending, for a reader of the depth buffer or the drawn bits.
  void ClearPending();

 private:
  ~Viewport() override;
  // Sets up the scene's triangles in `setUp`, `touched` growing to cover them. With `overflow`
  // given, a batch the lists have no room for ends the set-up with *overflow set; without it, what
  // is set up is drawn and the batch after it, whole.
  HRESULT RenderScene(IDirect3DRMFrame* scene, const raster::Projection& projection, raster::SetUpBatches& setUp,
                      raster::Rect& touched, bool* overflow);
};

class Device final : public IDirect3DRMDevice, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRMDevice")
  explicit Device(Surface* surface);  // takes a reference on the surface
  DWORD GetWidth() override;
  DWORD GetHeight() override;
  HRESULT SetQuality(D3DRMRENDERQUALITY quality) override;
  HRESULT SetTextureQuality(D3DRMTEXTUREQUALITY quality) override;
  HRESULT SetShades(DWORD shades) override;

  static Device* From(IDirect3DRMDevice* d) { return d ? dynamic_cast<Device*>(d) : nullptr; }

  struct Placed {
    Frame* frame;
    Mat4 world;
  };
  struct DirectionalLight {
    Vec3 towardLight;  // unit vector against the light's direction
    Vec3 color;
  };
  // Working storage of Render, kept so that a steady frame allocates nothing.
  struct Scratch {
    std::vector<Placed> stack, placed;
    std::vector<DirectionalLight> lights;
    std::vector<Texture*> textures;
    std::vector<raster::Vertex> vertices;
    std::vector<uint32_t> indices;
    raster::SetUpBatches setUp;  // the render's triangles, drawn band by band once all are set up
    // RenderPasses' triangles, one list a pass, all set up before the first band is drawn.
    raster::SetUpBatches passes[D3DRMMAXPASSES];
  };

  Surface* surface_;
  std::vector<float> depth_;  // width x height, for the raster target
  std::vector<uint64_t> drawn_;  // the drawn-pixel bits beside depth_ (raster::Target::drawn)
  // Where depth_ may hold anything but the cleared value: a clear resets only that part.
  DepthDirt depthDirty_;
  DepthDirt depthPending_;  // as Viewport::ownDepthPending_
  D3DRMRENDERQUALITY quality_ = D3DRMSHADE_FLAT | D3DRMLIGHT_ON | D3DRMFILL_SOLID;
  D3DRMTEXTUREQUALITY textureQuality_ = D3DRMTEXTURE_NEAREST;
  DWORD shades_ = 32;
  Scratch scratch_;

 private:
  ~Device() override;
};

class RetainedMode final : public IDirect3DRM, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirect3DRM")
  RetainedMode() = default;
  HRESULT CreateFrame(IDirect3DRMFrame* parent, IDirect3DRMFrame** frame) override;
  HRESULT CreateMeshBuilder(IDirect3DRMMeshBuilder** meshBuilder) override;
  HRESULT CreateAnimation(IDirect3DRMAnimation** animation) override;
  HRESULT CreateAnimationSet(IDirect3DRMAnimationSet** animationSet) override;
  HRESULT CreateLightRGB(D3DRMLIGHTTYPE type, D3DVALUE r, D3DVALUE g, D3DVALUE b, IDirect3DRMLight** light) override;
  HRESULT CreateMaterial(D3DVALUE power, IDirect3DRMMaterial** material) override;
  HRESULT CreateDeviceFromSurface(GUID* guid, IDirectDraw* ddraw, IDirectDrawSurface* surface,
                                  IDirect3DRMDevice** device) override;
  HRESULT CreateTextureFromSurface(IDirectDrawSurface* surface, IDirect3DRMTexture** texture) override;
  HRESULT CreateViewport(IDirect3DRMDevice* device, IDirect3DRMFrame* camera, DWORD x, DWORD y, DWORD width,
                         DWORD height, IDirect3DRMViewport** viewport) override;
  HRESULT SetDefaultTextureColors(DWORD colors) override;
  HRESULT SetDefaultTextureShades(DWORD shades) override;

  DWORD textureColors_ = 8, textureShades_ = 16;

 private:
  ~RetainedMode() override = default;
};

}  // namespace platform
