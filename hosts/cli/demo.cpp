/*
 * Draws two test pictures in code, runs the effect module's transition between them and writes the
 * result in three formats at once. RunDemo saves the pictures, opens the three outputs, then
 * renders each frame once and passes it to every sink. An output is committed only after its sink
 * has finished, so a failure during rendering leaves the three transition outputs uncommitted,
 * while the two pictures are already in place.
 */
#include "demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "effect_module.h"
#include "errors.h"
#include "media_sink.h"
#include "output_file.h"
#include "render_job.h"

namespace fs = std::filesystem;

namespace {

constexpr int g_demoWidth = 640;
constexpr int g_demoHeight = 360;
// At 25 frames per second this makes two seconds.
constexpr int g_demoFrames = 50;
constexpr double g_demoFrameRate = 25;

// Takes colour parts from 0 to 1 and stores them in blue, green, red order. Values outside are
// clamped, and adding 0.5 rounds to nearest: 0.75 becomes 191.
void Put(BgrFrame& frame, int x, int y, double r, double g, double b) {
  uint8_t* p = frame.Row(y) + x * 3;
  p[0] = static_cast<uint8_t>(std::clamp(b, 0.0, 1.0) * 255.0 + 0.5);
  p[1] = static_cast<uint8_t>(std::clamp(g, 0.0, 1.0) * 255.0 + 0.5);
  p[2] = static_cast<uint8_t>(std::clamp(r, 0.0, 1.0) * 255.0 + 0.5);
}

// Hue in [0, 1) at full saturation and value.
void Hue(double h, double& r, double& g, double& b) {
  // Each part is a clamped ramp over the six sectors of the colour circle. For h = 1/12, k is 0.5,
  // which gives r = 1, g = 0.5, b = 0: orange.
  const double k = h * 6.0;
  r = std::clamp(std::fabs(k - 3.0) - 1.0, 0.0, 1.0);
  g = std::clamp(2.0 - std::fabs(k - 2.0), 0.0, 1.0);
  b = std::clamp(2.0 - std::fabs(k - 4.0), 0.0, 1.0);
}

void WritePicture(const BgrFrame& picture, const std::string& path) {
  OutputFile file(path, OutputKind::Picture, true);
  SinkSettings settings;
  settings.width = picture.width;
  settings.height = picture.height;
  MediaSink sink(path, file.WritePath(), OutputKind::Picture, settings);
  sink.Write(picture);
  sink.Finish();
  file.Commit();
}

}  // namespace

BgrFrame DrawColourChart(int width, int height) {
  // Top two thirds: eight bars at 75 % (grey, yellow, cyan, green, magenta, red, blue, black); below them a
  // row of twelve hues and a grey ramp; a white frame line round the edge shows where the picture ends.
  BgrFrame frame(width, height);
  static constexpr double bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  // At height 360 the bars fill rows 0 to 239, the hues 240 to 299 and the ramp 300 to 359.
  const int barsEnd = height * 2 / 3;
  const int huesEnd = height * 5 / 6;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double r, g, b;
      if (y < barsEnd) {
        // Multiplying before dividing keeps the index within 0 to 7: at width 640, x = 79 gives 0,
        // 80 gives 1 and 639 gives 7.
        const double* bar = bars[x * 8 / width];
        r = bar[0] * 0.75;
        g = bar[1] * 0.75;
        b = bar[2] * 0.75;
      } else if (y < huesEnd) {
        // The inner division is a whole-number one, so each hue is a flat patch: at width 640, x =
        // 100 gives 1, hence hue 1/12.
        Hue((x * 12 / width) / 12.0, r, g, b);
      } else {
        r = g = b = static_cast<double>(x) / (width - 1);
      }
      const bool edge = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
      if (edge) r = g = b = 1.0;
      Put(frame, x, y, r, g, b);
    }
  }
  return frame;
}

BgrFrame DrawGradientWithShapes(int width, int height) {
  // A diagonal gradient from deep blue to orange with a disc, a ring, a triangle and a checkered
  // square; edges are smoothed by 4 x 4 samples per pixel.
  BgrFrame frame(width, height);
  const double w = width, h = height;
  // Gives the colour at one point, in pixels with fractions. The shapes are tested in turn and
  // each overwrites the colour so far, so a later one covers an earlier one.
  auto shade = [&](double x, double y, double& r, double& g, double& b) {
    const double t = std::clamp((x / w + y / h) / 2.0, 0.0, 1.0);
    r = 0.05 + 0.90 * t;
    g = 0.10 + 0.45 * t;
    b = 0.45 - 0.35 * t;
    // Shapes are sized by height alone, so they keep their proportions at any width. At height 360
    // the unit is 60 and the disc's radius is about 76 pixels.
    const double unit = h / 6.0;
    const double dx = x - w * 0.25, dy = y - h * 0.5;
    if (dx * dx + dy * dy < unit * unit * 1.6) r = 0.95, g = 0.95, b = 0.2;  // disc
    const double rx = x - w * 0.5, ry = y - h * 0.3;
    const double ring = std::sqrt(rx * rx + ry * ry);
    if (ring > unit * 0.8 && ring < unit * 1.1) r = 0.2, g = 0.9, b = 0.9;  // ring
    const double tx = x - w * 0.75, ty = y - h * 0.68;
    // The point is at the top, where ty = -unit; the half-width grows to 1.2 units at the base, 72
    // pixels at height 360.
    if (ty < unit && ty > -unit && std::fabs(tx) < (ty + unit) * 0.6) r = 0.9, g = 0.2, b = 0.5;  // triangle
    const double sx = x - w * 0.5, sy = y - h * 0.72;
    if (std::fabs(sx) < unit * 0.8 && std::fabs(sy) < unit * 0.8) {  // checkered square
      // Cells are 0.4 units wide, 24 pixels at height 360. Rounding down matters left of and above
      // the centre: sx = -10 falls in cell -1 and sx = 10 in cell 0, while cutting toward zero
      // would join both into one double cell.
      const bool dark = (static_cast<int>(std::floor(sx / (unit * 0.4))) + static_cast<int>(std::floor(sy / (unit * 0.4)))) & 1;
      r = g = b = dark ? 0.1 : 0.95;
    }
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double r = 0, g = 0, b = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          double cr, cg, cb;
          // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel each way. A pixel with 8 of
          // its 16 samples in a shape gets an even mix of both sides.
          shade(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0, cr, cg, cb);
          r += cr, g += cg, b += cb;
        }
      Put(frame, x, y, r / 16, g / 16, b / 16);
    }
  }
  return frame;
}

