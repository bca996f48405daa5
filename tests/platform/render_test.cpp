// Rendering through the device and viewport: projection and plane shifts, Clear, lighting values,
// emission, materials, texture conversion, device rules, steady frames without allocation, two
// devices on two threads, and pictures of the net (lit by the effect's light rig) for people to look
// at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "effect/light_rig.h"
#include "platform/directdraw.h"
#include "platform/display.h"
#include "platform/views.h"
#include "platform/workers.h"
#include "platform/retained.h"
#include "platform/retained_objects.h"
#include "platform/seam.h"
#include "support/displays.h"
#include "pictures/png_writer.h"

namespace {

DisplayDescription AllFormats() { return testdisplay::WithFormats({g_bgr24, g_rgb24, g_bgr32, g_rgb32, g_565, g_555}); }

IDirectDrawSurface* MakeSurface(IDirectDraw* ddraw, DWORD width, DWORD height, const Format& f, DWORD caps) {
  IDirectDrawSurface* surface = testdisplay::MakeSurface(ddraw, width, height, f, caps);
  EXPECT_NE(surface, nullptr);
  return surface;
}

// 0x00RRGGBB of a pixel of a 24- or 32-bit blue-low surface.
uint32_t ReadRgb(IDirectDrawSurface* surface, DWORD x, DWORD y) {
  DDSURFACEDESC d;
  std::memset(&d, 0, sizeof d);
  d.dwSize = sizeof d;
  EXPECT_EQ(surface->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_READONLY, nullptr), DD_OK);
  const uint8_t* p = static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch + x * (d.ddpfPixelFormat.dwRGBBitCount / 8);
  uint32_t rgb = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  surface->Unlock(nullptr);
  return rgb;
}

// A surface of one colour in any format, written through a lock.
void FillPacked(IDirectDrawSurface* surface, uint32_t (*value)(DWORD x, DWORD y)) {
  DDSURFACEDESC d;
  std::memset(&d, 0, sizeof d);
  d.dwSize = sizeof d;
  ASSERT_EQ(surface->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr), DD_OK);
  const DWORD bytes = d.ddpfPixelFormat.dwRGBBitCount / 8;
  for (DWORD y = 0; y < d.dwHeight; ++y)
    for (DWORD x = 0; x < d.dwWidth; ++x) {
      uint32_t v = value(x, y);
      std::memcpy(static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch + x * bytes, &v, bytes);
    }
  surface->Unlock(nullptr);
}

// The two root objects every test starts from, released when the test's scope ends.
struct Platform {
  Platform() {
    EXPECT_EQ(DirectDrawCreate(nullptr, &ddraw, nullptr), DD_OK);
    EXPECT_EQ(Direct3DRMCreate(&rm), D3DRM_OK);
  }
  ~Platform() {
    if (rm) rm->Release();
    if (ddraw) ddraw->Release();
  }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  IDirectDraw* ddraw = nullptr;
  IDirect3DRM* rm = nullptr;
};

