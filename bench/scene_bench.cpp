// Clear + Render through the Retained-Mode viewport: the net of five double-faced panels with a
// 512 x 512 texture, flaps half folded, lit by two directional lights and an ambient one, at
// 720 x 480 and 1920 x 1080 on 24-bit targets. Clear alone runs as the baseline in the same run:
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_filter=Viewport
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/directdraw.h"
#include "platform/display.h"
#include "platform/retained.h"
#include "support/displays.h"

namespace {

// Builds a Retained-Mode scene on a DirectDraw surface in system memory and times drawing it. The
// constructor does all the setup in order: surfaces and texture, frames, device and viewport,
// lights, then one mesh and one hinge animation per panel, and last a single SetTime that poses
// the net. The benchmarks build the scene before their timed loops and touch only the viewport
// inside them, so every iteration draws the same still pose. Objects passed to Keep and those held
// in the named members stay alive until the destructor releases them.
struct NetScene {
  NetScene(DWORD width, DWORD height) {
    DirectDrawCreate(nullptr, &ddraw, nullptr);
    Direct3DRMCreate(&rm);
    target = testdisplay::MakeSurface(ddraw, width, height, g_bgr24,
                                      DDSCAPS_3DDEVICE | DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    IDirectDrawSurface* textureSurface =
        testdisplay::MakeSurface(ddraw, 512, 512, g_bgr24, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    DDSURFACEDESC locked;
    std::memset(&locked, 0, sizeof locked);
    // DirectDraw requires dwSize to be set before the structure is passed to Lock.
    locked.dwSize = sizeof locked;
    textureSurface->Lock(nullptr, &locked, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr);
    // x counts bytes, not pixels, so the three channels of a pixel differ: row 0 starts 0, 3, 6.
    // Values wrap at 256, so x ^ y = 100 gives 300, stored as 44. Rows step by lPitch, which may
    // exceed 1536 bytes.
    for (DWORD y = 0; y < 512; ++y)
      for (DWORD x = 0; x < 512 * 3; ++x)
        static_cast<uint8_t*>(locked.lpSurface)[y * locked.lPitch + x] = static_cast<uint8_t>((x ^ y) * 3);
    textureSurface->Unlock(nullptr);
    IDirect3DRMTexture* texture = nullptr;
    rm->CreateTextureFromSurface(textureSurface, &texture);
    textureSurface->Release();

    rm->CreateFrame(nullptr, &scene);
    rm->CreateFrame(scene, &camera);
    camera->SetPosition(scene, 0, 0, -2);
    GUID guid = CurrentDisplay().devices.at(0).guid;
    rm->CreateDeviceFromSurface(&guid, ddraw, target, &device);
    rm->CreateViewport(device, camera, 0, 0, width, height, &viewport);
    viewport->SetBack(100);
    device->SetQuality(D3DRMRENDER_GOURAUD);
    device->SetTextureQuality(D3DRMTEXTURE_LINEAR);

    Light(scene, D3DRMLIGHT_AMBIENT, 0.3f, nullptr);
    const D3DVECTOR key{-1, 1, 1}, fill{0.75f, -0.75f, 1};
    Light(scene, D3DRMLIGHT_DIRECTIONAL, 0.8f, &key);
    Light(scene, D3DRMLIGHT_DIRECTIONAL, 0.8f, &fill);

    IDirect3DRMFrame* model = Keep(NewFrame(scene));
    // The panel frames are children of this one, so the scale acts on the net after folding. The y
    // factor follows the target's shape: 2 * 480 / 720 is about 1.33, and 2 * 1080 / 1920 is
    // 1.125.
    model->AddScale(D3DRMCOMBINE_REPLACE, 2.0f, static_cast<float>(2.0 * height / width), 1.0f);
    IDirect3DRMMaterial* material = nullptr;
    rm->CreateMaterial(8, &material);
    material->SetEmissive(0.2f, 0.2f, 0.2f);
    Keep(material);
    rm->CreateAnimationSet(&set);

    D3DVECTOR vertices[16];
    // Integer division picks the column and the remainder the row of a 4 x 4 grid: i = 6 gives
    // (-0.5, 0.5, 0).
    for (int i = 0; i < 16; ++i) vertices[i] = {-1.5f + i / 4, -1.5f + i % 4, 0};
    D3DVECTOR normals[] = {{0, 0, -1}, {0, 0, 1}};
    struct Panel {
      DWORD corners[4];
      D3DVECTOR origin, axis;
    };
    const Panel panels[] = {{{1, 2, 6, 5}, {-0.5f, -0.5f, 0}, {0, 1, 0}},
                            {{4, 5, 9, 8}, {-0.5f, -0.5f, 0}, {-1, 0, 0}},
                            {{5, 6, 10, 9}, {0, 0, 0}, {1, 0, 0}},
                            {{6, 7, 11, 10}, {-0.5f, 0.5f, 0}, {1, 0, 0}},
                            {{9, 10, 14, 13}, {0.5f, 0, 0}, {0, -1, 0}}};
    const float uv[8][2] = {{0.01f, 0.99f}, {0.01f, 0.01f}, {0.99f, 0.01f}, {0.99f, 0.99f},
                            {0.99f, 0.99f}, {0.99f, 0.01f}, {0.01f, 0.01f}, {0.01f, 0.99f}};
    for (int p = 0; p < 5; ++p) {
      const Panel& panel = panels[p];
      IDirect3DRMMeshBuilder* mesh = nullptr;
      rm->CreateMeshBuilder(&mesh);
      Keep(mesh);
      const DWORD* c = panel.corners;
      // Each face is a corner count followed by vertex and normal index pairs, and the final 0
      // ends the list. The second face lists the corners backwards, which reverses its winding so
      // that it shows from behind.
      DWORD data[] = {4, c[0], 0, c[1], 0, c[2], 0, c[3], 0, 4, c[3], 0, c[2], 0, c[1], 0, c[0], 0, 0};
      mesh->AddFaces(16, vertices, 2, normals, data, nullptr);
      IDirect3DRMFaceArray* faces = nullptr;
      mesh->GetFaces(&faces);
      // k runs on across both faces while j restarts, so the second face takes uv[4] to uv[7].
      // That half of the table is reversed like the corners: c[0] gets (0.01, 0.99) from uv[0] and
      // again from uv[7].
      for (DWORD f = 0, k = 0; f < faces->GetSize(); ++f) {
        IDirect3DRMFace* face = nullptr;
        faces->GetElement(f, &face);
        face->SetTexture(texture);
        for (int j = 0; j < face->GetVertexCount(); ++j, ++k) face->SetTextureCoordinates(j, uv[k][0], uv[k][1]);
        face->Release();
      }
      faces->Release();
      mesh->SetPerspective(TRUE);
      // Moves the hinge line onto the frame's origin, since rotation keys turn about that point.
      // For the first panel, vertex 5 goes from (-0.5, -0.5) to (0, 0); the position keys below
      // put the panel back.
      mesh->Translate(-panel.origin.x, -panel.origin.y, -panel.origin.z);
      mesh->SetMaterial(material);
      IDirect3DRMFrame* frame = Keep(NewFrame(model));
      frame->AddVisual(mesh);
      IDirect3DRMAnimation* hinge = nullptr;
      rm->CreateAnimation(&hinge);
      Keep(hinge);
      hinge->SetOptions(0x35);
      D3DVECTOR axis = panel.axis;
      D3DRMQUATERNION q0, q1;
      D3DRMQuaternionFromRotation(&q0, &axis, 0);
      // Panel 2 is the centre and stays flat; the other four reach a quarter turn at time 0.5.
      D3DRMQuaternionFromRotation(&q1, &axis, p == 2 ? 0.0f : 1.570795f);
      hinge->AddRotateKey(0, &q0);
      hinge->AddRotateKey(0.5f, &q1);
      hinge->AddPositionKey(0, panel.origin.x, panel.origin.y, panel.origin.z);
      hinge->AddPositionKey(0.5f, panel.origin.x, panel.origin.y, panel.origin.z);
      hinge->SetFrame(frame);
      set->AddAnimation(hinge);
    }
    // Must come after the loop, because every face is given this texture there.
    texture->Release();
    // 0.25 lies midway between the keys at 0 and 0.5, so the flaps stand at about 45 degrees. The
    // animations must already be in the set for this to pose them.
    set->SetTime(0.25f);  // flaps half folded
  }
  ~NetScene() {
    for (IUnknown* o : kept) o->Release();
    // The list type is spelled out because the pointers differ in type and a bare braced list
    // could not be deduced.
    for (IUnknown* o : std::initializer_list<IUnknown*>{set, viewport, device, camera, scene, target, rm, ddraw})
      o->Release();
  }
  IDirect3DRMFrame* NewFrame(IDirect3DRMFrame* parent) {
    IDirect3DRMFrame* f = nullptr;
    rm->CreateFrame(parent, &f);
    return f;
  }
  // Takes over the caller's reference without adding one, so a kept object must not be released
  // elsewhere. Returning T* lets creation and keeping share one expression.
  template <class T>
  T* Keep(T* object) {
    kept.push_back(object);
    return object;
  }
  void Light(IDirect3DRMFrame* parent, D3DRMLIGHTTYPE type, float grey, const D3DVECTOR* direction) {
    IDirect3DRMFrame* frame = Keep(NewFrame(parent));
    // The light shines along its frame's z axis, so turning the frame aims it; the ambient light
    // passes null and needs no aim.
    if (direction) frame->SetOrientation(parent, direction->x, direction->y, direction->z, 0, 1, 0);
    IDirect3DRMLight* light = nullptr;
    rm->CreateLightRGB(type, grey, grey, grey, &light);
    frame->AddLight(light);
    light->Release();
  }

  IDirectDraw* ddraw = nullptr;
  IDirect3DRM* rm = nullptr;
  IDirectDrawSurface* target = nullptr;
  IDirect3DRMFrame *scene = nullptr, *camera = nullptr;
  IDirect3DRMDevice* device = nullptr;
  IDirect3DRMViewport* viewport = nullptr;
  IDirect3DRMAnimationSet* set = nullptr;
  std::vector<IUnknown*> kept;
};

void BM_ViewportClearRenderNet(benchmark::State& state) {
  NetScene net(static_cast<DWORD>(state.range(0)), static_cast<DWORD>(state.range(1)));
  for (auto _ : state) {
    net.viewport->Clear();
    net.viewport->Render(net.scene);
    // Makes the compiler treat the pixels written as observed, so the drawing cannot be optimised
    // away.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ViewportClearRenderNet)->Args({720, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// Builds the same full scene as the render benchmark, so the difference between the two times at
// one size is the cost of Render.
void BM_ViewportBaselineClear(benchmark::State& state) {
  NetScene net(static_cast<DWORD>(state.range(0)), static_cast<DWORD>(state.range(1)));
  for (auto _ : state) {
    net.viewport->Clear();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ViewportBaselineClear)->Args({720, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace
