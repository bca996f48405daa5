// Row converters between the host's 24-bit pixels (blue, green, red) and surface pixels of 32, 24 or
// 16 bits, shared by the upload and the download. Each converts one row of `width` pixels and
// touches no byte outside it: surface byte 3 of a 32-bit pixel keeps its value, and a host row gets
// exactly width * 3 bytes.
//
// The portable 32- and 24-bit converters work on groups of four pixels through 32-bit words: four host
// pixels are exactly three words, and with little-endian words a pixel's blue, green, red are the
// low, middle and high byte of a 24-bit value. That turns the three-byte stride into shifts the
// compiler keeps in registers. The 32- and 16-bit converters come in two variants that give the same
// bytes: the portable one and, on x86 processors with SSSE3, one that moves sixteen pixels per step
// with byte shuffles and finishes the last pixels of a row with the portable code. Their entry points
// (at the end) take a platform::Lanes: kScalar runs the portable variant, any other value the
// shuffles where the processor has SSSE3 (checked at run time, once per call), so a test can force
// either. The 24-bit swap has the portable variant only.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "pixels/mask_shift.h"
#include "platform/directdraw.h"
#include "platform/lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PRENDLE_PIXELS_SSSE3 1
#endif

static_assert(std::endian::native == std::endian::little, "pixel words are little-endian");

