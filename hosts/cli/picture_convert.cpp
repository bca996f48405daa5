#include "picture_convert.h"

#include <algorithm>
#include <atomic>

#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

int SwsMatrix(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;  // BT.470 BG and SMPTE 170M are the same matrix
  }
}

bool KnownMatrix(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return true;
    default: return false;
  }
}

bool FullRangeFormat(AVPixelFormat format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
         format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

// Sets the chroma sample position of one side on the subsampled axes (the others have none).
void SetChromaPosition(SwsContext* context, const char* horizontal, const char* vertical, AVPixelFormat format,
                       AVChromaLocation location) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  int x = 0, y = 0;
  if (descriptor == nullptr || location == AVCHROMA_LOC_UNSPECIFIED || avcodec_enum_to_chroma_pos(&x, &y, location) < 0)
    return;
  if (descriptor->log2_chroma_w > 0) av_opt_set_int(context, horizontal, x, 0);
  if (descriptor->log2_chroma_h > 0) av_opt_set_int(context, vertical, y, 0);
}

std::atomic<int> g_conversionThreads{0};

int ConversionThreads() {
  if (const int count = g_conversionThreads.load(std::memory_order_relaxed); count > 0) return count;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(available, 1, 8);
}

void KeepMemory(void*, uint8_t*) {}  // the plane belongs to the caller

}  // namespace

void SetConversionThreads(int count) { g_conversionThreads.store(std::max(0, count), std::memory_order_relaxed); }

bool Convert(SwsContext* context, const AVFrame* source, AVFrame* destination) {
  // The frame interface is the one that spreads a picture's slices over the scaler's threads. The
  // scaler allocates as it works; a failure leaves the picture unconverted.
  return context != nullptr && source != nullptr && destination != nullptr &&
         sws_scale_frame(context, destination, source) >= 0;
}

PlaneView::PlaneView(AVPixelFormat format, int width, int height, const uint8_t* data, int stride) {
  frame = av_frame_alloc();
  if (frame == nullptr) return;
  // The scaler takes references to both sides; a reference to memory it must not free.
  frame->buf[0] = av_buffer_create(const_cast<uint8_t*>(data), static_cast<size_t>(stride) * height, KeepMemory,
                                   nullptr, 0);
  if (frame->buf[0] == nullptr) {
    av_frame_free(&frame);
    return;
  }
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->data[0] = const_cast<uint8_t*>(data);
  frame->linesize[0] = stride;
}

PlaneView::~PlaneView() { av_frame_free(&frame); }

bool PictureColour::SameCoding(const PictureColour& other) const {
  const bool sameMatrix = matrix == other.matrix ||
                          (matrix != AVCOL_SPC_RGB && other.matrix != AVCOL_SPC_RGB && SwsMatrix(matrix) == SwsMatrix(other.matrix));
  return sameMatrix && range == other.range && chromaLocation == other.chromaLocation;
}

