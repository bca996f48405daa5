// Textures: a copy of a surface's pixels in the rasterizer's 0x00RRGGBB form and the first halved
// level, taken when the texture is made and again at every Changed, and the smaller levels, each
// made from the one above when a triangle first reads it.
#include <cstring>
#include <new>

#include "platform/lanes.h"
#include "platform/no_throw.h"
#include "platform/retained_objects.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PRENDLE_TEXTURE_SSSE3 1
#endif

namespace platform {

namespace {

int32_t PowerOfTwoAtLeast(uint32_t n) {
  int32_t size = 1;
  while (static_cast<uint32_t>(size) < n && size < (1 << 14)) size *= 2;
  return size;
}

// Byte position of a channel held in a whole byte of a 24- or 32-bit pixel, or -1.
int BytePosition(const ChannelField& c) { return c.bits == 8 && c.shift % 8 == 0 ? c.shift / 8 : -1; }

// One row of whole-byte pixels into 0x00RRGGBB. Each pixel is read as one 32-bit word: a 24-bit
// pixel's word takes one byte of its neighbour (or of the row's spare bytes past the last pixel,
// which every surface row has), which the mask drops. Blue in the low byte is the surfaces' usual
// order and needs only the mask; red in the low byte swaps two bytes.
template <uint32_t kBytes, bool kRedLow>
void ReadWholeByteRow(const uint8_t* row, uint32_t* out, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    uint32_t v;
    std::memcpy(&v, row + static_cast<size_t>(x) * kBytes, sizeof v);
    if constexpr (kRedLow)
      out[x] = ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
    else
      out[x] = v & 0xFFFFFFu;
  }
}

using RowReader = void (*)(const uint8_t*, uint32_t*, int32_t);

#ifdef PRENDLE_TEXTURE_SSSE3

// The same rows sixteen pixels per step with byte shuffles. A 24-bit group of four pixels is read
// as 16 bytes of which 12 are used: the last load of a row reaches 4 bytes past its pixels, into
// the spare bytes every surface row has. The rest of the row goes through the portable reader.
template <uint32_t kBytes, bool kRedLow>
__attribute__((target("ssse3"))) PLATFORM_ALIGN_STACK void ReadWholeByteRowSsse3(const uint8_t* row,
                                                                                       uint32_t* out,
                                                                                       int32_t count) {
  const __m128i order = kBytes == 3 ? (kRedLow ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                                               : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1))
                                    : (kRedLow ? _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1)
                                               : _mm_setr_epi8(0, 1, 2, -1, 4, 5, 6, -1, 8, 9, 10, -1, 12, 13, 14, -1));
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const uint8_t* p = row + static_cast<size_t>(x) * kBytes;
    for (int g = 0; g < 4; ++g) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + g * 4 * kBytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4 * g), _mm_shuffle_epi8(pixels, order));
    }
  }
  ReadWholeByteRow<kBytes, kRedLow>(row + static_cast<size_t>(x) * kBytes, out + x, count - x);
}

#endif

// The fast row reader for a layout, or null when the generic per-pixel path is needed.
RowReader WholeByteReader(uint32_t bytes, int rb, int gb, int bb) {
  if (gb != 1 || (bytes != 3 && bytes != 4)) return nullptr;
#ifdef PRENDLE_TEXTURE_SSSE3
  if (CpuHasSsse3()) {
    if (rb == 2 && bb == 0) return bytes == 3 ? ReadWholeByteRowSsse3<3, false> : ReadWholeByteRowSsse3<4, false>;
    if (rb == 0 && bb == 2) return bytes == 3 ? ReadWholeByteRowSsse3<3, true> : ReadWholeByteRowSsse3<4, true>;
  }
#endif
  if (rb == 2 && bb == 0) return bytes == 3 ? ReadWholeByteRow<3, false> : ReadWholeByteRow<4, false>;
  if (rb == 0 && bb == 2) return bytes == 3 ? ReadWholeByteRow<3, true> : ReadWholeByteRow<4, true>;
  return nullptr;
}

