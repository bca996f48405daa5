// High-dynamic-range pictures (PQ or HLG) tone-mapped to BT.709 standard range with FFmpeg's own
// filters, where they are decoded. The effect and every output are standard range: an HDR clip's
// codes taken as BT.709 would be washed out and mislabelled, so it is either mapped or refused.
#pragma once

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct AVFilterGraph;
struct AVFilterContext;

// "PQ" or "HLG" for the transfers that need tone-mapping; null for the rest.
const char* HdrTransferName(AVColorTransferCharacteristic transfer);

// Empty when this FFmpeg has the filters tone-mapping needs; else what is missing.
std::string MissingToneMapFilters();

// The filters' description, for notes and for the command a user could run instead.
extern const char* const kToneMapOperator;

class ToneMapper {
 public:
  ToneMapper() = default;
  ~ToneMapper();
  ToneMapper(const ToneMapper&) = delete;
  ToneMapper& operator=(const ToneMapper&) = delete;

  // `picture` tone-mapped into `out` (unreferenced first): BT.709 primaries, transfer and matrix, in
  // the picture's own pixel format and range where it is YUV without alpha (else 16-bit planar
  // RGB), its timing and the rest of its tags kept. The filters are set up for the first picture
  // and again when a picture's size or format changes. Returns FFmpeg's error code, 0 on success.
  int Map(const AVFrame* picture, AVFrame* out);

 private:
  int Build(const AVFrame* picture);

  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* in_ = nullptr;
  AVFilterContext* out_ = nullptr;
  int width_ = 0, height_ = 0, format_ = -1;
};
