// Devices and viewports: Clear and Render. Render walks the tree from the given frame, places
// every frame in world space, collects the lights, lights every face vertex in world space,
// carries it into camera space and hands one batch per mesh and texture to the rasterizer.
//
// Lighting (Gouraud, per vertex): emissive + ambient + sum over directional lights of
// max(0, N . towardLight) x light colour, clamped to 1 per channel, times the mesh colour. Normals
// reach world space through the inverse transpose of the frame's transform and are renormalised,
// because frames may be scaled unevenly. A directional light shines along its frame's +z. There
// are no specular highlights: the material's specular colour and power are only kept.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "platform/fill.h"
#include "platform/no_throw.h"
#include "platform/retained_objects.h"
#include "platform/workers.h"

namespace platform {

// ---- device --------------------------------------------------------------------------------

// The reference on the surface is taken last, once nothing in the constructor can throw any more.
Device::Device(Surface* surface)
    : surface_(surface),
      depth_(static_cast<size_t>(surface->Width()) * surface->Height(), 0.0f),
      drawn_(static_cast<size_t>(raster::DrawnWords(static_cast<int32_t>(surface->Width()))) * surface->Height(), 0) {
  // Not yet cleared: all of it counts as written.
  depthDirty_.Add(raster::Rect{0, 0, static_cast<int32_t>(surface_->Width()), static_cast<int32_t>(surface_->Height())},
                  raster::RowSet::kAll);
  surface_->Ref();
}

Device::~Device() { UnrefAndClear(surface_); }

DWORD Device::GetWidth() {
  SeamCall("IDirect3DRMDevice::GetWidth", this);
  return surface_->Width();
}

DWORD Device::GetHeight() {
  SeamCall("IDirect3DRMDevice::GetHeight", this);
  return surface_->Height();
}

HRESULT Device::SetQuality(D3DRMRENDERQUALITY quality) {
  if (HRESULT hr = SeamCall("IDirect3DRMDevice::SetQuality", this)) return hr;
  quality_ = quality;
  return D3DRM_OK;
}

HRESULT Device::SetTextureQuality(D3DRMTEXTUREQUALITY quality) {
  if (HRESULT hr = SeamCall("IDirect3DRMDevice::SetTextureQuality", this)) return hr;
  if (quality != D3DRMTEXTURE_NEAREST && quality != D3DRMTEXTURE_LINEAR) return D3DRMERR_BADVALUE;
  textureQuality_ = quality;
  return D3DRM_OK;
}

HRESULT Device::SetShades(DWORD shades) {
  if (HRESULT hr = SeamCall("IDirect3DRMDevice::SetShades", this)) return hr;
  shades_ = shades;  // only palette devices would use it
  return D3DRM_OK;
}

// ---- viewport ------------------------------------------------------------------------------

namespace {

// Resets the depth and clears the drawn bits where `dirt` says a draw may have written, in the rows
// [rowBegin, rowEnd) only: elsewhere the values are still the cleared ones. The drawn bits are set
// only where the depth was written, so the same rows' words over the same columns hold all of
// them; a word that reaches past the columns holds no other bit.
void ClearDepthRows(const raster::Target& target, const DepthDirt& dirt, int32_t rowBegin, int32_t rowEnd) {
  const raster::Rect& r = dirt.rect;
  if (r.Empty()) return;
  const size_t span = static_cast<size_t>(r.x1 - r.x0);
  const size_t words = static_cast<size_t>(raster::DrawnWords(target.width));
  const size_t firstWord = static_cast<size_t>(r.x0) / 64, endWord = (static_cast<size_t>(r.x1) + 63) / 64;
  for (int32_t y = std::max(rowBegin, r.y0); y < std::min(rowEnd, r.y1); ++y)
    if (dirt.parities & (1u << (y & 1))) {
      FillWords(target.depth + static_cast<size_t>(y) * static_cast<size_t>(target.width) + r.x0,
                std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity()), span);
      FillZero(target.drawn + static_cast<size_t>(y) * words + firstWord, (endWord - firstWord) * sizeof(uint64_t));
    }
}

// Resets the depth where `pending` says, in the rows [rowBegin, rowEnd), spread over the workers.
void ClearDepthSpread(const raster::Target& target, const DepthDirt& pending, int32_t rowBegin, int32_t rowEnd) {
  const raster::Rect& r = pending.rect;
  const int32_t first = std::max(rowBegin, r.y0), end = std::min(rowEnd, r.y1);
  if (r.Empty() || first >= end) return;
  ForEachRowBand(first, end, r.x1 - r.x0,
                 [&](int32_t begin, int32_t stop) { ClearDepthRows(target, pending, begin, stop); });
}

}  // namespace

