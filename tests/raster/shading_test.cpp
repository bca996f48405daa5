// Texels, lit colour, pixel formats and the fast paths against the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/raster/draw.h"
#include "raster/net_scene.h"

namespace {

using namespace rastertest;

// A quad covering the whole target at depth z, texture coordinates 0..1 across it, lit `colour`.
Mesh ScreenQuad(int width, int height, float z, float colour = 1.0f) {
  const raster::Projection p = DefaultProjection(width, height);
  Mesh m;
  m.Quad(AtPixel(p, width, height, 0, height, z, 0, 1, colour, colour, colour),
         AtPixel(p, width, height, 0, 0, z, 0, 0, colour, colour, colour),
         AtPixel(p, width, height, width, 0, z, 1, 0, colour, colour, colour),
         AtPixel(p, width, height, width, height, z, 1, 1, colour, colour, colour));
  return m;
}

// The formats a render target can have, with the raw value of the lit colour (1, 0.5, 0.25):
// 8-bit channels 255, 128, 64.
struct FormatCase {
  const char* name;
  raster::PixelFormat format;
  uint32_t raw;
};
const FormatCase g_formats[] = {
    {"32-bit red high", Xrgb32(), 0x00FF8040}, {"32-bit red low", Xbgr32(), 0x004080FF},
    {"24-bit blue first", Bgr24(), 0xFF8040},  {"24-bit red first", Rgb24(), 0x4080FF},
    {"16-bit 5-6-5", Rgb565(), 0xFC08},        {"16-bit 5-5-5", Rgb555(), 0x7E08},
    {"16-bit 5-6-5 blue high", Bgr565(), 0x441F},
};

// Every variant of the shade stage; each must give the same bits.
const raster::Lanes g_lanes[] = {raster::Lanes::kScalar, raster::Lanes::kSse2, raster::Lanes::kAvx2,
                                 raster::Lanes::kAvx512};

TEST(Shading, EveryFormatGetsTheLitColourInsideAndKeepsItsPadding) {
  for (const FormatCase& f : g_formats) {
    for (const int width : {1, 6, 37}) {
      SCOPED_TRACE(testing::Message() << f.name << ", width " << width);
      constexpr int kH = 9;
      Canvas canvas(width, kH, f.format);
      const raster::Projection p = DefaultProjection(width, kH);
      Mesh m;  // covers columns 0 .. width-1 of rows 2 .. 5
      m.Quad(AtPixel(p, width, kH, 0, 6, 2, 0, 0, 1, 0.5f, 0.25f), AtPixel(p, width, kH, 0, 2, 2, 0, 0, 1, 0.5f, 0.25f),
             AtPixel(p, width, kH, width, 2, 2, 0, 0, 1, 0.5f, 0.25f),
             AtPixel(p, width, kH, width, 6, 2, 0, 0, 1, 0.5f, 0.25f));
      for (const raster::Lanes lanes : g_lanes) {
        canvas.Clear();
        raster::DrawBatchVariant(canvas.Target(), p, m.Batch(), lanes);
        for (int y = 0; y < kH; ++y) {
          for (int x = 0; x < width; ++x) ASSERT_EQ(canvas.Raw(x, y), (y >= 2 && y < 6) ? f.raw : 0u) << x << "," << y;
        }
        ASSERT_TRUE(canvas.PaddingIntact());
      }
    }
  }
}

TEST(Shading, ClearBlackensRowsOnlyAndResetsDepth) {
  for (const FormatCase& f : g_formats) {
    Canvas canvas(13, 5, f.format);
    Mesh m = ScreenQuad(13, 5, 2);
    raster::DrawBatch(canvas.Target(), DefaultProjection(13, 5), m.Batch());
    ASSERT_NE(canvas.Raw(3, 3), 0u);
    canvas.Clear();
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 13; ++x) {
        ASSERT_EQ(canvas.Raw(x, y), 0u);
        ASSERT_FALSE(canvas.Covered(x, y));
      }
    }
    ASSERT_TRUE(canvas.DrawnBitsExact()) << "the clear leaves no pixel drawn";
    ASSERT_TRUE(canvas.PaddingIntact());
    // A fragment at the far end of the range passes the cleared depth.
    Mesh far = ScreenQuad(13, 5, 99.9f);
    raster::DrawBatch(canvas.Target(), DefaultProjection(13, 5), far.Batch());
    ASSERT_TRUE(canvas.Covered(6, 2));
  }
}

