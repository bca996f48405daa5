// Pictures of the net for people to look at, and the full scene checked against the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

#include "raster/net_scene.h"
#include "pictures/png_writer.h"

namespace {

using namespace rastertest;

// A clip-like test picture: colour ramps, a grid every 32 texels and a frame at the edge.
std::vector<uint32_t> PictureTexels(int size) {
  std::vector<uint32_t> texels(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint32_t r = static_cast<uint32_t>(255 * x / (size - 1)), g = static_cast<uint32_t>(255 * y / (size - 1)), b = 140;
      if (x % 32 == 0 || y % 32 == 0) r = g = b = 255;
      if (x < 4 || y < 4 || x >= size - 4 || y >= size - 4) r = 255, g = b = 0;
      texels[static_cast<size_t>(y) * size + x] = (r << 16) | (g << 8) | b;
    }
  }
  return texels;
}

// The poses both picture tests draw, from flat (the centre panel filling the frame, emissive) to
// folded and far; the last two only in the reference check.
struct Pose {
  float fold, turn, offsetZ;
};
constexpr Pose g_poses[] = {{0.0f, 0.0f, 0.0f},  {0.4f, 0.25f, 0.8f},  {0.785f, 0.5f, 1.5f},
                            {1.570795f, 0.9f, 4.0f}, {0.6f, 0.5f, 6.0f}, {0.3f, 0.2f, -0.6f}};
constexpr const char* g_poseNames[] = {"flat", "quarter", "half", "folded"};

Mesh NetAt(const Pose& p, int width, int height) {
  NetPose pose = HalfFoldedPose(width, height);
  pose.fold = p.fold;
  pose.turn = p.turn;
  pose.offset[2] = p.offsetZ;
  if (p.fold == 0.0f) pose.offset[0] = pose.offset[1] = 0, pose.emissive = 1;
  return BuildNet(pose);
}

TEST(Picture, NetAtSeveralPoses) {
  constexpr int kWidth = 720, kHeight = 480;
  const std::vector<uint32_t> texels = PictureTexels(512);
  const raster::Texture texture{texels.data(), 512};
  for (size_t i = 0; i < std::size(g_poseNames); ++i) {
    const Mesh mesh = NetAt(g_poses[i], kWidth, kHeight);
    Canvas canvas(kWidth, kHeight, Bgr24());
    raster::DrawBatch(canvas.Target(), DefaultProjection(kWidth, kHeight), mesh.Batch(&texture));
    pictures::WriteBgr(pictures::OutputDir() / ("raster_net_" + std::string(g_poseNames[i]) + ".png"), canvas.Row(0), kWidth,
                      kHeight, canvas.Pitch());
    EXPECT_TRUE(canvas.PaddingIntact());
  }
}