Viewport::Viewport(Device* device, Frame* camera, DWORD x, DWORD y, DWORD width, DWORD height)
    : device_(device), camera_(camera), x_(x), y_(y), width_(width), height_(height) {
  // The front-plane rectangle spans 1 unit along the longer side, centred on the line of sight.
  const float across = width >= height ? 0.5f : 0.5f * static_cast<float>(width) / static_cast<float>(height);
  const float up = width >= height ? 0.5f * static_cast<float>(height) / static_cast<float>(width) : 0.5f;
  left_ = -across;
  right_ = across;
  bottom_ = -up;
  top_ = up;
  if (x != 0 || y != 0 || width != device->surface_->Width() || height != device->surface_->Height()) {
    ownDepth_.assign(static_cast<size_t>(width) * height, 0.0f);
    ownDrawn_.assign(static_cast<size_t>(raster::DrawnWords(static_cast<int32_t>(width))) * height, 0);
    ownDepthDirty_.Add(raster::Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)},
                       raster::RowSet::kAll);
  }
  // The references last, once nothing in the constructor can throw any more.
  device_->Ref();
  camera_->Ref();
}

Viewport::~Viewport() {
  UnrefAndClear(device_);
  UnrefAndClear(camera_);
}

raster::Target Viewport::Target() {
  Surface* surface = device_->surface_;
  const PixelLayout& layout = surface->Layout();
  raster::Target target;
  target.color = surface->Pixels() + static_cast<ptrdiff_t>(y_) * surface->Pitch() + x_ * layout.bytesPerPixel;
  target.pitchBytes = surface->Pitch();
  target.width = static_cast<int32_t>(width_);
  target.height = static_cast<int32_t>(height_);
  target.format = raster::PixelFormat{layout.bitsPerPixel, layout.r.mask, layout.g.mask, layout.b.mask};
  target.depth = ownDepth_.empty() ? device_->depth_.data() : ownDepth_.data();
  target.drawn = ownDepth_.empty() ? device_->drawn_.data() : ownDrawn_.data();
  target.rows = rows_;
  return target;
}

// A viewport with a depth buffer of its own has its own record; the others share the device's,
// which they cover whole, so their coordinates are the device's.
DepthDirt& Viewport::DepthDirty() { return ownDepth_.empty() ? device_->depthDirty_ : ownDepthDirty_; }
DepthDirt& Viewport::DepthPending() { return ownDepth_.empty() ? device_->depthPending_ : ownDepthPending_; }

void Viewport::ClearPending() {
  DepthDirt& pending = DepthPending();
  if (pending.rect.Empty()) return;
  ClearDepthSpread(Target(), pending, INT32_MIN, INT32_MAX);
  pending = DepthDirt{};
}

HRESULT Viewport::Clear() { return Clear(D3DRMCLEAR_ALL); }

HRESULT Viewport::Clear(DWORD flags) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::Clear", this)) return hr;
  if (HRESULT hr = device_->surface_->CheckUsable()) return hr;
  const raster::Target target = Target();
  if (target.width <= 0 || target.height <= 0) return D3DRM_OK;
  if (flags & D3DRMCLEAR_TARGET) {
    const size_t rowBytes = static_cast<size_t>(target.width) * (target.format.bitsPerPixel / 8);
    for (int32_t y = 0; y < target.height; ++y)
      FillZero(target.color + static_cast<ptrdiff_t>(y) * target.pitchBytes, rowBytes);
  }
  if (flags & D3DRMCLEAR_ZBUFFER) {
    // Done by the next use of the depth buffer or the drawn bits: a render resets each band's rows
    // just before it draws them, while they are in the caches.
    DepthPending().Add(DepthDirty());
    DepthDirty() = DepthDirt{};
  }
  return D3DRM_OK;
}

