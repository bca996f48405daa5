// Conversions of pictures between pixel formats with libswscale that keep their colours: each side's
// matrix, range and chroma siting as its tags say (the usual guesses where they are missing), and
// rounding to the nearest code, so that a picture taken to the effect's 8-bit BGR and back comes out
// with the codes it went in with, however many times it makes the trip.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct SwsContext;

// How a picture's numbers stand for colours. Resolved: nothing is left unspecified that a conversion
// needs (see ColourOf).
struct PictureColour {
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;  // AVCOL_SPC_RGB for RGB pictures
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;

  // The same numbers mean the same colours (primaries and transfer are carried, not converted).
  bool SameCoding(const PictureColour& other) const;
};

// A picture of `format` and `height` tagged with `tagged`, its gaps filled as players fill them: an
// untagged YUV matrix BT.709 from 720 lines up and BT.601 below, limited range except for the
// full-range formats (yuvj*), 4:2:0 chroma sited left as MPEG-2 and H.264 put it (centred for the
// full-range formats, as JPEG does). Primaries and transfer follow an untagged matrix's guess.
PictureColour ResolveColour(AVPixelFormat format, int height, PictureColour tagged);
PictureColour ColourOf(const AVFrame* picture);

bool IsRgb(AVPixelFormat format);

// Threads each conversion runs on (the scaler's slices): 0, the default, is the processors this
// process may use, up to 8. For scalers made after the call.
void SetConversionThreads(int count);

// Converts `source` into `destination` (both of the sides the context was made for) on the scaler's
// threads; false when memory ran out.
bool Convert(SwsContext* context, const AVFrame* source, AVFrame* destination);

// A picture of one plane in memory the caller owns (a host-layout frame, say), seen as an AVFrame
// for Convert; `frame` is null when memory ran out.
struct PlaneView {
  PlaneView(AVPixelFormat format, int width, int height, const uint8_t* data, int stride);
  ~PlaneView();
  PlaneView(const PlaneView&) = delete;
  PlaneView& operator=(const PlaneView&) = delete;
  AVFrame* frame = nullptr;
};

// A scaler from one picture to another, remade only when a side changes. Owns its context.
class PictureScaler {
 public:
  PictureScaler() = default;
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // The context for these sides; null when the formats are not the scaler's or memory ran out (tell
  // them apart with sws_isSupportedInput / sws_isSupportedOutput).
  SwsContext* For(int srcWidth, int srcHeight, AVPixelFormat srcFormat, const PictureColour& srcColour, int dstWidth,
                  int dstHeight, AVPixelFormat dstFormat, const PictureColour& dstColour);

 private:
  SwsContext* context_ = nullptr;
  int srcWidth_ = 0, srcHeight_ = 0, dstWidth_ = 0, dstHeight_ = 0;
  AVPixelFormat srcFormat_ = AV_PIX_FMT_NONE, dstFormat_ = AV_PIX_FMT_NONE;
  PictureColour srcColour_, dstColour_;
};
