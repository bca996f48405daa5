#include "media_source.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "av_error.h"
#include "av_log.h"
#include "errors.h"
#include "tone_map.h"

namespace {

bool IsStillFormat(const AVInputFormat* format, const std::string& path) {
  const std::string name = format->name;
  if (name == "image2") return path.find('%') == std::string::npos;
  return name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0;
}

// Damage a decoder reports only in its log (an H.264 decoder conceals broken macroblocks and
// carries on): the errors logged by each of our decoders are counted. Frame-threaded decoding logs
// from copies of the codec context, which carry the same `opaque`: our decoder's counter.
std::mutex g_countersLock;
std::vector<std::atomic<int>*> g_counters;

extern "C" void CountDecoderErrors(void* object, int level, const char*, va_list) {
  if (object == nullptr || level > AV_LOG_ERROR) return;  // everything else stays as quiet as asked
  const AVClass* avClass = *static_cast<const AVClass**>(object);
  if (avClass == nullptr || std::strcmp(avClass->class_name, "AVCodecContext") != 0) return;
  const AVClassCategory category = avClass->get_category ? avClass->get_category(object) : avClass->category;
  if (category != AV_CLASS_CATEGORY_DECODER) return;
  auto* counter = static_cast<std::atomic<int>*>(static_cast<AVCodecContext*>(object)->opaque);
  std::lock_guard<std::mutex> lock(g_countersLock);
  if (std::find(g_counters.begin(), g_counters.end(), counter) != g_counters.end()) ++*counter;
}

std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", value);
  return text;
}

std::string Bytes(double bytes) {
  char text[32];
  if (bytes >= 1e9)
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  else
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
  return text;
}

}  // namespace

std::string PixelLimitReason(const std::string& what, int64_t width, int64_t height, int64_t maxPixels) {
  const int64_t pixels = width * height;
  // A run of one frame at a time holds over 28 bytes a pixel (measured: 7.3 GB for 16000 x 16000
  // pictures into a PNG): each clip decoded and converted, the frame rendered, the encoder's copy,
  // and the effect's render target and texture. More render threads hold more.
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return what + size + ", more than the " + std::to_string(maxPixels) + " pixels a frame may have; a run at that size needs over " +
         Bytes(28.0 * static_cast<double>(pixels)) + "; raise --max-pixels to " + std::to_string(pixels) + " to go ahead";
}

struct MediaSource::Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* current = nullptr;  // the picture shown at the last requested time, not yet converted if dirty
  AVFrame* next = nullptr;     // decoded ahead, shown later
  PictureScaler scaler;  // the picture into the frame's BGR
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  int64_t streamStart = AV_NOPTS_VALUE;
  bool haveNext = false;
  bool haveCurrent = false;
  bool currentDirty = false;
  bool flushed = false;
  bool finished = false;
  int64_t framesDecoded = 0;
  // How the decoded picture is turned to be shown: transposed (x and y swapped), then mirrored.
  bool transpose = false;
  bool flipX = false;
  bool flipY = false;
  // Damage seen while decoding: packets the decoder refused, pictures it marked, errors it logged.
  int damagedPackets = 0;
  int damagedPictures = 0;
  std::atomic<int> loggedErrors{0};
  double firstDamageSeconds = -1;
  double lastSeconds = 0;  // time of the newest decoded picture
  // Pictures as shown: an HDR one tone-mapped, one with alpha composited, through `work`.
  ToneMapper toneMapper;
  AlphaFlattener flattener;
  AVFrame* work = nullptr;
  const char* hdr = nullptr;           // "PQ" or "HLG" once a picture was tone-mapped
  double firstTransparentSeconds = -1;  // time of the first picture with a transparent pixel
  bool transparencyNoted = false;

  Decoder() {
    std::lock_guard<std::mutex> lock(g_countersLock);
    g_counters.push_back(&loggedErrors);
  }

  ~Decoder() {
    {
      std::lock_guard<std::mutex> lock(g_countersLock);
      g_counters.erase(std::find(g_counters.begin(), g_counters.end(), &loggedErrors));
    }
    av_frame_free(&current);
    av_frame_free(&next);
    av_frame_free(&work);
    av_packet_free(&packet);
    WithoutAbort([this] { avcodec_free_context(&codec); });  // see WithoutAbort
    avformat_close_input(&format);
  }
};

