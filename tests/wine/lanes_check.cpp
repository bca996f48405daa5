// lanes-check: the vector lanes of a 32-bit build in the process that runs it. Built by the
// mingw-i686 preset (run under Wine) and by i686-linux. It prints which lanes the rasterizer, the
// scaling blit and the pixel transfers pick on this processor, then draws the net with the scalar,
// SSE2, AVX2 and AVX-512 shade stage and scales a frame with each variant of the blit, every call
// made with the stack pointer 4 bytes off the 16-byte alignment that GCC code expects (as a host
// built by another compiler may call), and checks that every variant gives the scalar variant's
// bytes. On Windows, with a module path, it also calls the module's vxDLLApplyEffect (anti-aliased)
// off alignment and aligned, and checks both give the same frame.
//
// Ends with one line "lanes-check: PASS ..." or "lanes-check: FAIL ..."; exit code 0 only on PASS.
// Usage: lanes-check [MODULE]
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/directdraw.h"
#include "platform/lanes.h"
#include "platform/raster/draw.h"
#include "platform/surface.h"
#include "platform/workers.h"
#include "prendle/vfx.h"
#include "raster/net_scene.h"

#ifdef _WIN32
// The three Win32 calls, declared here: windows.h would clash with the platform's own declarations.
extern "C" __declspec(dllimport) void* __stdcall LoadLibraryA(const char* path);
extern "C" __declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
extern "C" __declspec(dllimport) int __stdcall FreeLibrary(void* module);
extern "C" __declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
#endif

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) ++g_failures;
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
}

// Calls the cdecl function `fn` with nine argument words (a callee reads the ones it has) and the
// stack pointer 4 bytes past a 16-byte boundary at the call, 12 bytes off what GCC code assumes
// on entry, as a host that keeps only the 4-byte alignment of the i386 ABI may call.
static_assert(sizeof(void*) == 4, "a 32-bit check");
__attribute__((noinline)) uint32_t CallOffAlignment(const void* fn, const uint32_t (&words)[9]) {
  uint32_t result;
  const uint32_t* from = words;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "andl $-16, %%esp\n\t"
      "subl $44, %%esp\n\t"
      "movl 0(%%ecx), %%eax\n\tmovl %%eax, 0(%%esp)\n\t"
      "movl 4(%%ecx), %%eax\n\tmovl %%eax, 4(%%esp)\n\t"
      "movl 8(%%ecx), %%eax\n\tmovl %%eax, 8(%%esp)\n\t"
      "movl 12(%%ecx), %%eax\n\tmovl %%eax, 12(%%esp)\n\t"
      "movl 16(%%ecx), %%eax\n\tmovl %%eax, 16(%%esp)\n\t"
      "movl 20(%%ecx), %%eax\n\tmovl %%eax, 20(%%esp)\n\t"
      "movl 24(%%ecx), %%eax\n\tmovl %%eax, 24(%%esp)\n\t"
      "movl 28(%%ecx), %%eax\n\tmovl %%eax, 28(%%esp)\n\t"
      "movl 32(%%ecx), %%eax\n\tmovl %%eax, 32(%%esp)\n\t"
      "call *%%edi\n\t"
      "movl %%esi, %%esp\n\t"
      : "=a"(result), "+c"(from)
      : "D"(fn)
      : "esi", "edx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
  return result;
}

