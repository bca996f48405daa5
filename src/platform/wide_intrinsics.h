// The AVX2 and AVX-512 intrinsics, for the code that carries their target attributes.
#pragma once

#include "platform/lanes.h"

#if defined(PLATFORM_LANES_AVX2)
// GCC 12's AVX-512 intrinsics leave the source of their unmasked forms uninitialised on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