// Pixel centres over texel centres: with a lit colour of 1 every pixel is its texel exactly.
TEST(Shading, LitColourOneReproducesTexelsExactly) {
  constexpr int kSize = 64;
  const std::vector<uint32_t> texels = MakeTexels(kSize, false);
  const raster::Texture texture{texels.data(), kSize};
  const Mesh m = ScreenQuad(kSize, kSize, 2);
  for (const FormatCase& f : {g_formats[0], g_formats[3]}) {
    for (const bool bilinear : {true, false}) {
      for (const bool perspective : {true, false}) {
        SCOPED_TRACE(testing::Message() << f.name << (bilinear ? " bilinear" : " nearest")
                                        << (perspective ? " perspective" : " affine"));
        Canvas canvas(kSize, kSize, f.format);
        raster::DrawBatch(canvas.Target(), DefaultProjection(kSize, kSize), m.Batch(&texture, perspective, bilinear));
        for (int y = 0; y < kSize; ++y) {
          for (int x = 0; x < kSize; ++x) ASSERT_EQ(canvas.Rgb(x, y), texels[y * kSize + x]) << x << "," << y;
        }
      }
    }
  }
}

// Four pixels per texel along x: centres at texel positions -0.375, -0.125, 0.125 ... 1.375.
TEST(Shading, BilinearAndNearestSampleValues) {
  const uint32_t texels[4] = {0x000000, 0xC8FF40, 0x6400FF, 0x201010};  // 2 x 2: row 0, row 1
  const raster::Texture texture{texels, 2};
  constexpr int kW = 8, kH = 8;
  const Mesh m = ScreenQuad(kW, kH, 2);
  Canvas canvas(kW, kH);
  // Row 1 of pixels: texel y = -0.125, clamped to row 0. Expected red channel along x of row 0:
  // 0 to 200 with weights 0, 0, 0.125, 0.375, 0.625, 0.875, 1, 1 (rounded).
  raster::DrawBatch(canvas.Target(), DefaultProjection(kW, kH), m.Batch(&texture, false, true));
  const int red[kW] = {0, 0, 25, 75, 125, 175, 200, 200};
  for (int x = 0; x < kW; ++x) EXPECT_EQ(static_cast<int>(canvas.Rgb(x, 1) >> 16), red[x]) << x;
  // Pixel (3, 3): x 0.375 between the columns, y 0.375 between the rows.
  // green: row 0: 0 + 0.375 * 255 = 95.6 -> 96; row 1: 0 + 0.375 * 16 = 6; 96 + 0.375 * (6 - 96) = 62.25 -> 62
  EXPECT_EQ((canvas.Rgb(3, 3) >> 8) & 0xFF, 62u);
  canvas.Clear();
  raster::DrawBatch(canvas.Target(), DefaultProjection(kW, kH), m.Batch(&texture, false, false));
  for (int x = 0; x < kW; ++x) {
    EXPECT_EQ(canvas.Rgb(x, 1), texels[x < 4 ? 0 : 1]) << x;
    EXPECT_EQ(canvas.Rgb(x, 6), texels[x < 4 ? 2 : 3]) << x;
  }
}

TEST(Shading, LitColourScalesTexelsAndUntexturedIsTheColour) {
  const uint32_t texel = 0xC86410;  // 200, 100, 16
  const raster::Texture texture{&texel, 1};
  struct Case {
    float colour;
    uint32_t textured, untextured;
  };
  const Case cases[] = {{1.0f, 0xC86410, 0xFFFFFF}, {0.5f, 0x643208, 0x808080}, {0.0f, 0, 0}, {1.7f, 0xC86410, 0xFFFFFF},
                        {-0.2f, 0, 0}};
  for (const Case& c : cases) {
    Canvas canvas(4, 4);
    const Mesh m = ScreenQuad(4, 4, 2, c.colour);
    raster::DrawBatch(canvas.Target(), DefaultProjection(4, 4), m.Batch(&texture));
    EXPECT_EQ(canvas.Rgb(1, 1), c.textured) << c.colour;
    canvas.Clear();
    raster::DrawBatch(canvas.Target(), DefaultProjection(4, 4), m.Batch());
    EXPECT_EQ(canvas.Rgb(1, 1), c.untextured) << c.colour;
  }
}

