// The rasterizer alone: clear + draw of the half-folded net (20 triangles, 512 x 512 texture and
// its levels, perspective, bilinear) and the worst case of one textured quad over the whole
// target. The scalar, SSE2 and AVX2 lanes of the same code run as baselines. ns_per_pixel counts
// covered pixels only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/raster/draw.h"
#include "raster/net_scene.h"

namespace {

using namespace rastertest;

// The texture with its chain of halved levels, as the platform hands it over.
const MipChain& BenchTexture() {
  static const MipChain chain(MakeTexels(512, false), 512);
  return chain;
}

raster::PixelFormat FormatFor(int64_t bits) {
  return bits == 32 ? Xrgb32() : bits == 24 ? Bgr24() : Rgb565();
}

int CoveredPixels(const Canvas& canvas) {
  int covered = 0;
  for (float d : canvas.DepthBuffer()) covered += d != Canvas::kCleared;
  return covered;
}

// Draws `mesh` in batches of `trianglesPerBatch`, as the scene graph hands over one mesh at a time.
void Run(benchmark::State& state, const Mesh& mesh, uint32_t trianglesPerBatch) {
  const auto lanes = static_cast<raster::Lanes>(state.range(3));
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  Canvas canvas(width, height, FormatFor(state.range(2)));
  const raster::Texture texture = BenchTexture().Texture();
  const raster::Projection projection = DefaultProjection(width, height);
  const raster::Batch whole = mesh.Batch(&texture, true, true);
  for (auto _ : state) {
    raster::ClearTarget(canvas.Target());
    for (uint32_t first = 0; first < whole.triangleCount; first += trianglesPerBatch) {
      raster::Batch batch = whole;
      batch.indices += 3 * first;
      batch.triangleCount = std::min(trianglesPerBatch, whole.triangleCount - first);
      raster::DrawBatchVariant(canvas.Target(), projection, batch, lanes);
    }
    benchmark::ClobberMemory();
  }
  const int covered = CoveredPixels(canvas);
  state.counters["covered"] = covered;
  state.counters["ns_per_pixel"] =
      benchmark::Counter(covered * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RasterNet(benchmark::State& state) {
  // One batch per panel: two faces of two triangles.
  Run(state, BuildNet(HalfFoldedPose(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))), 4);
}

// The first frames of the transition: the centre panel fills the frame.
void BM_RasterFullFrameQuad(benchmark::State& state) {
  NetPose pose = HalfFoldedPose(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  pose.fold = 0, pose.turn = 0, pose.offset[0] = pose.offset[1] = pose.offset[2] = 0, pose.emissive = 1;
  const Mesh net = BuildNet(pose);
  Mesh centre;  // the centre panel's front face only: the flaps fall outside the frame
  for (int i = 0; i < 6; ++i) centre.vertices.push_back(net.vertices[i]);
  centre.indices = {0, 1, 2, 3, 4, 5};
  Run(state, centre, 2);
}

void BM_RasterClear(benchmark::State& state) {
  Canvas canvas(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), FormatFor(state.range(2)));
  for (auto _ : state) {
    raster::ClearTarget(canvas.Target());
    benchmark::ClobberMemory();
  }
}

// The same clear through the C library: memset of the colour rows, std::fill_n of the depth values.
void BM_RasterClearBaselineLibrary(benchmark::State& state) {
  Canvas canvas(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), FormatFor(state.range(2)));
  const raster::Target t = canvas.Target();
  const size_t rowBytes = static_cast<size_t>(t.width) * (t.format.bitsPerPixel / 8);
  for (auto _ : state) {
    for (int32_t y = 0; y < t.height; ++y) std::memset(t.color + static_cast<ptrdiff_t>(y) * t.pitchBytes, 0, rowBytes);
    std::fill_n(t.depth, static_cast<size_t>(t.width) * t.height, std::numeric_limits<float>::infinity());
    benchmark::ClobberMemory();
  }
}

// Arguments: width, height, bits per pixel, lanes (0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512, 4 the widest
// available: what DrawBatch runs).
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "bpp", "lanes"});
  for (const int64_t bits : {24, 32}) {
    b->Args({720, 480, bits, 4})->Args({1920, 1080, bits, 4});
  }
  b->Args({720, 480, 16, 4});
  for (const int64_t lanes : {0, 1, 2}) b->Args({720, 480, 24, lanes})->Args({1920, 1080, 24, lanes});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RasterNet)->Apply(Sizes);
BENCHMARK(BM_RasterFullFrameQuad)->Apply(Sizes);
void ClearSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "bpp"})->Args({720, 480, 24})->Args({1920, 1080, 24})->Args({720, 480, 32})->Args({1920, 1080, 32});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RasterClear)->Apply(ClearSizes);
BENCHMARK(BM_RasterClearBaselineLibrary)->Apply(ClearSizes);

}  // namespace