namespace pixels {

enum class Layout { k32Host, k32Swapped, k24Host, k24Swapped, k16 };

// 32 and 24 bits: red in the lowest byte (mask below 0x100) means red, green, blue from byte 0 up;
// otherwise the host's order. Every other depth is handled as 16 bits.
inline Layout ChooseLayout(const DDPIXELFORMAT& format) {
  const bool swapped = format.dwRBitMask < 0x100u;
  if (format.dwRGBBitCount == 32) return swapped ? Layout::k32Swapped : Layout::k32Host;
  if (format.dwRGBBitCount == 24) return swapped ? Layout::k24Swapped : Layout::k24Host;
  return Layout::k16;
}

inline size_t BytesPerPixel(Layout layout) {
  switch (layout) {
    case Layout::k32Host:
    case Layout::k32Swapped: return 4;
    case Layout::k24Host:
    case Layout::k24Swapped: return 3;
    default: return 2;
  }
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Exchanges the low and high byte of a 24-bit pixel value (blue-green-red <-> red-green-blue).
inline uint32_t Swap24(uint32_t p) { return ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu); }

// Four packed 24-bit pixels (three words) into four pixel values, and back.
struct Quad {
  uint32_t p0, p1, p2, p3;
};
inline Quad Unpack4(const uint8_t* s) {
  const uint32_t a = Load32(s), b = Load32(s + 4), c = Load32(s + 8);
  return {a & 0xFFFFFFu, (a >> 24) | ((b & 0xFFFFu) << 8), (b >> 16) | ((c & 0xFFu) << 16), c >> 8};
}
inline void Pack4(uint8_t* d, const Quad& q) {
  Store32(d, (q.p0 & 0xFFFFFFu) | (q.p1 << 24));
  Store32(d + 4, ((q.p1 >> 8) & 0xFFFFu) | (q.p2 << 16));
  Store32(d + 8, ((q.p2 >> 16) & 0xFFu) | (q.p3 << 8));
}
inline Quad Swap4(const Quad& q) { return {Swap24(q.p0), Swap24(q.p1), Swap24(q.p2), Swap24(q.p3)}; }

// Writes the low three bytes of a surface pixel, keeping byte 3.
inline void Put32(uint8_t* d, uint32_t p) { Store32(d, (Load32(d) & 0xFF000000u) | p); }

// ---- host -> surface ---------------------------------------------------------------------------

// `opaque` sets byte 3 to 0xFF instead of keeping it (a frame with an alpha channel to fill).
template <bool swap, bool opaque = false>
inline void HostTo32Portable(uint8_t* d, const uint8_t* s, int32_t width) {
  const auto put = [](uint8_t* at, uint32_t p) { opaque ? Store32(at, p | 0xFF000000u) : Put32(at, p); };
  int32_t i = 0;
  for (; i + 4 <= width; i += 4, s += 12, d += 16) {
    Quad q = Unpack4(s);
    if (swap) q = Swap4(q);
    put(d, q.p0);
    put(d + 4, q.p1);
    put(d + 8, q.p2);
    put(d + 12, q.p3);
  }
  for (; i < width; ++i, s += 3, d += 4) {
    d[0] = s[swap ? 2 : 0];
    d[1] = s[1];
    d[2] = s[swap ? 0 : 2];
    if (opaque) d[3] = 0xFF;
  }
}

inline void HostTo24Swapped(uint8_t* d, const uint8_t* s, int32_t width) {
  int32_t i = 0;
  for (; i + 4 <= width; i += 4, s += 12, d += 12) Pack4(d, Swap4(Unpack4(s)));
  for (; i < width; ++i, s += 3, d += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

// 16-bit packing. Each channel keeps the top `bits` bits of its byte at bit `shift`; a channel whose
// mask is empty or wider than 8 bits contributes nothing. Every output bit comes from one input bit,
// so the word is the OR of one table entry per channel, filled once per call (768 entries, on the
// caller's stack).
struct Packing16 {
  uint16_t b[256], g[256], r[256];
  // The same rule as shifts, for the vector path: (byte >> drop) << shift, kept by `keep`.
  int32_t drop[3], shift[3];  // blue, green, red
  uint16_t keep[3];           // 0xFFFF for a used channel, 0 for one that contributes nothing
};
inline void FillChannel(Packing16& k, int channel, uint16_t* table, uint32_t mask) {
  int32_t shift, bits;
  MaskShift(mask, &shift, &bits);
  const bool used = bits >= 1 && bits <= 8;
  k.drop[channel] = used ? 8 - bits : 0;
  k.shift[channel] = used ? shift : 0;
  k.keep[channel] = used ? 0xFFFF : 0;
  for (uint32_t c = 0; c < 256; ++c) table[c] = used ? static_cast<uint16_t>((c >> (8 - bits)) << shift) : 0;
}
inline void FillPacking(Packing16& k, const DDPIXELFORMAT& f) {
  FillChannel(k, 0, k.b, f.dwBBitMask);
  FillChannel(k, 1, k.g, f.dwGBitMask);
  FillChannel(k, 2, k.r, f.dwRBitMask);
}

inline void HostTo16Portable(uint8_t* d, const uint8_t* s, int32_t width, const Packing16& k) {
  for (int32_t i = 0; i < width; ++i, s += 3, d += 2) {
    const uint16_t word = static_cast<uint16_t>(k.b[s[0]] | k.g[s[1]] | k.r[s[2]]);
    std::memcpy(d, &word, 2);
  }
}

// ---- surface -> host ---------------------------------------------------------------------------

template <bool swap>
inline void From32ToHostPortable(uint8_t* d, const uint8_t* s, int32_t width) {
  int32_t i = 0;
  for (; i + 4 <= width; i += 4, s += 16, d += 12) {
    Quad q = {Load32(s), Load32(s + 4), Load32(s + 8), Load32(s + 12)};
    if (swap) q = Swap4(q);
    Pack4(d, q);
  }
  for (; i < width; ++i, s += 4, d += 3) {
    d[0] = s[swap ? 2 : 0];
    d[1] = s[1];
    d[2] = s[swap ? 0 : 2];
  }
}

inline void From24SwappedToHost(uint8_t* d, const uint8_t* s, int32_t width) { HostTo24Swapped(d, s, width); }

// 16-bit expansion. Each host byte is ((p & mask) >> shift) << (8 - bits), low 8 bits kept: the
// channel's bits at the top, the rest 0; an empty or wider-than-8-bit channel gives 0. Again every
// output bit comes from one bit of p, so the 24-bit host pixel is the OR of an entry for the low
// byte and one for the high byte of p (two 256-entry tables per call).
struct Expansion {
  uint32_t mask;  // through its low 16 bits; 0 for a channel that gives 0
  int32_t shift, lift;
};
struct Unpacking16 {
  uint32_t low[256], high[256];  // host pixel bits: blue | green << 8 | red << 16
  Expansion channel[3];          // blue, green, red, for the vector path
};
inline Expansion MakeExpansion(uint32_t mask) {
  int32_t shift, bits;
  MaskShift(mask, &shift, &bits);
  if (bits < 1 || bits > 8) return {0, 0, 0};
  return {mask & 0xFFFFu, shift, 8 - bits};
}
inline uint32_t Expand(uint32_t p, const Expansion& e) { return (((p & e.mask) >> e.shift) << e.lift) & 0xFFu; }
inline void FillUnpacking(Unpacking16& k, const DDPIXELFORMAT& f) {
  const Expansion b = MakeExpansion(f.dwBBitMask), g = MakeExpansion(f.dwGBitMask), r = MakeExpansion(f.dwRBitMask);
  k.channel[0] = b;
  k.channel[1] = g;
  k.channel[2] = r;
  for (uint32_t v = 0; v < 256; ++v) {
    k.low[v] = Expand(v, b) | (Expand(v, g) << 8) | (Expand(v, r) << 16);
    k.high[v] = Expand(v << 8, b) | (Expand(v << 8, g) << 8) | (Expand(v << 8, r) << 16);
  }
}

inline void From16ToHostPortable(uint8_t* d, const uint8_t* s, int32_t width, const Unpacking16& k) {
  if (width <= 0) return;
  // Four-byte stores, each overwritten by the next pixel; the last pixel stores exactly three.
  for (int32_t i = 0; i + 1 < width; ++i, s += 2, d += 3) Store32(d, k.low[s[0]] | k.high[s[1]]);
  const uint32_t last = k.low[s[0]] | k.high[s[1]];
  d[0] = static_cast<uint8_t>(last);
  d[1] = static_cast<uint8_t>(last >> 8);
  d[2] = static_cast<uint8_t>(last >> 16);
}

// ---- SSSE3: sixteen pixels per step through byte shuffles ----------------------------------------

#ifdef PRENDLE_PIXELS_SSSE3
inline bool HaveSsse3() { return platform::CpuHasSsse3(); }

// Host -> 32 bits: 48 host bytes become four vectors of four pixels; byte 3 of each surface pixel is
// merged back from the destination, or set to 0xFF when `opaque`.
template <bool swap, bool opaque = false>
__attribute__((target("ssse3"))) void HostTo32Ssse3(uint8_t* d, const uint8_t* s, int32_t width) {
  const __m128i spread = swap ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                              : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int32_t i = 0;
  for (; i + 16 <= width; i += 16, s += 48, d += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i groups[4] = {a, _mm_alignr_epi8(b, a, 12), _mm_alignr_epi8(c, b, 8), _mm_srli_si128(c, 4)};
    for (int g = 0; g < 4; ++g) {
      __m128i* at = reinterpret_cast<__m128i*>(d + 16 * g);
      const __m128i old = opaque ? keep : _mm_and_si128(_mm_loadu_si128(at), keep);
      _mm_storeu_si128(at, _mm_or_si128(old, _mm_shuffle_epi8(groups[g], spread)));
    }
  }
  HostTo32Portable<swap, opaque>(d, s, width - i);
}

// 32 bits -> host: four vectors of four pixels lose byte 3 and pack into exactly 48 host bytes.
template <bool swap>
__attribute__((target("ssse3"))) void From32ToHostSsse3(uint8_t* d, const uint8_t* s, int32_t width) {
  const __m128i pack = swap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                            : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int32_t i = 0;
  for (; i + 16 <= width; i += 16, s += 64, d += 48) {
    __m128i p[4];
    for (int g = 0; g < 4; ++g)
      p[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * g)), pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(p[0], _mm_slli_si128(p[1], 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(p[1], 4), _mm_slli_si128(p[2], 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(p[2], 8), _mm_slli_si128(p[3], 4)));
  }
  From32ToHostPortable<swap>(d, s, width - i);
}

// Shuffle masks between 48 interleaved host bytes (three vectors) and one vector per channel.
// Gather: byte j of the channel vector is host byte 3j + channel, taken from vector `part`.
// Scatter: byte j of output vector `part` is host byte 16 part + j, which belongs to channel
// (16 part + j) % 3 and pixel (16 part + j) / 3.
struct ChannelShuffles {
  alignas(16) int8_t gather[3][3][16];   // [channel][part]
  alignas(16) int8_t scatter[3][3][16];  // [channel][part]
  constexpr ChannelShuffles() : gather{}, scatter{} {
    for (int c = 0; c < 3; ++c)
      for (int part = 0; part < 3; ++part)
        for (int j = 0; j < 16; ++j) {
          const int from = 3 * j + c - 16 * part;
          gather[c][part][j] = static_cast<int8_t>(from >= 0 && from < 16 ? from : -1);
          const int at = 16 * part + j;
          scatter[c][part][j] = static_cast<int8_t>(at % 3 == c ? at / 3 : -1);
        }
  }
};
inline constexpr ChannelShuffles g_channelShuffles{};

__attribute__((target("ssse3"))) inline __m128i Shuffle(__m128i v, const int8_t* mask) {
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
}

// Host -> 16 bits, sixteen pixels per step: split the channels, widen to words, shift, merge.
__attribute__((target("ssse3"))) inline void HostTo16Ssse3(uint8_t* d, const uint8_t* s, int32_t width,
                                                            const Packing16& k) {
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 16 <= width; i += 16, s += 48, d += 32) {
    const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32))};
    __m128i low = zero, high = zero;
    for (int c = 0; c < 3; ++c) {
      const int8_t(*gather)[16] = g_channelShuffles.gather[c];
      const __m128i bytes = _mm_or_si128(_mm_or_si128(Shuffle(in[0], gather[0]), Shuffle(in[1], gather[1])),
                                         Shuffle(in[2], gather[2]));
      const __m128i drop = _mm_cvtsi32_si128(k.drop[c]), shift = _mm_cvtsi32_si128(k.shift[c]);
      const __m128i keep = _mm_set1_epi16(static_cast<short>(k.keep[c]));
      low = _mm_or_si128(low, _mm_and_si128(_mm_sll_epi16(_mm_srl_epi16(_mm_unpacklo_epi8(bytes, zero), drop), shift), keep));
      high = _mm_or_si128(high, _mm_and_si128(_mm_sll_epi16(_mm_srl_epi16(_mm_unpackhi_epi8(bytes, zero), drop), shift), keep));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), high);
  }
  HostTo16Portable(d, s, width - i, k);
}

