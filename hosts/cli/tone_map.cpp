#include "tone_map.h"

#include <cstdio>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "picture_convert.h"

// Hable's curve keeps the highlights' detail without the grey cast a plain clip gives them; no
// desaturation, as the colours of standard-range content are kept as they are.
const char* const kToneMapOperator = "hable";

const char* HdrTransferName(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
    case AVCOL_TRC_SMPTE2084: return "PQ";
    case AVCOL_TRC_ARIB_STD_B67: return "HLG";
    default: return nullptr;
  }
}

std::string MissingToneMapFilters() {
  std::string missing;
  for (const char* name : {"zscale", "tonemap"})
    if (avfilter_get_by_name(name) == nullptr) missing += (missing.empty() ? "" : " and ") + std::string(name);
  return missing;
}

namespace {

bool PlainYuv(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  return d != nullptr && d->nb_components == 3 &&
         !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_HWACCEL |
                       AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT));
}

const char* ZscaleMatrix(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709: return "709";
    case AVCOL_SPC_BT2020_CL: return "2020_cl";
    case AVCOL_SPC_BT470BG: return "470bg";
    case AVCOL_SPC_SMPTE170M: return "170m";
    default: return "2020_ncl";  // what HDR video is coded in
  }
}

const char* ZscaleChroma(AVChromaLocation location) {
  switch (location) {
    case AVCHROMA_LOC_CENTER: return "center";
    case AVCHROMA_LOC_TOPLEFT: return "topleft";
    case AVCHROMA_LOC_TOP: return "top";
    case AVCHROMA_LOC_BOTTOMLEFT: return "bottomleft";
    case AVCHROMA_LOC_BOTTOM: return "bottom";
    default: return "left";
  }
}

}  // namespace

ToneMapper::~ToneMapper() { avfilter_graph_free(&graph_); }

int ToneMapper::Build(const AVFrame* picture) {
  avfilter_graph_free(&graph_);
  in_ = out_ = nullptr;
  graph_ = avfilter_graph_alloc();
  if (graph_ == nullptr) return AVERROR(ENOMEM);
  const auto format = static_cast<AVPixelFormat>(picture->format);
  const PictureColour colour = ColourOf(picture);
  const bool yuv = PlainYuv(format);
  const AVPixelFormat outFormat = yuv ? format : AV_PIX_FMT_GBRP16;
  const bool subsampled = yuv && (av_pix_fmt_desc_get(format)->log2_chroma_w > 0 || av_pix_fmt_desc_get(format)->log2_chroma_h > 0);
  // The input's tags spelled out: an HDR file that names its transfer but not its primaries or
  // matrix is BT.2020, whatever the guesses for standard-range video say.
  const bool known709 = picture->color_primaries == AVCOL_PRI_BT709;
  const char* primaries = known709 ? "709" : "2020";
  const char* transfer = picture->color_trc == AVCOL_TRC_ARIB_STD_B67 ? "arib-std-b67" : "smpte2084";
  const char* range = colour.range == AVCOL_RANGE_JPEG ? "pc" : "tv";
  char input[160];
  if (yuv)
    std::snprintf(input, sizeof input, "tin=%s:pin=%s:min=%s:rin=%s%s%s", transfer, primaries,
                  ZscaleMatrix(picture->colorspace), range, subsampled ? ":cin=" : "",
                  subsampled ? ZscaleChroma(colour.chromaLocation) : "");
  else
    std::snprintf(input, sizeof input, "tin=%s:pin=%s", transfer, primaries);
  char output[160];
  if (yuv)
    std::snprintf(output, sizeof output, "t=709:m=709:r=%s%s%s", range, subsampled ? ":c=" : "",
                  subsampled ? ZscaleChroma(colour.chromaLocation) : "");
  else
    std::snprintf(output, sizeof output, "t=709");
  // Light made linear at 100 nits to the code value 1, the primaries taken to BT.709 there, the
  // curve applied, and the result coded as BT.709 again.
  char description[640];
  std::snprintf(description, sizeof description,
                "zscale=%s:t=linear:npl=100,format=gbrpf32le,zscale=p=709,tonemap=tonemap=%s:desat=0,zscale=%s,format=%s",
                input, kToneMapOperator, output, av_get_pix_fmt_name(outFormat));
  char arguments[160];
  std::snprintf(arguments, sizeof arguments, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", picture->width,
                picture->height, picture->format);
  int result = avfilter_graph_create_filter(&in_, avfilter_get_by_name("buffer"), "in", arguments, nullptr, graph_);
  if (result >= 0) result = avfilter_graph_create_filter(&out_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_);
  AVFilterInOut* outputs = result >= 0 ? avfilter_inout_alloc() : nullptr;
  AVFilterInOut* inputs = result >= 0 ? avfilter_inout_alloc() : nullptr;
  if (result >= 0 && (outputs == nullptr || inputs == nullptr)) result = AVERROR(ENOMEM);
  if (result >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = in_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = out_;
    if (outputs->name == nullptr || inputs->name == nullptr) result = AVERROR(ENOMEM);
  }
  if (result >= 0) result = avfilter_graph_parse_ptr(graph_, description, &inputs, &outputs, nullptr);
  if (result >= 0) result = avfilter_graph_config(graph_, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (result < 0) {
    avfilter_graph_free(&graph_);
    return result;
  }
  width_ = picture->width;
  height_ = picture->height;
  format_ = picture->format;
  return 0;
}

int ToneMapper::Map(const AVFrame* picture, AVFrame* out) {
  av_frame_unref(out);
  if (graph_ == nullptr || picture->width != width_ || picture->height != height_ || picture->format != format_)
    if (const int result = Build(picture); result < 0) return result;
  // The graph takes a reference of its own.
  int result = av_buffersrc_write_frame(in_, picture);
  if (result >= 0) result = av_buffersink_get_frame(out_, out);
  if (result < 0) {
    // A graph that failed part-way is not trusted with the next picture.
    avfilter_graph_free(&graph_);
    return result == AVERROR(EAGAIN) ? AVERROR_BUG : result;
  }
  // The filters keep the timing; the decoder's marks go with the picture too.
  out->pts = picture->pts;
  out->best_effort_timestamp = picture->best_effort_timestamp;
  out->decode_error_flags = picture->decode_error_flags;
  out->flags = picture->flags;
  out->interlaced_frame = picture->interlaced_frame;
  out->top_field_first = picture->top_field_first;
  out->sample_aspect_ratio = picture->sample_aspect_ratio;
  out->color_primaries = AVCOL_PRI_BT709;
  out->color_trc = AVCOL_TRC_BT709;
  return 0;
}
