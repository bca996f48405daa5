#include "media_sink.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "av_error.h"
#include "av_log.h"
#include "errors.h"
#include "lower.h"

namespace {

// A new context for an encoder, or null when memory ran out. FFmpeg asserts, and so aborts, when it
// cannot allocate while it sets an encoder's own defaults (libx264's and aac's have some).
AVCodecContext* NewCodecContext(const AVCodec* codec) {
  AVCodecContext* context = nullptr;
  if (!WithoutAbort([&] { context = avcodec_alloc_context3(codec); })) return nullptr;
  return context;
}

// An encoder that publishes no format list counts as not supporting the format. The list itself
// ends with AV_PIX_FMT_NONE.
bool Supports(const AVCodec* codec, AVPixelFormat format) {
  if (codec->pix_fmts == nullptr) return false;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == format) return true;
  return false;
}

// Tries the preferred encoder first and falls back to others, since FFmpeg builds differ in what
// they include. For a video that is not .webm the order is libx264, then any H.264 encoder, then
// MPEG-4. The result is null if the last candidate is absent too, which ChooseEncoder turns into
// an error.
const AVCodec* DefaultEncoder(OutputKind kind, const std::string& extension) {
  if (kind == OutputKind::Gif) return avcodec_find_encoder(AV_CODEC_ID_GIF);
  if (kind == OutputKind::Sequence || kind == OutputKind::Picture)
    return avcodec_find_encoder(extension == ".png" ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
  if (extension == ".webm") {
    if (const AVCodec* vp9 = avcodec_find_encoder_by_name("libvpx-vp9")) return vp9;
    if (const AVCodec* vp9 = avcodec_find_encoder(AV_CODEC_ID_VP9)) return vp9;
    return avcodec_find_encoder(AV_CODEC_ID_VP8);
  }
  if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
  if (const AVCodec* h264 = avcodec_find_encoder(AV_CODEC_ID_H264)) return h264;
  return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
}

// The encoder for the output: --codec's, or the usual one for its kind. Throws CliError.
const AVCodec* ChooseEncoder(const std::string& finalPath, OutputKind kind, const std::string& codecName,
                             const AVOutputFormat* container) {
  const std::string extension = Lower(std::filesystem::path(finalPath).extension().string());
  if (codecName.empty()) {
    const AVCodec* codec = DefaultEncoder(kind, extension);
    if (codec == nullptr) throw FileError(finalPath, "this FFmpeg has no encoder for such files");
    return codec;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
  if (codec == nullptr) throw CliError("--codec " + codecName + ": no such encoder in this FFmpeg");
  if (codec->type != AVMEDIA_TYPE_VIDEO) throw CliError("--codec " + codecName + ": not a video encoder");
  // Only a result of 0 means the container cannot hold the codec. A negative result means FFmpeg
  // does not know, and the codec is then let through. Without a container the test is skipped.
  if (container != nullptr && avformat_query_codec(container, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw CliError("--codec " + codecName + ": cannot be stored in a " + extension + " file");
  return codec;
}

// A YUV format of three planes or components without alpha, which the scaler can write.
bool PlainYuv(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor != nullptr && descriptor->nb_components == 3 &&
         !(descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA |
                                AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER)) &&
         sws_isSupportedOutput(format) > 0;
}

// Depth and subsampling alike; an alpha plane aside (it is composited before anything is encoded).
bool SameDepthAndChroma(AVPixelFormat a, AVPixelFormat b) {
  const AVPixFmtDescriptor* x = av_pix_fmt_desc_get(a);
  const AVPixFmtDescriptor* y = av_pix_fmt_desc_get(b);
  return x != nullptr && y != nullptr && x->comp[0].depth == y->comp[0].depth && x->log2_chroma_w == y->log2_chroma_w &&
         x->log2_chroma_h == y->log2_chroma_h;
}

bool FullRangeYuvFormat(AVPixelFormat format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
         format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

std::string FormatList(const AVCodec* codec) {
  std::string list;
  for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f)
    if (const char* name = av_get_pix_fmt_name(*f)) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

// The encoder's pixels: --pix-fmt's; else for a video, a YUV clip A's depth and chroma where the
// encoder holds them (A's own format, else a planar one alike, else the one that loses the least of
// them), and 8-bit 4:2:0 for an RGB or grey A, as players expect; else the closest to the frames' RGB.
AVPixelFormat ChoosePixelFormat(const AVCodec* codec, OutputKind kind, AVPixelFormat source, const std::string& requested) {
  const bool pictures = kind == OutputKind::Sequence || kind == OutputKind::Picture;
  if (!requested.empty()) {
    const AVPixelFormat format = av_get_pix_fmt(requested.c_str());
    if (codec->id == AV_CODEC_ID_GIF) {
      if (format != AV_PIX_FMT_PAL8) throw CliError("--pix-fmt " + requested + ": a GIF is written with a palette (pal8)");
      return format;
    }
    const std::string takes = std::string(codec->name) + " takes " + FormatList(codec);
    if (format == AV_PIX_FMT_NONE) throw CliError("--pix-fmt " + requested + ": no such pixel format; " + takes);
    if (!Supports(codec, format) || sws_isSupportedOutput(format) <= 0)
      throw CliError("--pix-fmt " + requested + ": not one the encoder takes; " + takes);
    return format;
  }
  if (codec->id == AV_CODEC_ID_GIF) return AV_PIX_FMT_PAL8;  // a palette made from the frames
  if (codec->id == AV_CODEC_ID_MJPEG) return AV_PIX_FMT_YUVJ444P;
  if (!pictures) {
    const AVPixFmtDescriptor* from = source == AV_PIX_FMT_NONE ? nullptr : av_pix_fmt_desc_get(source);
    const bool yuvSource = from != nullptr && from->nb_components >= 3 &&
                           !(from->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER));
    if (yuvSource && codec->pix_fmts != nullptr) {
      // The JPEG formats' full range is their own; the output takes the plain format of its range.
      std::vector<AVPixelFormat> candidates;
      for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (PlainYuv(*f) && !FullRangeYuvFormat(*f)) candidates.push_back(*f);
      if (std::find(candidates.begin(), candidates.end(), source) != candidates.end()) return source;
      for (const AVPixelFormat f : candidates)
        if (SameDepthAndChroma(f, source) && !(av_pix_fmt_desc_get(f)->flags & AV_PIX_FMT_FLAG_BE) &&
            av_pix_fmt_count_planes(f) == 3)
          return f;
      for (const AVPixelFormat f : candidates)
        if (SameDepthAndChroma(f, source)) return f;
      if (!candidates.empty()) {
        candidates.push_back(AV_PIX_FMT_NONE);
        const AVPixelFormat best = avcodec_find_best_pix_fmt_of_list(candidates.data(), source, 0, nullptr);
        if (best != AV_PIX_FMT_NONE) return best;
      }
    }
    if (Supports(codec, AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;  // what players expect
  }
  return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_BGR24, 0, nullptr);
}

}  // namespace

EncoderNeeds EncoderNeedsFor(const std::string& finalPath, OutputKind kind, const std::string& codecName,
                             AVPixelFormat source, const std::string& pixelFormat) {
  const AVCodec* codec = ChooseEncoder(finalPath, kind, codecName, nullptr);
  const AVPixelFormat format = ChoosePixelFormat(codec, kind, source, pixelFormat);
  const AVPixFmtDescriptor* descriptor = format == AV_PIX_FMT_NONE ? nullptr : av_pix_fmt_desc_get(format);
  EncoderNeeds needs;
  needs.encoder = codec->name;
  needs.pixelFormat = format == AV_PIX_FMT_NONE ? "" : av_get_pix_fmt_name(format);
  needs.evenWidth = descriptor != nullptr && descriptor->log2_chroma_w > 0;
  needs.evenHeight = descriptor != nullptr && descriptor->log2_chroma_h > 0;
  return needs;
}

struct MediaSink::Encoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  PictureScaler scaler;         // the frames' BGR into the encoder's pixels
  PictureScaler pictureScaler;  // decoded pictures of another format, size or colour into them
  PictureColour colour;         // the encoder's pixels', resolved
  AVFrame* passed = nullptr;    // a decoded picture on its way to the encoder
  // A GIF's frames go through a filter graph that makes their palette.
  AVFilterGraph* graph = nullptr;
  AVFilterContext* graphIn = nullptr;
  AVFilterContext* graphOut = nullptr;
  AVFrame* filtered = nullptr;
  // Number of the next picture, which is also its timestamp, because the video time base is the
  // length of one frame.
  int64_t nextPts = 0;
  bool headerWritten = false;
  bool finished = false;
  bool interlaced = false;
  bool topFieldFirst = true;
  // The sound stream, when there is one.
  AVCodecContext* audioCodec = nullptr;
  AVStream* audioStream = nullptr;
  AVFrame* audioFrame = nullptr;
  SwrContext* audioConvert = nullptr;  // planar floats into the encoder's sample format
  AVAudioFifo* audioQueue = nullptr;   // converted samples waiting for a whole encoder frame
  // What the encoder really takes, which may differ from the format asked for.
  AudioFormat audioFormat;
  int audioFrameSize = 0;
  // Timestamp of the next sound frame, counted in samples per channel.
  int64_t audioPts = 0;

  ~Encoder() {
    // An abandoned output still gets its trailer: some muxers free what they hold only there. The
    // file is a temporary one that is removed next.
    if (headerWritten && !finished) av_write_trailer(format);
    av_audio_fifo_free(audioQueue);
    swr_free(&audioConvert);
    av_frame_free(&audioFrame);
    avcodec_free_context(&audioCodec);
    avfilter_graph_free(&graph);
    av_frame_free(&filtered);
    av_frame_free(&passed);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      if (!(format->oformat->flags & AVFMT_NOFILE)) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

MediaSink::MediaSink(const std::string& finalPath, const std::string& writePath, OutputKind kind,
                     const SinkSettings& settings) try
    : finalPath_(finalPath), encoder_(std::make_unique<Encoder>()) {
  Encoder& e = *encoder_;
  const std::string extension = Lower(std::filesystem::path(finalPath).extension().string());
  const bool pictures = kind == OutputKind::Sequence || kind == OutputKind::Picture;
  const AVOutputFormat* container =
      pictures ? av_guess_format("image2", nullptr, nullptr) : av_guess_format(nullptr, finalPath.c_str(), nullptr);
  if (container == nullptr) throw FileError(finalPath, "this FFmpeg cannot write such files");
  int result = avformat_alloc_output_context2(&e.format, container, nullptr, writePath.c_str());
  if (result < 0) throw FileError(finalPath, "cannot set up the output (" + Reason(result, "setting up") + ")");

  const AVCodec* codec = ChooseEncoder(finalPath, kind, settings.codec, container);
  const AVPixelFormat pixelFormat = ChoosePixelFormat(codec, kind, settings.colourFormat, settings.pixelFormat);
  const bool paletted = pixelFormat == AV_PIX_FMT_PAL8;
  if (pixelFormat == AV_PIX_FMT_NONE || (!paletted && !sws_isSupportedOutput(pixelFormat)))
    throw FileError(finalPath, std::string("no pixel format for the encoder ") + codec->name);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixelFormat);
  if ((descriptor->log2_chroma_w > 0 && settings.width % 2 != 0) || (descriptor->log2_chroma_h > 0 && settings.height % 2 != 0))
    throw FileError(finalPath, std::to_string(settings.width) + "x" + std::to_string(settings.height) + " cannot be encoded with " +
                                   codec->name + " (" + av_get_pix_fmt_name(pixelFormat) +
                                   " needs an even width and height; use --size)");
  if (settings.interlaced && descriptor->log2_chroma_h > 0 && settings.height % 4 != 0)
    throw FileError(finalPath, std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                                   " cannot be encoded in fields with " + codec->name + " (" +
                                   av_get_pix_fmt_name(pixelFormat) + " needs a height divisible by 4; use --size)");
  const bool yuv = !(descriptor->flags & AV_PIX_FMT_FLAG_RGB) && descriptor->nb_components >= 3 &&
                   !(descriptor->flags & AV_PIX_FMT_FLAG_PAL);
  // A's colours where the output is YUV (its range is the pixel format's), else the usual ones.
  PictureColour wanted;
  if (yuv && settings.colour && settings.colour->matrix != AVCOL_SPC_RGB) {
    wanted = *settings.colour;
    wanted.range = AVCOL_RANGE_UNSPECIFIED;
    // Siting is kept between formats subsampled alike; another gets its format's usual one.
    if (settings.colourFormat != AV_PIX_FMT_NONE) {
      const AVPixFmtDescriptor* from = av_pix_fmt_desc_get(settings.colourFormat);
      if (from == nullptr || from->log2_chroma_w != descriptor->log2_chroma_w ||
          from->log2_chroma_h != descriptor->log2_chroma_h)
        wanted.chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
    }
  }
  e.colour = ResolveColour(pixelFormat, settings.height, wanted);

  e.stream = avformat_new_stream(e.format, nullptr);
  e.codec = NewCodecContext(codec);
  e.packet = av_packet_alloc();
  e.frame = av_frame_alloc();
  e.passed = av_frame_alloc();
  if (e.stream == nullptr || e.codec == nullptr || e.packet == nullptr || e.frame == nullptr || e.passed == nullptr)
    OutOfMemoryIn("setting up");
  const AVRational rate = av_d2q(settings.frameRate, 1001000);
  e.codec->width = settings.width;
  e.codec->height = settings.height;
  e.codec->pix_fmt = pixelFormat;
  e.codec->time_base = av_inv_q(rate);
  e.codec->framerate = rate;
  e.codec->sample_aspect_ratio = AVRational{settings.aspectNum, settings.aspectDen};
  if (yuv) {
    e.codec->colorspace = e.colour.matrix;
    e.codec->color_primaries = e.colour.primaries;
    e.codec->color_trc = e.colour.transfer;
    e.codec->color_range = e.colour.range;
    e.codec->chroma_sample_location = e.colour.chromaLocation;
  }
  if (settings.interlaced) {
    e.interlaced = true;
    e.codec->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    e.codec->field_order = settings.bottomFieldFirst ? AV_FIELD_BB : AV_FIELD_TT;
    e.topFieldFirst = !settings.bottomFieldFirst;
  }
  if (codec->id == AV_CODEC_ID_MJPEG) {
    // Fixed quality rather than the encoder's low default bit rate.
    e.codec->flags |= AV_CODEC_FLAG_QSCALE;
    e.codec->global_quality = FF_QP2LAMBDA * 2;
  }
  const bool vpx = std::strncmp(codec->name, "libvpx", 6) == 0;
  if (settings.crf) {
    if (av_opt_set_double(e.codec->priv_data, "crf", *settings.crf, 0) < 0)
      throw CliError(std::string("--crf: the encoder ") + codec->name + " has no crf setting");
    if (vpx) e.codec->bit_rate = 0;
  } else if (vpx) {
    // The encoder's default is a low fixed bit rate; constant quality suits a short transition.
    av_opt_set_double(e.codec->priv_data, "crf", 31, 0);
    e.codec->bit_rate = 0;
  }
  e.codec->thread_count = 0;  // automatic, as FFmpeg's command line sets it
  // Encoders that print past FFmpeg's log: x265's banner and per-run summary take 25 lines. Their
  // errors stay unless -q; ours say what failed either way.
  if (std::strcmp(codec->name, "libx265") == 0)
    av_opt_set(e.codec->priv_data, "x265-params", settings.quiet ? "log-level=none" : "log-level=error", 0);
  if (std::strcmp(codec->name, "libsvtav1") == 0) setenv("SVT_LOG", settings.quiet ? "0" : "1", 0);
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  {
    // An encoder's own reason ("height not divisible by 4") is only in its log; the code it returns
    // may say no more than "Generic error in an external library".
    AvLogCapture log;
    result = avcodec_open2(e.codec, codec, nullptr);
    if (result < 0)
      throw FileError(finalPath, std::string("cannot open the encoder ") + codec->name + " (" +
                                 log.Reason(Reason(result, "setting up")) + ")");
  }
  result = avcodec_parameters_from_context(e.stream->codecpar, e.codec);
  if (result < 0) throw FileError(finalPath, "cannot set up the output stream");
  // HEVC in MP4 and MOV files as Apple's players take it: its parameter sets in the header only
  // ("hvc1"), which is how libx265 writes them there; the muxer's default tag says they may also
  // come in the stream ("hev1"), and such files are refused.
  const std::string containerName = container->name;
  if (codec->id == AV_CODEC_ID_HEVC && (containerName == "mp4" || containerName == "mov" || containerName == "ipod"))
    e.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  e.stream->time_base = e.codec->time_base;
  e.stream->avg_frame_rate = rate;
  e.stream->sample_aspect_ratio = e.codec->sample_aspect_ratio;

  if (paletted) {
    OpenPaletteGraph(settings);
  } else {
    e.frame->format = pixelFormat;
    e.frame->width = settings.width;
    e.frame->height = settings.height;
    if (av_frame_get_buffer(e.frame, 0) < 0) OutOfMemoryIn("setting up");
    // Made now, so that a pixel format the scaler cannot write fails before anything is rendered.
    if (e.scaler.For(settings.width, settings.height, AV_PIX_FMT_BGR24, ResolveColour(AV_PIX_FMT_BGR24, settings.height, {}),
                     settings.width, settings.height, pixelFormat, e.colour) == nullptr)
      OutOfMemoryIn("setting up");  // both formats are the scaler's own
  }

  if (settings.audio && kind == OutputKind::Video) OpenSound(*settings.audio);

  AVDictionary* options = nullptr;
  if (pictures) {
    av_dict_set_int(&options, "start_number", settings.sequenceFirst, 0);
    if (kind == OutputKind::Picture) av_dict_set(&options, "update", "1", 0);
  }
  // No "faststart" for MP4 and MOV files: that second pass, which moves the index to the front,
  // writes a file whose index points at the wrong bytes, and reports success, when an allocation
  // fails inside it. The index stays at the end, where players read it all the same.
  if (!(container->flags & AVFMT_NOFILE)) {
    result = avio_open(&e.format->pb, writePath.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) throw FileError(finalPath, "cannot write (" + Reason(result, "setting up") + ")");
  }
  result = avformat_write_header(e.format, &options);
  av_dict_free(&options);
  if (result < 0) throw FileError(finalPath, "cannot write (" + Reason(result, "setting up") + ")");
  e.headerWritten = true;
} catch (const std::bad_alloc&) {
  ThrowOutOfMemory("setting up", finalPath.c_str());
}

MediaSink::~MediaSink() = default;

void MediaSink::OutOfMemoryIn(const char* activity) const { ThrowOutOfMemory(activity, finalPath_.c_str()); }

std::string MediaSink::Reason(int code, const char* activity) const { return AvFailure(code, activity, finalPath_.c_str()); }

std::string MediaSink::CodecName() const {
  const Encoder& e = *encoder_;
  return std::string(e.codec->codec->name) + (e.audioCodec ? std::string(" and ") + e.audioCodec->codec->name : "");
}

// Callers must produce sound at this rate and channel count, not at the ones they asked for: the
// converter changes only the sample format and does not resample or remix.
std::optional<AudioFormat> MediaSink::AudioFormatUsed() const {
  if (encoder_->audioCodec == nullptr) return std::nullopt;
  return encoder_->audioFormat;
}

void MediaSink::OpenSound(const AudioFormat& wanted) {
  Encoder& e = *encoder_;
  // The container's usual sound codec, as FFmpeg's own tools pick it.
  const AVCodecID id = av_guess_codec(e.format->oformat, nullptr, finalPath_.c_str(), nullptr, AVMEDIA_TYPE_AUDIO);
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
  if (codec == nullptr)
    throw FileError(finalPath_, "this FFmpeg has no encoder for the sound of such files (use --no-audio)");
  e.audioCodec = NewCodecContext(codec);
  e.audioFrame = av_frame_alloc();
  e.audioStream = avformat_new_stream(e.format, nullptr);
  if (e.audioCodec == nullptr || e.audioFrame == nullptr || e.audioStream == nullptr) OutOfMemoryIn("setting up");
  AVCodecContext* c = e.audioCodec;

  // The rate asked for if the encoder takes it, else the next one up it has (else its highest).
  int rate = wanted.sampleRate;
  if (codec->supported_samplerates != nullptr) {
    int best = 0, highest = 0;
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
      highest = std::max(highest, *r);
      if (*r >= wanted.sampleRate && (best == 0 || *r < best)) best = *r;
    }
    rate = best != 0 ? best : highest;
  }
  av_channel_layout_default(&c->ch_layout, wanted.channels);
  if (codec->ch_layouts != nullptr) {
    bool supported = false;
    for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0 && !supported; ++l)
      supported = av_channel_layout_compare(l, &c->ch_layout) == 0;
    if (!supported) {
      // Stereo where the encoder has it, else its first layout.
      const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      const AVChannelLayout* pick = codec->ch_layouts;
      for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0; ++l)
        if (av_channel_layout_compare(l, &stereo) == 0) pick = l;
      av_channel_layout_uninit(&c->ch_layout);
      av_channel_layout_copy(&c->ch_layout, pick);
    }
  }
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_FLTP;
  if (codec->sample_fmts != nullptr) {
    sampleFormat = codec->sample_fmts[0];
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
      if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT) sampleFormat = *f;
  }
  c->sample_fmt = sampleFormat;
  c->sample_rate = rate;
  c->time_base = AVRational{1, rate};
  if (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AvLogCapture log;
  int result = avcodec_open2(c, codec, nullptr);
  if (result < 0)
    throw FileError(finalPath_, std::string("cannot open the sound encoder ") + codec->name + " (" +
                                    log.Reason(Reason(result, "setting up")) + ")");
  result = avcodec_parameters_from_context(e.audioStream->codecpar, c);
  if (result < 0) throw FileError(finalPath_, "cannot set up the sound stream");
  e.audioStream->time_base = c->time_base;
  e.audioFormat = AudioFormat{rate, c->ch_layout.nb_channels};
  e.audioFrameSize = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || c->frame_size <= 0 ? 1024 : c->frame_size;

  AVChannelLayout layout{};
  av_channel_layout_copy(&layout, &c->ch_layout);
  result = swr_alloc_set_opts2(&e.audioConvert, &layout, sampleFormat, rate, &layout, AV_SAMPLE_FMT_FLTP, rate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (result >= 0) result = swr_init(e.audioConvert);
  if (result < 0) throw FileError(finalPath_, "cannot convert the sound for the encoder (" + Reason(result, "setting up") + ")");
  e.audioQueue = av_audio_fifo_alloc(sampleFormat, c->ch_layout.nb_channels, e.audioFrameSize * 2);
  if (e.audioQueue == nullptr) OutOfMemoryIn("setting up");
}

void MediaSink::WriteAudio(const float* const* planes, int count) try {
  Encoder& e = *encoder_;
  if (e.audioCodec == nullptr || count <= 0) return;
  // Converted into the encoder's sample format, then queued until a whole encoder frame is there.
  uint8_t** converted = nullptr;
  int result = av_samples_alloc_array_and_samples(&converted, nullptr, e.audioFormat.channels, count,
                                                  e.audioCodec->sample_fmt, 0);
  if (result < 0) OutOfMemoryIn("encoding the sound of");
  const int got = swr_convert(e.audioConvert, converted, count,
                              const_cast<const uint8_t**>(reinterpret_cast<const uint8_t* const*>(planes)), count);
  if (got > 0) result = av_audio_fifo_write(e.audioQueue, reinterpret_cast<void**>(converted), got);
  av_freep(&converted[0]);
  av_freep(&converted);
  if (got < 0) throw FileError(finalPath_, "cannot convert the sound (" + Reason(got, "encoding the sound of") + ")");
  if (result < got) OutOfMemoryIn("encoding the sound of");
  EncodeSound(false);
} catch (const std::bad_alloc&) {
  OutOfMemoryIn("encoding the sound of");
}

void MediaSink::EncodeSound(bool flush) {
  Encoder& e = *encoder_;
  while (av_audio_fifo_size(e.audioQueue) >= e.audioFrameSize || (flush && av_audio_fifo_size(e.audioQueue) > 0)) {
    const int n = std::min(e.audioFrameSize, av_audio_fifo_size(e.audioQueue));
    av_frame_unref(e.audioFrame);
    e.audioFrame->nb_samples = n;
    e.audioFrame->format = e.audioCodec->sample_fmt;
    e.audioFrame->sample_rate = e.audioCodec->sample_rate;
    if (av_channel_layout_copy(&e.audioFrame->ch_layout, &e.audioCodec->ch_layout) < 0 ||
        av_frame_get_buffer(e.audioFrame, 0) < 0)
      OutOfMemoryIn("encoding the sound of");
    av_audio_fifo_read(e.audioQueue, reinterpret_cast<void**>(e.audioFrame->data), n);
    e.audioFrame->pts = e.audioPts;
    e.audioPts += n;
    const int result = avcodec_send_frame(e.audioCodec, e.audioFrame);
    if (result < 0) throw FileError(finalPath_, "cannot encode the sound (" + Reason(result, "encoding the sound of") + ")");
    Drain(true);
  }
}

void MediaSink::OpenPaletteGraph(const SinkSettings& settings) {
  Encoder& e = *encoder_;
  // One palette for the whole animation, made from all its frames, as FFmpeg's own recipe makes it:
  // the frames wait inside the graph until the last one is in. An animation too large to hold gets a
  // palette of its own for every frame instead.
  const double heldBytes = 4.0 * settings.width * settings.height * std::max(settings.frames, 1);
  const char* description = heldBytes <= 1024.0 * 1024 * 1024
                                ? "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse"
                                : "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1";
  e.graph = avfilter_graph_alloc();
  e.filtered = av_frame_alloc();
  if (e.graph == nullptr || e.filtered == nullptr) OutOfMemoryIn("setting up");
  e.graph->nb_threads = 1;  // the writer thread's own work; the renderers use the processors
  char arguments[160];
  std::snprintf(arguments, sizeof arguments, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1",
                settings.width, settings.height, static_cast<int>(AV_PIX_FMT_BGR24), e.codec->time_base.num,
                e.codec->time_base.den);
  int result = avfilter_graph_create_filter(&e.graphIn, avfilter_get_by_name("buffer"), "in", arguments, nullptr, e.graph);
  if (result >= 0)
    result = avfilter_graph_create_filter(&e.graphOut, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, e.graph);
  const AVPixelFormat paletted[] = {AV_PIX_FMT_PAL8, AV_PIX_FMT_NONE};
  if (result >= 0) result = av_opt_set_int_list(e.graphOut, "pix_fmts", paletted, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (result >= 0 && outputs != nullptr && inputs != nullptr) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = e.graphIn;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = e.graphOut;
    result = avfilter_graph_parse_ptr(e.graph, description, &inputs, &outputs, nullptr);
    if (result >= 0) result = avfilter_graph_config(e.graph, nullptr);
  } else if (result >= 0) {
    result = AVERROR(ENOMEM);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (result < 0) throw FileError(finalPath_, "cannot set up the GIF palette (" + Reason(result, "setting up") + ")");
}

void MediaSink::EncodeFiltered() {
  Encoder& e = *encoder_;
  for (;;) {
    const int result = av_buffersink_get_frame(e.graphOut, e.filtered);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) throw FileError(finalPath_, "cannot make the GIF palette (" + Reason(result, "encoding") + ")");
    const int sent = avcodec_send_frame(e.codec, e.filtered);
    av_frame_unref(e.filtered);
    if (sent < 0) throw FileError(finalPath_, "cannot encode (" + Reason(sent, "encoding") + ")");
    Drain(false);
  }
}

void MediaSink::Write(const BgrFrame& frame) try {
  Encoder& e = *encoder_;
  if (e.graph != nullptr) {
    // The graph copies the frame, so it can point at ours.
    AVFrame* in = e.frame;
    av_frame_unref(in);
    in->format = AV_PIX_FMT_BGR24;
    in->width = frame.width;
    in->height = frame.height;
    in->data[0] = const_cast<uint8_t*>(frame.bits.data());
    in->linesize[0] = frame.stride;
    in->pts = e.nextPts++;
    const int result = av_buffersrc_write_frame(e.graphIn, in);
    in->data[0] = nullptr;
    if (result < 0) throw FileError(finalPath_, "cannot make the GIF palette (" + Reason(result, "encoding") + ")");
    EncodeFiltered();
    return;
  }
  if (av_frame_make_writable(e.frame) < 0) OutOfMemoryIn("encoding");
  SwsContext* scaler = e.scaler.For(frame.width, frame.height, AV_PIX_FMT_BGR24,
                                    ResolveColour(AV_PIX_FMT_BGR24, frame.height, {}), e.codec->width, e.codec->height,
                                    e.codec->pix_fmt, e.colour);
  const PlaneView source(AV_PIX_FMT_BGR24, frame.width, frame.height, frame.bits.data(), frame.stride);
  if (!Convert(scaler, source.frame, e.frame)) OutOfMemoryIn("encoding");
  Send(e.frame);
} catch (const std::bad_alloc&) {
  OutOfMemoryIn("encoding");
}

bool MediaSink::TakesPicture(const AVFrame* picture) const {
  const Encoder& e = *encoder_;
  if (e.graph != nullptr) return false;
  const auto format = static_cast<AVPixelFormat>(picture->format);
  if (sws_isSupportedInput(format) <= 0) return false;
  const PictureColour colour = ColourOf(picture);
  if (format == e.codec->pix_fmt && picture->width == e.codec->width && picture->height == e.codec->height &&
      colour.SameCoding(e.colour))
    return true;
  // The scaler converts between YUV matrices only through RGB; such pictures take the frames' way.
  return IsRgb(format) || IsRgb(e.codec->pix_fmt) || PictureColour{colour.matrix}.SameCoding(PictureColour{e.colour.matrix});
}

void MediaSink::WritePicture(const AVFrame* picture) try {
  Encoder& e = *encoder_;
  const auto format = static_cast<AVPixelFormat>(picture->format);
  const PictureColour colour = ColourOf(picture);
  if (format == e.codec->pix_fmt && picture->width == e.codec->width && picture->height == e.codec->height &&
      colour.SameCoding(e.colour)) {
    // The decoder's picture itself; only what it says about itself is the output's.
    av_frame_unref(e.passed);
    if (av_frame_ref(e.passed, picture) < 0) OutOfMemoryIn("encoding");
    while (e.passed->nb_side_data > 0) av_frame_remove_side_data(e.passed, e.passed->side_data[0]->type);
    e.passed->pict_type = AV_PICTURE_TYPE_NONE;  // an I picture in the clip is no reason for one here
    e.passed->key_frame = 0;
    e.passed->sample_aspect_ratio = e.codec->sample_aspect_ratio;
    e.passed->colorspace = e.colour.matrix;
    e.passed->color_range = e.colour.range;
    e.passed->color_primaries = e.colour.primaries;
    e.passed->color_trc = e.colour.transfer;
    e.passed->chroma_location = e.colour.chromaLocation;
    Send(e.passed);
    av_frame_unref(e.passed);
    return;
  }
  if (av_frame_make_writable(e.frame) < 0) OutOfMemoryIn("encoding");
  SwsContext* scaler = e.pictureScaler.For(picture->width, picture->height, format, colour, e.codec->width,
                                           e.codec->height, e.codec->pix_fmt, e.colour);
  // TakesPicture checked the format: a scaler that cannot be made is memory running out.
  if (!Convert(scaler, picture, e.frame)) OutOfMemoryIn("encoding");
  Send(e.frame);
} catch (const std::bad_alloc&) {
  OutOfMemoryIn("encoding");
}

void MediaSink::Send(AVFrame* frame) {
  Encoder& e = *encoder_;
  frame->pts = e.nextPts++;
  frame->interlaced_frame = e.interlaced ? 1 : 0;
  frame->top_field_first = e.interlaced && e.topFieldFirst ? 1 : 0;
  const int result = avcodec_send_frame(e.codec, frame);
  if (result < 0) throw FileError(finalPath_, "cannot encode (" + Reason(result, "encoding") + ")");
  Drain(false);
}

void MediaSink::Drain(bool sound) {
  Encoder& e = *encoder_;
  AVCodecContext* codec = sound ? e.audioCodec : e.codec;
  AVStream* stream = sound ? e.audioStream : e.stream;
  for (;;) {
    int result = avcodec_receive_packet(codec, e.packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) throw FileError(finalPath_, "cannot encode (" + Reason(result, "encoding") + ")");
    av_packet_rescale_ts(e.packet, codec->time_base, stream->time_base);
    e.packet->stream_index = stream->index;
    result = av_interleaved_write_frame(e.format, e.packet);
    if (result < 0) throw FileError(finalPath_, "cannot write (" + Reason(result, "encoding") + ")");
  }
}

void MediaSink::Finish() try {
  Encoder& e = *encoder_;
  if (e.finished) return;
  e.finished = true;
  if (e.graph != nullptr) {
    const int ended = av_buffersrc_add_frame(e.graphIn, nullptr);
    if (ended < 0) throw FileError(finalPath_, "cannot make the GIF palette (" + Reason(ended, "finishing") + ")");
    EncodeFiltered();
  }
  int result = avcodec_send_frame(e.codec, nullptr);
  if (result < 0 && result != AVERROR_EOF) throw FileError(finalPath_, "cannot encode (" + Reason(result, "finishing") + ")");
  Drain(false);
  if (e.audioCodec != nullptr) {
    EncodeSound(true);
    result = avcodec_send_frame(e.audioCodec, nullptr);
    if (result < 0 && result != AVERROR_EOF)
      throw FileError(finalPath_, "cannot encode the sound (" + Reason(result, "finishing") + ")");
    Drain(true);
  }
  result = av_write_trailer(e.format);
  if (result < 0) throw FileError(finalPath_, "cannot complete the file (" + Reason(result, "finishing") + ")");
  if (!(e.format->oformat->flags & AVFMT_NOFILE)) {
    result = avio_closep(&e.format->pb);
    if (result < 0) throw FileError(finalPath_, "cannot complete the file (" + Reason(result, "finishing") + ")");
  }
} catch (const std::bad_alloc&) {
  OutOfMemoryIn("finishing");
}