// Half a row of the next level from two rows of the one above (`half` texels out): each texel the
// average of a 2 x 2 block, per channel, rounded half up. Red and blue are summed together in the
// 16-bit halves of a word (four channels of at most 255 stay below 2^10), green on its own.
void HalveRowsScalar(const uint32_t* a, const uint32_t* b, int32_t half, uint32_t* o) {
  for (int32_t x = 0; x < half; ++x) {
    const uint32_t p0 = a[2 * x], p1 = a[2 * x + 1], p2 = b[2 * x], p3 = b[2 * x + 1];
    const uint32_t redBlue = (p0 & 0x00FF00FFu) + (p1 & 0x00FF00FFu) + (p2 & 0x00FF00FFu) + (p3 & 0x00FF00FFu);
    const uint32_t green = (p0 & 0x0000FF00u) + (p1 & 0x0000FF00u) + (p2 & 0x0000FF00u) + (p3 & 0x0000FF00u);
    o[x] = (((redBlue + 0x00020002u) >> 2) & 0x00FF00FFu) | (((green + 0x00000200u) >> 2) & 0x0000FF00u);
  }
}

#if defined(PLATFORM_LANES_SSE2)
// The same arithmetic four texels out per step: the two rows are added lane by lane, then the even
// and the odd texels of the sum (the left and right halves of each block).
PLATFORM_ALIGN_STACK void HalveRowsSse2(const uint32_t* a, const uint32_t* b, int32_t half, uint32_t* o) {
  const __m128i redBlueMask = _mm_set1_epi32(0x00FF00FF), greenMask = _mm_set1_epi32(0x0000FF00);
  const __m128i redBlueHalf = _mm_set1_epi32(0x00020002), greenHalf = _mm_set1_epi32(0x00000200);
  auto evenOdd = [](__m128i low, __m128i high) {
    const __m128 l = _mm_castsi128_ps(low), h = _mm_castsi128_ps(high);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))));
  };
  int32_t x = 0;
  for (; x + 4 <= half; x += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * x + 4));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x + 4));
    const __m128i redBlue = evenOdd(_mm_add_epi32(_mm_and_si128(a0, redBlueMask), _mm_and_si128(b0, redBlueMask)),
                                    _mm_add_epi32(_mm_and_si128(a1, redBlueMask), _mm_and_si128(b1, redBlueMask)));
    const __m128i green = evenOdd(_mm_add_epi32(_mm_and_si128(a0, greenMask), _mm_and_si128(b0, greenMask)),
                                  _mm_add_epi32(_mm_and_si128(a1, greenMask), _mm_and_si128(b1, greenMask)));
    const __m128i out =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(_mm_add_epi32(redBlue, redBlueHalf), 2), redBlueMask),
                     _mm_and_si128(_mm_srli_epi32(_mm_add_epi32(green, greenHalf), 2), greenMask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), out);
  }
  HalveRowsScalar(a + 2 * x, b + 2 * x, half - x, o + x);
}
#endif

void HalveRows(const uint32_t* a, const uint32_t* b, int32_t half, uint32_t* o) {
#if defined(PLATFORM_LANES_SSE2)
  HalveRowsSse2(a, b, half, o);
#else
  HalveRowsScalar(a, b, half, o);
#endif
}

}  // namespace

Texture::Texture(Surface* surface) : surface_(surface) { surface_->Ref(); }

Texture::~Texture() { UnrefAndClear(surface_); }

HRESULT Texture::Changed(BOOL pixels, BOOL) {
  if (HRESULT hr = SeamCall("IDirect3DRMTexture::Changed", this)) return hr;
  return pixels ? Read() : D3DRM_OK;
}

