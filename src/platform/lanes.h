// Vector lanes for the code that comes in scalar, SSE2 and AVX2 variants (the rasterizer's shade
// stage, the scaling blit, the fills): which variants a build has compiled in, and which the
// processor runs. The variants of one routine compute the same bits; only the speed differs.
//
// Every x86 build compiles all three: the AVX2 code carries a target attribute, so the module needs
// no AVX2 at load time and picks it per call where the processor (and the operating system, which
// must save the 256-bit registers) has it. The one exception is 64-bit Windows, where GCC cannot
// realign the stack for spilled 256-bit values; 32-bit Windows code realigns its stack itself
// (MinGW assumes 4-byte alignment on entry), as the i686 Linux build does where a function needs it.
#pragma once

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define PLATFORM_LANES_SSE2 1
#if defined(__GNUC__) && !defined(_WIN64)
#define PLATFORM_LANES_AVX2 1
#define PLATFORM_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#endif

// 32-bit hosts may call in with a stack aligned to 4 bytes only; entry points that use vectors
// realign it so that everything they call may assume 16 bytes.
#if defined(__i386__) && defined(__GNUC__)
#define PLATFORM_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define PLATFORM_ALIGN_STACK
#endif

namespace platform {

enum class Lanes { kScalar, kSse2, kAvx2, kBest };

// Whether the processor runs AVX2 (and SSSE3) code, as the compiler's runtime found at start-up.
// No state of ours; cheap enough to ask per call.
inline bool CpuHasAvx2() {
#if defined(PLATFORM_LANES_AVX2)
  __builtin_cpu_init();  // idempotent; a constructor that runs before the runtime's own still gets the truth
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

inline bool CpuHasSsse3() {
#if defined(PLATFORM_LANES_SSE2) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

// The variant `wanted` stands for in this build on this processor: the next narrower one where it
// is missing; kBest is the widest there is.
inline Lanes Resolve(Lanes wanted) {
  if ((wanted == Lanes::kAvx2 || wanted == Lanes::kBest) && CpuHasAvx2()) return Lanes::kAvx2;
#if defined(PLATFORM_LANES_SSE2)
  if (wanted != Lanes::kScalar) return Lanes::kSse2;
#endif
  return Lanes::kScalar;
}

// Name of a resolved variant, for benchmarks and diagnostics.
inline const char* LanesName(Lanes lanes) {
  switch (lanes) {
    case Lanes::kScalar: return "scalar";
    case Lanes::kSse2: return "sse2";
    case Lanes::kAvx2: return "avx2";
    case Lanes::kBest: break;
  }
  return LanesName(Resolve(Lanes::kBest));
}

}  // namespace platform