// Scenes for the differential tests: the net at two poses and a heap of overlapping tilted,
// lit, textured triangles of all sizes.
std::vector<Mesh> DifferentialScenes(int width, int height) {
  std::vector<Mesh> scenes;
  scenes.push_back(BuildNet(HalfFoldedPose(width, height)));
  NetPose close = HalfFoldedPose(width, height);
  close.offset[2] = -1.0f;
  close.turn = 1.1f;
  scenes.push_back(BuildNet(close));
  Mesh heap;
  uint32_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0f;
  };
  for (int i = 0; i < 60; ++i) {
    const float cx = next() * 2 - 1, cy = next() * 1.4f - 0.7f, z = 1.2f + next() * 6, size = 0.02f + next() * next() * 2;
    raster::Vertex v[3];
    for (raster::Vertex& vertex : v) {
      vertex = At((cx + (next() - 0.5f) * size) * z, (cy + (next() - 0.5f) * size) * z, z + (next() - 0.5f) * size * 4,
                  next() * 1.2f - 0.1f, next() * 1.2f - 0.1f, next(), next(), next());
    }
    heap.Triangle(v[0], v[1], v[2]);
    heap.Triangle(v[0], v[2], v[1]);
  }
  scenes.push_back(heap);
  return scenes;
}

TEST(Shading, FastPathsMatchTheReference) {
  constexpr int kW = 157, kH = 101;
  // With its chain: minified triangles draw from smaller levels, chosen alike by both paths.
  const MipChain chain(MakeTexels(64, true), 64);
  const raster::Texture texture = chain.Texture();
  const raster::Projection p = DefaultProjection(kW, kH);
  int scene = 0;
  for (const Mesh& mesh : DifferentialScenes(kW, kH)) {
    for (const FormatCase& f : g_formats) {
      for (const int mode : {0, 1, 2, 3}) {  // bilinear perspective, bilinear affine, nearest, untextured
        SCOPED_TRACE(testing::Message() << "scene " << scene << ", " << f.name << ", mode " << mode);
        const raster::Batch batch = mesh.Batch(mode == 3 ? nullptr : &texture, mode != 1, mode < 2);
        Canvas fast(kW, kH, f.format), reference(kW, kH, f.format);
        raster::DrawBatch(fast.Target(), p, batch);
        raster::DrawBatchReference(reference.Target(), p, batch);
        ASSERT_TRUE(fast.PaddingIntact());
        // Every variant of the lanes: the same bits.
        for (const raster::Lanes lanes : g_lanes) {
          Canvas variant(kW, kH, f.format);
          raster::DrawBatchVariant(variant.Target(), p, batch, lanes);
          ASSERT_EQ(fast.Bytes(), variant.Bytes()) << static_cast<int>(lanes);
          ASSERT_EQ(fast.DepthBuffer(), variant.DepthBuffer()) << static_cast<int>(lanes);
          // A pixel counts as drawn exactly when a fragment was written there.
          ASSERT_TRUE(variant.DrawnBitsExact()) << static_cast<int>(lanes);
        }
        int differing = 0;
        for (int y = 0; y < kH; ++y) {
          for (int x = 0; x < kW; ++x) {
            ASSERT_EQ(fast.Covered(x, y), reference.Covered(x, y)) << x << "," << y;
            if (!fast.Covered(x, y)) continue;
            ASSERT_NEAR(fast.Depth(x, y), reference.Depth(x, y), 2e-6f);
            const uint32_t a = fast.Raw(x, y), b = reference.Raw(x, y);
            differing += a != b;
            // Per channel, in the format's own units.
            for (const uint32_t mask : {f.format.rMask, f.format.gMask, f.format.bMask}) {
              const uint32_t low = mask & ~(mask << 1);
              ASSERT_NEAR(static_cast<double>(a & mask) / low, static_cast<double>(b & mask) / low, 1.0)
                  << x << "," << y << std::hex << " " << a << " " << b;
            }
          }
        }
        // Off-by-one is the exception, not the rule.
        EXPECT_LT(differing, kW * kH / 10);
      }
    }
    ++scene;
  }
}

