#include "media_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "av_error.h"
#include "errors.h"

namespace {

bool IsStillFormat(const AVInputFormat* format, const std::string& path) {
  const std::string name = format->name;
  if (name == "image2") return path.find('%') == std::string::npos;
  return name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0;
}

int SwsColorspace(const AVFrame* frame) {
  switch (frame->colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;  // the usual guess for untagged video
  }
}

}  // namespace

struct MediaSource::Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* current = nullptr;  // the picture shown at the last requested time, not yet converted if dirty
  AVFrame* next = nullptr;     // decoded ahead, shown later
  SwsContext* scaler = nullptr;
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  int64_t streamStart = AV_NOPTS_VALUE;
  bool haveNext = false;
  bool haveCurrent = false;
  bool currentDirty = false;
  bool flushed = false;
  bool finished = false;
  int64_t framesDecoded = 0;

  ~Decoder() {
    sws_freeContext(scaler);
    av_frame_free(&current);
    av_frame_free(&next);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

MediaSource::MediaSource(const std::string& path) : path_(path), decoder_(std::make_unique<Decoder>()) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) throw FileError(path, "no such file");
  if (std::filesystem::is_directory(status)) throw FileError(path, "is a folder, not a picture or video");
  Decoder& d = *decoder_;
  int result = avformat_open_input(&d.format, path.c_str(), nullptr, nullptr);
  if (result == AVERROR(EACCES)) throw FileError(path, "cannot be read (permission denied)");
  if (result < 0) throw FileError(path, "format not readable (" + AvErrorText(result) + ")");
  // The text-art demuxer takes any text file; nobody means that as a clip.
  if (std::strcmp(d.format->iformat->name, "tty") == 0) throw FileError(path, "format not readable (not a picture or video)");
  result = avformat_find_stream_info(d.format, nullptr);
  if (result < 0) throw FileError(path, "format not readable (" + AvErrorText(result) + ")");
  const AVCodec* codec = nullptr;
  d.streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (d.streamIndex == AVERROR_STREAM_NOT_FOUND) throw FileError(path, "no video stream");
  if (d.streamIndex < 0 || codec == nullptr) throw FileError(path, "no decoder for its video stream");
  AVStream* stream = d.format->streams[d.streamIndex];
  d.codec = avcodec_alloc_context3(codec);
  if (d.codec == nullptr || avcodec_parameters_to_context(d.codec, stream->codecpar) < 0)
    throw FileError(path, "cannot set up the decoder");
  d.codec->thread_count = 0;  // as many decoding threads as suit the machine (the library's default is one)
  result = avcodec_open2(d.codec, codec, nullptr);
  if (result < 0) throw FileError(path, "cannot open the decoder (" + AvErrorText(result) + ")");
  d.packet = av_packet_alloc();
  d.current = av_frame_alloc();
  d.next = av_frame_alloc();
  if (d.packet == nullptr || d.current == nullptr || d.next == nullptr) throw CliError("out of memory");
  d.timeBase = stream->time_base;
  d.streamStart = stream->start_time;

  info_.still = IsStillFormat(d.format->iformat, path);
  if (!info_.still) {
    const AVRational rate = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? stream->avg_frame_rate
                                                                                             : stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) info_.frameRate = av_q2d(rate);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      info_.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (d.format->duration != AV_NOPTS_VALUE && d.format->duration > 0)
      info_.duration = static_cast<double>(d.format->duration) / AV_TIME_BASE;
  }
  // Decode the first picture now, so an unreadable file fails before anything is rendered.
  if (!DecodeNext()) throw FileError(path, "no picture could be decoded from it");
  info_.width = d.next->width;
  info_.height = d.next->height;
  if (info_.width <= 0 || info_.height <= 0) throw FileError(path, "its pictures have no size");
}

MediaSource::~MediaSource() = default;

bool MediaSource::DecodeNext() {
  Decoder& d = *decoder_;
  if (d.finished) return false;
  for (;;) {
    int result = avcodec_receive_frame(d.codec, d.next);
    if (result == 0) {
      ++d.framesDecoded;
      d.haveNext = true;
      if (d.streamStart == AV_NOPTS_VALUE) d.streamStart = d.next->best_effort_timestamp;
      return true;
    }
    if (result == AVERROR_EOF) {
      d.finished = true;
      return false;
    }
    if (result != AVERROR(EAGAIN)) throw FileError(path_, "cannot decode (" + AvErrorText(result) + ")");
    result = av_read_frame(d.format, d.packet);
    if (result < 0) {
      if (d.flushed) {
        d.finished = true;
        return false;
      }
      avcodec_send_packet(d.codec, nullptr);
      d.flushed = true;
      continue;
    }
    if (d.packet->stream_index == d.streamIndex) {
      // A damaged packet costs a picture, not the run; the held frame covers the gap.
      result = avcodec_send_packet(d.codec, d.packet);
      if (result == AVERROR(ENOMEM)) throw CliError("out of memory");
    }
    av_packet_unref(d.packet);
  }
}