void RunDemo(const std::string& folder, const std::string& modulePath, bool quiet) {
  std::error_code error;
  // Also makes `folder` itself; folders that already exist are no error.
  fs::create_directories(fs::path(folder) / "frames", error);
  if (error) throw FileError(folder, "cannot create the folder: " + error.message());
  const BgrFrame clipA = DrawColourChart(g_demoWidth, g_demoHeight);
  const BgrFrame clipB = DrawGradientWithShapes(g_demoWidth, g_demoHeight);
  const auto instances = LoadEffectInstances(ResolveModulePath(modulePath), 1);
  const EffectModule& module = *instances.front();

  const std::string pictureA = (fs::path(folder) / "clip-a.png").string();
  const std::string pictureB = (fs::path(folder) / "clip-b.png").string();
  WritePicture(clipA, pictureA);
  WritePicture(clipB, pictureB);

  // The demo's files are its own: a new run replaces them.
  const std::string sequence = (fs::path(folder) / "frames" / "frame%04d.png").string();
  const std::string gif = (fs::path(folder) / "transition.gif").string();
  const std::string video = (fs::path(folder) / "transition.mp4").string();
  OutputFile sequenceFile(sequence, OutputKind::Sequence, true, 1, g_demoFrames);
  OutputFile gifFile(gif, OutputKind::Gif, true);
  OutputFile videoFile(video, OutputKind::Video, true);
  SinkSettings settings;
  settings.width = g_demoWidth;
  settings.height = g_demoHeight;
  settings.frameRate = g_demoFrameRate;
  settings.frames = g_demoFrames;
  MediaSink sequenceSink(sequence, sequenceFile.WritePath(), OutputKind::Sequence, settings);
  MediaSink gifSink(gif, gifFile.WritePath(), OutputKind::Gif, settings);
  MediaSink videoSink(video, videoFile.WritePath(), OutputKind::Video, settings);

  EffectSettings effect;
  effect.directionFlags = VX_DIR_UP_RIGHT;
  // Borrowed pointers: `instances` keeps ownership and must outlive the rendering.
  std::vector<EffectModule*> renderers;
  for (const auto& instance : instances) renderers.push_back(instance.get());
  const std::vector<MediaSink*> sinks = {&sequenceSink, &gifSink, &videoSink};
  RenderTimes times;
  RenderFrames(
      renderers, effect, false, g_demoWidth, g_demoHeight, g_demoFrames,
      [&](FramePipeline& pipeline, int i) {
        // Dividing by the frame count less one makes progress run from exactly 0 at frame 0 to
        // exactly 1 at frame 49.
        pipeline.Render(clipA, true, clipB, true, static_cast<float>(i) / (g_demoFrames - 1), 0.0f);
      },
      {[&](int, const BgrFrame& frame) {
         for (MediaSink* sink : sinks) sink->Write(frame);
       },
       [&] {
         for (MediaSink* sink : sinks) sink->Finish();
       },
       nullptr},
      !quiet, times);
  // Reached only when RenderFrames returned without throwing.
  sequenceFile.Commit();
  gifFile.Commit();
  videoFile.Commit();

  const auto shown = [](const std::string& path) { return fs::absolute(path).lexically_normal().string(); };
  std::printf("prendle demo: %d frames of the transition (%dx%d, %g fps, toward the top right) through %s\n",
              g_demoFrames, g_demoWidth, g_demoHeight, g_demoFrameRate, module.Path().c_str());
  std::printf("  clip A (colour chart):          %s\n", shown(pictureA).c_str());
  std::printf("  clip B (gradient with shapes):  %s\n", shown(pictureB).c_str());
  std::printf("  PNG sequence:                   %s\n", shown(sequence).c_str());
  std::printf("  animated GIF:                   %s\n", shown(gif).c_str());
  std::printf("  H.264 video:                    %s\n", shown(video).c_str());
}
