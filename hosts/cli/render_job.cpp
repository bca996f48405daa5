#include "render_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sched.h>

#include "errors.h"
#include "media_source.h"
#include "output_file.h"
#include "progress_bar.h"
#include "sound_mix.h"
#include "values.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void CheckSignal() {
  if (const int signalNumber = PendingSignal()) throw Interrupted{signalNumber};
}

// Frame i of `count` is at i / (count - 1): the first is exactly clip A and the last exactly clip B,
// which the module copies. With fields, field k of 2 * count is at k / (2 * count - 1), the first
// field of frame i (the top one, or the bottom one for bottom field first) being field 2 i.
float FrameProgress(int i, int count, bool fields) {
  return fields ? static_cast<float>(2 * i) / static_cast<float>(2 * count - 1)
                : static_cast<float>(i) / static_cast<float>(count - 1);
}

float SecondFieldProgress(int i, int count) {
  return static_cast<float>(2 * i + 1) / static_cast<float>(2 * count - 1);
}

// The sound of the output: none for pictures and GIFs, with --no-audio, or when neither clip has any;
// else at A's rate (B's when A is silent) with the larger channel count of the two.
std::optional<AudioFormat> SoundFormat(bool wanted, const AudioSource& a, const AudioSource& b) {
  if (!wanted || (!a.HasSound() && !b.HasSound())) return std::nullopt;
  AudioFormat format;
  format.sampleRate = a.HasSound() ? a.SampleRate() : b.SampleRate();
  format.channels = std::clamp(std::max(a.Channels(), b.Channels()), 1, 8);
  return format;
}

// The clips' sound beside the frames: after frame i, the sound up to the end of its time.
struct SoundTrack {
  std::unique_ptr<AudioSource> a, b;
  std::unique_ptr<SoundMix> mix;
  double frameRate = 25;

  void WriteUntil(MediaSink& sink, int64_t target) {
    if (!mix) return;
    while (mix->Position() < target) {
      int got = 0;
      const auto& planes = mix->Next(static_cast<int>(std::min<int64_t>(target - mix->Position(), 4096)), got);
      if (got == 0) break;
      sink.WriteAudio(planes.data(), got);
    }
  }
  void AfterFrame(MediaSink& sink, int index, int rate) {
    WriteUntil(sink, std::llround((index + 1) * static_cast<double>(rate) / frameRate));
  }
};

// The worker threads each instance renders a frame on, as the module reads them.
int RenderThreadsEach() {
  const char* text = std::getenv("PRENDLE_THREADS");
  char* end = nullptr;
  const long value = text != nullptr ? std::strtol(text, &end, 10) : 0;
  if (text == nullptr || *text == '\0' || *end != '\0' || value < 1) return DefaultThreads();
  return static_cast<int>(std::min(value, 64L));
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void PrintStats(const RenderTimes& times, int written, double total) {
  // The instances render side by side: the effect's share of the wall time is what one instance
  // spent in it. The writer encodes beside them; it waited for frames when they were late.
  const double perInstance = times.effectSeconds / std::max(1, times.instances);
  const double rendered = static_cast<double>(std::max<size_t>(1, times.frameEffectSeconds.size()));
  std::fprintf(stderr,
               "prendle: stats: %d %s in %.3f s: effect (vxDLLApplyEffect) %.3f s on %d %s of %d %s = %.3f s each, "
               "%.1f %% of the wall time (%.2f ms a frame); decode and scale %.3f s; encode %.3f s on the writer "
               "thread, which waited %.3f s for frames; set-up and rest %.3f s\n",
               written, written == 1 ? "frame" : "frames", total, times.effectSeconds, times.instances,
               times.instances == 1 ? "instance" : "instances", RenderThreadsEach(),
               RenderThreadsEach() == 1 ? "thread" : "threads", perInstance, total > 0 ? 100.0 * perInstance / total : 0.0,
               times.effectSeconds * 1000.0 / rendered, times.sourcesSeconds, times.encodeSeconds,
               times.writerWaitSeconds, std::max(0.0, total - times.sourcesSeconds - times.callerWaitSeconds));
  // The first frame of each instance also builds its render target and texture; the first and last
  // frames of a transition are copies.
  std::vector<double> steady;
  for (size_t i = 0; i < times.frameEffectSeconds.size(); ++i)
    if (i >= static_cast<size_t>(times.instances) + 1 && i + 1 < times.frameEffectSeconds.size())
      steady.push_back(times.frameEffectSeconds[i]);
  if (!steady.empty())
    std::fprintf(stderr, "prendle: stats: effect per frame: the slowest %.2f ms, the steady ones median %.2f ms\n",
                 *std::max_element(times.frameEffectSeconds.begin(), times.frameEffectSeconds.end()) * 1000.0,
                 Median(steady) * 1000.0);
}

}  // namespace

