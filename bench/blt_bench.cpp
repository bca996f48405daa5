// The scaling blit that fills the texture each frame: a render target (720 x 480, 1920 x 1080 or
// 3840 x 2160) scaled into a 512 x 512 texture surface and 320 x 240 into the 256 x 256 one the
// effect picks for it, 24 bits per pixel as the render target usually is (32- and 16-bit at
// 720 x 480), and a small target grown into the texture; the 1080p, 720 x 480 and 320 x 240 cases
// also with narrower lanes. Each case has a plain memcpy of the same source
// bytes beside it in the same run. BM_TextureChanged times the texture's conversion after the blit,
// BM_ClipIntoTexture both as a frame runs them, from a host frame in memory:
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_filter='Blt|Texture'
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/directdraw.h"
#include "platform/retained.h"
#include "platform/surface.h"
#include "support/displays.h"

namespace {

IDirectDrawSurface* MakeSurface(IDirectDraw* ddraw, DWORD width, DWORD height, DWORD bits) {
  return testdisplay::MakeSurface(ddraw, width, height, bits == 16 ? g_565 : bits == 32 ? g_bgr32 : g_bgr24,
                                  DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
}

void FillPattern(IDirectDrawSurface* surface) {
  DDSURFACEDESC d;
  std::memset(&d, 0, sizeof d);
  d.dwSize = sizeof d;
  if (surface->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr) != DD_OK) return;
  for (DWORD y = 0; y < d.dwHeight; ++y)
    for (LONG i = 0; i < d.lPitch; ++i) static_cast<uint8_t*>(d.lpSurface)[y * d.lPitch + i] = (y * 7 + i * 13) & 0xFF;
  surface->Unlock(nullptr);
}

// Arguments: source width, source height, bits per pixel, lanes (0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512,
// 4 the widest available: what Blt runs), destination edge.
void BM_Blt(benchmark::State& state) {
  const DWORD width = static_cast<DWORD>(state.range(0)), height = static_cast<DWORD>(state.range(1));
  const DWORD bits = static_cast<DWORD>(state.range(2));
  IDirectDraw* ddraw = nullptr;
  DirectDrawCreate(nullptr, &ddraw, nullptr);
  IDirectDrawSurface* source = MakeSurface(ddraw, width, height, bits);
  const LONG edge = static_cast<LONG>(state.range(4));
  IDirectDrawSurface* texture = MakeSurface(ddraw, static_cast<DWORD>(edge), static_cast<DWORD>(edge), bits);
  if (!source || !texture) {
    state.SkipWithError("surfaces");
    return;
  }
  FillPattern(source);
  RECT from{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)}, to{0, 0, edge, edge};
  const auto lanes = static_cast<platform::Lanes>(state.range(3));
  platform::Surface* in = platform::Surface::From(source);
  platform::Surface* out = platform::Surface::From(texture);
  platform::ScaleScratch scratch;
  for (auto _ : state) {
    platform::ScaleRect(*out, to, in->Pixels(), in->Pitch(), in->Layout(), from, scratch, lanes);
    benchmark::ClobberMemory();
  }
  state.SetLabel(platform::LanesName(platform::Resolve(lanes, platform::Lanes::kAvx512)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * width * height * (bits / 8));
  texture->Release();
  source->Release();
  ddraw->Release();
}
BENCHMARK(BM_Blt)
    ->ArgNames({"w", "h", "bits", "lanes", "edge"})
    ->Args({720, 480, 24, 4, 512})
    ->Args({720, 480, 32, 4, 512})
    ->Args({720, 480, 16, 4, 512})
    ->Args({1920, 1080, 24, 4, 512})
    ->Args({3840, 2160, 24, 4, 512})
    ->Args({320, 240, 24, 4, 256})
    ->Args({256, 256, 24, 4, 512})
    ->Args({720, 480, 24, 0, 512})
    ->Args({720, 480, 24, 1, 512})
    ->Args({720, 480, 24, 2, 512})
    ->Args({1920, 1080, 24, 0, 512})
    ->Args({1920, 1080, 24, 1, 512})
    ->Args({1920, 1080, 24, 2, 512})
    ->Args({320, 240, 24, 2, 256})
    ->Unit(benchmark::kMicrosecond);

// The floor for each case: copying its source's bytes once, no filtering. The 3840 x 2160 source
// does not fit in the cache, so this also shows what streaming it from memory costs.
void BM_BltBaselineMemcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * state.range(1) * (state.range(2) / 8);
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BltBaselineMemcpy)
    ->ArgNames({"w", "h", "bits"})
    ->Args({720, 480, 24})
    ->Args({1920, 1080, 24})
    ->Args({3840, 2160, 24})
    ->Args({256, 256, 24})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// What Changed costs on the 512 x 512 texture each frame: level 0 in the rasterizer's form and level