// 16 bits -> host, sixteen pixels per step: expand each channel to bytes, then interleave exactly
// 48 host bytes.
__attribute__((target("ssse3"))) inline void From16ToHostSsse3(uint8_t* d, const uint8_t* s, int32_t width,
                                                                const Unpacking16& k) {
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  int32_t i = 0;
  for (; i + 16 <= width; i += 16, s += 32, d += 48) {
    const __m128i words[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16))};
    __m128i channel[3];
    for (int c = 0; c < 3; ++c) {
      const Expansion& e = k.channel[c];
      const __m128i mask = _mm_set1_epi16(static_cast<short>(e.mask));
      const __m128i shift = _mm_cvtsi32_si128(e.shift), lift = _mm_cvtsi32_si128(e.lift);
      __m128i half[2];
      for (int h = 0; h < 2; ++h)
        half[h] = _mm_and_si128(_mm_sll_epi16(_mm_srl_epi16(_mm_and_si128(words[h], mask), shift), lift), lowByte);
      channel[c] = _mm_packus_epi16(half[0], half[1]);
    }
    for (int part = 0; part < 3; ++part) {
      const __m128i out = _mm_or_si128(_mm_or_si128(Shuffle(channel[0], g_channelShuffles.scatter[0][part]),
                                                    Shuffle(channel[1], g_channelShuffles.scatter[1][part])),
                                       Shuffle(channel[2], g_channelShuffles.scatter[2][part]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * part), out);
    }
  }
  From16ToHostPortable(d, s, width - i, k);
}
#else
inline bool HaveSsse3() { return false; }
inline void HostTo16Ssse3(uint8_t* d, const uint8_t* s, int32_t width, const Packing16& k) {
  HostTo16Portable(d, s, width, k);
}
inline void From16ToHostSsse3(uint8_t* d, const uint8_t* s, int32_t width, const Unpacking16& k) {
  From16ToHostPortable(d, s, width, k);
}
template <bool swap, bool opaque = false>
void HostTo32Ssse3(uint8_t* d, const uint8_t* s, int32_t width) { HostTo32Portable<swap, opaque>(d, s, width); }
template <bool swap>
void From32ToHostSsse3(uint8_t* d, const uint8_t* s, int32_t width) { From32ToHostPortable<swap>(d, s, width); }
#endif