PictureShape OutputShape(const RenderRequest& request, const MediaInfo& clipA, OutputKind kind) {
  PictureShape shape;
  if (request.size) {
    shape.width = request.size->first;
    shape.height = request.size->second;
  } else if (kind == OutputKind::Video) {
    shape = clipA.shape;  // a video file carries the pixels' shape, so A's pixels pass unchanged
  } else {
    // GIFs and pictures are shown with square pixels: A's displayed shape in them.
    shape.width = static_cast<int>(std::clamp(std::lround(clipA.shape.DisplayWidth()), 1L, 1L << 30));
    shape.height = clipA.shape.height;
  }
  // The effect renders no side above 16384: a larger A is scaled down to fit, its shape kept as far
  // as whole pixels allow, and B is fitted to that like any other size.
  constexpr int kMaxSide = 16384;
  if (shape.width > kMaxSide || shape.height > kMaxSide) {
    const double scale = std::min(static_cast<double>(kMaxSide) / shape.width, static_cast<double>(kMaxSide) / shape.height);
    const int width = std::clamp(static_cast<int>(std::lround(shape.width * scale)), 1, kMaxSide);
    const int height = std::clamp(static_cast<int>(std::lround(shape.height * scale)), 1, kMaxSide);
    std::fprintf(stderr, "prendle: note: %s: %dx%d made %dx%d: the effect renders at most %d pixels a side\n",
                 request.clipA.c_str(), shape.width, shape.height, width, height, kMaxSide);
    shape.width = width;
    shape.height = height;
  }
  // Encoders with subsampled colour need even sides: one pixel less (or more, from one) rather than
  // a refusal; the picture is fitted to it like any other size. Interlaced, each field is
  // subsampled on its own, so the height is a multiple of twice that.
  const EncoderNeeds needs = EncoderNeedsFor(request.output, kind, request.codec, clipA.pixelFormat, request.pixelFormat);
  const int heightStep = needs.evenHeight ? (request.fields && kind == OutputKind::Video ? 4 : 2) : 1;
  const int width = needs.evenWidth && shape.width % 2 != 0 ? (shape.width == 1 ? 2 : shape.width - 1) : shape.width;
  const int height = shape.height % heightStep == 0  ? shape.height
                     : shape.height < heightStep     ? heightStep
                                                     : shape.height - shape.height % heightStep;
  if (width != shape.width || height != shape.height)
    std::fprintf(stderr, "prendle: note: %dx%d made %dx%d: %s (%s) needs an even width and %s\n", shape.width,
                 shape.height, width, height, needs.encoder.c_str(), needs.pixelFormat.c_str(),
                 heightStep == 4 ? "a height divisible by 4 for fields" : "height");
  shape.width = width;
  shape.height = height;
  if (int64_t{width} * height > request.maxPixels) {
    if (request.size) throw CliError("--size: " + PixelLimitReason("", width, height, request.maxPixels));
    throw FileError(request.clipA, PixelLimitReason("shown as ", width, height, request.maxPixels));
  }
  return shape;
}

void NoteInterlacing(const RenderRequest& request, const std::vector<const MediaInfo*>& clips,
                     const std::vector<std::string>& paths) {
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!clips[i]->interlaced) continue;
    if (!request.fields)
      std::fprintf(stderr, "prendle: note: %s is interlaced (%s); rendering whole frames, add --fields to render field by field\n",
                   paths[i].c_str(), clips[i]->bottomFieldFirst ? "bottom field first" : "top field first");
    return;  // one note is enough
  }
}