// Magnified textures turned every way, flat and tilted, lit and unlit: the vector lanes fetch a
// group's texels from windows of a row or two where they fit and pixel by pixel where they do not
// (texel rows across the span, the texture's last row and column, levels too small for a window,
// coordinates clamped past the edges); every way must give the scalar bits, and under the address
// sanitizer no window may read past the level's last texel.
TEST(Shading, LanesAgreeOnTurnedMagnifiedTextures) {
  constexpr int kW = 131, kH = 97;
  const raster::Projection p = DefaultProjection(kW, kH);
  for (const int size : {2, 4, 8, 32}) {
    const std::vector<uint32_t> texels = MakeTexels(size, false, 777u + static_cast<uint32_t>(size));
    const raster::Texture texture{texels.data(), size};
    for (const double degrees : {0.0, 90.0, 180.0, 270.0, 17.0, 135.0, 3.0}) {
      for (const bool tilted : {false, true}) {
        for (const float colour : {1.0f, 0.75f}) {
          SCOPED_TRACE(testing::Message() << "size " << size << ", " << degrees << " degrees, tilted " << tilted
                                          << ", colour " << colour);
          // Texture coordinates turned about the centre and reaching a little past 0 and 1, so the
          // corners clamp to the texture's edges.
          const double angle = degrees * 3.14159265358979 / 180.0, c = std::cos(angle), s = std::sin(angle);
          auto corner = [&](double px, double py, double cu, double cv, float z) {
            const double du = (cu - 0.5) * 1.1, dv = (cv - 0.5) * 1.1;
            return AtPixel(p, kW, kH, px, py, z, static_cast<float>(0.5 + c * du - s * dv),
                           static_cast<float>(0.5 + s * du + c * dv), colour, colour * 0.9f, colour);
          };
          const float far = tilted ? 3.0f : 2.0f;
          Mesh mesh;
          mesh.Quad(corner(3, kH - 2, 0, 1, 2.0f), corner(5, 1, 0, 0, far), corner(kW - 1, 2, 1, 0, far),
                    corner(kW - 4, kH - 1, 1, 1, 2.0f));
          for (const bool perspective : {true, false}) {
            const raster::Batch batch = mesh.Batch(&texture, perspective, true);
            Canvas scalar(kW, kH, Xrgb32());
            raster::DrawBatchVariant(scalar.Target(), p, batch, raster::Lanes::kScalar);
            for (const raster::Lanes lanes : g_lanes) {
              Canvas variant(kW, kH, Xrgb32());
              raster::DrawBatchVariant(variant.Target(), p, batch, lanes);
              ASSERT_EQ(scalar.Bytes(), variant.Bytes()) << static_cast<int>(lanes) << " perspective " << perspective;
            }
          }
        }
      }
    }
  }
}

// Each routine runs the widest variant it has that the processor runs: the shade stage up to
// AVX-512, the fills up to AVX2 (handed kBest or kAvx512 they must not drop to SSE2).
TEST(Shading, LanesResolveToTheWidestTheRoutineAndTheProcessorHave) {
  using platform::Lanes;
  const Lanes upToAvx2 = platform::CpuHasAvx2() ? Lanes::kAvx2 : platform::Resolve(Lanes::kSse2);
  const Lanes upToAvx512 = platform::CpuHasAvx512() ? Lanes::kAvx512 : upToAvx2;
  EXPECT_TRUE(!platform::CpuHasAvx512() || platform::CpuHasAvx2());
  struct Case {
    Lanes wanted, widest, expected;
  };
  for (const Case c : {Case{Lanes::kBest, Lanes::kAvx2, upToAvx2}, Case{Lanes::kAvx512, Lanes::kAvx2, upToAvx2},
                       Case{Lanes::kAvx2, Lanes::kAvx2, upToAvx2}, Case{Lanes::kBest, Lanes::kAvx512, upToAvx512},
                       Case{Lanes::kAvx512, Lanes::kAvx512, upToAvx512}, Case{Lanes::kAvx2, Lanes::kAvx512, upToAvx2},
                       Case{Lanes::kScalar, Lanes::kAvx512, Lanes::kScalar}}) {
    EXPECT_EQ(platform::Resolve(c.wanted, c.widest), c.expected)
        << platform::LanesName(c.wanted) << " up to " << platform::LanesName(c.widest);
  }
  EXPECT_STREQ(platform::LanesName(Lanes::kBest), platform::LanesName(upToAvx512));
}

TEST(Shading, TwoTargetsOnTwoThreads) {
  constexpr int kW = 320, kH = 200;
  const std::vector<uint32_t> texels = MakeTexels(128, false);
  const raster::Texture texture{texels.data(), 128};
  const std::vector<Mesh> scenes = DifferentialScenes(kW, kH);
  Canvas expected0(kW, kH), expected1(kW, kH, Bgr24());
  raster::DrawBatch(expected0.Target(), DefaultProjection(kW, kH), scenes[0].Batch(&texture));
  raster::DrawBatch(expected1.Target(), DefaultProjection(kW, kH), scenes[2].Batch(&texture));
  Canvas canvas0(kW, kH), canvas1(kW, kH, Bgr24());
  auto render = [&](Canvas& canvas, const Mesh& mesh) {
    for (int i = 0; i < 20; ++i) {
      canvas.Clear();
      raster::DrawBatch(canvas.Target(), DefaultProjection(kW, kH), mesh.Batch(&texture));
    }
  };
  std::thread first(render, std::ref(canvas0), std::cref(scenes[0]));
  std::thread second(render, std::ref(canvas1), std::cref(scenes[2]));
  first.join();
  second.join();
  EXPECT_EQ(canvas0.Bytes(), expected0.Bytes());
  EXPECT_EQ(canvas1.Bytes(), expected1.Bytes());
}

}  // namespace