MediaSource::MediaSource(const std::string& path, int64_t maxPixels, const std::string& label, bool verifying,
                         const Background& background)
    : path_(path),
      label_(label),
      subject_(label + " (" + path + ")"),
      verifying_(verifying),
      background_(background),
      maxPixels_(maxPixels),
      decoder_(std::make_unique<Decoder>()) {
  WhileDoing("opening", subject_.c_str(), [&] { Open(); });
}

void MediaSource::Open() {
  const std::string& path = path_;
  const char* subject = subject_.c_str();
  const int64_t maxPixels = maxPixels_;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) throw FileError(path, "no such file");
  if (std::filesystem::is_directory(status)) throw FileError(path, "is a folder, not a picture or video");
  Decoder& d = *decoder_;
  int result = avformat_open_input(&d.format, path.c_str(), nullptr, nullptr);
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result == AVERROR(EACCES)) throw FileError(path, "cannot be read (permission denied)");
  if (result < 0) throw FileError(path, "format not readable (" + AvErrorText(result) + ")");
  // The text-art demuxer takes any text file; nobody means that as a clip.
  if (std::strcmp(d.format->iformat->name, "tty") == 0) throw FileError(path, "format not readable (not a picture or video)");
  // A picture's size is checked before it is decoded: a container's header gives it, and for a
  // picture file the decoder that probing opens reads it and refuses one far above the limit before
  // making room for it (a 1 MB PNG can hold 16000 x 16000 pixels). The decoders' own limit is
  // twice ours, as they hold it against the width rounded up for their rows' alignment; the exact
  // one is ours, below.
  const int64_t decoderMaxPixels = maxPixels > INT64_MAX / 2 ? INT64_MAX : 2 * maxPixels;
  std::vector<AVDictionary*> probeOptions(d.format->nb_streams, nullptr);
  for (auto& options : probeOptions) av_dict_set_int(&options, "max_pixels", decoderMaxPixels, 0);
  std::pair<int64_t, int64_t> refused;
  {
    AvLogCapture probeLog;
    result = avformat_find_stream_info(d.format, probeOptions.empty() ? nullptr : probeOptions.data());
    refused = probeLog.RefusedPictureSize();
  }
  for (auto& options : probeOptions) av_dict_free(&options);
  if (refused.first * refused.second > maxPixels)
    throw FileError(path, PixelLimitReason("its pictures are ", refused.first, refused.second, maxPixels));
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result < 0) Refuse("format not readable (" + AvErrorText(result) + ")");
  const AVCodec* codec = nullptr;
  d.streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (d.streamIndex == AVERROR_STREAM_NOT_FOUND) throw FileError(path, "no video stream");
  if (d.streamIndex < 0 || codec == nullptr) throw FileError(path, "no decoder for its video stream");
  AVStream* stream = d.format->streams[d.streamIndex];
  // FFmpeg's own VP8 and VP9 decoders drop the alpha a WebM carries beside the pictures; libvpx's
  // decode it.
  const AVCodecID codecId = stream->codecpar->codec_id;
  const AVDictionaryEntry* alphaMode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
  if ((codecId == AV_CODEC_ID_VP9 || codecId == AV_CODEC_ID_VP8) && alphaMode != nullptr && std::strcmp(alphaMode->value, "1") == 0) {
    const char* name = codecId == AV_CODEC_ID_VP9 ? "libvpx-vp9" : "libvpx";
    if (const AVCodec* withAlpha = avcodec_find_decoder_by_name(name))
      codec = withAlpha;
    else if (!verifying_)
      std::fprintf(stderr,
                   "prendle: warning: %s: its %s carries alpha, which only the %s decoder reads and this FFmpeg lacks; "
                   "decoded without it, the colours under its transparent pixels show\n",
                   path.c_str(), codecId == AV_CODEC_ID_VP9 ? "VP9" : "VP8", name);
  }
  const int64_t headerPixels = int64_t{stream->codecpar->width} * stream->codecpar->height;
  if (headerPixels > maxPixels)
    throw FileError(path, PixelLimitReason("its pictures are ", stream->codecpar->width, stream->codecpar->height, maxPixels));
  d.codec = avcodec_alloc_context3(codec);
  if (d.codec == nullptr) ThrowOutOfMemory("opening", subject);
  result = avcodec_parameters_to_context(d.codec, stream->codecpar);
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result < 0) throw FileError(path, "cannot set up the decoder");
  d.codec->thread_count = 0;  // as many decoding threads as suit the machine (the library's default is one)
  d.codec->opaque = &d.loggedErrors;
  d.codec->max_pixels = decoderMaxPixels;  // a stream whose pictures grow later is held to it too
  SetAvLogListener(CountDecoderErrors);
  result = avcodec_open2(d.codec, codec, nullptr);
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result < 0) Refuse("cannot open the decoder (" + AvErrorText(result) + ")");
  d.packet = av_packet_alloc();
  d.current = av_frame_alloc();
  d.next = av_frame_alloc();
  d.work = av_frame_alloc();
  if (d.packet == nullptr || d.current == nullptr || d.next == nullptr || d.work == nullptr)
    ThrowOutOfMemory("opening", subject);
  d.timeBase = stream->time_base;
  d.streamStart = stream->start_time;

  info_.still = IsStillFormat(d.format->iformat, path);
  if (!info_.still) {
    // The nominal rate, as FFmpeg's own tools take it (the stream's base rate, its average only where
    // that looks wrong). A variable-rate clip's average is lower than the rate its pictures are
    // timed on; frames at the average would fall between its pictures and skip short ones. At the
    // nominal rate each picture is shown at least once, held over the gaps, as a constant-rate
    // conversion by timestamps makes it.
    const AVRational rate = av_guess_frame_rate(d.format, stream, nullptr);
    if (rate.num > 0 && rate.den > 0) info_.frameRate = av_q2d(rate);
    const AVRational average = stream->avg_frame_rate;
    if (!verifying_ && info_.frameRate > 0 && average.num > 0 && average.den > 0 &&
        std::fabs(av_q2d(average) - info_.frameRate) > 0.01 * info_.frameRate)
      std::fprintf(stderr,
                   "prendle: note: %s: variable frame rate (%.4g fps on average); taken at its nominal %.4g fps, a "
                   "picture repeated or dropped by its time\n",
                   path.c_str(), av_q2d(average), info_.frameRate);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      info_.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (d.format->duration != AV_NOPTS_VALUE && d.format->duration > 0)
      info_.duration = static_cast<double>(d.format->duration) / AV_TIME_BASE;
  }
  // Decode the first picture now, so an unreadable file fails before anything is rendered.
  {
    AvLogCapture firstLog;
    const bool decoded = DecodeNext();
    refused = firstLog.RefusedPictureSize();
    if (refused.first * refused.second > maxPixels)
      throw FileError(path, PixelLimitReason("its pictures are ", refused.first, refused.second, maxPixels));
    if (!decoded) Refuse("no picture could be decoded from it");
  }
  if (int64_t{d.next->width} * d.next->height > maxPixels)
    throw FileError(path, PixelLimitReason("its pictures are ", d.next->width, d.next->height, maxPixels));
  if (d.next->width <= 0 || d.next->height <= 0) throw FileError(path, "its pictures have no size");
  if (!verifying_ && d.hdr != nullptr)
    std::fprintf(stderr,
                 "prendle: note: %s is HDR video (%s): tone-mapped to BT.709 standard range with FFmpeg's zscale and "
                 "tonemap (%s) filters, and written as such\n",
                 path.c_str(), d.hdr, kToneMapOperator);
  d.transparencyNoted = d.firstTransparentSeconds >= 0;
  if (!verifying_ && d.transparencyNoted)
    std::fprintf(stderr, "prendle: note: %s has transparent pixels: composited over %s (--background sets the colour)\n",
                 path.c_str(), background_.name.c_str());
  ReadOrientation();
  info_.pixelFormat = static_cast<AVPixelFormat>(d.next->format);
  info_.colour = ColourOf(d.next);
  AVRational aspect = av_guess_sample_aspect_ratio(d.format, stream, d.next);
  if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{1, 1};
  av_reduce(&aspect.num, &aspect.den, aspect.num, aspect.den, 1 << 16);
  info_.shape = {d.transpose ? d.next->height : d.next->width, d.transpose ? d.next->width : d.next->height,
                 d.transpose ? aspect.den : aspect.num, d.transpose ? aspect.num : aspect.den};
  // The decoded picture's own flags first; the stream's field order is written inconsistently (FFmpeg's
  // command line marks bottom-field-first video "bt").
  const AVFieldOrder order = stream->codecpar->field_order;
  if (d.next->interlaced_frame) {
    info_.interlaced = true;
    info_.bottomFieldFirst = !d.next->top_field_first;
  } else if (order != AV_FIELD_UNKNOWN && order != AV_FIELD_PROGRESSIVE) {
    info_.interlaced = true;
    info_.bottomFieldFirst = order == AV_FIELD_BB || order == AV_FIELD_BT;
  }
}

