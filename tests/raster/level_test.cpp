// Texture levels: which level a triangle draws from, and that magnified and 1:1 pictures keep
// level 0's exact bits.
#include <gtest/gtest.h>

#include "platform/raster/draw.h"
#include "raster/net_scene.h"

namespace {

using namespace rastertest;

// A chain whose level k is the flat colour g_levelColours[k], so a picture tells the level drawn.
const uint32_t g_levelColours[] = {0x100000, 0x200000, 0x300000, 0x400000, 0x500000,
                                   0x600000, 0x700000, 0x800000, 0x900000};

struct MarkedChain {
  std::vector<std::vector<uint32_t>> levels;
  std::vector<const uint32_t*> pointers;
  explicit MarkedChain(int size) {
    for (int k = 0; (size >> k) >= 1; ++k) {
      levels.emplace_back(static_cast<size_t>(size >> k) * (size >> k), g_levelColours[k]);
    }
    for (const auto& level : levels) pointers.push_back(level.data());
  }
};

// The level a picture shows at (x, y), or -1.
int LevelAt(const Canvas& canvas, int x, int y) {
  for (int k = 0; k < 9; ++k) {
    if (canvas.Rgb(x, y) == g_levelColours[k]) return k;
  }
  return -1;
}

// A quad over the whole target at depth 2 with texture coordinates 0..1 across it; with zTop > 2
// a floor instead, receding from the target's bottom edge to depth zTop at its top row, where it
// is narrower: a rectangle in camera space.
Mesh TargetQuad(int width, int height, float zTop) {
  const raster::Projection p = DefaultProjection(width, height);
  const double inset = width * (0.5 - 1.0 / zTop);  // the top corners' pixel offset from the sides
  Mesh m;
  m.Quad(AtPixel(p, width, height, 0, height, 2, 0, 1), AtPixel(p, width, height, inset, 0, zTop, 0, 0),
         AtPixel(p, width, height, width - inset, 0, zTop, 1, 0), AtPixel(p, width, height, width, height, 2, 1, 1));
  return m;
}

TEST(Levels, TriangleDrawsFromTheLevelItsFootprintCalls) {
  struct Case {
    const char* name;
    int textureSize, pixels;  // quad edge on the screen
    int levelCount;           // levels the texture hands over
    bool bilinear, perspective;
    float zTop;               // 2: facing the camera
    int expected;
  };
  const Case cases[] = {
      {"256 texels over 64 pixels", 256, 64, 9, true, true, 2, 2},
      {"the same, affine", 256, 64, 9, true, false, 2, 2},
      {"1:1", 256, 256, 9, true, true, 2, 0},
      {"magnified", 256, 300, 9, true, true, 2, 0},
      {"just under two texels per pixel", 256, 129, 9, true, true, 2, 0},
      {"two texels per pixel", 256, 128, 9, true, true, 2, 1},
      {"one pixel: clamped to 2 x 2, the filter needs neighbours", 256, 1, 9, true, true, 2, 7},
      {"short chain: its last level", 256, 4, 3, true, true, 2, 2},
      {"no chain", 256, 64, 1, true, true, 2, 0},
      {"nearest sampling keeps level 0", 256, 64, 9, false, true, 2, 0},
      // Minified far away (about 2.3 texels per pixel at the upper triangle's centroid), magnified
      // at the near edge: the most magnified vertex decides.
      {"receding floor", 256, 300, 9, true, true, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MarkedChain chain(c.textureSize);
    const raster::Texture texture{chain.pointers[0], c.textureSize, chain.pointers.data(), c.levelCount};
    const Mesh m = TargetQuad(c.pixels, c.pixels, c.zTop);
    Canvas fast(c.pixels, c.pixels), reference(c.pixels, c.pixels);
    const raster::Projection p = DefaultProjection(c.pixels, c.pixels);
    raster::DrawBatch(fast.Target(), p, m.Batch(&texture, c.perspective, c.bilinear));
    raster::DrawBatchReference(reference.Target(), p, m.Batch(&texture, c.perspective, c.bilinear));
    for (const Canvas* canvas : {&fast, &reference}) {
      int covered = 0, wrong = 0;
      for (int y = 0; y < c.pixels; ++y) {
        for (int x = 0; x < c.pixels; ++x) {
          if (!canvas->Covered(x, y)) continue;
          ++covered;
          wrong += LevelAt(*canvas, x, y) != c.expected;
        }
      }
      EXPECT_GT(covered, c.pixels * c.pixels / 4);
      EXPECT_EQ(wrong, 0) << "level at the centre " << LevelAt(*canvas, c.pixels / 2, c.pixels / 2);
    }
  }
}

// The first frames of the transition (the centre panel fills the frame, magnified) and a 1:1 quad
// give the same bytes with a chain as with level 0 alone.
TEST(Levels, MagnifiedAndOneToOnePicturesKeepLevelZerosBits) {
  const std::vector<uint32_t> texels = MakeTexels(512, false);
  const MipChain chain(texels, 512);
  const raster::Texture plain{texels.data(), 512}, levelled = chain.Texture();
  NetPose pose = HalfFoldedPose(720, 480);
  pose.fold = 0, pose.turn = 0, pose.offset[0] = pose.offset[1] = pose.offset[2] = 0;
  struct Scene {
    int width, height;
    Mesh mesh;
  };
  const Scene scenes[] = {{720, 480, BuildNet(pose)}, {512, 512, TargetQuad(512, 512, 2)}};
  for (const Scene& s : scenes) {
    for (const bool perspective : {true, false}) {
      Canvas before(s.width, s.height, Bgr24()), after(s.width, s.height, Bgr24());
      const raster::Projection p = DefaultProjection(s.width, s.height);
      raster::DrawBatch(before.Target(), p, s.mesh.Batch(&plain, perspective, true));
      raster::DrawBatch(after.Target(), p, s.mesh.Batch(&levelled, perspective, true));
      EXPECT_EQ(before.Bytes(), after.Bytes()) << s.width << " x " << s.height << (perspective ? " perspective" : "");
    }
  }
}

}  // namespace