std::string ResolveModulePath(const std::string& requested) {
  if (!requested.empty()) return requested;
  const std::string found = FindDefaultModule();
  if (found.empty()) throw CliError("prendle.vfx: effect module not found beside this program (use --module PATH)");
  return found;
}

int DefaultThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                       : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(available, 1, 8);
}

void RenderFrames(const std::vector<EffectModule*>& instances, const EffectSettings& settings, bool fields, int width,
                  int height, int total, const std::function<void(FramePipeline&, int)>& frame,
                  FramePipeline::Writer writer, bool showProgress, RenderTimes& times) {
  ProgressBar bar(total, showProgress);
  double handOver = 0;  // the caller's side: decoding, scaling, copying, and waiting for free slots
  double finishing = 0;
  {
    FramePipeline pipeline(instances, settings, fields, width, height, total, std::move(writer),
                           [&bar](int done) { bar.Update(done); });
    for (int i = 0; i < total; ++i) {
      CheckSignal();
      const auto start = Clock::now();
      frame(pipeline, i);
      handOver += Seconds(Clock::now() - start);
    }
    const auto start = Clock::now();
    pipeline.Finish();
    finishing = Seconds(Clock::now() - start);
    RenderTimes run;
    pipeline.AddTimes(run);
    // Finish waited for the writer all along; the rest of the caller's waits fell in the hand-overs.
    times.sourcesSeconds += std::max(0.0, handOver - (run.callerWaitSeconds - finishing));
    times.effectSeconds += run.effectSeconds;
    times.instances = run.instances;
    times.encodeSeconds += run.encodeSeconds;
    times.writerWaitSeconds += run.writerWaitSeconds;
    times.callerWaitSeconds += run.callerWaitSeconds;
    times.frameEffectSeconds.insert(times.frameEffectSeconds.end(), run.frameEffectSeconds.begin(),
                                    run.frameEffectSeconds.end());
  }
  bar.Close();
}