template <class T>
uint32_t Word(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

constexpr platform::Lanes kVariants[] = {platform::Lanes::kScalar, platform::Lanes::kSse2, platform::Lanes::kAvx2,
                                         platform::Lanes::kAvx512};

// The half-folded net, lit, with a levelled texture, in each writer the effect's targets use.
void CheckRasterizer() {
  constexpr int kW = 301, kH = 203;
  const rastertest::MipChain chain(rastertest::MakeTexels(256, false), 256);
  const raster::Texture texture = chain.Texture();
  const rastertest::Mesh mesh = rastertest::BuildNet(rastertest::HalfFoldedPose(kW, kH));
  for (const raster::PixelFormat format : {rastertest::Bgr24(), rastertest::Xrgb32(), rastertest::Rgb565()}) {
    for (const bool bilinear : {true, false}) {
      const raster::Batch batch = mesh.Batch(&texture, true, bilinear);
      std::vector<uint8_t> expected;
      bool same = true;
      for (const platform::Lanes lanes : kVariants) {
        rastertest::Canvas canvas(kW, kH, format);
        const raster::Target target = canvas.Target();
        const raster::Projection projection = rastertest::DefaultProjection(kW, kH);
        CallOffAlignment(reinterpret_cast<const void*>(&raster::DrawBatchVariant),
                         {Word(&target), Word(&projection), Word(&batch), static_cast<uint32_t>(lanes)});
        if (lanes == platform::Lanes::kScalar) expected = canvas.Bytes();
        same = same && canvas.Bytes() == expected && canvas.PaddingIntact();
      }
      char what[96];
      std::snprintf(what, sizeof what, "rasterizer, %u-bit target, %s: every variant gives the scalar bytes",
                    format.bitsPerPixel, bilinear ? "bilinear" : "nearest");
      Check(same, what);
    }
  }
}

// Both pipelines of the blit (a height shrinking by more than half, and less), 24 and 32 bits.
void CheckBlit() {
  struct Case {
    DWORD bits, fromWidth, fromHeight;
  };
  for (const Case c : {Case{24, 1281, 721}, Case{24, 723, 481}, Case{32, 723, 481}}) {
    const platform::PixelLayout layout = platform::PixelLayout::From(c.bits, 0xFF0000, 0xFF00, 0xFF);
    platform::Surface* from = platform::Surface::Make(c.fromWidth, c.fromHeight, layout, DDSCAPS_SYSTEMMEMORY);
    if (!from) {
      Check(false, "blit: source surface");
      continue;
    }
    for (DWORD y = 0; y < c.fromHeight; ++y)
      for (int32_t i = 0; i < from->Pitch(); ++i)
        from->Pixels()[static_cast<size_t>(y) * from->Pitch() + i] = static_cast<uint8_t>((y * 7 + i * 13) ^ (i >> 5));
    std::vector<uint8_t> expected;
    bool same = true;
    for (const platform::Lanes lanes : kVariants) {
      platform::Surface* to = platform::Surface::Make(512, 512, layout, DDSCAPS_SYSTEMMEMORY);
      if (!to) {
        same = false;
        continue;
      }
      const RECT source{0, 0, static_cast<LONG>(c.fromWidth), static_cast<LONG>(c.fromHeight)};
      const RECT destination{0, 0, 512, 512};
      platform::ScaleScratch scratch;
      CallOffAlignment(reinterpret_cast<const void*>(&platform::ScaleRect),
                       {Word(to), Word(&destination), Word(from->Pixels()), static_cast<uint32_t>(from->Pitch()),
                        Word(&from->Layout()), Word(&source), Word(&scratch), static_cast<uint32_t>(lanes), 0u});
      const std::vector<uint8_t> bytes(to->Pixels(), to->Pixels() + static_cast<size_t>(to->Pitch()) * 512);
      if (lanes == platform::Lanes::kScalar) expected = bytes;
      same = same && bytes == expected;
      to->Release();
    }
    from->Release();
    char what[96];
    std::snprintf(what, sizeof what, "blit, %lu x %lu %lu-bit into 512 x 512: every variant gives the scalar bytes",
                  static_cast<unsigned long>(c.fromWidth), static_cast<unsigned long>(c.fromHeight),
                  static_cast<unsigned long>(c.bits));
    Check(same, what);
  }
}

#ifdef _WIN32

// One anti-aliased 320 x 180 frame through `apply`, called off alignment or aligned; empty when
// the call failed.
std::vector<uint8_t> ApplyFrame(vxDLLApplyEffectFn apply, bool offAlignment) {
  constexpr int kW = 320, kH = 180;
  const int stride = vxFrameStride(kW);
  std::vector<uint8_t> a(static_cast<size_t>(stride) * kH), b(a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + (i >> 9)), b[i] = static_cast<uint8_t>(255 - i % 251);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, kW, kH);
  int32_t status = 0;
  std::vector<uint8_t> frame(a.size(), 0x5A);
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, frame.data(), a.data(), b.data(), &status);
  params.directionFlags = VX_DIR_UP_RIGHT;
  params.options = VX_OPT_ANTIALIAS;
  params.progress = 0.3f;
  const int32_t result =
      offAlignment ? static_cast<int32_t>(CallOffAlignment(reinterpret_cast<const void*>(apply), {1, Word(&params), 0}))
                   : apply(1, &params, 0);
  if (result != 1) frame.clear();
  return frame;
}