HRESULT Viewport::GetTouchedRect(RECT* rect) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::GetTouchedRect", this)) return hr;
  if (!rect) return D3DRMERR_BADVALUE;
  if (touched_.Empty())
    *rect = RECT{0, 0, 0, 0};
  else
    *rect = RECT{touched_.x0, touched_.y0, touched_.x1, touched_.y1};
  return D3DRM_OK;
}

HRESULT Viewport::GetDrawnPixels(D3DRMDRAWNPIXELS* drawn) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::GetDrawnPixels", this)) return hr;
  if (!drawn) return D3DRMERR_BADVALUE;
  ClearPending();
  const raster::Target target = Target();
  drawn->bits = target.drawn;
  drawn->wordsPerRow = static_cast<DWORD>(raster::DrawnWords(target.width));
  drawn->width = width_;
  drawn->height = height_;
  return D3DRM_OK;
}

HRESULT Viewport::SetRenderedRows(DWORD rows) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::SetRenderedRows", this)) return hr;
  switch (rows) {
    case D3DRMROWS_ALL: rows_ = raster::RowSet::kAll; return D3DRM_OK;
    case D3DRMROWS_EVEN: rows_ = raster::RowSet::kEven; return D3DRM_OK;
    case D3DRMROWS_ODD: rows_ = raster::RowSet::kOdd; return D3DRM_OK;
    default: return D3DRMERR_BADVALUE;
  }
}

HRESULT Viewport::SetBack(D3DVALUE back) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::SetBack", this)) return hr;
  if (!(back > front_)) return D3DRMERR_BADVALUE;
  back_ = back;
  return D3DRM_OK;
}

HRESULT Viewport::GetPlane(D3DVALUE* left, D3DVALUE* right, D3DVALUE* bottom, D3DVALUE* top) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::GetPlane", this)) return hr;
  if (!left || !right || !bottom || !top) return D3DRMERR_BADVALUE;
  *left = left_;
  *right = right_;
  *bottom = bottom_;
  *top = top_;
  return D3DRM_OK;
}

HRESULT Viewport::SetPlane(D3DVALUE left, D3DVALUE right, D3DVALUE bottom, D3DVALUE top) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::SetPlane", this)) return hr;
  if (!(right > left) || !(top > bottom)) return D3DRMERR_BADVALUE;
  left_ = left;
  right_ = right;
  bottom_ = bottom;
  top_ = top;
  return D3DRM_OK;
}

DWORD Viewport::GetWidth() {
  SeamCall("IDirect3DRMViewport::GetWidth", this);
  return width_;
}

DWORD Viewport::GetHeight() {
  SeamCall("IDirect3DRMViewport::GetHeight", this);
  return height_;
}

namespace {

struct Lighting {
  Vec3 ambient;
  const std::vector<Device::DirectionalLight>* directional;
  bool on;
};

Vec3 LitColour(const Lighting& lighting, Vec3 emissive, Vec3 normal, Vec3 colour) {
  if (!lighting.on) return colour;
  Vec3 sum = emissive + lighting.ambient;
  for (const Device::DirectionalLight& light : *lighting.directional) {
    const float facing = Dot(normal, light.towardLight);
    if (facing > 0) sum = sum + light.color * facing;
  }
  return {std::min(sum.x, 1.0f) * colour.x, std::min(sum.y, 1.0f) * colour.y, std::min(sum.z, 1.0f) * colour.z};
}

}  // namespace

