// The sound of a run: clip A's sound, crossing into clip B's under the transition with an
// equal-power fade (A's gain cos, B's sin of the same quarter turn, so the loudness of two unrelated
// sounds holds steady through the cross), then B's.
#pragma once

#include <cstdint>
#include <vector>

#include "audio_source.h"

struct SoundPlan {
  double aStart = 0;     // the time in A that the output starts at
  double fadeStart = 0;  // output seconds: A alone before, B joins here, from bStart
  double fadeEnd = 0;    // output seconds: B alone from here
  double bStart = 0;     // the time in B at fadeStart
  double length = 0;     // output seconds
};

class SoundMix {
 public:
  // Starts both sources in `format`.
  SoundMix(AudioSource& a, AudioSource& b, const SoundPlan& plan, const AudioFormat& format);

  int64_t TotalSamples() const { return total_; }
  int64_t Position() const { return position_; }
  // The next `count` samples (fewer at the end), one plane per channel; valid until the next call.
  const std::vector<float*>& Next(int count, int& got);

 private:
  AudioSource& a_;
  AudioSource& b_;
  AudioFormat format_;
  int64_t total_ = 0;
  int64_t fadeStart_ = 0;
  int64_t fadeEnd_ = 0;
  int64_t position_ = 0;
  std::vector<std::vector<float>> planes_;
  std::vector<float*> pointers_;
  std::vector<float> gainA_, gainB_;
};
