// Fills of whole buffers at the speed of the stores, in every build. The C library's memset is that
// fast on Linux, but the one a 32-bit Windows module gets is several times slower, and a plain loop
// of 4-byte stores (std::fill_n of floats) is not unrolled: both cost more than the rows they clear
// are worth. 16-byte stores, four to a step; the last bytes one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/lanes.h"

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>
#endif

namespace platform {

// `count` 32-bit words from `words` on (any alignment) become `value`.
inline void FillWords(void* words, uint32_t value, size_t count) {
  uint8_t* d = static_cast<uint8_t*>(words);
  size_t i = 0;
#if defined(PLATFORM_LANES_SSE2)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (; i + 16 <= count; i += 16, d += 64) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), v);
  }
  for (; i + 4 <= count; i += 4, d += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
#endif
  for (; i < count; ++i, d += 4) std::memcpy(d, &value, 4);
}

// `bytes` bytes from `to` on become 0.
inline void FillZero(void* to, size_t bytes) {
  uint8_t* d = static_cast<uint8_t*>(to);
  FillWords(d, 0, bytes / 4);
  for (size_t i = bytes / 4 * 4; i < bytes; ++i) d[i] = 0;
}

}  // namespace platform