void MediaSource::Start(int width, int height, double startSeconds, double frameRate) {
  Decoder& d = *decoder_;
  frame_ = BgrFrame(width, height);
  startSeconds_ = startSeconds;
  frameRate_ = frameRate;
  haveFrame_ = false;
  if (info_.still) {
    d.finished = true;  // one picture, held for the whole run
    return;
  }
  if (startSeconds > 0) {
    const int64_t base = d.streamStart == AV_NOPTS_VALUE ? 0 : d.streamStart;
    const int64_t target = base + av_rescale_q(static_cast<int64_t>(std::llround(startSeconds * AV_TIME_BASE)),
                                               AVRational{1, AV_TIME_BASE}, d.timeBase);
    if (av_seek_frame(d.format, d.streamIndex, target, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(d.codec);
      d.haveNext = false;
      d.flushed = false;
      d.finished = false;
      if (!DecodeNext()) throw FileError(path_, "nothing to decode after the start time");
    }
    // When the file cannot seek, reading on from the first picture reaches the start all the same.
  }
}

const BgrFrame& MediaSource::FrameAt(int index) {
  Decoder& d = *decoder_;
  // The picture shown at time t is the last one whose time is at or before t; the small allowance
  // absorbs rounding in the timestamps of a clip whose rate matches ours.
  const double target = startSeconds_ + index / frameRate_ + 0.1 / frameRate_;
  while (d.haveNext) {
    const int64_t pts = d.next->best_effort_timestamp;
    const double seconds = pts == AV_NOPTS_VALUE || d.streamStart == AV_NOPTS_VALUE
                               ? (d.framesDecoded - 1) / std::max(info_.frameRate, 1.0)
                               : static_cast<double>(pts - d.streamStart) * av_q2d(d.timeBase);
    if (d.haveCurrent && seconds > target) break;
    std::swap(d.current, d.next);
    d.haveCurrent = true;
    d.currentDirty = true;
    d.haveNext = false;
    if (!info_.still) DecodeNext();
  }
  if (!d.haveCurrent) throw FileError(path_, "no picture could be decoded from it");
  if (d.currentDirty || !haveFrame_) ConvertCurrent();
  return frame_;
}

void MediaSource::ConvertCurrent() {
  Decoder& d = *decoder_;
  const AVFrame* src = d.current;
  int fitWidth = frame_.width;
  int fitHeight = frame_.height;
  if (src->width != frame_.width || src->height != frame_.height) {
    const double scale = std::min(static_cast<double>(frame_.width) / src->width,
                                  static_cast<double>(frame_.height) / src->height);
    fitWidth = std::clamp(static_cast<int>(std::lround(src->width * scale)), 1, frame_.width);
    fitHeight = std::clamp(static_cast<int>(std::lround(src->height * scale)), 1, frame_.height);
  }
  const auto format = static_cast<AVPixelFormat>(src->format);
  d.scaler = sws_getCachedContext(d.scaler, src->width, src->height, format, fitWidth, fitHeight, AV_PIX_FMT_BGR24,
                                  SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (d.scaler == nullptr) throw FileError(path_, std::string("cannot convert its pixel format ") +
                                                      (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?"));
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor != nullptr && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB) && descriptor->nb_components >= 3) {
    const bool fullRange = src->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                           format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
    sws_setColorspaceDetails(d.scaler, sws_getCoefficients(SwsColorspace(src)), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  // Letterbox: the picture centred, the bars left black from the zero-filled frame.
  const int offsetX = (frame_.width - fitWidth) / 2;
  const int offsetY = (frame_.height - fitHeight) / 2;
  uint8_t* destination[4] = {frame_.Row(offsetY) + offsetX * 3, nullptr, nullptr, nullptr};
  int destinationStride[4] = {frame_.stride, 0, 0, 0};
  sws_scale(d.scaler, src->data, src->linesize, 0, src->height, destination, destinationStride);
  d.currentDirty = false;
  haveFrame_ = true;
}