// A render target with device, viewport, scene root and the camera 2 units in front of the origin,
// as the renderer sets them up.
struct Stage : Platform {
  Stage(DWORD width, DWORD height, const Format& format = g_bgr24) {
    target =
        MakeSurface(ddraw, width, height, format, DDSCAPS_3DDEVICE | DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    EXPECT_EQ(rm->CreateFrame(nullptr, &scene), D3DRM_OK);
    EXPECT_EQ(rm->CreateFrame(scene, &camera), D3DRM_OK);
    EXPECT_EQ(camera->SetPosition(scene, 0, 0, -2), D3DRM_OK);
    DisplayDescription display = CurrentDisplay();
    GUID guid = display.devices.at(0).guid;
    EXPECT_EQ(rm->CreateDeviceFromSurface(&guid, ddraw, target, &device), D3DRM_OK);
    EXPECT_EQ(rm->CreateViewport(device, camera, 0, 0, width, height, &viewport), D3DRM_OK);
    EXPECT_EQ(viewport->SetBack(100), D3DRM_OK);
    EXPECT_EQ(device->SetQuality(D3DRMRENDER_GOURAUD), D3DRM_OK);
    EXPECT_EQ(device->SetTextureQuality(D3DRMTEXTURE_LINEAR), D3DRM_OK);
  }
  ~Stage() {
    for (IUnknown* o : extra) o->Release();
    for (IUnknown* o : std::initializer_list<IUnknown*>{viewport, device, camera, scene, target})
      if (o) o->Release();
  }

  IDirect3DRMFrame* Frame(IDirect3DRMFrame* parent) {
    IDirect3DRMFrame* f = nullptr;
    EXPECT_EQ(rm->CreateFrame(parent, &f), D3DRM_OK);
    extra.push_back(f);
    return f;
  }
  IDirect3DRMLight* Light(IDirect3DRMFrame* frame, D3DRMLIGHTTYPE type, float grey) {
    return Light(frame, type, LightColour{grey, grey, grey});
  }
  IDirect3DRMLight* Light(IDirect3DRMFrame* frame, D3DRMLIGHTTYPE type, const LightColour& colour) {
    IDirect3DRMLight* light = nullptr;
    EXPECT_EQ(CreateLight(rm, type, colour, &light), D3DRM_OK);
    EXPECT_EQ(frame->AddLight(light), D3DRM_OK);
    extra.push_back(light);
    return light;
  }
  // A square of side `size` at z, centred on (cx, cy), facing the camera, with one normal for all
  // corners and texture coordinates 0.01 to 0.99 as the net's panels have.
  IDirect3DRMMeshBuilder* Square(IDirect3DRMFrame* frame, float cx, float cy, float size, float z,
                                 D3DVECTOR normal = {0, 0, -1}, IDirect3DRMTexture* texture = nullptr) {
    IDirect3DRMMeshBuilder* mesh = nullptr;
    EXPECT_EQ(rm->CreateMeshBuilder(&mesh), D3DRM_OK);
    const float h = size / 2;
    D3DVECTOR v[] = {{cx - h, cy - h, z}, {cx - h, cy + h, z}, {cx + h, cy + h, z}, {cx + h, cy - h, z}};
    DWORD data[] = {4, 0, 0, 1, 0, 2, 0, 3, 0, 0};
    EXPECT_EQ(mesh->AddFaces(4, v, 1, &normal, data, nullptr), D3DRM_OK);
    if (texture) {
      IDirect3DRMFaceArray* faces = nullptr;
      mesh->GetFaces(&faces);
      IDirect3DRMFace* face = nullptr;
      faces->GetElement(0, &face);
      face->SetTexture(texture);
      const float uv[4][2] = {{0.01f, 0.99f}, {0.01f, 0.01f}, {0.99f, 0.01f}, {0.99f, 0.99f}};
      for (DWORD k = 0; k < 4; ++k) face->SetTextureCoordinates(k, uv[k][0], uv[k][1]);
      face->Release();
      faces->Release();
      mesh->SetPerspective(TRUE);
    }
    EXPECT_EQ(frame->AddVisual(mesh), D3DRM_OK);
    extra.push_back(mesh);
    return mesh;
  }
  IDirect3DRMTexture* Texture(DWORD edge, uint32_t (*value)(DWORD, DWORD), const Format& format = g_bgr24) {
    IDirectDrawSurface* s = MakeSurface(ddraw, edge, edge, format, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    FillPacked(s, value);
    IDirect3DRMTexture* t = nullptr;
    EXPECT_EQ(rm->CreateTextureFromSurface(s, &t), D3DRM_OK);
    s->Release();
    extra.push_back(t);
    return t;
  }
  IDirect3DRMMaterial* Material(float emissive) {
    IDirect3DRMMaterial* m = nullptr;
    EXPECT_EQ(rm->CreateMaterial(8, &m), D3DRM_OK);
    m->SetEmissive(emissive, emissive, emissive);
    extra.push_back(m);
    return m;
  }
  void Draw() {
    ASSERT_EQ(viewport->Clear(), D3DRM_OK);
    ASSERT_EQ(viewport->Render(scene), D3DRM_OK);
  }
  uint32_t At(DWORD x, DWORD y) { return ReadRgb(target, x, y); }
  // First column of row y, from the left, whose pixel is not black.
  int FirstLitColumn(DWORD y) {
    for (DWORD x = 0; x < viewport->GetWidth(); ++x)
      if (At(x, y) != 0) return static_cast<int>(x);
    return -1;
  }

  IDirectDrawSurface* target = nullptr;
  IDirect3DRMFrame* scene = nullptr;
  IDirect3DRMFrame* camera = nullptr;
  IDirect3DRMDevice* device = nullptr;
  IDirect3DRMViewport* viewport = nullptr;
  std::vector<IUnknown*> extra;
};

TEST(Projection, DefaultFrontPlaneSpansOneUnitAlongTheLongerSide) {
  struct Case {
    DWORD width, height;
    float left, right, bottom, top;
  };
  const Case cases[] = {{720, 480, -0.5f, 0.5f, -1.0f / 3, 1.0f / 3},
                        {480, 720, -1.0f / 3, 1.0f / 3, -0.5f, 0.5f},
                        {64, 64, -0.5f, 0.5f, -0.5f, 0.5f}};
  for (const Case& c : cases) {
    Stage stage(c.width, c.height);
    float l, r, b, t;
    ASSERT_EQ(stage.viewport->GetPlane(&l, &r, &b, &t), D3DRM_OK);
    EXPECT_FLOAT_EQ(l, c.left);
    EXPECT_FLOAT_EQ(r, c.right);
    EXPECT_FLOAT_EQ(b, c.bottom);
    EXPECT_FLOAT_EQ(t, c.top);
    ViewportView view;
    ASSERT_TRUE(Inspect(stage.viewport, &view));
    EXPECT_FLOAT_EQ(view.front, 1.0f);
    EXPECT_FLOAT_EQ(view.back, 100.0f);
    EXPECT_EQ(stage.viewport->GetWidth(), c.width);
    EXPECT_EQ(stage.viewport->GetHeight(), c.height);
    // SetPlane gives back exactly what it was given.
    ASSERT_EQ(stage.viewport->SetPlane(-0.9983259f, 1.0016741f, -1.0021767f, 0.9978233f), D3DRM_OK);
    ASSERT_EQ(stage.viewport->GetPlane(&l, &r, &b, &t), D3DRM_OK);
    EXPECT_EQ(l, -0.9983259f);
    EXPECT_EQ(t, 0.9978233f);
    EXPECT_EQ(stage.viewport->SetPlane(1, -1, -1, 1), D3DRMERR_BADVALUE);
  }
}

// The effect's opening frame: the unit centre panel scaled 2 units along the longer side, 2 units
// from the camera, fully emissive, fills the frame exactly with the texture's own colour.
TEST(Projection, ScaledCentrePanelFillsTheFrameWithTheExactTextureColour) {
  for (auto [width, height] : {std::pair<DWORD, DWORD>{72, 48}, {48, 72}}) {
    Stage stage(width, height);
    IDirect3DRMFrame* model = stage.Frame(stage.scene);
    const double w = width, h = height;
    if (width > height)
      model->AddScale(D3DRMCOMBINE_REPLACE, 2.0f, static_cast<float>(2 * h / w), 1.0f);
    else
      model->AddScale(D3DRMCOMBINE_REPLACE, static_cast<float>(2 * w / h), 2.0f, 1.0f);
    IDirect3DRMFrame* lights = stage.Frame(stage.scene);
    lights->SetOrientation(stage.scene, -1, 1, 1, 0, 1, 0);
    stage.Light(lights, D3DRMLIGHT_DIRECTIONAL, 0.8f);
    stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 0.3f);
    IDirect3DRMTexture* texture = stage.Texture(8, [](DWORD, DWORD) { return 0x00C08040u; });
    IDirect3DRMMeshBuilder* mesh = stage.Square(model, 0, 0, 1, 0, {0, 0, -1}, texture);
    mesh->SetMaterial(stage.Material(1.0f));
    stage.Draw();
    for (DWORD y = 0; y < height; ++y)
      for (DWORD x = 0; x < width; ++x) ASSERT_EQ(stage.At(x, y), 0xC08040u) << x << "," << y;
  }
}

// Moving the front plane by one pixel's width moves the picture by exactly one pixel.
TEST(Projection, OnePixelPlaneShiftMovesAnEdgeOnePixel) {
  Stage stage(64, 48);
  IDirect3DRMFrame* f = stage.Frame(stage.scene);
  stage.Square(f, -0.3f, 0.1f, 0.8f, 0);  // left edge at x = -0.7, inside the view
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
  stage.Draw();
  const int edge = stage.FirstLitColumn(24);
  ASSERT_GT(edge, 0);
  float l, r, b, t;
  stage.viewport->GetPlane(&l, &r, &b, &t);
  const float pixel = (r - l) / 64;
  for (int shift : {1, 2, -3}) {
    // A plane moved left by n pixels sees the scene moved right by n pixels.
    stage.viewport->SetPlane(l - shift * pixel, r - shift * pixel, b, t);
    stage.Draw();
    EXPECT_EQ(stage.FirstLitColumn(24), edge + shift) << "shift " << shift;
  }
  // Half a pixel across, the edge moves by one pixel or none, never more.
  stage.viewport->SetPlane(l - 0.5f * pixel, r - 0.5f * pixel, b, t);
  stage.Draw();
  const int half = stage.FirstLitColumn(24);
  EXPECT_TRUE(half == edge || half == edge + 1) << half;
}

TEST(Rendering, ClearBlackensAndResetsDepth) {
  Stage stage(32, 32);
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
  IDirect3DRMFrame* near = stage.Frame(stage.scene);
  IDirect3DRMFrame* far = stage.Frame(stage.scene);
  IDirect3DRMMeshBuilder* nearMesh = stage.Square(near, 0, 0, 0.5f, -1);  // 1 unit from the camera
  IDirect3DRMMeshBuilder* farMesh = stage.Square(far, 0, 0, 4, 2);        // behind it
  nearMesh->SetColorRGB(1, 0, 0);
  farMesh->SetColorRGB(0, 0, 1);
  stage.Draw();
  EXPECT_EQ(stage.At(16, 16), 0xFF0000u) << "the nearer square wins the depth test";
  EXPECT_EQ(stage.At(1, 1), 0x0000FFu);
  near->DeleteVisual(nearMesh);
  stage.Draw();
  EXPECT_EQ(stage.At(16, 16), 0x0000FFu) << "Clear reset the depth the near square left";
  ASSERT_EQ(stage.viewport->Clear(), D3DRM_OK);
  EXPECT_EQ(stage.At(16, 16), 0u);
}

// A depth-only clear resets the depth of every pixel any draw since the last clear wrote (here two
// draws in two places) and leaves the colour alone.
TEST(Rendering, DepthOnlyClearResetsWhatEveryDrawLeftAndKeepsTheColour) {
  Stage stage(32, 32);
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
  IDirect3DRMFrame* frame = stage.Frame(stage.scene);
  IDirect3DRMMeshBuilder* left = stage.Square(frame, -0.25f, 0, 0.3f, -1);
  left->SetColorRGB(1, 0, 0);
  stage.Draw();
  frame->DeleteVisual(left);
  IDirect3DRMMeshBuilder* right = stage.Square(frame, 0.25f, 0, 0.3f, -1);
  right->SetColorRGB(0, 1, 0);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  const uint32_t leftPixel = stage.At(8, 16), rightPixel = stage.At(24, 16);
  ASSERT_EQ(leftPixel, 0xFF0000u);
  ASSERT_EQ(rightPixel, 0x00FF00u);
  ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
  EXPECT_EQ(stage.At(8, 16), leftPixel);
  EXPECT_EQ(stage.At(24, 16), rightPixel);
  frame->DeleteVisual(right);
  IDirect3DRMMeshBuilder* far = stage.Square(frame, 0, 0, 4, 2);
  far->SetColorRGB(0, 0, 1);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  for (DWORD y = 0; y < 32; ++y)
    for (DWORD x = 0; x < 32; ++x) ASSERT_EQ(stage.At(x, y), 0x0000FFu) << x << ", " << y;
  ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_TARGET), D3DRM_OK);
  EXPECT_EQ(stage.At(16, 16), 0u);

  // The same after draws of one field's rows: the rows drawn are reset, and a draw of all rows
  // then finds every depth cleared.
  for (DWORD rows : {D3DRMROWS_EVEN, D3DRMROWS_ODD}) {
    frame->DeleteVisual(far);
    IDirect3DRMMeshBuilder* near = stage.Square(frame, 0, 0, 0.5f, -1);
    near->SetColorRGB(1, 0, 0);
    ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
    ASSERT_EQ(stage.viewport->SetRenderedRows(rows), D3DRM_OK);
    ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
    ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
    ASSERT_EQ(stage.viewport->SetRenderedRows(D3DRMROWS_ALL), D3DRM_OK);
    frame->DeleteVisual(near);
    far = stage.Square(frame, 0, 0, 4, 2);
    far->SetColorRGB(0, 0, 1);
    ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
    for (DWORD y = 0; y < 32; ++y)
      for (DWORD x = 0; x < 32; ++x) ASSERT_EQ(stage.At(x, y), 0x0000FFu) << "rows " << rows << " at " << x << ", " << y;
  }
}