// 1 beside it (the smaller levels are made when a triangle first reads them).
void BM_TextureChanged(benchmark::State& state) {
  IDirectDraw* ddraw = nullptr;
  DirectDrawCreate(nullptr, &ddraw, nullptr);
  IDirect3DRM* rm = nullptr;
  Direct3DRMCreate(&rm);
  IDirectDrawSurface* surface = MakeSurface(ddraw, 512, 512, static_cast<DWORD>(state.range(0)));
  IDirect3DRMTexture* texture = nullptr;
  if (!surface || !rm || rm->CreateTextureFromSurface(surface, &texture) != D3DRM_OK) {
    state.SkipWithError("texture");
    return;
  }
  FillPattern(surface);
  for (auto _ : state) {
    texture->Changed(TRUE, FALSE);
    benchmark::ClobberMemory();
  }
  texture->Release();
  surface->Release();
  rm->Release();
  ddraw->Release();
}
BENCHMARK(BM_TextureChanged)->ArgNames({"bits"})->Arg(24)->Arg(32)->Unit(benchmark::kMicrosecond);

// Clip A into the texture as a frame does it: the host's 24-bit rows read in place (in field mode
// each row standing for the pair it fills) scaled into the 512 x 512 texture surface, then Changed.
// The source cycles through three frames, so that it comes from memory as a host's new frame does
// rather than from the cache the previous iteration left it in.
void BM_ClipIntoTexture(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
  const bool field = state.range(2) != 0;
  IDirectDraw* ddraw = nullptr;
  DirectDrawCreate(nullptr, &ddraw, nullptr);
  IDirect3DRM* rm = nullptr;
  Direct3DRMCreate(&rm);
  IDirectDrawSurface* surface = MakeSurface(ddraw, 512, 512, 24);
  IDirect3DRMTexture* texture = nullptr;
  if (!surface || !rm || rm->CreateTextureFromSurface(surface, &texture) != D3DRM_OK) {
    state.SkipWithError("texture");
    return;
  }
  const int32_t stride = width * 3, memoryRows = field ? (height + 1) / 2 : height;
  std::vector<std::vector<uint8_t>> frames(3, std::vector<uint8_t>(static_cast<size_t>(stride) * memoryRows));
  for (size_t f = 0; f < frames.size(); ++f)
    for (size_t i = 0; i < frames[f].size(); ++i) frames[f][i] = static_cast<uint8_t>((i * 13 + f * 7 + i / stride) & 0xFF);
  const platform::PixelLayout layout = platform::Surface::From(surface)->Layout();
  RECT from{0, 0, width, height}, to{0, 0, 512, 512};
  platform::ScaleScratch scratch;
  size_t next = 0;
  for (auto _ : state) {
    platform::ScaleRect(*platform::Surface::From(surface), to, frames[next].data(), stride, layout, from, scratch,
                        platform::Lanes::kBest, field ? 1 : 0);
    texture->Changed(TRUE, FALSE);
    next = (next + 1) % frames.size();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stride * memoryRows);
  texture->Release();
  surface->Release();
  rm->Release();
  ddraw->Release();
}
BENCHMARK(BM_ClipIntoTexture)
    ->ArgNames({"w", "h", "field"})
    ->Args({720, 480, 0})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMicrosecond);
