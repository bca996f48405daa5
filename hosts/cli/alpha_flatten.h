// Pictures with an alpha channel composited over a plain colour. The effect works on 24-bit frames
// and every output is written without alpha, so a clip's transparency is resolved once, where it is
// decoded: what shows through a transparent pixel is the background, never the colour the file
// happens to store under it.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "picture_convert.h"

struct AVFrame;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The colour transparent pixels are composited over, and the words it was given in (for notes).
struct Background {
  Rgb rgb;
  std::string name = "black";
};

// A colour as FFmpeg reads colours: a name ("white", "DarkSlateGray"), "#RRGGBB", "0xRRGGBB" or
// "RRGGBB". Empty on success; else the one-line reason. A colour with an alpha of its own
// ("#20304080", "red@0.5") is refused: what it is composited over would be undefined again.
std::string ParseBackground(const std::string& text, Rgb& rgb);

// Whether pictures of `format` carry an alpha channel (a palette counts: it may hold transparency).
bool HasAlpha(AVPixelFormat format);

class AlphaFlattener {
 public:
  AlphaFlattener() = default;
  ~AlphaFlattener();
  AlphaFlattener(const AlphaFlattener&) = delete;
  AlphaFlattener& operator=(const AlphaFlattener&) = delete;

  // `picture` composited over `background` into `out` (unreferenced first, then given a buffer of
  // its own): planar YUV with alpha into the same format without it, in the picture's own matrix,
  // range and depth, so that an opaque pixel keeps its codes; anything else into 8- or 16-bit RGB.
  // The picture's timing and colour tags go with it. Sets `transparent` when a pixel was not
  // wholly opaque. Returns FFmpeg's error code (AVERROR(ENOMEM) for memory running out), 0 on success.
  int Flatten(const AVFrame* picture, const Rgb& background, AVFrame* out, bool& transparent);

 private:
  PictureScaler scaler_;      // other formats into RGBA or RGBA64 first
  AVFrame* straight_ = nullptr;  // that RGBA picture
};