// The touched rectangle holds every pixel a render changed, hardly more, and nothing when nothing
// was drawn.
TEST(Rendering, TouchedRectHoldsEveryChangedPixel) {
  Stage stage(48, 32);
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
  IDirect3DRMFrame* frame = stage.Frame(stage.scene);
  IDirect3DRMMeshBuilder* mesh = stage.Square(frame, 0.2f, -0.05f, 0.22f, -0.5f);
  mesh->SetColorRGB(1, 1, 1);
  FillPacked(stage.target, [](DWORD, DWORD) { return 0x123456u; });
  ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  RECT touched;
  ASSERT_EQ(stage.viewport->GetTouchedRect(&touched), D3DRM_OK);
  LONG x0 = 48, y0 = 32, x1 = 0, y1 = 0;
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 48; ++x)
      if (stage.At(x, y) != 0x123456u) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
  ASSERT_LT(x0, x1) << "the square is drawn";
  EXPECT_TRUE(touched.left <= x0 && touched.top <= y0 && touched.right >= x1 && touched.bottom >= y1);
  EXPECT_TRUE(touched.left >= x0 - 1 && touched.top >= y0 - 1 && touched.right <= x1 + 1 && touched.bottom <= y1 + 1);
  frame->DeleteVisual(mesh);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  ASSERT_EQ(stage.viewport->GetTouchedRect(&touched), D3DRM_OK);
  EXPECT_EQ(touched.left | touched.top | touched.right | touched.bottom, 0);
  EXPECT_EQ(stage.viewport->GetTouchedRect(nullptr), D3DRMERR_BADVALUE);
}

// The drawn bits name exactly the pixels renders wrote since the last depth clear: across the
// words of a row, for two renders in a row, for the rows of one field, and for a viewport with a
// depth buffer of its own.
TEST(Rendering, DrawnPixelsAreExactlyThoseTheRendersWrote) {
  constexpr DWORD kW = 150, kH = 40;
  Stage stage(kW, kH);
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
  IDirect3DRMFrame* frame = stage.Frame(stage.scene);
  frame->SetOrientation(stage.scene, 0.2f, 0.1f, 1, 0.3f, 1, 0);
  IDirect3DRMMeshBuilder* first = stage.Square(frame, -0.1f, 0.0f, 0.25f, -0.5f);
  first->SetColorRGB(1, 1, 1);
  constexpr uint32_t kUnwritten = 0x123456u;
  auto expectExact = [&](IDirect3DRMViewport* viewport, DWORD x0, DWORD y0, DWORD w, DWORD h, const char* what) {
    D3DRMDRAWNPIXELS drawn{};
    ASSERT_EQ(viewport->GetDrawnPixels(&drawn), D3DRM_OK);
    ASSERT_EQ(drawn.width, w);
    ASSERT_EQ(drawn.height, h);
    ASSERT_EQ(drawn.wordsPerRow, (w + 63) / 64);
    int count = 0;
    for (DWORD y = 0; y < h; ++y)
      for (DWORD x = 0; x < w; ++x) {
        const bool bit = (drawn.bits[y * drawn.wordsPerRow + x / 64] >> (x % 64)) & 1u;
        ASSERT_EQ(bit, stage.At(x0 + x, y0 + y) != kUnwritten) << what << " at " << x << ", " << y;
        count += bit;
      }
    EXPECT_GT(count, 0) << what;
  };
  FillPacked(stage.target, [](DWORD, DWORD) { return kUnwritten; });
  ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  expectExact(stage.viewport, 0, 0, kW, kH, "one render");
  // A second square, rendered without a clear: both count, also where the first one hides it.
  IDirect3DRMMeshBuilder* second = stage.Square(frame, 0.15f, 0.05f, 0.3f, -0.2f);
  second->SetColorRGB(1, 1, 1);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  expectExact(stage.viewport, 0, 0, kW, kH, "two renders");
  for (DWORD rows : {D3DRMROWS_EVEN, D3DRMROWS_ODD}) {
    FillPacked(stage.target, [](DWORD, DWORD) { return kUnwritten; });
    ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
    ASSERT_EQ(stage.viewport->SetRenderedRows(rows), D3DRM_OK);
    ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
    expectExact(stage.viewport, 0, 0, kW, kH, rows == D3DRMROWS_EVEN ? "even rows" : "odd rows");
  }
  ASSERT_EQ(stage.viewport->SetRenderedRows(D3DRMROWS_ALL), D3DRM_OK);
  // The clear resets the bits with the depth: an empty scene then leaves none set.
  ASSERT_EQ(frame->DeleteVisual(first), D3DRM_OK);
  ASSERT_EQ(frame->DeleteVisual(second), D3DRM_OK);
  ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
  ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
  D3DRMDRAWNPIXELS drawn{};
  ASSERT_EQ(stage.viewport->GetDrawnPixels(&drawn), D3DRM_OK);
  for (DWORD i = 0; i < drawn.wordsPerRow * kH; ++i) ASSERT_EQ(drawn.bits[i], 0u) << "word " << i;
  EXPECT_EQ(stage.viewport->GetDrawnPixels(nullptr), D3DRMERR_BADVALUE);
  ASSERT_EQ(frame->AddVisual(first), D3DRM_OK);

  // A viewport inside the device, with a depth buffer of its own: its own pixels' bits.
  IDirect3DRMViewport* inner = nullptr;
  ASSERT_EQ(stage.rm->CreateViewport(stage.device, stage.camera, 70, 10, 70, 25, &inner), D3DRM_OK);
  ASSERT_EQ(inner->SetBack(100), D3DRM_OK);
  FillPacked(stage.target, [](DWORD, DWORD) { return kUnwritten; });
  ASSERT_EQ(inner->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
  ASSERT_EQ(inner->Render(stage.scene), D3DRM_OK);
  expectExact(inner, 70, 10, 70, 25, "inner viewport");
  inner->Release();
}

// Rows of one parity come out as the same rows of a render of all rows; the others stay as they
// were. A lit, textured, perspective square at an angle exercises every interpolant.
TEST(Rendering, RowsOfOneParityAreThoseOfAFullRender) {
  Stage stage(40, 30);
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 0.4f);
  IDirect3DRMFrame* light = stage.Frame(stage.scene);
  light->SetOrientation(stage.scene, 0.3f, -0.2f, 1, 0, 1, 0);
  stage.Light(light, D3DRMLIGHT_DIRECTIONAL, 0.7f);
  IDirect3DRMFrame* frame = stage.Frame(stage.scene);
  frame->SetOrientation(stage.scene, 0.4f, 0.1f, 1, 0.1f, 1, 0);
  stage.Square(frame, 0, 0, 0.8f, 0, {0, 0, -1}, stage.Texture(64, [](DWORD x, DWORD y) { return (x * 4) << 16 | (y * 4) << 8 | ((x ^ y) * 4); }));
  stage.Draw();
  std::vector<uint32_t> full;
  for (DWORD y = 0; y < 30; ++y)
    for (DWORD x = 0; x < 40; ++x) full.push_back(stage.At(x, y));
  ASSERT_GT(std::count_if(full.begin(), full.end(), [](uint32_t p) { return p != 0; }), 150) << "the square is drawn";
  for (DWORD rows : {D3DRMROWS_EVEN, D3DRMROWS_ODD}) {
    ASSERT_EQ(stage.viewport->SetRenderedRows(rows), D3DRM_OK);
    FillPacked(stage.target, [](DWORD, DWORD) { return 0x123456u; });
    ASSERT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
    ASSERT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
    for (DWORD y = 0; y < 30; ++y) {
      const bool drawn = (y % 2 == 1) == (rows == D3DRMROWS_ODD);
      for (DWORD x = 0; x < 40; ++x) {
        const uint32_t expected = drawn ? (full[y * 40 + x] == 0 ? 0x123456u : full[y * 40 + x]) : 0x123456u;
        ASSERT_EQ(stage.At(x, y), expected) << "rows " << rows << " at " << x << ", " << y;
      }
    }
  }
  EXPECT_EQ(stage.viewport->SetRenderedRows(3), D3DRMERR_BADVALUE);
}

