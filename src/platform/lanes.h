// Vector lanes for the code that comes in scalar, SSE2, AVX2 and AVX-512 variants (the rasterizer's
// shade stage and the scaling blit; the fills go up to AVX2): which variants a build has compiled
// in, and which the processor runs. The variants of one routine compute the same bits; only the
// speed differs.
//
// Every x86 build compiles all of them: the AVX2 and AVX-512 code carries a target attribute, so the
// module needs neither at load time and picks them per call where the processor (and the operating
// system, which must save the wider registers) has them. The one exception is 64-bit Windows, where
// GCC cannot realign the stack for spilled 32- or 64-byte values; 32-bit Windows code realigns its
// stack itself (MinGW assumes 4-byte alignment on entry), as the i686 Linux build does where a
// function needs it.
#pragma once

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define PLATFORM_LANES_SSE2 1
#if defined(__GNUC__) && !defined(_WIN64)
#define PLATFORM_LANES_AVX2 1
#define PLATFORM_TARGET_AVX2 __attribute__((target("avx2")))
// What the AVX-512 code uses: the foundation, byte and word lanes (BW), the dword/qword mask moves
// (DQ), the narrower registers with masks (VL) and the byte permutes (VBMI).
#define PLATFORM_LANES_AVX512 1
#define PLATFORM_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))
#include <cpuid.h>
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

enum class Lanes { kScalar, kSse2, kAvx2, kAvx512, kBest };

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

#if defined(PLATFORM_LANES_AVX512)
// The processor's AVX-512 subsets the code uses, and the operating system's consent: it must have
// turned on XSAVE (OSXSAVE) and save the opmask registers and all 512 bits of all 32 vector registers
// (XCR0 bits 5-7, besides the SSE and AVX state of bits 1-2); otherwise a task switch would lose
// them. Read once: cpuid is slow in a virtual machine, and neither answer changes while we run.
inline bool ProbeAvx512() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  unsigned xcrLow = 0, xcrHigh = 0;
  __asm__ volatile("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
  constexpr unsigned kStates = 0x02 | 0x04 | 0x20 | 0x40 | 0x80;
  if ((xcrLow & kStates) != kStates) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX512F) && (b & bit_AVX512BW) && (b & bit_AVX512DQ) && (b & bit_AVX512VL) && (c & bit_AVX512VBMI);
}
#endif

inline bool CpuHasAvx512() {
#if defined(PLATFORM_LANES_AVX512)
  static const bool has = ProbeAvx512();
  return has;
#else
  return false;
#endif
}

// The variant `wanted` stands for in this build on this processor, for a routine whose widest
// variant is `widest`: the next narrower one where it is missing; kBest is the widest there is.
inline Lanes Resolve(Lanes wanted, Lanes widest = Lanes::kAvx2) {
  if (wanted == Lanes::kBest || (wanted == Lanes::kAvx512 && widest != Lanes::kAvx512)) wanted = widest;
  if (wanted == Lanes::kAvx512 && CpuHasAvx512()) return Lanes::kAvx512;
  if ((wanted == Lanes::kAvx512 || wanted == Lanes::kAvx2) && CpuHasAvx2()) return Lanes::kAvx2;
#if defined(PLATFORM_LANES_SSE2)
  if (wanted != Lanes::kScalar) return Lanes::kSse2;
#endif
  return Lanes::kScalar;
}

// Name of a resolved variant, for benchmarks and diagnostics (kBest: the widest there is).
inline const char* LanesName(Lanes lanes) {
  switch (lanes) {
    case Lanes::kScalar: return "scalar";
    case Lanes::kSse2: return "sse2";
    case Lanes::kAvx2: return "avx2";
    case Lanes::kAvx512: return "avx512";
    case Lanes::kBest: break;
  }
  return LanesName(Resolve(Lanes::kBest, Lanes::kAvx512));
}

}  // namespace platform
