/*
 * Turns two sound sources into one output stream: the constructor converts the plan's seconds to
 * sample positions and starts both sources, then each Next call mixes the following block into
 * reused planes and advances the shared position.
 */
#include "sound_mix.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "errors.h"

// The fade's end is kept at least one sample past its start, so Next never divides by a zero span.
SoundMix::SoundMix(AudioSource& a, AudioSource& b, const SoundPlan& plan, const AudioFormat& format)
    : a_(a),
      b_(b),
      format_(format),
      total_(static_cast<int64_t>(std::llround(plan.length * format.sampleRate))),
      fadeStart_(std::llround(plan.fadeStart * format.sampleRate)),
      fadeEnd_(std::max<int64_t>(fadeStart_ + 1, std::llround(plan.fadeEnd * format.sampleRate))),
      planes_(static_cast<size_t>(format.channels)),
      pointers_(static_cast<size_t>(format.channels)) {
  a_.Start(format, plan.aStart);
  b_.Start(format, plan.bStart);
}

const std::vector<float*>& SoundMix::Next(int count, int& got) try {
  // Once the position reaches the total, got is 0 and the planes come back empty.
  got = static_cast<int>(std::clamp<int64_t>(total_ - position_, 0, count));
  for (size_t c = 0; c < planes_.size(); ++c) {
    planes_[c].assign(static_cast<size_t>(got), 0.0f);
    pointers_[c] = planes_[c].data();
  }
  gainA_.resize(static_cast<size_t>(got));
  gainB_.resize(static_cast<size_t>(got));
  // A is read up to the fade's end, B from its start: each source's samples follow on without gaps.
  int aCount = 0, bFirst = got;
  const double span = static_cast<double>(fadeEnd_ - fadeStart_);
  // With a fade from 100 to 200, 100 samples from position 50 give aCount 100 and bFirst 50.
  for (int i = 0; i < got; ++i) {
    const int64_t s = position_ + i;
    const double x = std::clamp(static_cast<double>(s - fadeStart_) / span, 0.0, 1.0);
    gainA_[i] = static_cast<float>(std::cos(x * std::numbers::pi / 2));
    gainB_[i] = static_cast<float>(std::sin(x * std::numbers::pi / 2));
    if (s < fadeEnd_) aCount = i + 1;
    if (s >= fadeStart_ && bFirst == got) bFirst = i;
  }
  a_.MixInto(pointers_.data(), aCount, gainA_.data());
  // Offsetting a copy leaves pointers_, which is returned, at the planes' starts.
  std::vector<float*> bPlanes(pointers_);
  for (float*& plane : bPlanes) plane += bFirst;
  b_.MixInto(bPlanes.data(), got - bFirst, gainB_.data() + bFirst);
  position_ += got;
  return pointers_;
} catch (const std::bad_alloc&) {
  ThrowOutOfMemory("mixing the sound");
}