void MediaSource::ReadOrientation() {
  // The display matrix of the stream (or of its first picture), applied as FFmpeg's own tools do:
  // the picture turned by the matrix's angle, mirrored where the matrix mirrors it.
  Decoder& d = *decoder_;
  const int32_t* matrix = reinterpret_cast<const int32_t*>(
      av_stream_get_side_data(d.format->streams[d.streamIndex], AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (matrix == nullptr) {
    if (const AVFrameSideData* side = av_frame_get_side_data(d.next, AV_FRAME_DATA_DISPLAYMATRIX))
      if (side->size >= static_cast<int>(9 * sizeof(int32_t))) matrix = reinterpret_cast<const int32_t*>(side->data);
  }
  if (matrix == nullptr) return;
  const double angle = av_display_rotation_get(matrix);
  if (std::isnan(angle)) return;
  // Clockwise degrees as shown, 0 to 360.
  double clockwise = -std::round(angle);
  clockwise -= 360 * std::floor(clockwise / 360 + 0.9 / 360);
  const int turns = static_cast<int>(std::lround(clockwise / 90)) % 4;
  if (std::fabs(clockwise - 90 * std::round(clockwise / 90)) > 1 && !verifying_)
    std::fprintf(stderr, "prendle: warning: %s: its metadata turns it by %g degrees; turned by %d instead\n", path_.c_str(),
                 clockwise, turns * 90);
  switch (turns) {
    case 1:  // clockwise; with a mirrored matrix, the transpose alone
      d.transpose = true;
      d.flipX = matrix[3] <= 0;
      break;
    case 2:
      d.flipX = matrix[0] < 0;
      d.flipY = matrix[4] < 0;
      break;
    case 3:  // counter-clockwise; mirrored, the transpose and both flips
      d.transpose = true;
      d.flipY = true;
      d.flipX = matrix[3] < 0;
      break;
    default:
      d.flipY = matrix[4] < 0;
      break;
  }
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
      d.lastSeconds = PictureSeconds(d.next);
      if (d.next->decode_error_flags != 0 || (d.next->flags & AV_FRAME_FLAG_CORRUPT)) {
        ++d.damagedPictures;
        if (d.firstDamageSeconds < 0) d.firstDamageSeconds = d.lastSeconds;
      }
      Prepare();
      return true;
    }
    if (result == AVERROR_EOF) {
      d.finished = true;
      return false;
    }
    ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
    if (result != AVERROR(EAGAIN)) Refuse("cannot decode (" + AvErrorText(result) + ")");
    result = av_read_frame(d.format, d.packet);
    // The end of the file, or a read error that ends the clip there; a failed allocation is neither.
    ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
    if (result < 0) {
      if (d.flushed) {
        d.finished = true;
        return false;
      }
      ThrowIfOutOfMemory(avcodec_send_packet(d.codec, nullptr), "decoding", subject_.c_str());
      d.flushed = true;
      continue;
    }
    if (d.packet->stream_index == d.streamIndex) {
      // A damaged packet costs a picture, not the run; the held frame covers the gap.
      result = avcodec_send_packet(d.codec, d.packet);
      ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
      if (result < 0 && result != AVERROR(EAGAIN)) ++d.damagedPackets;
      // Decoding threads log a packet's errors a little after it is sent: the time is approximate.
      if (d.firstDamageSeconds < 0 && (d.damagedPackets > 0 || d.loggedErrors > 0) && d.packet->pts != AV_NOPTS_VALUE)
        d.firstDamageSeconds = std::max(0.0, static_cast<double>(d.packet->pts - (d.streamStart == AV_NOPTS_VALUE ? 0 : d.streamStart)) *
                                                 av_q2d(d.timeBase));
    }
    av_packet_unref(d.packet);
  }
}

