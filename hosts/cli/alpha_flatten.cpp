/*
 * Composites pictures that have transparency over one plain colour, giving frames without alpha.
 * ParseBackground turns the user's text into that colour, and HasAlpha tells from the pixel format
 * alone whether a picture can need the work. Flatten then takes one of two paths: planar YUV with
 * alpha is blended plane by plane in its own codes, and other formats are first converted to
 * straight RGBA, in a frame kept between calls, and blended into packed RGB. Both paths blend
 * through Over, so an opaque pixel keeps its value and a fully transparent one becomes the
 * background.
 */
#include "alpha_flatten.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "values.h"

namespace {

// The format without alpha that a planar YUV format with alpha flattens into (yuva420p10le into
// yuv420p10le), or AV_PIX_FMT_NONE for any other layout.
AVPixelFormat PlanarYuvWithoutAlpha(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  // Big-endian and float layouts are turned away because FlattenPlane reads samples as plain
  // integers, and the name must start with "yuva" because the counterpart is looked up by name.
  if (d == nullptr || d->nb_components != 4 || !(d->flags & AV_PIX_FMT_FLAG_ALPHA) || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_FLOAT)) ||
      std::strncmp(d->name, "yuva", 4) != 0)
    return AV_PIX_FMT_NONE;
  // FlattenPlane indexes each plane as an array of whole samples, with alpha in plane 3, so no
  // component may be shifted, offset or share a plane. One depth for all four lets a single opaque
  // value serve every plane.
  for (int c = 0; c < 4; ++c)
    if (d->comp[c].plane != c || d->comp[c].shift != 0 || d->comp[c].offset != 0 || d->comp[c].depth > 16 ||
        d->comp[c].depth != d->comp[0].depth)
      return AV_PIX_FMT_NONE;
  const AVPixelFormat plain = av_get_pix_fmt((std::string("yuv") + (d->name + 4)).c_str());
  const AVPixFmtDescriptor* p = plain == AV_PIX_FMT_NONE ? nullptr : av_pix_fmt_desc_get(plain);
  // The input's chroma shifts are used to walk the output's planes too, so both formats must be
  // subsampled alike.
  if (p == nullptr || p->nb_components != 3 || p->log2_chroma_w != d->log2_chroma_w || p->log2_chroma_h != d->log2_chroma_h)
    return AV_PIX_FMT_NONE;
  return plain;
}

// Luma and chroma weights of a YUV matrix (red, blue).
void MatrixWeights(AVColorSpace matrix, double& kr, double& kb) {
  switch (matrix) {
    case AVCOL_SPC_BT709: kr = 0.2126, kb = 0.0722; return;
    case AVCOL_SPC_SMPTE240M: kr = 0.212, kb = 0.087; return;
    case AVCOL_SPC_FCC: kr = 0.30, kb = 0.11; return;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: kr = 0.2627, kb = 0.0593; return;
    default: kr = 0.299, kb = 0.114; return;  // BT.601
  }
}

// The background's Y, Cb and Cr codes in the picture's matrix, range and depth.
void BackgroundYuv(const Rgb& rgb, const PictureColour& colour, int depth, int codes[3]) {
  double kr = 0, kb = 0;
  MatrixWeights(colour.matrix, kr, kb);
  const double r = rgb.r / 255.0, g = rgb.g / 255.0, b = rgb.b / 255.0;
  // Green takes what red and blue leave of 1, so white gives y = 1 and both differences 0. The
  // divisors below bring cb and cr into -0.5 to 0.5: pure blue has y = kb, hence cb = 0.5.
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  const double cb = (b - y) / (2 * (1 - kb)), cr = (r - y) / (2 * (1 - kr));
  const double top = std::ldexp(1.0, depth) - 1, scale = std::ldexp(1.0, depth - 8);
  double values[3];
  if (colour.range == AVCOL_RANGE_JPEG) {
    values[0] = y * top;
    values[1] = std::ldexp(1.0, depth - 1) + cb * top;
    values[2] = std::ldexp(1.0, depth - 1) + cr * top;
  } else {
    // Limited range is defined in 8-bit codes and scaled up: at 10 bits scale is 4, so black is
    // 64, white (16 + 219) * 4 = 940 and neutral chroma 512.
    values[0] = (16 + 219 * y) * scale;
    values[1] = (128 + 224 * cb) * scale;
    values[2] = (128 + 224 * cr) * scale;
  }
  // The clamp is needed in full range: pure blue at 8 bits gives 128 + 127.5, which rounds to 256
  // and would wrap to 0 in a byte.
  for (int i = 0; i < 3; ++i) codes[i] = static_cast<int>(std::clamp(std::lround(values[i]), 0L, static_cast<long>(top)));
}