// Lit colour = emissive + ambient + sum of max(0, N . -direction) x colour, clamped, times the mesh
// colour. Each case lights a square facing the camera whose normal is given apart from its shape.
TEST(Rendering, LightingValuesAtKnownNormals) {
  struct Case {
    const char* what;
    D3DVECTOR normal;
    D3DVECTOR lightDirection;
    float light, ambient, emissive;
    float scaleX;  // the frame's uneven scale, which normals must see through the inverse transpose
    float expected;
  };
  const float r2 = 1 / std::sqrt(2.0f);
  const Case cases[] = {
      {"head on", {0, 0, -1}, {0, 0, 1}, 0.8f, 0.1f, 0, 1, 0.9f},
      {"grazing", {0, 0, -1}, {1, 0, 0}, 0.8f, 0.1f, 0, 1, 0.1f},
      {"from behind", {0, 0, -1}, {0, 0, -1}, 0.8f, 0.1f, 0, 1, 0.1f},
      {"45 degrees", {0, 0, -1}, {0, -r2, r2}, 0.8f, 0.1f, 0, 1, 0.1f + 0.8f * r2},
      {"clamped", {0, 0, -1}, {0, 0, 1}, 0.8f, 0.5f, 0, 1, 1.0f},
      {"emissive adds", {0, 0, -1}, {1, 0, 0}, 0.8f, 0.1f, 0.25f, 1, 0.35f},
      {"unnormalised normal", {0, 0, -5}, {0, 0, 1}, 0.5f, 0, 0, 1, 0.5f},
      // Normal (1, 0, -1) under x scaled by 4 becomes (1/4, 0, -1) before renormalising; the light
      // shines toward -x, so only the x part faces it: 0.25 / sqrt(1 + 1/16).
      {"uneven scale", {1, 0, -1}, {-1, 0, 0}, 1.0f, 0, 0, 4, 0.25f / std::sqrt(1.0625f)},
  };
  for (const Case& c : cases) {
    Stage stage(16, 16);
    IDirect3DRMFrame* model = stage.Frame(stage.scene);
    model->AddScale(D3DRMCOMBINE_REPLACE, c.scaleX, 1, 1);
    IDirect3DRMMeshBuilder* mesh = stage.Square(model, 0, 0, 1.0f / c.scaleX, 0, c.normal);
    mesh->SetMaterial(stage.Material(c.emissive));
    IDirect3DRMFrame* lightFrame = stage.Frame(stage.scene);
    ASSERT_EQ(
        lightFrame->SetOrientation(stage.scene, c.lightDirection.x, c.lightDirection.y, c.lightDirection.z,
                                   c.lightDirection.y != 0 ? 1.0f : 0.0f, c.lightDirection.y != 0 ? 0.0f : 1.0f, 0),
        D3DRM_OK)
        << c.what;
    stage.Light(lightFrame, D3DRMLIGHT_DIRECTIONAL, c.light);
    if (c.ambient > 0) stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, c.ambient);
    stage.Draw();
    const uint32_t rgb = stage.At(8, 8);
    EXPECT_NEAR(static_cast<int>(rgb & 0xFF), c.expected * 255, 1.01) << c.what;
    EXPECT_EQ(rgb & 0xFF, (rgb >> 16) & 0xFF) << c.what;
  }
}