void MediaSource::Prepare() {
  Decoder& d = *decoder_;
  if (const char* hdr = HdrTransferName(d.next->color_trc)) {
    // Mapped, never passed off as standard range: refused where this FFmpeg has no filters for it.
    if (d.hdr == nullptr) {
      const std::string missing = MissingToneMapFilters();
      if (!missing.empty())
        throw FileError(path_, std::string("HDR video (") + hdr + "), which this FFmpeg cannot tone-map to the BT.709 " +
                                   "the effect and the outputs are in: it lacks the " + missing +
                                   " filter; tone-map the clip first with an FFmpeg that has them (-vf "
                                   "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=hable,zscale=t=709:m=709:r=tv,"
                                   "format=yuv420p)");
    }
    const int result = d.toneMapper.Map(d.next, d.work);
    ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
    if (result < 0) Refuse("cannot tone-map its HDR pictures to BT.709 (" + AvErrorText(result) + ")");
    av_frame_unref(d.next);
    av_frame_move_ref(d.next, d.work);
    d.hdr = hdr;
  }
  if (HasAlpha(static_cast<AVPixelFormat>(d.next->format))) {
    bool transparent = false;
    const int result = d.flattener.Flatten(d.next, background_.rgb, d.work, transparent);
    ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
    if (result < 0) Refuse("cannot composite its pictures' alpha (" + AvErrorText(result) + ")");
    av_frame_unref(d.next);
    av_frame_move_ref(d.next, d.work);
    if (transparent && d.firstTransparentSeconds < 0) d.firstTransparentSeconds = d.lastSeconds;
  }
}