// value * alpha + background * (1 - alpha), alpha out of `opaque`, to the nearest code.
// value * alpha + background * (1 - alpha), alpha out of `opaque`, to the nearest code. Most pixels
// of a clip with alpha are wholly opaque or wholly transparent, and take neither product.
inline uint32_t Over(uint32_t value, uint32_t alpha, uint32_t background, uint32_t opaque) {
  // This also catches an alpha above opaque, which a 10-bit sample in a 16-bit word can hold;
  // opaque - alpha would wrap below.
  if (alpha >= opaque) return value;
  if (alpha == 0) return background;
  // Adding half of opaque rounds instead of truncating: 200 at alpha 130 over 16, out of 255, is
  // 28000 / 255 = 109.8 and gives 110.
  return static_cast<uint32_t>((uint64_t{value} * alpha + uint64_t{background} * (opaque - alpha) + opaque / 2) / opaque);
}

// One plane of `in` over `background` into `out`; a subsampled plane takes the mean alpha of the
// pixels each of its samples covers.
template <typename T>
void FlattenPlane(const AVFrame* in, AVFrame* out, int plane, int log2w, int log2h, uint32_t background, uint32_t opaque,
                  bool& transparent) {
  const int width = in->width, height = in->height;
  const int planeWidth = AV_CEIL_RSHIFT(width, log2w), planeHeight = AV_CEIL_RSHIFT(height, log2h);
  bool seen = false;
  for (int y = 0; y < planeHeight; ++y) {
    // linesize counts bytes and may be negative, so the row is found on the byte pointer, in
    // ptrdiff_t, before the cast to T.
    const T* source = reinterpret_cast<const T*>(in->data[plane] + static_cast<ptrdiff_t>(y) * in->linesize[plane]);
    T* target = reinterpret_cast<T*>(out->data[plane] + static_cast<ptrdiff_t>(y) * out->linesize[plane]);
    const auto alphaRow = [&](int row) {
      return reinterpret_cast<const T*>(in->data[3] + static_cast<ptrdiff_t>(row) * in->linesize[3]);
    };
    if (log2w == 0 && log2h == 0) {
      const T* alpha = alphaRow(y);
      for (int x = 0; x < planeWidth; ++x) {
        seen |= alpha[x] < opaque;
        target[x] = static_cast<T>(Over(source[x], alpha[x], background, opaque));
      }
      continue;
    }
    // Plane sizes round up, so the last block may reach past the picture and is cut here. With
    // width 5 and log2w 1 there are 3 samples, and the last covers column 4 alone.
    const int top = y << log2h, bottom = std::min(height, (y + 1) << log2h);
    for (int x = 0; x < planeWidth; ++x) {
      const int left = x << log2w, right = std::min(width, (x + 1) << log2w);
      uint32_t sum = 0;
      for (int ay = top; ay < bottom; ++ay) {
        const T* alpha = alphaRow(ay);
        for (int ax = left; ax < right; ++ax) sum += alpha[ax];
      }
      const uint32_t count = static_cast<uint32_t>((bottom - top) * (right - left));
      // The mean is rounded, so alphas 255, 255, 255 and 254 give 255 and count as opaque here.
      // The transparent flag is still right, because the luma plane tests every pixel by itself.
      const uint32_t alpha = sum >= count * opaque ? opaque : (sum + count / 2) / count;
      seen |= alpha < opaque;
      target[x] = static_cast<T>(Over(source[x], alpha, background, opaque));
    }
  }
  // The flag is raised but never cleared, so it gathers over planes and calls; a caller asking
  // about one picture must reset it first.
  if (seen) transparent = true;
}

}  // namespace

