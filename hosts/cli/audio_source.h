// A clip's sound, decoded with FFmpeg's libraries and resampled with libswresample to the output's
// rate and channel layout as planar floats, read in order from a start time. Before the sound begins,
// after it ends, and for a clip with no sound (a picture, a silent video), it gives silence.
//
// Times are the clip's own, counted from the start of its video stream as the pictures are, so that
// sound and pictures keep the offset they have in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AudioFormat {
  int sampleRate = 48000;
  int channels = 2;  // 1 to 8, with FFmpeg's default layout for that many
};

class AudioSource {
 public:
  // Opens one of the file's sound streams, if it has any: `stream` counts them from 0 in the file's
  // order (as FFmpeg's a:N does); without it, the first one the container marks as the default, else
  // the first. Throws CliError naming the file, among them for a `stream` it does not have (named by
  // `option`; a clip without any sound is silent, unless `strict`), and OutOfMemory naming the clip
  // by `label` ("clip A") and path.
  explicit AudioSource(const std::string& path, const std::string& label = "the clip",
                       std::optional<int> stream = std::nullopt, const std::string& option = "--audio-stream",
                       bool strict = false);
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  bool HasSound() const { return hasSound_; }
  // The stream's own rate and channel count (0 without sound).
  int SampleRate() const { return sampleRate_; }
  int Channels() const { return channels_; }

  // From here on, samples in `format`; the first is the one at `startSeconds` of the clip.
  void Start(const AudioFormat& format, double startSeconds);
  // The next `count` samples, each added to `planes` (one per channel) times its gain in `gains`.
  void MixInto(float* const* planes, int count, const float* gains);

 private:
  struct Decoder;
  void Open(std::optional<int> stream, const std::string& option, bool strict);
  void StartAt(const AudioFormat& format, double startSeconds);
  void Mix(float* const* planes, int count, const float* gains);
  bool Fill(int count);  // decodes until `count` samples wait in the queue; false at the end of the sound
  bool DecodeFrame();    // one more decoded frame into the queue; false at the end

  std::string path_;
  std::string subject_;  // "the sound of clip A (a.mp4)", for a failed allocation
  bool hasSound_ = false;
  int sampleRate_ = 0;
  int channels_ = 0;
  std::unique_ptr<Decoder> decoder_;
};