double MediaSource::PictureSeconds(const AVFrame* picture) const {
  const Decoder& d = *decoder_;
  const int64_t pts = picture->best_effort_timestamp;
  return pts == AV_NOPTS_VALUE || d.streamStart == AV_NOPTS_VALUE
             ? (d.framesDecoded - 1) / std::max(info_.frameRate, 1.0)
             : static_cast<double>(pts - d.streamStart) * av_q2d(d.timeBase);
}

void MediaSource::WarnIfShort(double startSeconds, double seconds, const std::string& startOption) const {
  if (info_.still || info_.duration <= 0) return;
  const std::string start = startOption.empty() ? "" : startOption + " ";
  if (startSeconds >= info_.duration) {
    std::fprintf(stderr, "prendle: warning: %s: %s%s lies past its end (%s); its last frame is held for the whole transition\n",
                 path_.c_str(), start.c_str(), Seconds(startSeconds).c_str(), Seconds(info_.duration).c_str());
  } else if (info_.duration - startSeconds < seconds - 1e-6) {
    const double held = seconds - (info_.duration - startSeconds);
    std::fprintf(stderr,
                 "prendle: warning: %s: %s of it from %s%s is shorter than the %s transition; its last frame is held "
                 "for the last %s\n",
                 path_.c_str(), Seconds(info_.duration - startSeconds).c_str(), start.c_str(), Seconds(startSeconds).c_str(),
                 Seconds(seconds).c_str(), Seconds(held).c_str());
  }
}

int MediaSource::Errors() const {
  const Decoder& d = *decoder_;
  return d.damagedPackets + d.damagedPictures + d.loggedErrors;
}

