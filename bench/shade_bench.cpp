// The shade stage alone, per lane width: the spans of a 1080p net frame (and of its heaviest
// moment, the centre panel over the whole frame) are recorded once, as the effect draws them
// (24-bit target with drawn bits, 512-texel texture with its levels, perspective, bilinear), then
// every iteration clears the target untimed and replays the spans through the shade function.
// ns_per_pixel is the time per covered pixel of one such pass; ns_per_fragment per span pixel
// (the two differ where faces overlap and fragments fail the depth test). Whole-target clears
// leave the depth and colour lines out of the cache, as a frame's clear does today; banded runs
// show the stage with its band's lines at hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "platform/lanes.h"
#include "platform/raster/clip.h"
#include "platform/raster/setup.h"
#include "platform/raster/shade.h"
#include "platform/raster/spans.h"
#include "raster/net_scene.h"

namespace {

using namespace rastertest;

struct RecordedSpan {
  uint32_t triangle;
  int32_t y, x0, x1;
};

struct RecordedTriangle {
  raster::TriangleSetup setup;
  int32_t level;
  uint32_t context;
};

struct Recording {
  std::vector<raster::ShadeContext> contexts;
  std::vector<RecordedTriangle> triangles;
  std::vector<RecordedSpan> spans;
  int64_t fragments = 0;
};

struct Recorder {
  Recording* recording;
  uint32_t triangle;
};

void RecordSpan(const void* context, const raster::TriangleSetup&, int32_t y, int32_t x0, int32_t x1) {
  const Recorder& r = *static_cast<const Recorder*>(context);
  r.recording->spans.push_back({r.triangle, y, x0, x1});
  r.recording->fragments += x1 - x0;
}

const MipChain& BenchTexture() {
  static const MipChain chain(MakeTexels(512, false), 512);
  return chain;
}

// Sets up the mesh's triangles in batches of `trianglesPerBatch`, as the scene graph hands over one
// mesh at a time, and records their spans with the shade variant of `lanes`.
void Record(const raster::Target& target, const Mesh& mesh, uint32_t trianglesPerBatch, raster::Lanes lanes,
            Recording& out) {
  const raster::Texture texture = BenchTexture().Texture();
  const raster::Projection projection = DefaultProjection(target.width, target.height);
  const raster::Batch whole = mesh.Batch(&texture, true, true);
  raster::Frustum frustum;
  if (!raster::MakeFrustum(target, projection, frustum)) return;
  for (uint32_t first = 0; first < whole.triangleCount; first += trianglesPerBatch) {
    raster::Batch batch = whole;
    batch.indices += 3 * first;
    batch.triangleCount = std::min(trianglesPerBatch, whole.triangleCount - first);
    raster::ShadeContext context;
    if (!raster::PrepareShading(target, batch, lanes, context)) return;
    out.contexts.push_back(context);
    for (uint32_t t = 0; t < batch.triangleCount; ++t) {
      const uint32_t* index = batch.indices + 3 * static_cast<size_t>(t);
      raster::Vertex clipped[raster::kMaxClippedVertices];
      raster::ScreenVertex screen[raster::kMaxClippedVertices];
      const int count = raster::ClipTriangle(frustum, batch.vertices[index[0]], batch.vertices[index[1]],
                                             batch.vertices[index[2]], clipped);
      for (int i = 0; i < count; ++i) screen[i] = raster::ProjectVertex(frustum, clipped[i], batch.perspective);
      for (int i = 1; i + 1 < count; ++i) {
        RecordedTriangle triangle{};
        if (!raster::SetupTriangle(screen[0], screen[i], screen[i + 1], target.width, target.height, triangle.setup))
          continue;
        if (context.usableLevels > 1) {
          triangle.level = raster::ChooseLevel(screen[0], screen[i], screen[i + 1], context.baseSize,
                                               context.usableLevels, batch.perspective);
        }
        triangle.context = static_cast<uint32_t>(out.contexts.size() - 1);
        out.triangles.push_back(triangle);
        const Recorder recorder{&out, static_cast<uint32_t>(out.triangles.size() - 1)};
        raster::WalkSpans(triangle.setup, RecordSpan, &recorder, target.rows);
      }
    }
  }
}

void Replay(Recording& recording, size_t begin, size_t end) {
  uint32_t current = ~0u;
  for (size_t i = begin; i < end; ++i) {
    const RecordedSpan& span = recording.spans[i];
    const RecordedTriangle& triangle = recording.triangles[span.triangle];
    raster::ShadeContext& context = recording.contexts[triangle.context];
    if (span.triangle != current) {
      current = span.triangle;
      raster::UseLevel(context, triangle.level);
    }
    context.shadeSpan(&context, triangle.setup, span.y, span.x0, span.x1);
  }
}

// The rows [y0, y1) of `target` cleared, as ClearTarget clears the whole.
void ClearRows(const raster::Target& target, int32_t y0, int32_t y1) {
  raster::Target band = target;
  band.color += static_cast<int64_t>(y0) * target.pitchBytes;
  band.depth += static_cast<int64_t>(y0) * target.width;
  band.drawn += static_cast<int64_t>(y0) * raster::DrawnWords(target.width);
  band.height = y1 - y0;
  raster::ClearTarget(band);
}

// Rows per band as the renderer's bands of about 32768 pixels: a band's depth and colour stay in
// the processor's nearer caches.
constexpr int32_t kBandRows = 17;

void Run(benchmark::State& state, const Mesh& mesh, uint32_t trianglesPerBatch) {
  const auto lanes = static_cast<raster::Lanes>(state.range(0));
  const bool banded = state.range(1) != 0;
  if (lanes != raster::Lanes::kBest && platform::Resolve(lanes, raster::Lanes::kAvx512) != lanes) {
    state.SkipWithError("the processor does not run these lanes");
    return;
  }
  state.SetLabel(platform::LanesName(platform::Resolve(lanes, raster::Lanes::kAvx512)));
  Canvas canvas(1920, 1080, Bgr24());
  const raster::Target target = canvas.Target();
  Recording recording;
  Record(target, mesh, trianglesPerBatch, lanes, recording);
  // Banded: the spans of each band together, in the order of their triangles, and the band
  // cleared (untimed) just before it is shaded; otherwise the whole target is cleared first.
  std::stable_sort(recording.spans.begin(), recording.spans.end(),
                   [&](const RecordedSpan& a, const RecordedSpan& b) {
                     return (banded ? a.y / kBandRows : 0) < (banded ? b.y / kBandRows : 0);
                   });
  std::vector<size_t> bandStart;  // first span of each band, and the end
  for (size_t i = 0; i < recording.spans.size(); ++i)
    if (i == 0 || recording.spans[i].y / kBandRows != recording.spans[i - 1].y / kBandRows) bandStart.push_back(i);
  bandStart.push_back(recording.spans.size());
  for (auto _ : state) {
    if (!banded) {
      state.PauseTiming();
      raster::ClearTarget(target);
      state.ResumeTiming();
      Replay(recording, 0, recording.spans.size());
    } else {
      for (size_t band = 0; band + 1 < bandStart.size(); ++band) {
        const int32_t y0 = recording.spans[bandStart[band]].y / kBandRows * kBandRows;
        state.PauseTiming();
        ClearRows(target, y0, std::min(target.height, y0 + kBandRows));
        state.ResumeTiming();
        Replay(recording, bandStart[band], bandStart[band + 1]);
      }
    }
    benchmark::ClobberMemory();
  }
  int64_t covered = 0;
  for (int y = 0; y < target.height; ++y)
    for (int x = 0; x < target.width; ++x) covered += canvas.Covered(x, y);
  state.counters["covered"] = static_cast<double>(covered);
  state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(covered) * 1e-9,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["ns_per_fragment"] = benchmark::Counter(static_cast<double>(recording.fragments) * 1e-9,
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_ShadeNet1080(benchmark::State& state) { Run(state, BuildNet(HalfFoldedPose(1920, 1080)), 4); }

// The first frames of the transition: the centre panel's front face fills the frame.
void BM_ShadeFullFrame1080(benchmark::State& state) {
  NetPose pose = HalfFoldedPose(1920, 1080);
  pose.fold = 0, pose.turn = 0, pose.offset[0] = pose.offset[1] = pose.offset[2] = 0, pose.emissive = 1;
  const Mesh net = BuildNet(pose);
  Mesh centre;
  for (int i = 0; i < 6; ++i) centre.vertices.push_back(net.vertices[i]);
  centre.indices = {0, 1, 2, 3, 4, 5};
  Run(state, centre, 2);
}

// Arguments: lanes (0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512; lanes the processor lacks are skipped),
// banded (1: band by band, each cleared just before).
void Lanes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"lanes", "banded"});
  for (const int64_t banded : {0, 1})
    for (const int64_t lanes : {0, 1, 2, 3}) b->Args({lanes, banded});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ShadeNet1080)->Apply(Lanes);
BENCHMARK(BM_ShadeFullFrame1080)->Apply(Lanes);

}  // namespace
