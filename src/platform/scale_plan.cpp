// The scaling blit's taps: which source pixels each destination pixel reads, with what weight, in
// the forms the filters load them.
#include <algorithm>
#include <cmath>

#include "platform/scale_stages.h"

namespace platform::blit {

// Shrinking weighs each source pixel by the share of the output pixel's span it covers; otherwise
// the two nearest source pixels are blended by distance. Both lengths must be above 0.
void PlanAxis(int32_t sourceLength, int32_t outputLength, std::vector<int32_t>& index, std::vector<uint16_t>& weights,
              int& taps) {
  const double scale = static_cast<double>(sourceLength) / outputLength;
  const bool shrink = sourceLength > outputLength;
  // A span can straddle one pixel more than its rounded-up length: 10 to 4 gives scale 2.5 and 4
  // taps. The cap keeps k inside the fixed arrays below.
  taps = shrink ? std::min(static_cast<int>(std::ceil(scale)) + 1, g_maxTaps) : 2;
  index.resize(static_cast<size_t>(outputLength) * taps);
  weights.resize(static_cast<size_t>(outputLength) * taps);
  double w[g_maxTaps];
  int32_t fixed[g_maxTaps];
  for (int32_t i = 0; i < outputLength; ++i) {
    int32_t first;
    if (shrink) {
      const double a = i * scale, b = (i + 1) * scale;
      first = static_cast<int32_t>(std::floor(a));
      for (int k = 0; k < taps; ++k) {
        const double lo = std::max(a, static_cast<double>(first + k));
        const double hi = std::min(b, static_cast<double>(first + k + 1));
        w[k] = hi > lo ? (hi - lo) / scale : 0.0;
      }
    } else {
      // Pixel centres sit at halves: for 2 to 4, output 1 lands at 0.25 and takes weights 0.75 and
      // 0.25, while output 0 lands at -0.25 and is clamped to source 0 alone.
      const double centre = (i + 0.5) * scale - 0.5;
      first = static_cast<int32_t>(std::floor(centre));
      double f = centre - first;
      if (first < 0) first = 0, f = 0;
      if (first >= sourceLength - 1) first = sourceLength - 1, f = 0;
      w[0] = 1.0 - f;
      w[1] = f;
    }
    int32_t sum = 0;
    int largest = 0;
    for (int k = 0; k < taps; ++k) {
      fixed[k] = static_cast<int32_t>(std::lround(w[k] * g_weightOne));
      sum += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    // Rounding can miss the total: three taps of a third become 10923 each, 32769 in all, so the
    // first drops to 10922.
    fixed[largest] += g_weightOne - sum;
    for (int k = 0; k < taps; ++k) {
      // Taps of weight 0 are still read by the filters, so their index has to stay inside the
      // source too.
      index[static_cast<size_t>(i) * taps + k] = std::min(first + k, sourceLength - 1);
      weights[static_cast<size_t>(i) * taps + k] = static_cast<uint16_t>(fixed[k]);
    }
  }
}

bool PlanWindows(const std::vector<int32_t>& offsets, const std::vector<uint16_t>& wideWeights, int taps,
                 int32_t outputWidth, int channels, int32_t sourceBytes, int32_t lanes, ScaleScratch& scratch) {
  constexpr int kStep = 32, kWindow = 64;
  const int32_t steps = (lanes + kStep - 1) / kStep;
  const int32_t used = outputWidth * channels;
  scratch.windowStart.assign(static_cast<size_t>(steps), 0);
  scratch.windowBytes.assign(static_cast<size_t>(steps), 0);
  scratch.windowPick.assign(static_cast<size_t>(steps) * taps * kWindow, 0);
  scratch.windowWeights.assign(static_cast<size_t>(steps) * taps * kStep, 0);
  for (int32_t m = 0; m < steps; ++m) {
    int32_t start = sourceBytes;
    for (int32_t t = 0; t < kStep && m * kStep + t < used; ++t) {
      const int32_t lane = m * kStep + t, j = lane / channels, c = lane % channels;
      for (int k = 0; k < taps; ++k) start = std::min(start, offsets[static_cast<size_t>(j) * taps + k] / 8 + c);
    }
    if (start == sourceBytes) start = 0;  // no lane of this step is used
    scratch.windowStart[m] = start;
    scratch.windowBytes[m] = std::min(kWindow, sourceBytes - start);
    for (int32_t t = 0; t < kStep && m * kStep + t < used; ++t) {
      const int32_t lane = m * kStep + t, j = lane / channels, c = lane % channels;
      for (int k = 0; k < taps; ++k) {
        const int32_t at = offsets[static_cast<size_t>(j) * taps + k] / 8 + c - start;
        // Zero-weight taps count as well: four channels at half size have 3 taps, so pixel 7
        // reaches source pixel 16, byte 64 of a window starting at 0, and the plan fails with
        // scratch partly filled.
        if (at >= scratch.windowBytes[m]) return false;
        const size_t slot = static_cast<size_t>(m) * taps + k;
        // The odd byte is the high half of 16-bit lane t, so the source byte lands 8 bits up.
        scratch.windowPick[slot * kWindow + 2 * t + 1] = static_cast<uint8_t>(at);
        scratch.windowWeights[slot * kStep + t] = wideWeights[(static_cast<size_t>(j) * taps + k) * 8];
      }
    }
  }
  return true;
}
}  // namespace platform::blit