HRESULT Texture::Read() {
  if (surface_->Lost()) return DDERR_SURFACELOST;
  const uint32_t width = surface_->Width(), height = surface_->Height();
  const int32_t size = PowerOfTwoAtLeast(width > height ? width : height);
  // Levels below 0 together hold a third of level 0's texels, less a little.
  int32_t levelCount = 1;
  size_t smallerTexels = 0;
  for (int32_t edge = size / 2; edge >= 1; edge /= 2, ++levelCount) smallerTexels += static_cast<size_t>(edge) * edge;
  const bool sized = NoThrow(false, [&] {
    texels_.resize(static_cast<size_t>(size) * size);
    smaller_.resize(smallerTexels);
    return true;
  });
  madeLevels_.store(0, std::memory_order_relaxed);
  if (!sized) {
    levelCount_ = 0;
    return D3DRMERR_BADALLOC;
  }
  size_ = size;
  const PixelLayout& layout = surface_->Layout();
  const uint8_t* pixels = surface_->Pixels();
  const int32_t pitch = surface_->Pitch();
  const uint32_t bytes = layout.bytesPerPixel;
  const int rb = BytePosition(layout.r), gb = BytePosition(layout.g), bb = BytePosition(layout.b);
  const bool wholeBytes = bytes >= 3 && rb >= 0 && gb >= 0 && bb >= 0;
  const bool oneToOne = width == static_cast<uint32_t>(size) && height == static_cast<uint32_t>(size);
  const RowReader fastRow = wholeBytes ? WholeByteReader(bytes, rb, gb, bb) : nullptr;
  const int32_t half = size / 2;
  for (int32_t y = 0; y < size; ++y) {
    const uint32_t sourceY = oneToOne ? y : static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(y)} * height / size);
    const uint8_t* row = pixels + static_cast<size_t>(sourceY) * pitch;
    uint32_t* out = &texels_[static_cast<size_t>(y) * size];
    if (oneToOne && fastRow) {
      fastRow(row, out, size);
    } else if (oneToOne && wholeBytes) {
      for (int32_t x = 0; x < size; ++x) {
        const uint8_t* p = row + static_cast<size_t>(x) * bytes;
        out[x] = (uint32_t{p[rb]} << 16) | (uint32_t{p[gb]} << 8) | p[bb];
      }
    } else {
      for (int32_t x = 0; x < size; ++x) {
        const uint32_t sourceX = oneToOne ? x : static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(x)} * width / size);
        out[x] = layout.ToRgb(layout.Load(row + static_cast<size_t>(sourceX) * bytes));
      }
    }
    // Level 1 while its two source rows are still in the nearest cache: it costs next to nothing
    // here, and made on first use it would read all of level 0 again.
    if (y % 2 == 1) HalveRows(out - size, out, half, &smaller_[static_cast<size_t>(y / 2) * half]);
  }
  levels_[0] = texels_.data();
  uint32_t* next = smaller_.data();
  for (int32_t k = 1, edge = size / 2; k < levelCount; ++k, edge /= 2) {
    levels_[k] = next;
    next += static_cast<size_t>(edge) * edge;
  }
  levelCount_ = levelCount;
  madeLevels_.store(levelCount > 1 ? 3u : 1u, std::memory_order_release);
  return D3DRM_OK;
}

void Texture::MakeLevel(int32_t level) const {
  if (level >= levelCount_) level = levelCount_ - 1;
  if (level <= 0) return;
  const uint32_t wanted = (2u << level) - 1;
  if ((madeLevels_.load(std::memory_order_acquire) & wanted) == wanted) return;
  std::lock_guard<std::mutex> hold(levelLock_);
  uint32_t made = madeLevels_.load(std::memory_order_relaxed);
  for (int32_t k = 1; k <= level; ++k) {
    if (made & (1u << k)) continue;
    const int32_t edge = size_ >> k;
    // Levels live in the texture's own buffers; only the drawing is const.
    uint32_t* out = const_cast<uint32_t*>(levels_[k]);
    for (int32_t y = 0; y < edge; ++y) {
      const uint32_t* a = levels_[k - 1] + static_cast<size_t>(2 * y) * (2 * edge);
      HalveRows(a, a + 2 * edge, edge, out + static_cast<size_t>(y) * edge);
    }
    made |= 1u << k;
    madeLevels_.store(made, std::memory_order_release);
  }
}

}  // namespace platform