bool IsRgb(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor != nullptr && (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
}

PictureColour ResolveColour(AVPixelFormat format, int height, PictureColour tagged) {
  PictureColour colour = tagged;
  if (IsRgb(format)) {
    colour.matrix = AVCOL_SPC_RGB;
    colour.range = AVCOL_RANGE_JPEG;
    colour.chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
  } else {
    const bool hd = height >= 720;
    if (!KnownMatrix(colour.matrix)) colour.matrix = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // Grey pictures are full range unless they say otherwise, as the scaler takes them.
    const bool grey = descriptor != nullptr && descriptor->nb_components <= 2;
    if (colour.range != AVCOL_RANGE_JPEG && colour.range != AVCOL_RANGE_MPEG)
      colour.range = FullRangeFormat(format) || grey ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    const bool subsampled = descriptor != nullptr && (descriptor->log2_chroma_w > 0 || descriptor->log2_chroma_h > 0);
    if (!subsampled)
      colour.chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
    else if (colour.chromaLocation == AVCHROMA_LOC_UNSPECIFIED)
      colour.chromaLocation = FullRangeFormat(format) ? AVCHROMA_LOC_CENTER : AVCHROMA_LOC_LEFT;
    if (colour.primaries == AVCOL_PRI_UNSPECIFIED || colour.primaries == AVCOL_PRI_RESERVED ||
        colour.primaries == AVCOL_PRI_RESERVED0)
      colour.primaries = colour.matrix == AVCOL_SPC_BT709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
    if (colour.transfer == AVCOL_TRC_UNSPECIFIED || colour.transfer == AVCOL_TRC_RESERVED ||
        colour.transfer == AVCOL_TRC_RESERVED0)
      colour.transfer = colour.matrix == AVCOL_SPC_BT709 ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  }
  return colour;
}

PictureColour ColourOf(const AVFrame* picture) {
  PictureColour tagged;
  tagged.matrix = picture->colorspace;
  tagged.range = picture->color_range;
  tagged.chromaLocation = picture->chroma_location;
  tagged.primaries = picture->color_primaries;
  tagged.transfer = picture->color_trc;
  return ResolveColour(static_cast<AVPixelFormat>(picture->format), picture->height, tagged);
}

PictureScaler::~PictureScaler() { sws_freeContext(context_); }

SwsContext* PictureScaler::For(int srcWidth, int srcHeight, AVPixelFormat srcFormat, const PictureColour& srcColour,
                               int dstWidth, int dstHeight, AVPixelFormat dstFormat, const PictureColour& dstColour) {
  if (context_ != nullptr && srcWidth == srcWidth_ && srcHeight == srcHeight_ && srcFormat == srcFormat_ &&
      dstWidth == dstWidth_ && dstHeight == dstHeight_ && dstFormat == dstFormat_ && srcColour.SameCoding(srcColour_) &&
      dstColour.SameCoding(dstColour_))
    return context_;
  sws_freeContext(context_);
  context_ = sws_alloc_context();
  if (context_ == nullptr) return nullptr;
  // Accurate rounding on both sides: without it the scaler's RGB to YUV path rounds down, and every
  // trip through RGB costs a code (grey 126/128/128 comes back 125/127/127). Full chroma on input
  // and output: each pixel's own chroma, not one shared by a pair.
  const int flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  av_opt_set_int(context_, "srcw", srcWidth, 0);
  av_opt_set_int(context_, "srch", srcHeight, 0);
  av_opt_set_int(context_, "src_format", srcFormat, 0);
  av_opt_set_int(context_, "dstw", dstWidth, 0);
  av_opt_set_int(context_, "dsth", dstHeight, 0);
  av_opt_set_int(context_, "dst_format", dstFormat, 0);
  av_opt_set_int(context_, "sws_flags", flags, 0);
  // Slices on several threads: a 4K picture is tens of milliseconds on one, on the thread that feeds
  // the effect or the encoder.
  av_opt_set_int(context_, "threads", ConversionThreads(), 0);
  av_opt_set_int(context_, "src_range", srcColour.range == AVCOL_RANGE_JPEG ? 1 : 0, 0);
  av_opt_set_int(context_, "dst_range", dstColour.range == AVCOL_RANGE_JPEG ? 1 : 0, 0);
  SetChromaPosition(context_, "src_h_chr_pos", "src_v_chr_pos", srcFormat, srcColour.chromaLocation);
  SetChromaPosition(context_, "dst_h_chr_pos", "dst_v_chr_pos", dstFormat, dstColour.chromaLocation);
  if (sws_init_context(context_, nullptr, nullptr) < 0) {
    sws_freeContext(context_);
    context_ = nullptr;
    return nullptr;
  }
  // The matrices of the YUV sides (an RGB side's is not used).
  const int srcMatrix = IsRgb(srcFormat) ? SWS_CS_DEFAULT : SwsMatrix(srcColour.matrix);
  const int dstMatrix = IsRgb(dstFormat) ? SWS_CS_DEFAULT : SwsMatrix(dstColour.matrix);
  sws_setColorspaceDetails(context_, sws_getCoefficients(srcMatrix), srcColour.range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(dstMatrix), dstColour.range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16,
                           1 << 16);
  srcWidth_ = srcWidth;
  srcHeight_ = srcHeight;
  srcFormat_ = srcFormat;
  dstWidth_ = dstWidth;
  dstHeight_ = dstHeight;
  dstFormat_ = dstFormat;
  srcColour_ = srcColour;
  dstColour_ = dstColour;
  return context_;
}