namespace {

std::atomic<int32_t> g_bandRows{0};

// Rows of one band, the piece of a render one thread draws at a time: measured at 1080p, bands of
// 16 to 32 rows keep a band's depth, colour and drawn bits in the nearest caches and still give
// every thread several bands where the net covers only part of the frame.
constexpr int32_t kBandRows = 24;
// Rows of one band of RenderPasses, whose depth, colour and the caller's sums stay in the caches for
// all its passes: measured on one core at 1080p with eight passes, bands of 4 to 32 rows take the
// same time within a few per cent (16 the least), 64 rows are 5 to 10 % slower.
constexpr int32_t kPassBandRows = 16;

// Draws the render's triangles into `target` a band at a time, the bands spread over the worker
// threads, each band's part of the clear that is still `pending` done just before the band is drawn,
// and the rest of it after; then nothing is pending.
void DrawBands(raster::SetUpBatches& setUp, const raster::Target& target, DepthDirt& pending) {
  const int32_t first = setUp.FirstRow(), end = setUp.EndRow();
  if (first < end) {
    const int32_t set = g_bandRows.load(std::memory_order_relaxed);
    const int32_t rows = set > 0 ? set : kBandRows;
    const int32_t bands = (end - first + rows - 1) / rows;
    ForEachTask(bands, [&](int32_t band) {
      const int32_t begin = first + band * rows, stop = std::min(end, begin + rows);
      ClearDepthRows(target, pending, begin, stop);
      setUp.DrawRows(begin, stop);
    });
    ClearDepthSpread(target, pending, INT32_MIN, first);
    ClearDepthSpread(target, pending, end, INT32_MAX);
  } else {
    ClearDepthSpread(target, pending, INT32_MIN, INT32_MAX);
  }
  pending = DepthDirt{};
  setUp.Reset();
}

}  // namespace

void SetBandRows(int32_t rows) { g_bandRows.store(rows > 0 ? rows : 0, std::memory_order_relaxed); }

HRESULT Viewport::Render(IDirect3DRMFrame* sceneFrame) {
  touched_ = raster::Rect{0, 0, 0, 0};
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::Render", this)) return hr;
  // The scratch lists grow with the scene; a render that cannot have the memory draws part of the
  // scene and fails, and the next render starts afresh. What it drew counts as drawn either way.
  Device::Scratch& s = device_->scratch_;
  s.setUp.Reset();
  const raster::Projection projection{left_, right_, bottom_, top_, front_, back_};
  const HRESULT hr =
      NoThrow(D3DRMERR_BADALLOC, [&] { return RenderScene(sceneFrame, projection, s.setUp, touched_, nullptr); });
  DrawBands(s.setUp, Target(), DepthPending());
  DepthDirty().Add(touched_, rows_);
  return hr;
}

