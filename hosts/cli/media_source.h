// A clip read with FFmpeg's libraries and delivered as host-layout frames of one size: a still is
// decoded once and held, a video is read frame by frame from a start time, its last frame held when
// it runs out. Pictures of another size are scaled to fit with their aspect kept and black bars.
#pragma once

#include <memory>
#include <string>

#include "frame.h"

struct MediaInfo {
  int width = 0;
  int height = 0;
  bool still = true;
  double frameRate = 0;   // frames per second; 0 for a still or when the file does not say
  double duration = 0;    // seconds; 0 when unknown
};

class MediaSource {
 public:
  // Opens the file and finds its video stream; throws CliError naming the file and the reason.
  explicit MediaSource(const std::string& path);
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  const MediaInfo& Info() const { return info_; }

  // Frames from here on are `width` x `height`; the first is the one shown at `startSeconds` (from the
  // stream's start), and frame i the one shown at startSeconds + i / frameRate.
  void Start(int width, int height, double startSeconds, double frameRate);

  // Frame i of the run started by Start; i only grows from call to call.
  const BgrFrame& FrameAt(int index);

 private:
  struct Decoder;
  bool DecodeNext();  // the next picture into the decoder's frame; false at the end
  void ConvertCurrent();

  std::string path_;
  MediaInfo info_;
  std::unique_ptr<Decoder> decoder_;
  BgrFrame frame_;
  bool haveFrame_ = false;
  double startSeconds_ = 0;
  double frameRate_ = 25;
};