std::string ParseBackground(const std::string& text, Rgb& rgb) {
  std::string spelled = text;
  // Six hexadecimal digits alone are a colour too, as they are written in most programs.
  if (spelled.size() == 6 && std::all_of(spelled.begin(), spelled.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    spelled = "#" + spelled;
  uint8_t rgba[4] = {};
  std::string lower = spelled;
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // byte of UTF-8 text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool random = lower.rfind("random", 0) == 0;  // a colour that changes from run to run is no background
  if (spelled.empty() || random || av_parse_color(rgba, spelled.c_str(), -1, nullptr) < 0) {
    std::vector<std::string> names;
    const char* name = nullptr;
    for (int i = 0; (name = av_get_known_color_name(i, nullptr)) != nullptr; ++i) {
      names.push_back(name);
      std::transform(names.back().begin(), names.back().end(), names.back().begin(), [](unsigned char c) { return std::tolower(c); });
    }
    const std::string guess = ClosestName(lower, names);
    return "'" + text + "' is not a colour; " + (guess.empty() ? "" : "did you mean " + guess + "? ") +
           "give a name (black, white, gray, ...), #RRGGBB or 0xRRGGBB";
  }
  // av_parse_color fills in 255 when the text gives no alpha, so "#203040FF" passes too. rgb is
  // written only after this last check and keeps its old value on failure.
  if (rgba[3] != 255) return "'" + text + "' is not opaque; give a colour without alpha, like #203040";
  rgb = {rgba[0], rgba[1], rgba[2]};
  return {};
}

bool HasAlpha(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  // Hardware formats are left out because their frames hold surface handles, not pixels that could
  // be blended here.
  return d != nullptr && (d->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL)) && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// straight_ is still null if no picture took the RGBA path; av_frame_free accepts that.
AlphaFlattener::~AlphaFlattener() { av_frame_free(&straight_); }

int AlphaFlattener::Flatten(const AVFrame* picture, const Rgb& background, AVFrame* out, bool& transparent) {
  // This empties out before picture is read, so the two must be different frames.
  av_frame_unref(out);
  const auto format = static_cast<AVPixelFormat>(picture->format);
  const PictureColour colour = ColourOf(picture);
  const AVPixelFormat plain = PlanarYuvWithoutAlpha(format);
  const AVFrame* in = picture;
  AVPixelFormat outFormat = plain;
  if (plain == AV_PIX_FMT_NONE) {
    // Anything else goes to straight RGBA of its depth first: a palette looked up, grey made RGB,
    // YUV of another layout converted by its own matrix.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const bool deep = d != nullptr && d->comp[0].depth > 8;
    const AVPixelFormat straightFormat = deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    outFormat = deep ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
    if (straight_ == nullptr && (straight_ = av_frame_alloc()) == nullptr) return AVERROR(ENOMEM);
    // A new frame has no format yet, so the first call allocates. Later calls reuse the buffer
    // until size or depth changes; the old one must be dropped first, as av_frame_get_buffer would
    // leak it.
    if (straight_->width != picture->width || straight_->height != picture->height || straight_->format != straightFormat) {
      av_frame_unref(straight_);
      straight_->width = picture->width;
      straight_->height = picture->height;
      straight_->format = straightFormat;
      if (const int result = av_frame_get_buffer(straight_, 0); result < 0) return result;
    }
    SwsContext* scaler = scaler_.For(picture->width, picture->height, format, colour, picture->width, picture->height,
                                     straightFormat, ResolveColour(straightFormat, picture->height, {}));
    // With no scaler, a format swscale can read means memory ran out; any other is reported as
    // unsupported.
    if (scaler == nullptr) return sws_isSupportedInput(format) > 0 ? AVERROR(ENOMEM) : AVERROR(ENOSYS);
    if (!Convert(scaler, picture, straight_)) return AVERROR(ENOMEM);
    in = straight_;
  }
  out->width = picture->width;
  out->height = picture->height;
  out->format = outFormat;
  if (const int result = av_frame_get_buffer(out, 0); result < 0) return result;
  if (const int result = av_frame_copy_props(out, picture); result < 0) return result;

  if (plain != AV_PIX_FMT_NONE) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const int depth = d->comp[0].depth;
    const uint32_t opaque = (1u << depth) - 1;
    int codes[3];
    BackgroundYuv(background, colour, depth, codes);
    // Only Y, Cb and Cr are written; the alpha plane is read inside FlattenPlane for each of them.
    for (int plane = 0; plane < 3; ++plane) {
      const int log2w = plane == 0 ? 0 : d->log2_chroma_w, log2h = plane == 0 ? 0 : d->log2_chroma_h;
      if (depth > 8)
        FlattenPlane<uint16_t>(picture, out, plane, log2w, log2h, static_cast<uint32_t>(codes[plane]), opaque, transparent);
      else
        FlattenPlane<uint8_t>(picture, out, plane, log2w, log2h, static_cast<uint32_t>(codes[plane]), opaque, transparent);
    }
    return 0;
  }
  // Straight RGBA over the background in RGB; the tags are RGB's now.
  const bool deep = in->format == AV_PIX_FMT_RGBA64;
  const uint32_t opaque = deep ? 65535 : 255;
  // 257 is 65535 / 255, so an 8-bit background spreads over the whole 16-bit range: 255 becomes
  // 65535 and 128 becomes 32896.
  const uint32_t scale = deep ? 257 : 1;
  const uint32_t under[3] = {background.r * scale, background.g * scale, background.b * scale};
  for (int y = 0; y < in->height; ++y) {
    const uint8_t* source = in->data[0] + static_cast<ptrdiff_t>(y) * in->linesize[0];
    uint8_t* target = out->data[0] + static_cast<ptrdiff_t>(y) * out->linesize[0];
    if (deep) {
      // RGBA64 and RGB48 name the native byte order, so samples can be read and written as
      // uint16_t directly.
      const auto* s = reinterpret_cast<const uint16_t*>(source);
      auto* t = reinterpret_cast<uint16_t*>(target);
      for (int x = 0; x < in->width; ++x, s += 4, t += 3) {
        if (s[3] != opaque) transparent = true;
        for (int c = 0; c < 3; ++c) t[c] = static_cast<uint16_t>(Over(s[c], s[3], under[c], opaque));
      }
    } else {
      const uint8_t* s = source;
      uint8_t* t = target;
      for (int x = 0; x < in->width; ++x, s += 4, t += 3) {
        if (s[3] != opaque) transparent = true;
        for (int c = 0; c < 3; ++c) t[c] = static_cast<uint8_t>(Over(s[c], s[3], under[c], opaque));
      }
    }
  }
  // This must come after av_frame_copy_props, which brought over the picture's own tags; left
  // standing, a YUV matrix or limited range would misdescribe these RGB samples.
  out->colorspace = AVCOL_SPC_RGB;
  out->color_range = AVCOL_RANGE_JPEG;
  out->chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  return 0;
}
