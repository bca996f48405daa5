// `prendle render` and the frame loop it shares with `prendle demo`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "effect_module.h"
#include "frame.h"
#include "media_sink.h"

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
  std::optional<double> crf;
  bool force = false;
  std::optional<double> at;
  std::optional<double> aStart;
  std::optional<double> bStart;
  bool quiet = false;
  bool stats = false;
};

// Runs one render; throws CliError or Interrupted.
void RunRender(const RenderRequest& request);

// Where the time of a run went.
struct RenderTimes {
  double sourcesSeconds = 0;
  double effectSeconds = 0;
  double encodeSeconds = 0;      // busy time of the encoding thread
  double encodeWaitSeconds = 0;  // time the renderer waited for the encoder
  std::vector<double> frameEffectSeconds;  // time in the effect for each frame
};

// Renders `count` frames: frame i from clips a(i) and b(i) at progress i / (count - 1) (in field mode
// the two fields get the times of their own: field k of 2 * count at k / (2 * count - 1)), each
// written to every sink (on an encoding thread beside the effect). Throws CliError when the effect fails and Interrupted when a signal came.
void RenderFrames(EffectModule& module, const EffectSettings& settings, bool fields, int width, int height, int count,
                  const std::function<const BgrFrame&(int)>& clipA, const std::function<const BgrFrame&(int)>& clipB,
                  const std::vector<MediaSink*>& sinks, bool showProgress, RenderTimes& times);

// The module named by --module, or the default one; throws CliError when there is none.
std::string ResolveModulePath(const std::string& requested);