namespace {

// Where the transition lies in the output. Frame j shows A's frame j (from aStart) before the
// transition, both clips under it (B's frame j - first, from bStart), and B's frame j - first after it.
struct Timeline {
  int total = 0;
  int first = 0;  // the transition's first frame
  int count = 0;  // its frames
  double aStart = 0;
  double bStart = 0;
};

// A clip's length in frames at the output's rate, for a join; a picture lasts `pictureSeconds`.
int ClipFrames(const std::string& path, const MediaInfo& info, double pictureSeconds, double frameRate,
               double transitionSeconds, const char* which) {
  const double seconds = info.still ? pictureSeconds : info.duration;
  if (seconds <= 0) throw FileError(path, "its length is unknown, so it cannot be joined");
  const int frames = static_cast<int>(std::lround(seconds * frameRate));
  if (frames < static_cast<int>(std::lround(transitionSeconds * frameRate)))
    throw FileError(path, std::string(info.still ? "the picture's --picture-length " : "") + PlainNumber(seconds) +
                              " s is shorter than the " + PlainNumber(transitionSeconds) + " s transition (clip " +
                              which + "; use a shorter --duration)");
  return frames;
}

void RunEdit(const RenderRequest& request, bool join) {
  const auto runStart = Clock::now();
  const OutputKind kind = OutputKindOf(request.output);
  if (kind == OutputKind::Picture && !request.at)
    throw FileError(request.output, "one picture needs --at PROGRESS (or name a sequence like frame%04d.png)");
  if (request.at && kind != OutputKind::Picture)
    throw CliError("--at: writes one picture; name the output .png or .jpg");

  MediaSource sourceA(request.clipA, request.maxPixels, "clip A", false, request.background);
  MediaSource sourceB(request.clipB, request.maxPixels, "clip B", false, request.background);
  const MediaInfo& infoA = sourceA.Info();
  const MediaInfo& infoB = sourceB.Info();
  const PictureShape shape = OutputShape(request, infoA, kind);
  const int width = shape.width;
  const int height = shape.height;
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
  Timeline timeline;
  timeline.count = count;
  if (join) {
    // All of A, the transition over A's last frames and B's first ones, the rest of B: an editor's cut.
    const double pictureSeconds = request.pictureSeconds.value_or(std::max(3.0, transitionSeconds));
    const int framesA = ClipFrames(request.clipA, infoA, pictureSeconds, frameRate, transitionSeconds, "A");
    const int framesB = ClipFrames(request.clipB, infoB, pictureSeconds, frameRate, transitionSeconds, "B");
    timeline.first = framesA - count;
    timeline.total = framesA + framesB - count;
  } else {
    // By default the transition covers A's last frames and B's first ones.
    timeline.total = count;
    timeline.aStart = request.aStart ? *request.aStart
                      : infoA.still  ? 0.0
                                     : std::max(0.0, infoA.duration - transitionSeconds);
    timeline.bStart = request.bStart.value_or(0.0);
  }
  if (timeline.total > 1000000)
    throw CliError("the output would have more than 1000000 frames at " + PlainNumber(frameRate) + " fps");
  sourceA.Start(shape, timeline.aStart, frameRate);
  sourceB.Start(shape, timeline.bStart, frameRate);
  if (!join) {
    sourceA.WarnIfShort(timeline.aStart, transitionSeconds, request.aStart ? "--a-start" : "");
    sourceB.WarnIfShort(timeline.bStart, transitionSeconds, request.bStart ? "--b-start" : "");
  }
  NoteInterlacing(request, {&infoA, &infoB}, {request.clipA, request.clipB});
  // Fields in the order of the interlaced clip, A's before B's; top first when neither is.
  const bool bottomFirst = request.fields && (infoA.interlaced ? infoA.bottomFieldFirst : infoB.interlaced && infoB.bottomFieldFirst);

  OutputFile output(request.output, kind, request.force, 1, timeline.total, {request.clipA, request.clipB});
  const std::string modulePath = ResolveModulePath(request.module);
  // One frame at a time on the module's worker threads, by default: as fast as frames on copies of
  // the module side by side (the encoder sets the pace), with one render target and texture and
  // fewer frames in flight. Only frames strictly inside the transition need the effect.
  const int copies = request.at ? 1 : std::clamp(request.instances.value_or(1), 1, std::max(1, count - 2));
  const auto instances = LoadEffectInstances(modulePath, copies, request.threads.value_or(0));
  SetConversionThreads(request.threads.value_or(0));
  EffectModule& module = *instances.front();
  if (request.effect.detail && !module.HasDetail())
    throw FileError(module.Label(), "this effect module has no sharper texture (--detail needs prendle's own build)");
  SinkSettings sinkSettings;
  sinkSettings.width = width;
  sinkSettings.height = height;
  sinkSettings.frameRate = frameRate;
  sinkSettings.codec = request.codec;
  sinkSettings.crf = request.crf;
  sinkSettings.aspectNum = shape.aspectNum;
  sinkSettings.aspectDen = shape.aspectDen;
  sinkSettings.interlaced = request.fields;
  sinkSettings.bottomFieldFirst = bottomFirst;
  sinkSettings.frames = request.at ? 1 : timeline.total;
  sinkSettings.colour = infoA.colour;
  sinkSettings.colourFormat = infoA.pixelFormat;
  sinkSettings.pixelFormat = request.pixelFormat;
  sinkSettings.quiet = request.quiet;
  SoundTrack sound;
  sound.frameRate = frameRate;
  if (kind == OutputKind::Video && !request.noAudio) {
    // --audio-stream-a/-b for one clip; --audio-stream for both, where a clip without sound is silent.
    const auto open = [&](const std::string& path, const char* label, const std::optional<int>& own, const char* option) {
      return std::make_unique<AudioSource>(path, label, own ? own : request.audioStream,
                                           own ? option : "--audio-stream", own.has_value());
    };
    sound.a = open(request.clipA, "clip A", request.audioStreamA, "--audio-stream-a");
    sound.b = open(request.clipB, "clip B", request.audioStreamB, "--audio-stream-b");
    sinkSettings.audio = SoundFormat(true, *sound.a, *sound.b);
  }
  MediaSink sink(request.output, output.WritePath(), kind, sinkSettings);
  if (const auto format = sink.AudioFormatUsed()) {
    // Under the transition A's sound crosses into B's.
    SoundPlan plan;
    plan.aStart = timeline.aStart;
    plan.bStart = timeline.bStart;
    plan.fadeStart = timeline.first / frameRate;
    plan.fadeEnd = (timeline.first + count) / frameRate;
    plan.length = timeline.total / frameRate;
    sound.mix = std::make_unique<SoundMix>(*sound.a, *sound.b, plan, *format);
  }
  const int soundRate = sink.AudioFormatUsed() ? sink.AudioFormatUsed()->sampleRate : 0;
  RenderTimes times;

  int written = timeline.total;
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
    times.frameEffectSeconds.push_back(times.effectSeconds);
    start = Clock::now();
    sink.Write(picture);
    sink.Finish();
    times.encodeSeconds += Seconds(Clock::now() - start);
    times.callerWaitSeconds = times.encodeSeconds;
    written = 1;
  } else {
    std::vector<EffectModule*> renderers;
    for (const auto& instance : instances) renderers.push_back(instance.get());
    RenderFrames(
        renderers, request.effect, request.fields, width, height, timeline.total,
        [&](FramePipeline& pipeline, int j) {
          const int k = j - timeline.first;  // the transition's frame
          if (k < 0 || k >= count) {
            // Outside the transition a clip's own picture goes to the encoder, never through RGB;
            // one that must be turned or letterboxed, or whose matrix is not the output's, is
            // converted like the transition's.
            MediaSource& source = k < 0 ? sourceA : sourceB;
            const int index = k < 0 ? j : k;
            const AVFrame* picture = source.PictureAt(index);
            if (picture != nullptr && sink.TakesPicture(picture))
              pipeline.Pass(picture);
            else
              pipeline.Pass(source.FrameAt(index), (k < 0 ? infoA : infoB).still);
          } else {
            const BgrFrame& a = sourceA.FrameAt(j);
            const BgrFrame& b = sourceB.FrameAt(k);
            const float first = FrameProgress(k, count, request.fields);
            const float second = SecondFieldProgress(k, count);
            pipeline.Render(a, infoA.still, b, infoB.still, bottomFirst ? second : first, bottomFirst ? first : second);
          }
        },
        {[&](int i, const BgrFrame& frame) {
           sink.Write(frame);
           sound.AfterFrame(sink, i, soundRate);
         },
         [&] {
           if (sound.mix) sound.WriteUntil(sink, sound.mix->TotalSamples());
           sink.Finish();
         },
         [&](int i, const AVFrame* picture) {
           sink.WritePicture(picture);
           sound.AfterFrame(sink, i, soundRate);
         }},
        !request.quiet, times);
  }
  if (const int signalNumber = PendingSignal()) throw Interrupted{signalNumber};
  sourceA.ReportDamage();
  sourceB.ReportDamage();
  sourceA.ReportLateTransparency();
  sourceB.ReportLateTransparency();
  output.Commit();
  const double total = Seconds(Clock::now() - runStart);
  if (!request.quiet)
    std::fprintf(stderr, "prendle: wrote %s (%d %s%s, %dx%d, %g fps, %s)\n", request.output.c_str(), written,
                 written == 1 ? "frame" : "frames",
                 join ? (" = " + PlainNumber(written / frameRate) + " s, the transition from frame " +
                         std::to_string(timeline.first + 1) + " to " + std::to_string(timeline.first + count))
                            .c_str()
                      : "",
                 width, height, frameRate, sink.CodecName().c_str());
  if (request.stats) PrintStats(times, written, total);
}

}  // namespace

void RunRender(const RenderRequest& request) { RunEdit(request, false); }

void RunJoin(const RenderRequest& request) { RunEdit(request, true); }
