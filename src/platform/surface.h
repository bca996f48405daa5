// A DirectDraw surface: a system-memory pixel buffer of 16, 24 or 32 bits per pixel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/directdraw.h"
#include "platform/lanes.h"
#include "platform/object.h"
#include "platform/pixel_layout.h"

namespace platform {

// Reusable state of the scaling blit, kept by the destination surface so that repeated blits of the
// same sizes allocate nothing.
struct ScaleScratch {
  std::vector<int32_t> columnIndex, rowIndex;  // source tap per destination column / row and tap
  std::vector<uint16_t> columnWeights;         // 1.15 tap weights per destination column and tap
  std::vector<uint16_t> rowWeights;            // 1.15 tap weights per destination row and tap
  // The across taps as vectors: per destination pixel, `pairsAcross` groups of 8 lanes holding two
  // taps' weights for each channel (then zeros), applied to 8 lanes read at columnFirst plus two
  // pixels per group.
  std::vector<int32_t> columnFirst;  // first source pixel times channels per destination pixel
  std::vector<uint16_t> pairWeights;
  // What the taps above were planned for (source and destination lengths, and across also the
  // channels per pixel), and their counts.
  int32_t plannedAcross[3] = {0, 0, 0}, plannedDown[2] = {0, 0};
  int tapsAcross = 0, tapsDown = 0, pairsAcross = 0;
  // The pipeline that filters across first (used where the height shrinks little or grows):
  // across taps as offsets into 8 transposed source rows and weights repeated for their 8 lanes.
  std::vector<int32_t> transposedOffset;
  std::vector<uint16_t> transposedWeights;
  int32_t plannedTransposed[3] = {0, 0, 0};
  int tapsTransposed = 0;
  // The same taps for filtering rows across as they are, 32 lanes of a destination row a step
  // (AVX-512): per step the source byte its window starts at, the bytes of the row from there on
  // (up to 64), and per tap the window byte each lane takes (in the high byte of each 16-bit lane
  // of a 64-byte permute) and its weight. Only where every step's taps fit in its 64-byte window.
  std::vector<int32_t> windowStart, windowBytes;
  std::vector<uint8_t> windowPick;
  std::vector<uint16_t> windowWeights;
  int32_t plannedWindows[3] = {0, 0, 0};
  bool windowsFit = false;
  std::vector<uint16_t> columns;       // 8 source rows transposed: 8 lanes per source byte
  std::vector<uint16_t> across;        // the same 8 rows filtered across, still transposed
  std::vector<uint16_t> rowCache;      // groups of 8 filtered rows, 8.8 fixed point
  std::vector<int32_t> groupTag;       // source row group held by each cache slot, -1: none
  std::vector<uint16_t> filteredDown;  // one row filtered down, 8.8 fixed point, padded
  std::vector<uint16_t> filtered;      // that row filtered across, 8.7 fixed point
  std::vector<uint8_t> decoded;        // source rows widened to blue, green, red, 0 bytes
  std::vector<int32_t> decodedTag;     // source row held by each decoded slot, -1: none
  std::vector<uint32_t> decodeTable;   // 16-bit pixel to those 4 bytes, for decodeLayout
  PixelLayout decodeLayout{};
  std::vector<uint8_t> output;    // one destination row before it is stored
  std::vector<uint8_t> selfCopy;  // copy of the source when a surface blits onto itself
};

class Surface final : public IDirectDrawSurface, public ObjectBase {
 public:
  PLATFORM_UNKNOWN_METHODS("IDirectDrawSurface")

  // Allocates the pixels; returns null when they cannot be had.
  static Surface* Make(uint32_t width, uint32_t height, const PixelLayout& layout, DWORD caps);

  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD flags, HANDLE event) override;
  HRESULT Unlock(void* rect) override;
  HRESULT Blt(RECT* destinationRect, IDirectDrawSurface* source, RECT* sourceRect, DWORD flags, DDBLTFX* fx) override;
  HRESULT GetDC(HDC* dc) override;
  HRESULT ReleaseDC(HDC dc) override;
  HRESULT IsLost() override;
  HRESULT Restore() override;
  HRESULT SetSurfaceDesc(DDSURFACEDESC* desc, DWORD flags) override;

  // For the rest of the platform.
  static Surface* From(IDirectDrawSurface* surface);
  static Surface* FromDC(HDC dc);
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  int32_t Pitch() const { return pitch_; }
  uint8_t* Pixels() { return pixels_; }
  const PixelLayout& Layout() const { return layout_; }
  DWORD Caps() const { return caps_; }
  // Pixels in the caller's memory (SetSurfaceDesc): read, never written. Row r of the surface is
  // memory row r >> RowShift().
  bool ClientMemory() const { return clientMemory_; }
  int32_t RowShift() const { return rowShift_; }
  bool Locked() const { return locked_; }
  bool Lost() const { return lost_; }
  bool DcOut() const { return dcOut_; }
  // Busy surfaces (locked, or with a device context out) cannot be drawn on by the platform.
  HRESULT CheckUsable() const;
  void Describe(DDSURFACEDESC* desc) const;
  void MarkLost() { lost_ = true; }
  bool FillBlack(int x, int y, int width, int height);

 private:
  Surface() = default;
  ~Surface() override = default;

  struct DcRecord {
    uint32_t magic;  // g_dcMagic while handed out, 0 otherwise
    Surface* surface;
  };

  uint32_t width_ = 0, height_ = 0;
  int32_t pitch_ = 0;
  PixelLayout layout_{};
  DWORD caps_ = 0;
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* pixels_ = nullptr;  // row 0, 16-byte aligned
  bool locked_ = false;
  bool lost_ = false;
  bool dcOut_ = false;
  bool clientMemory_ = false;
  int32_t rowShift_ = 0;
  DcRecord dc_{0, nullptr};
  ScaleScratch scratch_;
};

// The scaling filter behind Blt: sourceRect of source fills destinationRect of destination. Rects
// are inside their surfaces and not empty. Area averaging where a direction shrinks, bilinear where
// it grows, both separable. Every variant of the lanes gives the same bytes; Blt runs the widest.
// Source row r is read at sourcePixels + (r >> sourceRowShift) * sourcePitch, and no byte past a
// row's last pixel is read (the source may be a caller's memory without spare bytes).
void ScaleRect(Surface& destination, const RECT& destinationRect, const uint8_t* sourcePixels, int32_t sourcePitch,
               const PixelLayout& sourceLayout, const RECT& sourceRect, ScaleScratch& scratch,
               Lanes lanes = Lanes::kBest, int32_t sourceRowShift = 0);

}  // namespace platform