// A face is drawn from the side on which it runs clockwise; the net's panels add the reversed copy
// of each face to be seen from both sides.
TEST(Rendering, FacesShowFromTheirClockwiseSideOnly) {
  for (bool doubled : {false, true}) {
    Stage stage(16, 16);
    stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
    IDirect3DRMFrame* f = stage.Frame(stage.scene);
    IDirect3DRMMeshBuilder* mesh = nullptr;
    ASSERT_EQ(stage.rm->CreateMeshBuilder(&mesh), D3DRM_OK);
    stage.extra.push_back(mesh);
    D3DVECTOR v[] = {{-0.5f, -0.5f, 0}, {-0.5f, 0.5f, 0}, {0.5f, 0.5f, 0}, {0.5f, -0.5f, 0}};
    D3DVECTOR n[] = {{0, 0, -1}};
    DWORD once[] = {4, 0, 0, 1, 0, 2, 0, 3, 0, 0};
    DWORD twice[] = {4, 0, 0, 1, 0, 2, 0, 3, 0, 4, 3, 0, 2, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(mesh->AddFaces(4, v, 1, n, doubled ? twice : once, nullptr), D3DRM_OK);
    f->AddVisual(mesh);
    stage.Draw();
    EXPECT_EQ(stage.At(8, 8), 0xFFFFFFu) << "front, doubled " << doubled;
    // Turned half a turn about +y, the square shows its other side to the camera.
    IDirect3DRMAnimation* turn = nullptr;
    stage.rm->CreateAnimation(&turn);
    stage.extra.push_back(turn);
    D3DRMQUATERNION q;
    D3DVECTOR axis{0, 1, 0};
    D3DRMQuaternionFromRotation(&q, &axis, 3.14159265f);
    turn->AddRotateKey(0, &q);
    turn->SetFrame(f);
    IDirect3DRMAnimationSet* set = nullptr;
    stage.rm->CreateAnimationSet(&set);
    stage.extra.push_back(set);
    set->AddAnimation(turn);
    set->SetTime(0);
    stage.Draw();
    EXPECT_EQ(stage.At(8, 8), doubled ? 0xFFFFFFu : 0u) << "back, doubled " << doubled;
  }
}

TEST(Rendering, SpecularChangesNoPixel) {
  std::vector<uint32_t> pictures[2];
  for (int pass = 0; pass < 2; ++pass) {
    Stage stage(24, 24);
    IDirect3DRMFrame* f = stage.Frame(stage.scene);
    IDirect3DRMMeshBuilder* mesh = stage.Square(f, 0, 0, 1, 0, {0.3f, 0.2f, -1});
    IDirect3DRMMaterial* m = stage.Material(0);
    m->SetSpecular(pass ? 1.0f : 0.0f, pass ? 1.0f : 0.0f, pass ? 1.0f : 0.0f);
    mesh->SetMaterial(m);
    IDirect3DRMFrame* lightFrame = stage.Frame(stage.scene);
    lightFrame->SetOrientation(stage.scene, -1, 1, 1, 0, 1, 0);
    stage.Light(lightFrame, D3DRMLIGHT_DIRECTIONAL, 0.8f);
    stage.Draw();
    for (DWORD y = 0; y < 24; ++y)
      for (DWORD x = 0; x < 24; ++x) pictures[pass].push_back(stage.At(x, y));
  }
  EXPECT_EQ(pictures[0], pictures[1]);
}

// A panel frame that takes its material from a parent without one keeps the mesh's own.
TEST(Rendering, MaterialFromParentFallsBackToTheMeshMaterial) {
  Stage stage(16, 16);
  IDirect3DRMFrame* model = stage.Frame(stage.scene);
  IDirect3DRMFrame* panel = stage.Frame(model);
  ASSERT_EQ(panel->SetMaterialMode(D3DRMMATERIAL_FROMPARENT), D3DRM_OK);
  IDirect3DRMMeshBuilder* mesh = stage.Square(panel, 0, 0, 1, 0);
  IDirect3DRMMaterial* m = stage.Material(0.5f);
  mesh->SetMaterial(m);
  stage.Draw();
  EXPECT_NEAR(static_cast<int>(stage.At(8, 8) & 0xFF), 128, 1);
  m->SetEmissive(1, 1, 1);  // the shared material's fade shows at the next render
  stage.Draw();
  EXPECT_EQ(stage.At(8, 8), 0xFFFFFFu);
  EXPECT_EQ(panel->SetMaterialMode(7), D3DRMERR_BADVALUE);
}

// A texture shows what its surface held when it was made or last Changed, from every format.
TEST(Texturing, ConvertsEveryFormatAndRereadsOnlyAtChanged) {
  ScopedDisplay display(AllFormats());
  Platform platform;
  IDirectDraw* ddraw = platform.ddraw;
  IDirect3DRM* rm = platform.rm;
  struct Case {
    Format format;
    uint32_t packed;    // the surface's pixel
    uint32_t expected;  // 0x00RRGGBB
  };
  const Case cases[] = {
      {g_bgr24, 0x123456, 0x123456},   {g_rgb24, 0x123456, 0x563412}, {g_bgr32, 0xFF123456, 0x123456},
      {g_rgb32, 0x00123456, 0x563412}, {g_565, 0xFFFF, 0xFFFFFF},     {g_565, 0x51A2, 0x523410},
      {g_555, 0x7FFF, 0xFFFFFF},       {g_555, 0x28C2, 0x523110},
  };
  for (const Case& c : cases) {
    IDirectDrawSurface* s = MakeSurface(ddraw, 4, 4, c.format, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    static uint32_t g_value;
    g_value = c.packed;
    // Neighbours of all ones: a conversion that lets a neighbour's byte into the texel shows.
    FillPacked(s, [](DWORD x, DWORD y) { return x == 1 && y == 1 ? g_value : 0xFFFFFFFFu; });
    IDirect3DRMTexture* texture = nullptr;
    ASSERT_EQ(rm->CreateTextureFromSurface(s, &texture), D3DRM_OK);
    TextureView view;
    ASSERT_TRUE(Inspect(texture, &view));
    EXPECT_EQ(view.size, 4);
    EXPECT_EQ(view.texels[5], c.expected) << c.format.bits << "-bit " << std::hex << c.packed;
    FillPacked(s, [](DWORD, DWORD) { return 0u; });
    ASSERT_TRUE(Inspect(texture, &view));
    EXPECT_EQ(view.texels[5], c.expected) << "kept until Changed";
    ASSERT_EQ(texture->Changed(TRUE, FALSE), D3DRM_OK);
    ASSERT_TRUE(Inspect(texture, &view));
    EXPECT_EQ(view.texels[5], 0u);
    EXPECT_EQ(RefCount(s), 2u) << "the texture holds its surface";
    texture->Release();
    EXPECT_EQ(RefCount(s), 1u);
    s->Release();
  }
  // A surface that is not a power-of-two square is sampled onto one.
  IDirectDrawSurface* odd = MakeSurface(ddraw, 3, 2, g_bgr32, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
  FillPacked(odd, [](DWORD x, DWORD) { return x * 0x10u; });
  IDirect3DRMTexture* texture = nullptr;
  ASSERT_EQ(rm->CreateTextureFromSurface(odd, &texture), D3DRM_OK);
  TextureView view;
  ASSERT_TRUE(Inspect(texture, &view));
  EXPECT_EQ(view.size, 4);
  EXPECT_EQ(view.texels[3], 0x20u);
  texture->Release();
  odd->Release();
}

// Each smaller level averages 2 x 2 texels of the one above per channel, rounded half up, down to
// 1 x 1; Changed rebuilds the chain, in place when the size stays.
// Rows long enough for the vector readers (16 texels a step) and halvers (4 a step): every texel
// of a 64 x 64 surface in each whole-byte format, with byte 3 of 32-bit pixels set, which no texel
// may take, and every texel of level 1.
TEST(Texturing, WideRowsOfEveryWholeByteFormat) {
  ScopedDisplay display(AllFormats());
  Platform platform;
  for (const Format& format : {g_bgr24, g_rgb24, g_bgr32, g_rgb32}) {
    IDirectDrawSurface* s =
        MakeSurface(platform.ddraw, 64, 64, format, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    auto packed = [](DWORD x, DWORD y) { return 0xFF000000u | (x * 0x040307u + y * 0x010905u) % 0x1000000u; };
    FillPacked(s, [](DWORD x, DWORD y) { return 0xFF000000u | (x * 0x040307u + y * 0x010905u) % 0x1000000u; });
    IDirect3DRMTexture* texture = nullptr;
    ASSERT_EQ(platform.rm->CreateTextureFromSurface(s, &texture), D3DRM_OK);
    TextureView view;
    ASSERT_TRUE(Inspect(texture, &view));
    ASSERT_EQ(view.size, 64);
    const bool redLow = format.r == 0xFF;
    for (DWORD y = 0; y < 64; ++y)
      for (DWORD x = 0; x < 64; ++x) {
        const uint32_t p = packed(x, y) & 0xFFFFFFu;
        const uint32_t expected = redLow ? ((p & 0xFF) << 16) | (p & 0xFF00) | (p >> 16) : p;
        ASSERT_EQ(view.texels[y * 64 + x], expected) << format.bits << "-bit at " << x << ", " << y;
      }
    // Level 1 from those rows, four texels a step: each the 2 x 2 average, rounded half up.
    ASSERT_FALSE(view.levels.empty());
    for (DWORD y = 0; y < 32; ++y)
      for (DWORD x = 0; x < 32; ++x) {
        uint32_t expected = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
          uint32_t sum = 2;
          for (DWORD j = 0; j < 4; ++j) sum += (view.texels[(2 * y + j / 2) * 64 + 2 * x + j % 2] >> shift) & 0xFF;
          expected |= (sum / 4) << shift;
        }
        ASSERT_EQ(view.levels[0][y * 32 + x], expected) << format.bits << "-bit level 1 at " << x << ", " << y;
      }
    texture->Release();
    s->Release();
  }
}

TEST(Texturing, ChainOfHalvedLevelsFollowsChanged) {
  Platform platform;
  IDirect3DRM* rm = platform.rm;
  IDirectDrawSurface* s = MakeSurface(platform.ddraw, 8, 8, g_bgr32, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
  // Top-left block: red 0+1+2+3 = 6 -> 1.5 rounds to 2; green all 255 (no carry into red); blue
  // 1+0+0+0 -> 0.25 rounds to 0. The rest pseudo-random.
  static uint32_t g_seed;
  auto fill = [](DWORD x, DWORD y) {
    if (x < 2 && y < 2) return ((y * 2 + x) << 16) | 0xFF00u | (x == 0 && y == 0 ? 1u : 0u);
    g_seed = g_seed * 1664525u + 1013904223u;
    return (g_seed >> 8) & 0xFFFFFFu;
  };
  g_seed = 1;
  FillPacked(s, fill);
  IDirect3DRMTexture* texture = nullptr;
  ASSERT_EQ(rm->CreateTextureFromSurface(s, &texture), D3DRM_OK);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    TextureView view;
    ASSERT_TRUE(Inspect(texture, &view));
    ASSERT_EQ(view.levels.size(), 3u);
    const std::vector<uint32_t>* above = &view.texels;
    for (size_t k = 0; k < view.levels.size(); ++k) {
      const size_t edge = 4 >> k;
      ASSERT_EQ(view.levels[k].size(), edge * edge);
      for (size_t i = 0; i < edge * edge; ++i) {
        const size_t x = i % edge, y = i / edge;
        uint32_t expected = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
          uint32_t sum = 2;
          for (size_t j = 0; j < 4; ++j) sum += ((*above)[(2 * y + j / 2) * 2 * edge + 2 * x + j % 2] >> shift) & 0xFF;
          expected |= (sum / 4) << shift;
        }
        EXPECT_EQ(view.levels[k][i], expected) << "level " << k + 1 << " texel " << i;
      }
      above = &view.levels[k];
    }
  };
  check("made");
  TextureView made;
  ASSERT_TRUE(Inspect(texture, &made));
  EXPECT_EQ(made.levels[0][0], 0x02FF00u);
  g_seed = 2;
  FillPacked(s, fill);
  alloccount::Start();
  ASSERT_EQ(texture->Changed(TRUE, FALSE), D3DRM_OK);
  EXPECT_EQ(alloccount::Stop(), 0);
  check("changed");
  TextureView changed;
  ASSERT_TRUE(Inspect(texture, &changed));
  EXPECT_NE(changed.levels, made.levels) << "rebuilt from the new pixels";
  texture->Release();
  s->Release();
}

// Changed makes levels 0 and 1 only; a drawn triangle makes the levels down to the one it reads,
// and they stay until the next Changed. The pixels are those of a draw with every level made beforehand.
TEST(Texturing, SmallerLevelsAreMadeWhenATriangleFirstReadsThem) {
  Stage stage(64, 64);
  stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, 1.0f);
  IDirect3DRMTexture* texture = stage.Texture(256, [](DWORD x, DWORD y) {
    uint32_t v = ((x * 73856093u) ^ (y * 19349663u)) * 2654435761u;
    return (v >> 8) & 0xFFFFFFu;
  });
  const platform::Texture* t = platform::Texture::From(texture);
  ASSERT_EQ(t->levelCount_, 9);
  EXPECT_EQ(t->madeLevels_.load(), 3u);
  // A 256-texel texture over about 16 pixels reads a level well below the top.
  stage.Square(stage.scene, 0, 0, 0.5f, 0, {0, 0, -1}, texture);
  const auto picture = [&] {
    DDSURFACEDESC d;
    std::memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    EXPECT_EQ(stage.target->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_READONLY, nullptr), DD_OK);
    const uint8_t* p = static_cast<const uint8_t*>(d.lpSurface);
    std::vector<uint8_t> bytes(p, p + static_cast<size_t>(d.lPitch) * d.dwHeight);
    stage.target->Unlock(nullptr);
    return bytes;
  };
  stage.Draw();
  const uint32_t made = t->madeLevels_.load();
  EXPECT_GT(made, 3u) << "the minified square reads a smaller level";
  EXPECT_EQ(made & (made + 1), 0u) << "each level is made from the one above";
  EXPECT_LT(made, 0x1FFu) << "levels no triangle reads are not made";
  const std::vector<uint8_t> lazy = picture();
  EXPECT_NE(stage.At(32, 32), 0u);
  stage.Draw();
  EXPECT_EQ(t->madeLevels_.load(), made) << "kept for the next draw";

  TextureView view;
  ASSERT_TRUE(Inspect(texture, &view));  // makes every level
  EXPECT_EQ(t->madeLevels_.load(), 0x1FFu);
  stage.Draw();
  EXPECT_TRUE(picture() == lazy);

  ASSERT_EQ(texture->Changed(TRUE, FALSE), D3DRM_OK);
  EXPECT_EQ(t->madeLevels_.load(), 3u) << "the levels of the old pixels are gone";
  stage.Draw();
  EXPECT_EQ(t->madeLevels_.load(), made);
  EXPECT_TRUE(picture() == lazy) << "the same pixels were read again";
}