// The whole module, off alignment and aligned: the same anti-aliased frame. Only on Windows, where a
// host may keep the 4-byte alignment; the i386 ABI on Linux promises 16 bytes. Then the module is
// unloaded with its worker threads busy (right after a frame, still looking for work) and idle
// (asleep), loaded again each time: FreeLibrary must return, the module must be gone, and the next
// load must render the same frame.
void CheckModule(const char* path) {
  void* module = LoadLibraryA(path);
  auto apply = module ? reinterpret_cast<vxDLLApplyEffectFn>(GetProcAddress(module, "vxDLLApplyEffect")) : nullptr;
  if (!apply) {
    Check(false, "module: loaded with vxDLLApplyEffect");
    return;
  }
  std::vector<uint8_t> frames[2];
  for (int offAlignment = 0; offAlignment < 2; ++offAlignment) frames[offAlignment] = ApplyFrame(apply, offAlignment);
  FreeLibrary(module);
  Check(!frames[0].empty() && frames[0] == frames[1],
        "module: an anti-aliased frame called off alignment is the frame called aligned");
  Check(GetModuleHandleA(path) == nullptr, "module: unloaded by FreeLibrary right after a frame");
  for (const bool idle : {false, true}) {
    module = LoadLibraryA(path);
    apply = module ? reinterpret_cast<vxDLLApplyEffectFn>(GetProcAddress(module, "vxDLLApplyEffect")) : nullptr;
    const std::vector<uint8_t> again = apply ? ApplyFrame(apply, false) : std::vector<uint8_t>();
    if (idle) Sleep(300);  // long enough for every worker to go to sleep
    if (module) FreeLibrary(module);
    Check(!again.empty() && again == frames[0] && GetModuleHandleA(path) == nullptr,
          idle ? "module: loaded again, the same frame, unloaded with its workers asleep"
               : "module: loaded again, the same frame, unloaded with its workers busy");
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const platform::Lanes best = platform::Resolve(platform::Lanes::kBest, platform::Lanes::kAvx512);
  std::printf("processor: avx512 %s, avx2 %s, ssse3 %s\n", platform::CpuHasAvx512() ? "yes" : "no",
              platform::CpuHasAvx2() ? "yes" : "no", platform::CpuHasSsse3() ? "yes" : "no");
  std::printf("threads: %d (PRENDLE_THREADS, else this machine's processors up to %d)\n",
              static_cast<int>(platform::WorkerThreads()), static_cast<int>(platform::kDefaultThreadCap));
  std::printf("lanes: rasterizer %s, blit %s, pixel transfers %s\n", platform::LanesName(best),
              platform::LanesName(platform::Resolve(platform::Lanes::kBest, platform::Lanes::kAvx512)),
              platform::CpuHasSsse3() ? "ssse3" : "portable");
  IDirectDraw* ddraw = nullptr;  // the surfaces need the display described
  DirectDrawCreate(nullptr, &ddraw, nullptr);
  CheckRasterizer();
  CheckBlit();
#ifdef _WIN32
  if (argc > 1) CheckModule(argv[1]);
#else
  (void)argc, (void)argv;
#endif
  if (ddraw) ddraw->Release();
  std::printf("lanes-check: %s, %s lanes\n", g_failures ? "FAIL" : "PASS", platform::LanesName(best));
  return g_failures ? 1 : 0;
}