bool MediaSource::Reproducible() const {
  try {
    MediaSource again(path_, maxPixels_, label_, true, background_);
    if (started_) {
      again.Start(target_, startSeconds_, frameRate_);
      for (int i = 0; i <= lastIndex_; ++i) again.FrameAt(i);
    }
    return again.Errors() > 0;
  } catch (const CliError&) {
    return true;
  }
}

void MediaSource::Refuse(const std::string& reason) const {
  if (!verifying_ && !Reproducible()) ThrowOutOfMemory("decoding", subject_.c_str());
  throw FileError(path_, reason);
}

void MediaSource::ReportDamage() const {
  const Decoder& d = *decoder_;
  const int errors = Errors();
  if (errors == 0) return;
  if (!verifying_ && !WhileDoing("decoding", subject_.c_str(), [this] { return Reproducible(); }))
    ThrowOutOfMemory("decoding", subject_.c_str());
  std::fprintf(stderr,
               "prendle: warning: %s: damaged video: %d decoding %s from about %s on; the pictures are used as far as the "
               "decoder could repair them, a lost one replaced by the one before\n",
               path_.c_str(), errors, errors == 1 ? "error" : "errors", Seconds(std::max(0.0, d.firstDamageSeconds)).c_str());
}

void MediaSource::ReportLateTransparency() const {
  const Decoder& d = *decoder_;
  if (verifying_ || d.transparencyNoted || d.firstTransparentSeconds < 0) return;
  std::fprintf(stderr, "prendle: note: %s has transparent pixels from %s on: composited over %s (--background sets the colour)\n",
               path_.c_str(), Seconds(d.firstTransparentSeconds).c_str(), background_.name.c_str());
}

void MediaSource::Start(const PictureShape& shape, double startSeconds, double frameRate) {
  WhileDoing("decoding", subject_.c_str(), [&] { StartAt(shape, startSeconds, frameRate); });
}

void MediaSource::StartAt(const PictureShape& shape, double startSeconds, double frameRate) {
  Decoder& d = *decoder_;
  started_ = true;
  target_ = shape;
  frame_ = BgrFrame(shape.width, shape.height);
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
    const int sought = av_seek_frame(d.format, d.streamIndex, target, AVSEEK_FLAG_BACKWARD);
    ThrowIfOutOfMemory(sought, "decoding", subject_.c_str());
    if (sought >= 0) {
      avcodec_flush_buffers(d.codec);
      d.haveNext = false;
      d.flushed = false;
      d.finished = false;
      if (!DecodeNext()) Refuse("nothing to decode after the start time");
    }
    // When the file cannot seek, reading on from the first picture reaches the start all the same.
  }
}

const BgrFrame& MediaSource::FrameAt(int index) {
  return WhileDoing("decoding", subject_.c_str(), [&]() -> const BgrFrame& { return Frame(index); });
}

void MediaSource::Advance(int index) {
  Decoder& d = *decoder_;
  lastIndex_ = std::max(lastIndex_, index);
  // The picture shown at time t is the last one whose time is at or before t; the small allowance
  // absorbs rounding in the timestamps of a clip whose rate matches ours.
  const double target = startSeconds_ + index / frameRate_ + 0.1 / frameRate_;
  while (d.haveNext) {
    if (d.haveCurrent && PictureSeconds(d.next) > target) break;
    std::swap(d.current, d.next);
    d.haveCurrent = true;
    d.currentDirty = true;
    d.haveNext = false;
    if (!info_.still) DecodeNext();
  }
  if (!d.haveCurrent) Refuse("no picture could be decoded from it");
}

const BgrFrame& MediaSource::Frame(int index) {
  Decoder& d = *decoder_;
  Advance(index);
  if (d.currentDirty || !haveFrame_) ConvertCurrent();
  return frame_;
}

const AVFrame* MediaSource::PictureAt(int index) {
  return WhileDoing("decoding", subject_.c_str(), [&]() -> const AVFrame* {
    Advance(index);
    const Decoder& d = *decoder_;
    if (d.transpose || d.flipX || d.flipY) return nullptr;
    if (sws_isSupportedInput(static_cast<AVPixelFormat>(d.current->format)) <= 0) return nullptr;
    int fitWidth = 0, fitHeight = 0;
    Fit(fitWidth, fitHeight);
    return fitWidth == frame_.width && fitHeight == frame_.height ? d.current : nullptr;
  });
}