// ---- entry points: the variant `lanes` asks for -------------------------------------------------

// Whether a call takes the byte shuffles: every value but kScalar asks for the widest variant these
// rows have, which runs where the processor has SSSE3.
inline bool UseShuffles(platform::Lanes lanes) { return lanes != platform::Lanes::kScalar && HaveSsse3(); }

template <bool swap, bool opaque = false>
inline void HostTo32(uint8_t* d, const uint8_t* s, int32_t width, platform::Lanes lanes = platform::Lanes::kBest) {
  UseShuffles(lanes) ? HostTo32Ssse3<swap, opaque>(d, s, width) : HostTo32Portable<swap, opaque>(d, s, width);
}
template <bool swap>
inline void From32ToHost(uint8_t* d, const uint8_t* s, int32_t width, platform::Lanes lanes = platform::Lanes::kBest) {
  UseShuffles(lanes) ? From32ToHostSsse3<swap>(d, s, width) : From32ToHostPortable<swap>(d, s, width);
}
inline void HostTo16(uint8_t* d, const uint8_t* s, int32_t width, const Packing16& k,
                     platform::Lanes lanes = platform::Lanes::kBest) {
  UseShuffles(lanes) ? HostTo16Ssse3(d, s, width, k) : HostTo16Portable(d, s, width, k);
}
inline void From16ToHost(uint8_t* d, const uint8_t* s, int32_t width, const Unpacking16& k,
                         platform::Lanes lanes = platform::Lanes::kBest) {
  UseShuffles(lanes) ? From16ToHostSsse3(d, s, width, k) : From16ToHostPortable(d, s, width, k);
}

}  // namespace pixels