HRESULT Viewport::RenderPasses(IDirect3DRMFrame* sceneFrame, DWORD count, const D3DRMPLANE* planes,
                               D3DRMPASSCALLBACK callback, void* context) {
  if (HRESULT hr = SeamCall("IDirect3DRMViewport::RenderPasses", this)) return hr;
  if (count == 0 || count > D3DRMMAXPASSES || !planes || !callback) return D3DRMERR_BADVALUE;
  for (DWORD k = 0; k < count; ++k)
    if (!(planes[k].right > planes[k].left) || !(planes[k].top > planes[k].bottom)) return D3DRMERR_BADVALUE;
  if (HRESULT hr = device_->surface_->CheckUsable()) return hr;
  Device::Scratch& s = device_->scratch_;
  const raster::Target target = Target();
  raster::Rect touched[D3DRMMAXPASSES] = {};
  RECT rects[D3DRMMAXPASSES] = {};
  const auto projectionOf = [&](DWORD k) {
    return raster::Projection{planes[k].left, planes[k].right, planes[k].bottom, planes[k].top, front_, back_};
  };
  // Every pass set up before any is drawn; one that fails leaves the viewport as it was.
  bool overflow = false;
  const HRESULT hr = NoThrow(D3DRMERR_BADALLOC, [&] {
    for (DWORD k = 0; k < count && !overflow; ++k) {
      s.passes[k].Reset();
      if (HRESULT failed = RenderScene(sceneFrame, projectionOf(k), s.passes[k], touched[k], &overflow)) return failed;
    }
    return D3DRM_OK;
  });
  if (hr != D3DRM_OK) {
    for (raster::SetUpBatches& pass : s.passes) pass.Reset();
    return hr;
  }
  DepthDirt& dirty = DepthDirty();
  DepthDirt before = dirty;
  before.Add(DepthPending());
  DepthPending() = DepthDirt{};
  const auto dirtOf = [&](const raster::Rect& rect) {
    DepthDirt dirt;
    dirt.Add(rect, rows_);
    return dirt;
  };
  const auto bandOf = [&](DWORD pass, int32_t begin, int32_t end) {
    D3DRMPASSBAND band;
    band.pass = pass;
    band.rowBegin = static_cast<DWORD>(begin);
    band.rowEnd = static_cast<DWORD>(end);
    band.color = target.color;
    band.pitch = target.pitchBytes;
    band.drawn = D3DRMDRAWNPIXELS{target.drawn, static_cast<DWORD>(raster::DrawnWords(target.width)), width_, height_};
    band.touched = rects;
    return band;
  };
  const int32_t set = g_bandRows.load(std::memory_order_relaxed);
  const int32_t rows = set > 0 ? set : kPassBandRows;
  const int32_t bands = target.height > 0 ? (target.height + rows - 1) / rows : 0;
  if (!overflow) {
    for (DWORD k = 0; k < count; ++k) {
      rects[k] = touched[k].Empty() ? RECT{0, 0, 0, 0} : RECT{touched[k].x0, touched[k].y0, touched[k].x1, touched[k].y1};
    }
    // Each band takes every pass while its depth, colour and the caller's sums stay in the
    // nearest caches: a pass's clear resets what the pass before it drew in the band's rows.
    ForEachTask(bands, [&](int32_t index) {
      const int32_t begin = index * rows, end = std::min(target.height, begin + rows);
      for (DWORD k = 0; k < count; ++k) {
        ClearDepthRows(target, k == 0 ? before : dirtOf(touched[k - 1]), begin, end);
        s.passes[k].DrawRows(begin, end);
        const D3DRMPASSBAND band = bandOf(k, begin, end);
        callback(context, &band);
      }
      const D3DRMPASSBAND band = bandOf(count, begin, end);
      callback(context, &band);
    });
    for (DWORD k = 0; k < count; ++k) s.passes[k].Reset();
  } else {
    // No room to keep every pass's triangles: the passes one after the other, each a whole render
    // as Render draws it, handed on band by band after it is drawn.
    for (raster::SetUpBatches& pass : s.passes) pass.Reset();
    for (DWORD k = 0; k < count; ++k) {
      ClearDepthSpread(target, k == 0 ? before : dirtOf(touched[k - 1]), INT32_MIN, INT32_MAX);
      touched[k] = raster::Rect{0, 0, 0, 0};
      s.setUp.Reset();
      // The same triangles set up a moment ago, so the render cannot fail where the set-up did not.
      NoThrow(D3DRMERR_BADALLOC, [&] { return RenderScene(sceneFrame, projectionOf(k), s.setUp, touched[k], nullptr); });
      DepthDirt none;
      DrawBands(s.setUp, target, none);
      rects[k] = touched[k].Empty() ? RECT{0, 0, 0, 0} : RECT{touched[k].x0, touched[k].y0, touched[k].x1, touched[k].y1};
      ForEachTask(bands, [&](int32_t index) {
        const int32_t begin = index * rows;
        const D3DRMPASSBAND band = bandOf(k, begin, std::min(target.height, begin + rows));
        callback(context, &band);
      });
    }
    ForEachTask(bands, [&](int32_t index) {
      const int32_t begin = index * rows;
      const D3DRMPASSBAND band = bandOf(count, begin, std::min(target.height, begin + rows));
      callback(context, &band);
    });
  }
  touched_ = touched[count - 1];
  dirty = dirtOf(touched_);
  std::copy(planes, planes + count, passPlanes_);
  passCount_ = count;
  return D3DRM_OK;
}