// The net far away, drawn from level 0 alone and with the texture's chain, held to the same net
// drawn from level 0 at four times the size and averaged over each 4 x 4 block (close to the texels'
// true average under each pixel): the chain must change no pixel's coverage, bring the minified
// panels closer to that average, take the shimmer out (the steps between neighbouring pixels
// shrink to about the average's) and keep the grid (the contrast stays near the average's). Also
// written side by side for people to look at.
TEST(Picture, FarNetWithAndWithoutLevels) {
  constexpr int kWidth = 720, kHeight = 480, kScale = 4;
  const MipChain chain(PictureTexels(512), 512);
  const raster::Texture plain{chain.levels[0].data(), 512}, levelled = chain.Texture();
  NetPose pose = HalfFoldedPose(kWidth, kHeight);
  pose.fold = 0.6f;
  pose.turn = 0.5f;
  pose.offset[2] = 6.0f;
  const Mesh mesh = BuildNet(pose);
  Canvas withoutLevels(kWidth, kHeight, Bgr24()), withLevels(kWidth, kHeight, Bgr24());
  Canvas large(kWidth * kScale, kHeight * kScale, Bgr24());
  raster::DrawBatch(withoutLevels.Target(), DefaultProjection(kWidth, kHeight), mesh.Batch(&plain));
  raster::DrawBatch(withLevels.Target(), DefaultProjection(kWidth, kHeight), mesh.Batch(&levelled));
  raster::DrawBatch(large.Target(), DefaultProjection(kWidth * kScale, kHeight * kScale), mesh.Batch(&plain));

  constexpr int kStride = 2 * kWidth * 3;
  std::vector<uint8_t> sheet(static_cast<size_t>(kStride) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    std::memcpy(&sheet[static_cast<size_t>(y) * kStride], withoutLevels.Row(y), kWidth * 3);
    std::memcpy(&sheet[static_cast<size_t>(y) * kStride + kWidth * 3], withLevels.Row(y), kWidth * 3);
  }
  pictures::WriteBgr(pictures::OutputDir() / "raster_net_far_levels.png", sheet.data(), 2 * kWidth, kHeight, kStride);

  // The pixels inside the net: covered, and their whole block covered in the large drawing.
  const auto channel = [](uint32_t rgb, int c) { return static_cast<double>((rgb >> (8 * c)) & 0xFF); };
  std::vector<double> average(static_cast<size_t>(kWidth) * kHeight * 3, -1.0);
  int inside = 0;
  double errorWithout = 0, errorWith = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(withLevels.Covered(x, y), withoutLevels.Covered(x, y)) << x << ", " << y;
      if (!withLevels.Covered(x, y)) continue;
      bool whole = true;
      double sums[3] = {0, 0, 0};
      for (int k = 0; k < kScale * kScale && whole; ++k) {
        const int lx = x * kScale + k % kScale, ly = y * kScale + k / kScale;
        whole = large.Covered(lx, ly);
        for (int c = 0; c < 3; ++c) sums[c] += channel(large.Rgb(lx, ly), c);
      }
      if (!whole) continue;
      ++inside;
      for (int c = 0; c < 3; ++c) {
        const double mean = sums[c] / (kScale * kScale);
        average[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = mean;
        errorWithout += std::abs(channel(withoutLevels.Rgb(x, y), c) - mean);
        errorWith += std::abs(channel(withLevels.Rgb(x, y), c) - mean);
      }
    }
  }
  ASSERT_GT(inside, 5000) << "the far net covers too little to judge";
  errorWithout /= 3.0 * inside;
  errorWith /= 3.0 * inside;

  // Steps between horizontal neighbours inside the net, and the spread of the values (contrast).
  struct Texture {
    double steps = 0, mean = 0, spread = 0;
  };
  const auto measure = [&](const std::function<double(int, int, int)>& value) {
    Texture t;
    int pairs = 0, count = 0;
    double sum = 0, squares = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        if (average[(static_cast<size_t>(y) * kWidth + x) * 3] < 0) continue;
        const bool right = x + 1 < kWidth && average[(static_cast<size_t>(y) * kWidth + x + 1) * 3] >= 0;
        for (int c = 0; c < 3; ++c) {
          const double v = value(x, y, c);
          sum += v, squares += v * v, ++count;
          if (right) t.steps += std::abs(value(x + 1, y, c) - v), ++pairs;
        }
      }
    t.steps /= pairs;
    t.mean = sum / count;
    t.spread = std::sqrt(std::max(0.0, squares / count - t.mean * t.mean));
    return t;
  };
  const Texture without = measure([&](int x, int y, int c) { return channel(withoutLevels.Rgb(x, y), c); });
  const Texture with = measure([&](int x, int y, int c) { return channel(withLevels.Rgb(x, y), c); });
  const Texture truth = measure([&](int x, int y, int c) { return average[(static_cast<size_t>(y) * kWidth + x) * 3 + c]; });
  RecordProperty("error_without_levels", std::to_string(errorWithout));
  RecordProperty("error_with_levels", std::to_string(errorWith));
  std::printf("inside %d pixels; error from the average: %.2f without levels, %.2f with; steps %.2f / %.2f / %.2f "
              "(without, with, average); spread %.2f / %.2f / %.2f\n",
              inside, errorWithout, errorWith, without.steps, with.steps, truth.steps, without.spread, with.spread,
              truth.spread);
  // Today 0.66, 0.66, 0.99 and 1.0. A chain of two levels only comes closer to the average but keeps
  // 0.83 of the steps; a chain one level too coarse would lose steps and contrast.
  EXPECT_LT(errorWith, 0.8 * errorWithout);
  EXPECT_LT(with.steps, 0.75 * without.steps);
  EXPECT_GT(with.steps, 0.8 * truth.steps);
  EXPECT_GT(with.spread, 0.9 * truth.spread);
}

// The net as the effect draws it (perspective, bilinear, lit), at poses from flat to far, on the
// test picture and on noise (every texel unlike its neighbours, the hardest case for rounding),
// against the double-precision reference. The floors sit just under today's figures (worst PSNR
// 72.3 dB and at most 0.84 % of the covered pixels differing, both on noise), so that a faster
// approximation of the perspective or the filter that costs visible quality fails here.
TEST(Picture, NetStaysCloseToTheReference) {
  constexpr int kWidth = 720, kHeight = 480;
  const MipChain picture(PictureTexels(512), 512), noise(MakeTexels(512, false), 512);
  double worstPsnr = 1e9, worstShare = 0;
  for (const MipChain* chain : {&picture, &noise}) {
    const raster::Texture texture = chain->Texture();
    for (const Pose& p : g_poses) {
      const Mesh mesh = NetAt(p, kWidth, kHeight);
      Canvas fast(kWidth, kHeight, Bgr24()), reference(kWidth, kHeight, Bgr24());
      raster::DrawBatch(fast.Target(), DefaultProjection(kWidth, kHeight), mesh.Batch(&texture));
      raster::DrawBatchReference(reference.Target(), DefaultProjection(kWidth, kHeight), mesh.Batch(&texture));
      double squares = 0;
      int covered = 0, differing = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          if (!reference.Covered(x, y)) continue;
          ++covered;
          const uint32_t a = fast.Raw(x, y), b = reference.Raw(x, y);
          differing += a != b;
          for (int shift = 0; shift < 24; shift += 8) {
            const double d = static_cast<double>((a >> shift) & 0xFF) - static_cast<double>((b >> shift) & 0xFF);
            squares += d * d;
          }
        }
      }
      ASSERT_GT(covered, 0);
      const double mse = squares / (3.0 * covered);
      worstPsnr = std::min(worstPsnr, mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0);
      worstShare = std::max(worstShare, 100.0 * differing / covered);
    }
  }
  RecordProperty("worst_psnr_db", std::to_string(worstPsnr));
  RecordProperty("worst_differing_percent", std::to_string(worstShare));
  EXPECT_GE(worstPsnr, 71.3);
  EXPECT_LE(worstShare, 1.3);
}

}  // namespace
