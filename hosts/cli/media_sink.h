// Encodes host-layout frames with FFmpeg's libraries into one output: a video file, an animated GIF,
// a numbered picture sequence or a single picture.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio_source.h"
#include "frame.h"
#include "output_file.h"
#include "picture_convert.h"

struct SinkSettings {
  int width = 0;
  int height = 0;
  double frameRate = 25;
  std::string codec;          // encoder name; empty: the usual one for the output's kind
  std::optional<double> crf;  // quality for encoders that have a crf setting
  int aspectNum = 1;          // the shape of a pixel as shown: width / height
  int aspectDen = 1;
  bool interlaced = false;    // top field first, unless bottomFieldFirst
  bool bottomFieldFirst = false;
  int sequenceFirst = 1;      // number of a sequence's first picture
  int frames = 0;             // how many frames will come (0: not known)
  // A sound stream beside the pictures (video files only), in the container's usual codec; the
  // encoder may take another rate or channel count, which AudioFormatUsed tells.
  std::optional<AudioFormat> audio;
  // The colours of clip A's pictures: a YUV output takes its matrix, chroma siting, primaries and
  // transfer (its range is the pixel format's), so that A's pictures pass unconverted. Else the
  // usual ones for the output's height.
  std::optional<PictureColour> colour;
  // A's pixel format, whose subsampling `colour`'s siting is for; a video of a YUV A keeps its depth
  // and chroma where the encoder holds them.
  AVPixelFormat colourFormat = AV_PIX_FMT_NONE;
  std::string pixelFormat;  // --pix-fmt: the encoder's pixel format; empty: as above
  bool quiet = false;  // the encoders' own messages silenced too (those that print past FFmpeg's log)
};

// What the encoder chosen for an output needs of the picture size (its pixel format's subsampling).
struct AVFrame;

struct EncoderNeeds {
  std::string encoder;
  std::string pixelFormat;
  bool evenWidth = false;
  bool evenHeight = false;
};
// For clip A's pixels in `source` and --pix-fmt's `pixelFormat` (or empty). Throws CliError for an
// encoder this FFmpeg lacks or a pixel format the encoder does not take.
EncoderNeeds EncoderNeedsFor(const std::string& finalPath, OutputKind kind, const std::string& codecName,
                             AVPixelFormat source = AV_PIX_FMT_NONE, const std::string& pixelFormat = "");

class MediaSink {
 public:
  // Encodes into `writePath`, choosing container and codec by `finalPath`'s name. Throws CliError.
  MediaSink(const std::string& finalPath, const std::string& writePath, OutputKind kind, const SinkSettings& settings);
  ~MediaSink();
  MediaSink(const MediaSink&) = delete;
  MediaSink& operator=(const MediaSink&) = delete;

  void Write(const BgrFrame& frame);
  // Whether WritePicture takes this decoded picture: a video or pictures (not a GIF), the picture's
  // own colours convertible to the output's without RGB between (or already the output's).
  bool TakesPicture(const AVFrame* picture) const;
  // Encodes a decoded picture of the frame's size or another (scaled to fill it): unchanged when it
  // is in the output's pixel format, size and colours, else converted straight into them.
  void WritePicture(const AVFrame* picture);
  // The format WriteAudio takes (planar floats), or nullopt when the output has no sound.
  std::optional<AudioFormat> AudioFormatUsed() const;
  // The next `count` samples of the sound, one plane per channel.
  void WriteAudio(const float* const* planes, int count);
  // Drains the encoder and completes the file.
  void Finish();
  // The encoders actually used, for messages ("libx264", "libx264 and aac").
  std::string CodecName() const;

 private:
  struct Encoder;
  void OpenSound(const AudioFormat& format);
  void OpenPaletteGraph(const SinkSettings& settings);
  void EncodeFiltered();
  void Drain(bool sound);
  void EncodeSound(bool flush);
  void Send(AVFrame* frame);  // a picture of the output's format and size, to the encoder
  // FFmpeg's text for a failed call's code, or OutOfMemory thrown for `activity` on the output.
  std::string Reason(int code, const char* activity) const;
  [[noreturn]] void OutOfMemoryIn(const char* activity) const;

  std::string finalPath_;
  std::unique_ptr<Encoder> encoder_;
};
