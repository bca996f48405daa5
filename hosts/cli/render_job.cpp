#include "render_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "encode_worker.h"
#include "errors.h"
#include "media_source.h"
#include "output_file.h"
#include "progress_bar.h"
#include "values.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void CheckSignal() {
  if (const int signalNumber = PendingSignal()) throw Interrupted{signalNumber};
}

}  // namespace

std::string ResolveModulePath(const std::string& requested) {
  if (!requested.empty()) return requested;
  const std::string found = FindDefaultModule();
  if (found.empty()) throw CliError("prendle.vfx: effect module not found beside this program (use --module PATH)");
  return found;
}

void RenderFrames(EffectModule& module, const EffectSettings& settings, bool fields, int width, int height, int count,
                  const std::function<const BgrFrame&(int)>& clipA, const std::function<const BgrFrame&(int)>& clipB,
                  const std::vector<MediaSink*>& sinks, bool showProgress, RenderTimes& times) {
  ProgressBar bar(count, showProgress);
  const auto effectBefore = module.TimeInEffect();
  EncodeWorker worker(sinks, width, height);
  for (int i = 0; i < count; ++i) {
    CheckSignal();
    const auto start = Clock::now();
    const BgrFrame& a = clipA(i);
    const BgrFrame& b = clipB(i);
    times.sourcesSeconds += Seconds(Clock::now() - start);
    // Frame 0 is exactly clip A and the last frame exactly clip B: the module copies at 0 and 1.
    const float progress = static_cast<float>(i) / static_cast<float>(count - 1);
    const float topProgress = static_cast<float>(2 * i) / static_cast<float>(2 * count - 1);
    const float bottomProgress = static_cast<float>(2 * i + 1) / static_cast<float>(2 * count - 1);
    BgrFrame* output = worker.Acquire();
    const auto effectBeforeFrame = module.TimeInEffect();
    if (!module.Apply(a, b, *output, fields ? topProgress : progress, settings, fields, bottomProgress))
      throw FileError(module.Label(), "the effect failed to render frame " + std::to_string(i + 1) + " of " +
                                         std::to_string(count));
    times.frameEffectSeconds.push_back(Seconds(module.TimeInEffect() - effectBeforeFrame));
    worker.Submit(output);
    bar.Update(i + 1);
  }
  CheckSignal();
  bar.Close();
  const auto start = Clock::now();
  worker.Finish();
  times.encodeWaitSeconds += worker.WaitedSeconds() + Seconds(Clock::now() - start);
  times.encodeSeconds += worker.BusySeconds();
  times.effectSeconds += Seconds(module.TimeInEffect() - effectBefore);
}