void MediaSource::Fit(int& fitWidth, int& fitHeight) const {
  const Decoder& d = *decoder_;
  const AVFrame* src = d.current;
  // Fit the picture as shown (turned, its pixels' shape) into the frame's shape: both measured in
  // the frame's pixels. A bar narrower than a pixel is rounding, not a shape to keep.
  const int shownWidth = d.transpose ? src->height : src->width;
  const int shownHeight = d.transpose ? src->width : src->height;
  const PictureShape& shown = info_.shape;
  const double widthInFrame = static_cast<double>(shownWidth) * shown.aspectNum / shown.aspectDen * target_.aspectDen /
                              target_.aspectNum;
  const double scale = std::min(frame_.width / widthInFrame, static_cast<double>(frame_.height) / shownHeight);
  fitWidth = std::clamp(static_cast<int>(std::lround(widthInFrame * scale)), 1, frame_.width);
  fitHeight = std::clamp(static_cast<int>(std::lround(shownHeight * scale)), 1, frame_.height);
  if (frame_.width - fitWidth <= 1) fitWidth = frame_.width;
  if (frame_.height - fitHeight <= 1) fitHeight = frame_.height;
}

void MediaSource::ConvertCurrent() {
  Decoder& d = *decoder_;
  const AVFrame* src = d.current;
  int fitWidth = 0, fitHeight = 0;
  Fit(fitWidth, fitHeight);
  const bool turned = d.transpose || d.flipX || d.flipY;
  const int scaledWidth = d.transpose ? fitHeight : fitWidth;
  const int scaledHeight = d.transpose ? fitWidth : fitHeight;
  const auto format = static_cast<AVPixelFormat>(src->format);
  SwsContext* scaler = d.scaler.For(src->width, src->height, format, ColourOf(src), scaledWidth, scaledHeight,
                                    AV_PIX_FMT_BGR24, ResolveColour(AV_PIX_FMT_BGR24, scaledHeight, {}));
  if (scaler == nullptr) {
    // A format the scaler has is refused only for want of memory.
    if (sws_isSupportedInput(format) > 0) ThrowOutOfMemory("converting the pictures of", subject_.c_str());
    throw FileError(path_, std::string("cannot convert its pixel format ") +
                               (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?"));
  }
  // Letterbox: the picture centred, the bars left black from the zero-filled frame.
  const int offsetX = (frame_.width - fitWidth) / 2;
  const int offsetY = (frame_.height - fitHeight) / 2;
  if (turned && (unturned_.width != scaledWidth || unturned_.height != scaledHeight))
    unturned_ = BgrFrame(scaledWidth, scaledHeight);
  const PlaneView destination(AV_PIX_FMT_BGR24, scaledWidth, scaledHeight,
                              turned ? unturned_.Row(0) : frame_.Row(offsetY) + offsetX * 3,
                              turned ? unturned_.stride : frame_.stride);
  // The scaler allocates as it works; a failure leaves the picture unconverted.
  if (!Convert(scaler, src, destination.frame)) ThrowOutOfMemory("converting the pictures of", subject_.c_str());
  if (turned) {
    // Shown pixel (x, y) is mirrored first, then read across the transposed picture.
    for (int y = 0; y < fitHeight; ++y) {
      uint8_t* row = frame_.Row(offsetY + y) + offsetX * 3;
      const int my = d.flipY ? fitHeight - 1 - y : y;
      for (int x = 0; x < fitWidth; ++x) {
        const int mx = d.flipX ? fitWidth - 1 - x : x;
        const uint8_t* pixel = d.transpose ? unturned_.Row(mx) + my * 3 : unturned_.Row(my) + mx * 3;
        std::memcpy(row + x * 3, pixel, 3);
      }
    }
  }
  d.currentDirty = false;
  haveFrame_ = true;
}
