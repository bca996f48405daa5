// `prendle render` and the frame loop it shares with `prendle demo`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "effect_module.h"
#include "frame.h"
#include "frame_pipeline.h"
#include "media_sink.h"
#include "media_source.h"

struct RenderRequest {
  std::string clipA;
  std::string clipB;
  std::string output;
  std::string module;  // empty: the default module
  EffectSettings effect;
  bool fields = false;
  std::optional<double> duration;
  std::optional<int> frames;
  std::optional<double> frameRate;
  std::optional<std::pair<int, int>> size;
  std::string codec;
  std::string pixelFormat;  // --pix-fmt; empty: A's depth and chroma where the encoder holds them
  std::optional<double> crf;
  bool force = false;
  std::optional<double> at;
  std::optional<double> aStart;
  std::optional<double> bStart;
  bool quiet = false;
  bool stats = false;
  std::optional<int> threads;    // threads a frame renders on, over the instances; default DefaultThreads()
  std::optional<int> instances;  // effect instances rendering frames at once (module copies); default 1
  bool noAudio = false;
  std::optional<int> audioStream;   // the sound stream of both clips, counted from 0 (default: the default one)
  std::optional<int> audioStreamA;  // of A alone, overriding audioStream
  std::optional<int> audioStreamB;
  std::optional<double> pictureSeconds;  // join: how long a picture lasts (default 3 s, or the transition)
  int64_t maxPixels = kDefaultMaxPixels;
  Background background;  // what the clips' transparent pixels are composited over  // the most pixels a clip's or the output's frame may have
};

// The output's size and pixel shape: --size with square pixels; else A's shown shape, in a video
// file with A's pixels, in a GIF or pictures with square ones, scaled down with a note to the sides
// the effect renders; sides made even (a height a multiple of 4 for fields), with a note, where the
// encoder needs that. Throws CliError for an unknown --codec or a size above --max-pixels.
PictureShape OutputShape(const RenderRequest& request, const MediaInfo& clipA, OutputKind kind);
// A note on standard error when a clip is interlaced and --fields is not given.
void NoteInterlacing(const RenderRequest& request, const std::vector<const MediaInfo*>& clips,
                     const std::vector<std::string>& paths);

// `prendle render`: the transition alone. Throws CliError or Interrupted.
void RunRender(const RenderRequest& request);
// `prendle join`: all of A, the transition over A's last and B's first frames, then the rest of B.
void RunJoin(const RenderRequest& request);

// How many threads a frame renders on when --threads is not given: the processors this
// process may run on, up to 8.
int DefaultThreads();

// Renders `total` frames on `instances` (one thread each) and writes them in order through `writer`
// on a thread of its own: `frame(pipeline, i)` hands frame i to the pipeline (a picture as it is, or
// two for the effect). Adds to `times`. Throws CliError when a frame fails and Interrupted when a
// signal came.
void RenderFrames(const std::vector<EffectModule*>& instances, const EffectSettings& settings, bool fields, int width,
                  int height, int total, const std::function<void(FramePipeline&, int)>& frame,
                  FramePipeline::Writer writer, bool showProgress, RenderTimes& times);

// The module named by --module, or the default one; throws CliError when there is none.
std::string ResolveModulePath(const std::string& requested);