TEST(Devices, OnlyOfferedDevicesOnRenderTargetSurfaces) {
  Platform platform;
  IDirectDraw* ddraw = platform.ddraw;
  IDirect3DRM* rm = platform.rm;
  IDirectDrawSurface* target =
      MakeSurface(ddraw, 8, 8, g_bgr24, DDSCAPS_3DDEVICE | DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
  IDirectDrawSurface* plain = MakeSurface(ddraw, 8, 8, g_bgr24, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
  GUID offered = DefaultDisplay().devices[0].guid, other = offered;
  other.Data4[7] ^= 0xFF;
  IDirect3DRMDevice* device = reinterpret_cast<IDirect3DRMDevice*>(1);
  EXPECT_EQ(rm->CreateDeviceFromSurface(&other, ddraw, target, &device), D3DRMERR_BADDEVICE);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(rm->CreateDeviceFromSurface(&offered, ddraw, plain, &device), DDERR_INVALIDCAPS);
  ASSERT_EQ(rm->CreateDeviceFromSurface(&offered, ddraw, target, &device), D3DRM_OK);
  EXPECT_EQ(device->GetWidth(), 8u);
  EXPECT_EQ(device->GetHeight(), 8u);
  EXPECT_EQ(RefCount(target), 2u);
  ASSERT_EQ(device->SetShades(256), D3DRM_OK);
  DeviceView view;
  ASSERT_TRUE(Inspect(device, &view));
  EXPECT_EQ(view.shades, 256u);
  EXPECT_EQ(view.surface, target);
  IDirect3DRMFrame* camera = nullptr;
  rm->CreateFrame(nullptr, &camera);
  IDirect3DRMViewport* viewport = nullptr;
  EXPECT_EQ(rm->CreateViewport(device, camera, 4, 0, 5, 8, &viewport), D3DRMERR_BADVALUE);
  ASSERT_EQ(rm->CreateViewport(device, camera, 0, 0, 8, 8, &viewport), D3DRM_OK);
  EXPECT_EQ(RefCount(device), 2u);
  EXPECT_EQ(RefCount(camera), 2u);
  // Drawing into a locked target is refused.
  DDSURFACEDESC d;
  std::memset(&d, 0, sizeof d);
  d.dwSize = sizeof d;
  ASSERT_EQ(target->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(viewport->Clear(), DDERR_SURFACEBUSY);
  EXPECT_EQ(viewport->Render(camera), DDERR_SURFACEBUSY);
  target->Unlock(nullptr);
  EXPECT_EQ(viewport->Render(nullptr), D3DRMERR_BADOBJECT);
  for (IUnknown* o : std::initializer_list<IUnknown*>{device, camera, target, plain}) o->Release();
  EXPECT_EQ(viewport->Release(), 0u);
}

// Builds the effect's net: five double-faced textured panels in hinge frames under a scaled model
// frame under a moving frame, with the effect's lights and flight keys, placed by one SetTime.
struct Net {
  explicit Net(Stage& stage, IDirect3DRMTexture* texture) : stage(stage) {
    stage.rm->CreateAnimationSet(&set);
    stage.extra.push_back(set);
    motion = stage.Frame(stage.scene);
    model = stage.Frame(motion);
    const LightRig& rig = g_lightRig;
    for (const DirectionalLight& light : {rig.scene.key, rig.fill}) {
      IDirect3DRMFrame* frame = stage.Frame(stage.scene);
      PlaceLightFrame(frame, stage.scene, light);
      stage.Light(frame, D3DRMLIGHT_DIRECTIONAL, light.colour);
    }
    stage.Light(stage.scene, D3DRMLIGHT_AMBIENT, rig.scene.ambient);
    material = stage.Material(1.0f);
    material->SetSpecular(rig.material.specular.red, rig.material.specular.green, rig.material.specular.blue);

    D3DVECTOR vertices[16];
    for (int i = 0; i < 16; ++i) vertices[i] = {-1.5f + i / 4, -1.5f + i % 4, 0};
    D3DVECTOR normals[] = {{0, 0, -1}, {0, 0, 1}};
    struct Panel {
      DWORD corners[4];
      D3DVECTOR origin, axis;
      float angle;
    };
    const Panel panels[] = {
        {{1, 2, 6, 5}, {-0.5f, -0.5f, 0}, {0, 1, 0}, 1.570795f},
        {{4, 5, 9, 8}, {-0.5f, -0.5f, 0}, {-1, 0, 0}, 1.570795f},
        {{5, 6, 10, 9}, {0, 0, 0}, {1, 0, 0}, 0},
        {{6, 7, 11, 10}, {-0.5f, 0.5f, 0}, {1, 0, 0}, 1.570795f},
        {{9, 10, 14, 13}, {0.5f, 0, 0}, {0, -1, 0}, 1.570795f},
    };
    const float uv[8][2] = {{0.01f, 0.99f}, {0.01f, 0.01f}, {0.99f, 0.01f}, {0.99f, 0.99f},
                            {0.99f, 0.99f}, {0.99f, 0.01f}, {0.01f, 0.01f}, {0.01f, 0.99f}};
    for (const Panel& p : panels) {
      IDirect3DRMMeshBuilder* mesh = nullptr;
      stage.rm->CreateMeshBuilder(&mesh);
      stage.extra.push_back(mesh);
      const DWORD* c = p.corners;
      DWORD data[] = {4, c[0], 0, c[1], 0, c[2], 0, c[3], 0, 4, c[3], 0, c[2], 0, c[1], 0, c[0], 0, 0};
      mesh->AddFaces(16, vertices, 2, normals, data, nullptr);
      IDirect3DRMFaceArray* faces = nullptr;
      mesh->GetFaces(&faces);
      int k = 0;
      for (DWORD f = 0; f < faces->GetSize(); ++f) {
        IDirect3DRMFace* face = nullptr;
        faces->GetElement(f, &face);
        face->SetTexture(texture);
        for (int j = 0; j < face->GetVertexCount(); ++j, ++k) face->SetTextureCoordinates(j, uv[k][0], uv[k][1]);
        face->Release();
      }
      faces->Release();
      mesh->SetPerspective(TRUE);
      mesh->Translate(-p.origin.x, -p.origin.y, -p.origin.z);
      mesh->SetMaterial(material);
      IDirect3DRMFrame* frame = stage.Frame(model);
      frame->AddVisual(mesh);
      frame->SetMaterialMode(D3DRMMATERIAL_FROMPARENT);
      IDirect3DRMAnimation* hinge = nullptr;
      stage.rm->CreateAnimation(&hinge);
      stage.extra.push_back(hinge);
      hinge->SetFrame(frame);
      hinge->SetOptions(0x35);
      D3DRMQUATERNION q0, q1;
      D3DVECTOR axis = p.axis;
      D3DRMQuaternionFromRotation(&q0, &axis, 0);
      D3DRMQuaternionFromRotation(&q1, &axis, p.angle);
      hinge->AddRotateKey(0, &q0);
      hinge->AddRotateKey(0.5f, &q1);
      hinge->AddPositionKey(0, p.origin.x, p.origin.y, p.origin.z);
      hinge->AddPositionKey(0.5f, p.origin.x, p.origin.y, p.origin.z);
      set->AddAnimation(hinge);
    }
    struct Key {
      float time, x, y, z, ax, ay, az, angle;
    };
    const Key keys[] = {{0, 0, 0, 0, 1, 0, 0, 0},
                        {0.1f, 0, 0, 1.5f, 0, 0, 1, 0.628318f},
                        {0.3f, 0, 0, 2.5f, 0, 0, 1, 1.570795f},
                        {0.4f, -0.3f, -0.4f, 4, 0, 0, 1, 2.827431f},
                        {0.6f, -0.3f, 0, 6, -1, -1, -1, 0.628318f},
                        {1, 5.5f, 5.5f, 15, -1, -1, -1, 1.570795f}};
    IDirect3DRMAnimation* flight = nullptr;
    stage.rm->CreateAnimation(&flight);
    stage.extra.push_back(flight);
    flight->SetOptions(0x39);
    const DWORD width = stage.viewport->GetWidth(), height = stage.viewport->GetHeight();
    const float fx = width > height ? static_cast<float>(double(width) / height) : 1.0f;
    const float fy = width > height ? 1.0f : static_cast<float>(double(height) / width);
    for (const Key& k : keys) {  // direction flags 0x80: toward +x, +y
      flight->AddPositionKey(k.time, k.x * fx, k.y * fy, k.z);
      D3DRMQUATERNION q;
      D3DVECTOR axis{k.ax, k.ay, k.az};
      D3DRMQuaternionFromRotation(&q, &axis, k.angle);
      flight->AddRotateKey(k.time, &q);
    }
    flight->SetFrame(motion);
    set->AddAnimation(flight);
    if (width > height)
      model->AddScale(D3DRMCOMBINE_REPLACE, 2.0f, static_cast<float>(2.0 * height / width), 1.0f);
    else
      model->AddScale(D3DRMCOMBINE_REPLACE, static_cast<float>(2.0 * width / height), 2.0f, 1.0f);
  }
  void Place(float t) {
    const float d = t < 0.25f ? 4 * t : 1.0f;
    material->SetEmissive(1 - d, 1 - d, 1 - d);
    set->SetTime(t);
  }

  Stage& stage;
  IDirect3DRMAnimationSet* set = nullptr;
  IDirect3DRMFrame *motion = nullptr, *model = nullptr;
  IDirect3DRMMaterial* material = nullptr;
};

// A test card: colour ramps, a grid, and an upright "F" in the top-left quarter that shows whether
// the picture is mirrored or upside down.
uint32_t TestCard(DWORD x, DWORD y) {
  const bool grid = x % 32 == 0 || y % 32 == 0;
  const bool letter = x >= 40 && x < 56 && y >= 24 && y < 104;
  const bool bar = (y >= 24 && y < 40 && x >= 40 && x < 104) || (y >= 56 && y < 72 && x >= 40 && x < 88);
  if (letter || bar) return 0xFFFFFF;
  if (grid) return 0x202020;
  return ((x / 2) << 16) | ((y / 2) << 8) | 0x60;
}

TEST(Pictures, TheNetAtSeveralPoses) {
  const float times[] = {0.0f, 0.05f, 0.15f, 0.25f, 0.35f, 0.5f, 0.7f, 0.9f};
  const DWORD width = 360, height = 240;
  std::vector<uint8_t> sheet(static_cast<size_t>(width) * 4 * 3 * height * 2, 0);
  const int sheetStride = static_cast<int>(width * 4 * 3);
  Stage stage(width, height);
  IDirect3DRMTexture* texture = stage.Texture(512, TestCard);
  Net net(stage, texture);
  for (int i = 0; i < 8; ++i) {
    net.Place(times[i]);
    stage.Draw();
    DDSURFACEDESC d;
    std::memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    ASSERT_EQ(stage.target->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_READONLY, nullptr), DD_OK);
    for (DWORD y = 0; y < height; ++y)
      std::memcpy(&sheet[(static_cast<size_t>(i / 4) * height + y) * sheetStride + (i % 4) * width * 3],
                  static_cast<uint8_t*>(d.lpSurface) + y * d.lPitch, width * 3);
    stage.target->Unlock(nullptr);
    if (i == 0) {
      // The opening frame is the picture itself, corner to corner (the test card's F at top left).
      EXPECT_EQ(stage.At(31, 26), 0xFFFFFFu);
      EXPECT_NE(stage.At(0, 0), 0u);
      EXPECT_NE(stage.At(width - 1, height - 1), 0u);
    }
  }
  const auto path = pictures::OutputDir() / "platform_net_poses.png";
  pictures::WriteBgr(path, sheet.data(), static_cast<int>(width * 4), static_cast<int>(height * 2), sheetStride);
}

TEST(Rendering, SteadyFrameAllocatesNothingAndMakesNoObject) {
  Stage stage(160, 120);
  IDirect3DRMTexture* texture = stage.Texture(64, TestCard);
  Net net(stage, texture);
  net.Place(0.3f);
  stage.Draw();
  alloccount::Start();
  for (float t : {0.31f, 0.32f, 0.6f}) {
    net.Place(t);
    stage.viewport->Clear();
    stage.viewport->Render(stage.scene);
  }
  EXPECT_EQ(alloccount::Stop(), 0);
  // The seam keeps a log, so it is installed only for the second look.
  PlatformSeam seam;
  net.Place(0.33f);
  stage.Draw();
  EXPECT_EQ(seam.CountMatching("Create"), 0);
  EXPECT_EQ(seam.LiveObjects(), 0);
}

// Two scenes on two devices render at the same time and give what each gives alone.
TEST(Rendering, TwoDevicesOnTwoThreads) {
  auto render = [](float t, std::vector<uint32_t>* out) {
    Stage stage(96, 64);
    IDirect3DRMTexture* texture = stage.Texture(64, TestCard);
    Net net(stage, texture);
    for (int repeat = 0; repeat < 20; ++repeat) {
      net.Place(t);
      stage.Draw();
    }
    for (DWORD y = 0; y < 64; ++y)
      for (DWORD x = 0; x < 96; ++x) out->push_back(stage.At(x, y));
  };
  std::vector<uint32_t> aloneA, aloneB, togetherA, togetherB;
  render(0.2f, &aloneA);
  render(0.45f, &aloneB);
  std::thread a(render, 0.2f, &togetherA), b(render, 0.45f, &togetherB);
  a.join();
  b.join();
  EXPECT_EQ(aloneA, togetherA);
  EXPECT_EQ(aloneB, togetherB);
  EXPECT_NE(aloneA, aloneB);
}

// What RenderPasses handed on: each pass's colour where it drew and its drawn bits, per row, and
// the order the calls came in.
struct PassesSeen {
  DWORD width = 0, height = 0;
  std::vector<std::vector<uint32_t>> passes;  // per pass: width * height, 0xFF000000 where not drawn
  std::vector<int> nextPass;                  // per row: the pass its band expects next
  bool inOrder = true;

  PassesSeen(DWORD w, DWORD h, DWORD count)
      : width(w), height(h), passes(count, std::vector<uint32_t>(static_cast<size_t>(w) * h)), nextPass(h, 0) {}
  static void Callback(void* context, const D3DRMPASSBAND* band) {
    PassesSeen& seen = *static_cast<PassesSeen*>(context);
    for (DWORD y = band->rowBegin; y < band->rowEnd; ++y) {
      if (seen.nextPass[y] != static_cast<int>(band->pass)) seen.inOrder = false;
      seen.nextPass[y] = static_cast<int>(band->pass) + 1;
      if (band->pass >= seen.passes.size()) continue;
      for (DWORD x = 0; x < seen.width; ++x) {
        const bool drawn = (band->drawn.bits[y * band->drawn.wordsPerRow + x / 64] >> (x % 64)) & 1;
        const uint8_t* p = band->color + y * band->pitch + x * 3;
        seen.passes[band->pass][y * seen.width + x] = drawn ? (p[2] << 16 | p[1] << 8 | p[0]) : 0xFF000000u;
      }
    }
  }
};

// The passes as single renders: each on a cleared depth buffer with its plane, read back where it drew.
std::vector<std::vector<uint32_t>> PassesOneByOne(Stage& stage, const std::vector<D3DRMPLANE>& planes) {
  const DWORD w = stage.viewport->GetWidth(), h = stage.viewport->GetHeight();
  std::vector<std::vector<uint32_t>> passes;
  D3DVALUE l, r, b, t;
  stage.viewport->GetPlane(&l, &r, &b, &t);
  for (const D3DRMPLANE& plane : planes) {
    stage.viewport->SetPlane(plane.left, plane.right, plane.bottom, plane.top);
    EXPECT_EQ(stage.viewport->Clear(D3DRMCLEAR_ZBUFFER), D3DRM_OK);
    EXPECT_EQ(stage.viewport->Render(stage.scene), D3DRM_OK);
    D3DRMDRAWNPIXELS drawn{};
    stage.viewport->GetDrawnPixels(&drawn);
    std::vector<uint32_t> picture(static_cast<size_t>(w) * h);
    for (DWORD y = 0; y < h; ++y)
      for (DWORD x = 0; x < w; ++x)
        picture[y * w + x] = (drawn.bits[y * drawn.wordsPerRow + x / 64] >> (x % 64)) & 1 ? stage.At(x, y) : 0xFF000000u;
    passes.push_back(std::move(picture));
  }
  stage.viewport->SetPlane(l, r, b, t);
  return passes;
}

// Every pass of a band drawn before the next band gives each pass exactly as rendered alone, for any
// band height and thread count, for one field's rows, and when the lists have no room for every
// pass's triangles; the viewport is left holding the last pass with its plane unmoved.
TEST(Rendering, PassesByBandsAreThePassesOneByOne) {
  const DWORD w = 150, h = 100;
  Stage stage(w, h);
  IDirect3DRMTexture* texture = stage.Texture(64, TestCard);
  Net net(stage, texture);
  net.Place(0.33f);
  std::vector<D3DRMPLANE> planes;
  D3DVALUE l, r, b, t;
  stage.viewport->GetPlane(&l, &r, &b, &t);
  for (int k = 0; k < 8; ++k) {
    const float dx = (k % 3 - 1) * 0.4f / w, dy = (k % 2 ? 0.3f : -0.2f) / w;
    planes.push_back({l + dx, r + dx, b + dy, t + dy});
  }
  for (DWORD rows : {D3DRMROWS_ALL, D3DRMROWS_EVEN}) {
    ASSERT_EQ(stage.viewport->SetRenderedRows(rows), D3DRM_OK);
    const auto alone = PassesOneByOne(stage, planes);
    EXPECT_NE(alone[0], alone[1]) << "the passes see moved pictures";
    struct Split {
      int32_t threads, bandRows;
      bool starved;  // no room for the passes' triangles
    };
    // Starved first, while the passes' lists have never grown.
    for (const Split split : {Split{2, 0, true}, Split{1, 0, false}, Split{3, 7, false}, Split{8, 1, false}}) {
      if (split.starved && rows != D3DRMROWS_ALL) continue;
      platform::SetWorkerThreads(split.threads);
      platform::SetBandRows(split.bandRows);
      // A first frame at another pose leaves depth and drawn bits for the passes to clear.
      net.Place(0.2f);
      stage.Draw();
      net.Place(0.33f);
      PassesSeen seen(w, h, 8);
      if (split.starved) {
        // The scratch lists of a single render are grown; those of the passes are not.
        stage.Draw();
        alloccount::FailAll(true);
      }
      const HRESULT hr = stage.viewport->RenderPasses(stage.scene, 8, planes.data(), PassesSeen::Callback, &seen);
      alloccount::FailAll(false);
      ASSERT_EQ(hr, D3DRM_OK);
      const std::string what = "rows " + std::to_string(rows) + ", threads " + std::to_string(split.threads) +
                               ", band " + std::to_string(split.bandRows) + (split.starved ? ", starved" : "");
      EXPECT_TRUE(seen.inOrder) << what;
      EXPECT_TRUE(std::all_of(seen.nextPass.begin(), seen.nextPass.end(), [](int next) { return next == 9; })) << what;
      for (int k = 0; k < 8; ++k) EXPECT_TRUE(seen.passes[k] == alone[k]) << what << ", pass " << k;
      // Left as after the last pass alone: its drawn bits, its rectangle, the plane unmoved.
      ViewportView view{};
      ASSERT_TRUE(Inspect(stage.viewport, &view));
      EXPECT_EQ(view.left, l);
      EXPECT_EQ(view.top, t);
      D3DRMDRAWNPIXELS drawn{};
      stage.viewport->GetDrawnPixels(&drawn);
      int differing = 0;
      for (DWORD y = 0; y < h; ++y)
        for (DWORD x = 0; x < w; ++x)
          differing += static_cast<int>((drawn.bits[y * drawn.wordsPerRow + x / 64] >> (x % 64)) & 1) !=
                       (alone[7][y * w + x] != 0xFF000000u);
      EXPECT_EQ(differing, 0) << what;
    }
  }
  platform::SetWorkerThreads(0);
  platform::SetBandRows(0);
  ASSERT_EQ(stage.viewport->SetRenderedRows(D3DRMROWS_ALL), D3DRM_OK);
  // Refused without a call back: no pass, too many, no planes, an empty plane, no callback.
  PassesSeen seen(w, h, 8);
  const D3DRMPLANE empty[1] = {{0.5f, 0.5f, -1, 1}};
  EXPECT_EQ(stage.viewport->RenderPasses(stage.scene, 0, planes.data(), PassesSeen::Callback, &seen), D3DRMERR_BADVALUE);
  EXPECT_EQ(stage.viewport->RenderPasses(stage.scene, 9, planes.data(), PassesSeen::Callback, &seen), D3DRMERR_BADVALUE);
  EXPECT_EQ(stage.viewport->RenderPasses(stage.scene, 1, nullptr, PassesSeen::Callback, &seen), D3DRMERR_BADVALUE);
  EXPECT_EQ(stage.viewport->RenderPasses(stage.scene, 1, empty, PassesSeen::Callback, &seen), D3DRMERR_BADVALUE);
  EXPECT_EQ(stage.viewport->RenderPasses(stage.scene, 1, planes.data(), nullptr, &seen), D3DRMERR_BADVALUE);
  EXPECT_EQ(stage.viewport->RenderPasses(nullptr, 1, planes.data(), PassesSeen::Callback, &seen), D3DRMERR_BADOBJECT);
  // Out of memory while setting up: nothing drawn or called back, and the next call draws again.
  PassesSeen fresh(w, h, 8);
  Stage other(w, h);
  alloccount::FailAll(true);
  EXPECT_EQ(other.viewport->RenderPasses(stage.scene, 8, planes.data(), PassesSeen::Callback, &fresh),
            D3DRMERR_BADALLOC);
  alloccount::FailAll(false);
  EXPECT_TRUE(std::all_of(seen.nextPass.begin(), seen.nextPass.end(), [](int next) { return next == 0; }));
  EXPECT_TRUE(std::all_of(fresh.nextPass.begin(), fresh.nextPass.end(), [](int next) { return next == 0; }));
}

TEST(Lifetime, ARenderedSceneReleasedLeavesNoLiveObject) {
  PlatformSeam seam;
  {
    Stage stage(32, 24);
    IDirect3DRMTexture* texture = stage.Texture(16, TestCard);
    Net net(stage, texture);
    net.Place(0.4f);
    stage.Draw();
    EXPECT_GT(seam.LiveObjects(), 20);
  }
  EXPECT_EQ(seam.LiveObjects(), 0);
  EXPECT_EQ(seam.OverReleases(), 0);
}

}  // namespace