HRESULT Viewport::RenderScene(IDirect3DRMFrame* sceneFrame, const raster::Projection& projection,
                              raster::SetUpBatches& setUp, raster::Rect& touched, bool* overflow) {
  Frame* scene = Frame::From(sceneFrame);
  if (!scene) return D3DRMERR_BADOBJECT;
  if (HRESULT hr = device_->surface_->CheckUsable()) return hr;
  Device::Scratch& s = device_->scratch_;

  // Every frame of the tree in world space, parents before children.
  s.stack.clear();
  s.placed.clear();
  s.stack.push_back({scene, scene->World()});
  while (!s.stack.empty()) {
    const Device::Placed entry = s.stack.back();
    s.stack.pop_back();
    s.placed.push_back(entry);
    for (auto child = entry.frame->children_.rbegin(); child != entry.frame->children_.rend(); ++child)
      s.stack.push_back({*child, (*child)->local_ * entry.world});
  }

  Lighting lighting{{0, 0, 0}, &s.lights, (device_->quality_ & D3DRMLIGHT_ON) != 0};
  s.lights.clear();
  for (const Device::Placed& entry : s.placed)
    for (const Light* light : entry.frame->lights_) {
      if (light->type_ == D3DRMLIGHT_AMBIENT) {
        lighting.ambient = lighting.ambient + light->color_;
      } else if (light->type_ == D3DRMLIGHT_DIRECTIONAL) {
        const Vec3 along = Normalized(entry.world.Row(2));
        if (Length(along) > 0) s.lights.push_back({along * -1.0f, light->color_});
      }
    }

  const Mat4 view = InverseAffine(camera_->World());
  const raster::Target target = Target();
  const bool gouraud = (device_->quality_ & 0x7) != D3DRMSHADE_FLAT;
  const bool bilinear = device_->textureQuality_ == D3DRMTEXTURE_LINEAR;

  for (const Device::Placed& entry : s.placed) {
    if (entry.frame->visuals_.empty()) continue;
    const Mat4 toCamera = entry.world * view;
    const Mat4 normalToWorld = NormalMatrix(entry.world);
    Material* frameMaterial = entry.frame->MaterialForMeshes();
    for (IDirect3DRMVisual* visual : entry.frame->visuals_) {
      MeshBuilder* mesh = dynamic_cast<MeshBuilder*>(visual);
      if (!mesh || mesh->faces_.empty()) continue;
      const Material* material = frameMaterial ? frameMaterial : mesh->material_;
      const Vec3 emissive = material ? material->emissive_ : Vec3{0, 0, 0};

      // One batch per texture the mesh's faces use, in the order they first appear.
      s.textures.clear();
      for (const Face* face : mesh->faces_)
        if (std::find(s.textures.begin(), s.textures.end(), face->texture_) == s.textures.end())
          s.textures.push_back(face->texture_);

      for (Texture* texture : s.textures) {
        s.vertices.clear();
        s.indices.clear();
        for (const Face* face : mesh->faces_) {
          if (face->texture_ != texture) continue;
          const uint32_t base = static_cast<uint32_t>(s.vertices.size());
          const size_t n = face->vertexIndex_.size();
          Vec3 flatColour{0, 0, 0};
          for (size_t k = 0; k < n; ++k) {
            const Vec3 position = mesh->vertices_[face->vertexIndex_[k]];
            const uint32_t normalIndex = face->normalIndex_[k];
            const Vec3 normal = normalIndex == Face::g_faceNormal ? face->faceNormal_ : mesh->normals_[normalIndex];
            Vec3 colour;
            if (gouraud || k == 0) {
              colour =
                  LitColour(lighting, emissive, Normalized(normalToWorld.TransformDirection(normal)), mesh->color_);
              if (k == 0) flatColour = colour;
            } else {
              colour = flatColour;
            }
            const Vec3 p = toCamera.TransformPoint(position);
            s.vertices.push_back({p.x, p.y, p.z, colour.x, colour.y, colour.z, face->u_[k], face->v_[k]});
          }
          for (uint32_t k = 1; k + 1 < n; ++k) {
            s.indices.push_back(base);
            s.indices.push_back(base + k);
            s.indices.push_back(base + k + 1);
          }
        }
        if (s.indices.empty()) continue;
        raster::Texture texels{};
        if (texture) texels = texture->View();
        raster::Batch batch;
        batch.vertices = s.vertices.data();
        batch.indices = s.indices.data();
        batch.triangleCount = static_cast<uint32_t>(s.indices.size() / 3);
        batch.texture = texture && texels.texels ? &texels : nullptr;
        batch.perspective = mesh->perspective_;
        batch.bilinear = bilinear;
        try {
          setUp.Add(target, projection, batch, Lanes::kBest, &touched);
        } catch (const std::bad_alloc&) {
          if (overflow) {
            *overflow = true;
            return D3DRM_OK;
          }
          // No room to keep this batch's triangles: those kept are drawn first and this batch
          // after them, whole, so every pixel still sees the triangles in their order.
          DrawBands(setUp, target, DepthPending());
          raster::DrawBatch(target, projection, batch, &touched);
        }
      }
    }
  }
  return D3DRM_OK;
}

}  // namespace platform
