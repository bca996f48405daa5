// Drawing a render band by band: set up once, then bands of any height, in any order, must leave
// every byte of colour, depth and drawn bits exactly as one draw of the whole target leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "platform/raster/bands.h"
#include "raster/net_scene.h"

namespace {

using namespace rastertest;
using raster::Lanes;

// Draws the same two meshes twice, once whole through DrawBatchVariant and once through
// SetUpBatches in bands, and compares the canvases byte for byte. Scenes supplies poses with
// different row sets, and ExpectSame does the comparing. SetUpBatches needs an order of calls: Add
// every batch with its target, read FirstRow and EndRow, then call DrawRows over that range. Reset
// empties the list again.
struct Scene {
  const char* name;
  NetPose pose;
  raster::RowSet rows;
};

// Two nets that cut through each other, so depth order across batches counts too.
std::vector<Scene> Scenes(int width, int height) {
  std::vector<Scene> scenes;
  NetPose half = HalfFoldedPose(width, height);
  scenes.push_back({"half folded", half, raster::RowSet::kAll});
  scenes.push_back({"half folded, even rows", half, raster::RowSet::kEven});
  NetPose far = half;
  far.fold = 0.6f, far.turn = 0.5f, far.offset[2] = 6.0f;  // minified: texture levels
  scenes.push_back({"far", far, raster::RowSet::kOdd});
  NetPose near = half;
  near.turn = 0.3f, near.offset[0] = 0.7f, near.offset[1] = -0.4f, near.offset[2] = -1.2f;  // clipped at the edges
  scenes.push_back({"near, off the edges", near, raster::RowSet::kAll});
  return scenes;
}

void ExpectSame(const Canvas& got, const Canvas& want, const std::string& what) {
  // Bytes includes the sentinel padding and the extra rows around the image, so stray writes show
  // here too. EXPECT_TRUE on the comparison keeps a failure from printing whole buffers.
  EXPECT_TRUE(got.Bytes() == want.Bytes()) << what << ": colour";
  // Depths are compared as bit patterns, so even 0.0 and -0.0 count as different. The canvases
  // must have equal sizes, since the second range is not bounded.
  EXPECT_TRUE(std::equal(got.DepthBuffer().begin(), got.DepthBuffer().end(), want.DepthBuffer().begin(),
                         [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }))
      << what << ": depth";
  // Gathered into one flag so that a mismatch gives one failure instead of one for each pixel.
  bool drawn = true;
  for (int y = 0; y < want.Height(); ++y)
    for (int x = 0; x < want.Width(); ++x) drawn = drawn && got.Drawn(x, y) == want.Drawn(x, y);
  EXPECT_TRUE(drawn) << what << ": drawn bits";
  EXPECT_TRUE(got.DrawnBitsExact()) << what;
}

TEST(Bands, AnyBandHeightAndOrderGivesTheWholeDraw) {
  // 333 is 5 * 64 + 13, so the last word of drawn bits in each row is only partly used and bits
  // past the edge can be checked.
  constexpr int kWidth = 333, kHeight = 217;
  // The texture holds raw pointers into this chain, which therefore has to outlive the draws.
  const MipChain chain(MakeTexels(256, true), 256);
  const raster::Texture texture = chain.Texture();
  const raster::Projection projection = DefaultProjection(kWidth, kHeight);
  for (const Scene& scene : Scenes(kWidth, kHeight)) {
    const Mesh first = BuildNet(scene.pose);
    // The same net turned and pushed slightly back, so that it cuts through the first one.
    NetPose crossing = scene.pose;
    crossing.turn += 0.7f;
    crossing.offset[2] += 0.05f;
    const Mesh second = BuildNet(crossing);
    for (Lanes lanes : {Lanes::kScalar, Lanes::kBest}) {
      Canvas whole(kWidth, kHeight, Bgr24());
      raster::Target target = whole.Target();
      target.rows = scene.rows;
      raster::Rect wholeTouched{0, 0, 0, 0};
      raster::DrawBatchVariant(target, projection, first.Batch(&texture), lanes, &wholeTouched);
      // The second batch has no texture, perspective or bilinear filtering, so a list holding both
      // must keep each batch's settings apart.
      raster::DrawBatchVariant(target, projection, second.Batch(nullptr, false, false), lanes, &wholeTouched);
      for (int bandRows : {1, 2, 7, 24, 64, kHeight}) {
        for (bool shuffled : {false, true}) {
          Canvas banded(kWidth, kHeight, Bgr24());
          raster::Target bandTarget = banded.Target();
          bandTarget.rows = scene.rows;
          raster::SetUpBatches setUp;
          raster::Rect touched{0, 0, 0, 0};
          // Both batches are added before any row is drawn, because each band has to resolve depth
          // between them. DrawRows takes no target or rectangle; those are given here.
          setUp.Add(bandTarget, projection, first.Batch(&texture), lanes, &touched);
          setUp.Add(bandTarget, projection, second.Batch(nullptr, false, false), lanes, &touched);
          // Rounds up so a short last band is counted. For rows 10 to 50 in bands of 7 this is (40
          // + 6) / 7 = 6 bands, the last starting at 45 and cut to end at 50.
          std::vector<int> bands((setUp.EndRow() - setUp.FirstRow() + bandRows - 1) / bandRows);
          std::iota(bands.begin(), bands.end(), 0);
          // A newly seeded generator each time makes the order repeatable for a given number of
          // bands.
          if (shuffled) std::shuffle(bands.begin(), bands.end(), std::mt19937(7));
          for (int band : bands) {
            const int begin = setUp.FirstRow() + band * bandRows;
            setUp.DrawRows(begin, std::min(setUp.EndRow(), begin + bandRows));
          }
          const std::string what = std::string(scene.name) + ", " + platform::LanesName(lanes) + ", bands of " +
                                   std::to_string(bandRows) + (shuffled ? " rows, shuffled" : " rows");
          ExpectSame(banded, whole, what);
          EXPECT_EQ(touched.x0, wholeTouched.x0) << what;
          EXPECT_EQ(touched.y0, wholeTouched.y0) << what;
          EXPECT_EQ(touched.x1, wholeTouched.x1) << what;
          EXPECT_EQ(touched.y1, wholeTouched.y1) << what;
          // The touched rectangle may be taller than the list's row range but must contain it.
          EXPECT_LE(wholeTouched.y0, setUp.FirstRow()) << what;
          EXPECT_GE(wholeTouched.y1, setUp.EndRow()) << what;
        }
      }
    }
  }
}

// A list reset after a render draws nothing more; one reused for another render draws only it.
TEST(Bands, ResetForgetsTheTriangles) {
  constexpr int kWidth = 120, kHeight = 90;
  const raster::Projection projection = DefaultProjection(kWidth, kHeight);
  const Mesh net = BuildNet(HalfFoldedPose(kWidth, kHeight));
  raster::SetUpBatches setUp;
  Canvas canvas(kWidth, kHeight, Bgr24());
  setUp.Add(canvas.Target(), projection, net.Batch(), Lanes::kBest, nullptr);
  // Shows that the list held something, without which the checks after the reset would prove
  // nothing.
  EXPECT_FALSE(setUp.Empty());
  setUp.Reset();
  EXPECT_TRUE(setUp.Empty());
  // An empty range makes the band count above come out as 0, so a band loop would not run.
  EXPECT_EQ(setUp.FirstRow(), setUp.EndRow());
  // Asks for the full height on purpose, so stale triangles anywhere would show against the
  // cleared canvas.
  setUp.DrawRows(0, kHeight);
  Canvas untouched(kWidth, kHeight, Bgr24());
  ExpectSame(canvas, untouched, "after a reset");
}

}  // namespace