void RunRender(const RenderRequest& request) {
  const auto runStart = Clock::now();
  const OutputKind kind = OutputKindOf(request.output);
  if (kind == OutputKind::Picture && !request.at)
    throw FileError(request.output, "one picture needs --at PROGRESS (or name a sequence like frame%04d.png)");
  if (request.at && kind != OutputKind::Picture)
    throw CliError("--at: writes one picture; name the output .png or .jpg");

  MediaSource sourceA(request.clipA);
  MediaSource sourceB(request.clipB);
  const MediaInfo& infoA = sourceA.Info();
  const MediaInfo& infoB = sourceB.Info();
  const int width = request.size ? request.size->first : infoA.width;
  const int height = request.size ? request.size->second : infoA.height;
  const double frameRate = request.frameRate      ? *request.frameRate
                           : infoA.frameRate > 0  ? infoA.frameRate
                           : infoB.frameRate > 0  ? infoB.frameRate
                                                  : 25.0;
  const int count = request.frames ? *request.frames
                                   : static_cast<int>(std::lround(request.duration.value_or(1.0) * frameRate));
  if (count < 2)
    throw CliError("--duration: " + PlainNumber(request.duration.value_or(1.0)) + " s gives fewer than two frames at " +
                   PlainNumber(frameRate) + " fps");
  if (count > 1000000)
    throw CliError("--duration: " + PlainNumber(request.duration.value_or(1.0)) + " s at " + PlainNumber(frameRate) +
                   " fps gives more than 1000000 frames");
  const double transitionSeconds = count / frameRate;
  // By default the transition covers A's last frames and B's first ones.
  const double aStart = request.aStart ? *request.aStart
                        : infoA.still  ? 0.0
                                       : std::max(0.0, infoA.duration - transitionSeconds);
  const double bStart = request.bStart.value_or(0.0);
  sourceA.Start(width, height, aStart, frameRate);
  sourceB.Start(width, height, bStart, frameRate);

  OutputFile output(request.output, kind, request.force, 1, count, {request.clipA, request.clipB});
  const std::string modulePath = ResolveModulePath(request.module);
  EffectModule module(modulePath);
  SinkSettings sinkSettings;
  sinkSettings.width = width;
  sinkSettings.height = height;
  sinkSettings.frameRate = frameRate;
  sinkSettings.codec = request.codec;
  sinkSettings.crf = request.crf;
  sinkSettings.interlaced = request.fields;
  MediaSink sink(request.output, output.WritePath(), kind, sinkSettings);
  RenderTimes times;

  int written = count;
  if (request.at) {
    // One picture: the sources at the frame the progress falls on, the effect at the progress itself.
    const int index = static_cast<int>(std::lround(*request.at * (count - 1)));
    auto start = Clock::now();
    for (int i = 0; i < index; ++i) {
      sourceA.FrameAt(i);
      sourceB.FrameAt(i);
    }
    const BgrFrame& a = sourceA.FrameAt(index);
    const BgrFrame& b = sourceB.FrameAt(index);
    times.sourcesSeconds += Seconds(Clock::now() - start);
    BgrFrame picture(width, height);
    const float progress = static_cast<float>(*request.at);
    if (!module.Apply(a, b, picture, progress, request.effect, request.fields, progress))
      throw FileError(module.Label(), "the effect failed to render the picture at progress " + PlainNumber(progress));
    times.effectSeconds = Seconds(module.TimeInEffect());
    start = Clock::now();
    sink.Write(picture);
    sink.Finish();
    times.encodeSeconds += Seconds(Clock::now() - start);
    times.encodeWaitSeconds = times.encodeSeconds;
    written = 1;
  } else {
    RenderFrames(
        module, request.effect, request.fields, width, height, count,
        [&](int i) -> const BgrFrame& { return sourceA.FrameAt(i); },
        [&](int i) -> const BgrFrame& { return sourceB.FrameAt(i); }, {&sink}, !request.quiet, times);
  }
  if (const int signalNumber = PendingSignal()) throw Interrupted{signalNumber};
  output.Commit();
  const double total = Seconds(Clock::now() - runStart);
  if (!request.quiet)
    std::fprintf(stderr, "prendle: wrote %s (%d %s, %dx%d, %g fps, %s)\n", request.output.c_str(), written,
                 written == 1 ? "frame" : "frames", width, height, frameRate, sink.CodecName().c_str());
  if (request.stats) {
    // Encoding runs beside the effect; only the time the renderer waited for it adds to the total.
    const double perFrame = written > 0 ? times.effectSeconds * 1000.0 / written : 0;
    std::fprintf(stderr,
                 "prendle: stats: %d frames in %.3f s: effect (vxDLLApplyEffect) %.3f s = %.1f %% (%.2f ms/frame), "
                 "decode and scale %.3f s, encode %.3f s on its own thread (waited for: %.3f s), set-up and rest %.3f s\n",
                 written, total, times.effectSeconds, total > 0 ? 100.0 * times.effectSeconds / total : 0.0, perFrame,
                 times.sourcesSeconds, times.encodeSeconds, times.encodeWaitSeconds,
                 total - times.effectSeconds - times.sourcesSeconds - times.encodeWaitSeconds);
    // The rendered frames apart from the first, which also builds the render target and texture;
    // the first and last frames are copies.
    if (times.frameEffectSeconds.size() >= 4) {
      std::vector<double> steady(times.frameEffectSeconds.begin() + 2, times.frameEffectSeconds.end() - 1);
      std::nth_element(steady.begin(), steady.begin() + steady.size() / 2, steady.end());
      std::fprintf(stderr, "prendle: stats: effect per frame: first rendered %.2f ms, the others median %.2f ms\n",
                   times.frameEffectSeconds[1] * 1000.0, steady[steady.size() / 2] * 1000.0);
    }
  }
}
