// A clip read with FFmpeg's libraries and delivered as host-layout frames of one size: a still is
// decoded once and held, a video is read frame by frame from a start time, its last frame held when
// it runs out. A clip is taken as players show it: turned as the rotation in its metadata says, and
// with its pixels' shape (sample aspect ratio). Pictures of another shape are scaled to fit with
// their displayed aspect kept and black bars.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "alpha_flatten.h"
#include "frame.h"
#include "picture_convert.h"

struct AVFrame;

// A picture's size in pixels and the shape of its pixels: width / height of one pixel as shown is
// aspectNum / aspectDen.
struct PictureShape {
  int width = 0;
  int height = 0;
  int aspectNum = 1;
  int aspectDen = 1;

  // The width the picture is shown at, in units of its height's pixels.
  double DisplayWidth() const { return static_cast<double>(width) * aspectNum / aspectDen; }
};

// The most pixels a frame may have, decoded or rendered, unless --max-pixels says otherwise: 8K
// (8192 x 4320, which holds 7680 x 4320 too). What a run holds grows with it: a few copies of each
// clip's picture, the frames in flight and each effect instance's render target and texture.
constexpr int64_t kDefaultMaxPixels = int64_t{8192} * 4320;

// The reason a picture of `width` x `height` is refused under `maxPixels`, after `what`: the
// limit, what a run at that size would take, and the option that raises it.
std::string PixelLimitReason(const std::string& what, int64_t width, int64_t height, int64_t maxPixels);

struct MediaInfo {
  PictureShape shape;  // as shown: after the rotation in the file's metadata; 1:1 pixels when it does not say
  bool interlaced = false;
  bool bottomFieldFirst = false;
  bool still = true;
  double frameRate = 0;   // frames per second; 0 for a still or when the file does not say
  double duration = 0;    // seconds; 0 when unknown
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;  // of the first decoded picture
  PictureColour colour;                         // of the first decoded picture, resolved
};

class MediaSource {
 public:
  // Opens the file and finds its video stream; throws CliError naming the file and the reason,
  // among them pictures of more than `maxPixels`, refused before any is decoded, and OutOfMemory
  // naming the clip by `label` ("clip A") and path. A source `verifying` another decodes the same
  // stretch again (see Refuse). Pictures with alpha are composited over `background`; HDR ones are
  // tone-mapped to BT.709, or refused where this FFmpeg cannot (see Prepare); notes say so.
  MediaSource(const std::string& path, int64_t maxPixels, const std::string& label = "the clip",
              bool verifying = false, const Background& background = {});
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  const MediaInfo& Info() const { return info_; }

  // Frames from here on have `shape`; the first is the one shown at `startSeconds` (from the
  // stream's start), and frame i the one shown at startSeconds + i / frameRate.
  void Start(const PictureShape& shape, double startSeconds, double frameRate);

  // Warns on standard error when the clip ends before a transition of `seconds` from `startSeconds`
  // does (`startOption` names the option that set the start, or is empty), saying which frame is held.
  void WarnIfShort(double startSeconds, double seconds, const std::string& startOption) const;
  // Warns on standard error when pictures failed to decode while reading the clip. Throws
  // OutOfMemory when the damage does not come back on a second decode (see Refuse).
  void ReportDamage() const;
  // Notes on standard error that pictures after the first had transparent pixels, composited over
  // the background (the first picture's are noted when the clip is opened).
  void ReportLateTransparency() const;

  // Frame i of the run started by Start; i only grows from call to call.
  const BgrFrame& FrameAt(int index);
  // The decoded picture of frame i as it is, when it fills the frame without turning or bars (it may
  // still differ in size and pixel format); else null, and FrameAt converts it. Valid until the next
  // call; the same rules for i as FrameAt's, whose frame i stays available after it.
  const AVFrame* PictureAt(int index);

 private:
  struct Decoder;
  void Open();
  void StartAt(const PictureShape& shape, double startSeconds, double frameRate);
  const BgrFrame& Frame(int index);
  void Advance(int index);  // makes the picture of frame `index` the current one
  // The size the current picture is scaled to in the frame, before bars.
  void Fit(int& fitWidth, int& fitHeight) const;
  bool DecodeNext();
  // The picture just decoded as it is shown: HDR tone-mapped, alpha composited over the background.
  void Prepare();
  int Errors() const;  // damage seen so far: refused packets, marked pictures, logged errors
  // Decoders take a failed allocation for damage, or fail as if the input were broken; what the
  // file holds comes back when the same stretch is decoded again from the start, and what memory
  // caused does not. Reproducible decodes it again; Refuse throws `reason` for a failure that comes
  // back and OutOfMemory for one that does not.
  bool Reproducible() const;
  [[noreturn]] void Refuse(const std::string& reason) const;  // the next picture into the decoder's frame; false at the end
  void ConvertCurrent();
  void ReadOrientation();
  double PictureSeconds(const AVFrame* picture) const;  // from the stream's start

  std::string path_;
  std::string label_;
  std::string subject_;  // "clip A (a.mp4)", for a failed allocation
  bool verifying_ = false;
  Background background_;
  int64_t maxPixels_ = 0;
  bool started_ = false;
  MediaInfo info_;
  std::unique_ptr<Decoder> decoder_;
  BgrFrame frame_;
  PictureShape target_;
  BgrFrame unturned_;  // a rotated clip's picture scaled, before it is turned into frame_
  bool haveFrame_ = false;
  double startSeconds_ = 0;
  double frameRate_ = 25;
  int lastIndex_ = -1;  // the latest frame handed out
};
