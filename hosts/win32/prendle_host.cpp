// prendle-host: a minimal host of prendle.vfx. It loads the module by path, finds the two exports,
// prints the effect's description (raw bytes in hex, then as text), renders a fixed set of frames
// from two built-in synthetic clips and writes each output buffer to OUTDIR/<name>.bgr, then
// unloads the module.
//
// Built with MinGW as a Windows program (LoadLibraryA / GetProcAddress), and from the same source
// as a 32-bit Linux program (dlopen / dlsym), so that the frames of the Windows module running in
// a Windows process can be compared byte for byte with those of the Linux module.
//
// Exit code 0 only when every check passed: the description's bytes and constants, the record
// bytes the module must leave alone, every call's result and status, copies equal to their clip,
// rendered frames unlike either clip, and no byte outside a region (or between region rows)
// written. Usage: prendle-host MODULE OUTDIR
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "prendle/vfx.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
// The module reads the record at the offsets of a 32-bit host.
static_assert(offsetof(EffApplyParams, clipABits) == 12 && offsetof(EffApplyParams, clipBBits) == 20);
static_assert(offsetof(EffApplyParams, directionFlags) == 28 && offsetof(EffApplyParams, progress) == 52);
static_assert(offsetof(EffApplyParams, regionHeight) == 68 && offsetof(EffApplyParams, status) == 84);
#endif
static_assert(sizeof(EffInfo) >= 268 && offsetof(EffInfo, description) == 65 && offsetof(EffInfo, value264) == 264);

namespace {

// The library calls are the only platform-specific part of the host.
#ifdef _WIN32
using ModuleHandle = HMODULE;
ModuleHandle OpenModule(const char* path) { return LoadLibraryA(path); }
void* FindExport(ModuleHandle module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
bool CloseModule(ModuleHandle module) { return FreeLibrary(module) != 0; }
std::string LoadError() { return "Windows error " + std::to_string(GetLastError()); }
#else
using ModuleHandle = void*;
ModuleHandle OpenModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* FindExport(ModuleHandle module, const char* name) { return dlsym(module, name); }
bool CloseModule(ModuleHandle module) { return dlclose(module) == 0; }
std::string LoadError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}
#endif

constexpr int kWidth = 150;  // 450 bytes of pixels per row: two bytes of padding in each stride
constexpr int kHeight = 100;
const int kStride = vxFrameStride(kWidth);
constexpr uint8_t kUnwritten = 0x5A;   // fill of every output buffer before a call
constexpr uint32_t kHostContext = 1;   // any non-zero value

// The three texts as the host must receive them, in code page 1252 ("î" is the byte 0xEE).
const char g_category[] = "3D";
const char g_effectName[] = "Carvelle-3D";
const char g_description[] = "Va appara\xEEt sur les faces d'une bo\xEEte qui se replie et s'envole hors de l'image.";

int g_failures = 0;

void Fail(const char* format, ...) {
  ++g_failures;
  std::va_list args;
  va_start(args, format);
  std::printf("FAIL: ");
  std::vprintf(format, args);
  std::printf("\n");
  va_end(args);
}

// One frame of host layout: rows of blue, green, red, each padded to the stride.
using Frame = std::vector<uint8_t>;

// Clip A: red rises to the right, green downward, over a checkerboard in blue, with a white frame
// line and a solid block near the top left so that orientation shows. Integer arithmetic only, so
// both builds make the same bytes.
Frame MakeClipA() {
  Frame f(static_cast<size_t>(kStride) * kHeight, 0);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &f[static_cast<size_t>(y) * kStride + x * 3];
      const bool border = x < 2 || y < 2 || x >= kWidth - 2 || y >= kHeight - 2;
      const bool block = x >= 12 && x < 40 && y >= 10 && y < 30;
      if (border || block) {
        p[0] = p[1] = p[2] = 255;
        continue;
      }
      p[0] = ((x / 10 + y / 10) & 1) ? 200 : 40;
      p[1] = static_cast<uint8_t>(y * 255 / (kHeight - 1));
      p[2] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
    }
  return f;
}

// Clip B: diagonal stripes in yellow and dark blue with rings in green.
Frame MakeClipB() {
  Frame f(static_cast<size_t>(kStride) * kHeight, 0);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &f[static_cast<size_t>(y) * kStride + x * 3];
      const bool stripe = ((x + y) / 12) & 1;
      const int dx = x - kWidth / 2, dy = y - kHeight / 2;
      p[0] = stripe ? 20 : 160;
      p[1] = static_cast<uint8_t>(stripe ? 220 : 40 + ((dx * dx + dy * dy) / 40) % 120);
      p[2] = stripe ? 230 : 30;
    }
  return f;
}

// The rows of one field (0: even rows, 1: odd rows) as a buffer of its own.
Frame FieldOf(const Frame& frame, int parity) {
  Frame f(static_cast<size_t>(kStride) * (kHeight / 2), 0);
  for (int r = 0; r < kHeight / 2; ++r)
    std::memcpy(&f[static_cast<size_t>(r) * kStride], &frame[static_cast<size_t>(2 * r + parity) * kStride], kStride);
  return f;
}

enum class Expect { kCopyA, kCopyB, kRendered };

struct Case {
  const char* name;
  float progress;
  uint32_t directionFlags;
  uint32_t options;
  int32_t fieldMode;  // 0 frame, 1 top field, 2 bottom field
  int x, y, width, height;  // region; a width of 0 means the whole frame (or field)
  bool noClipB;
  Expect expect;
};

constexpr uint32_t kAA = VX_OPT_ANTIALIAS;
constexpr uint32_t kRev = VX_OPT_REVERSE;

const Case g_cases[] = {
    {"copy-a-reverse", 0.0f, VX_DIR_DOWN_RIGHT, kRev, 0, 0, 0, 0, 0, false, Expect::kCopyA},
    {"copy-b", 1.0f, VX_DIR_DOWN_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kCopyB},
    {"p010-down-right", 0.1f, VX_DIR_DOWN_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p025-down-right", 0.25f, VX_DIR_DOWN_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p050-down-right", 0.5f, VX_DIR_DOWN_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p075-down-right", 0.75f, VX_DIR_DOWN_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p090-down-right", 0.9f, VX_DIR_DOWN_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-up", 0.6f, VX_DIR_UP, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-down", 0.6f, VX_DIR_DOWN, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-left", 0.6f, VX_DIR_LEFT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-right", 0.6f, VX_DIR_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-up-left", 0.6f, VX_DIR_UP_LEFT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-up-right", 0.6f, VX_DIR_UP_RIGHT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"p060-down-left", 0.6f, VX_DIR_DOWN_LEFT, 0, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"reverse-p030", 0.3f, VX_DIR_RIGHT, kRev, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"reverse-p080", 0.8f, VX_DIR_RIGHT, kRev, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"antialias-p050", 0.5f, VX_DIR_UP_RIGHT, kAA, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"antialias-reverse-p070", 0.7f, VX_DIR_LEFT, 0x10 | kRev, 0, 0, 0, 0, 0, false, Expect::kRendered},
    {"field-top-p040", 0.4f, VX_DIR_DOWN, 0, 1, 0, 0, 0, 0, false, Expect::kRendered},
    {"field-bottom-p040", 0.4f, VX_DIR_DOWN, 0, 2, 0, 0, 0, 0, false, Expect::kRendered},
    {"field-top-antialias-p060", 0.6f, VX_DIR_UP, kAA, 1, 0, 0, 0, 0, false, Expect::kRendered},
    {"region-p060", 0.6f, VX_DIR_UP_LEFT, 0, 0, 20, 10, 96, 64, false, Expect::kRendered},
    {"region-copy-b", 1.0f, VX_DIR_UP_LEFT, 0, 0, 33, 41, 51, 27, false, Expect::kCopyB},
    {"no-clip-b-p050", 0.5f, VX_DIR_DOWN_LEFT, 0, 0, 0, 0, 0, 0, true, Expect::kRendered},
};

void PrintHex(const char* label, const char* bytes, size_t count) {
  std::printf("%s:", label);
  for (size_t i = 0; i < count; ++i) std::printf(" %02x", static_cast<unsigned char>(bytes[i]));
  std::printf("\n");
}

// The text as it is, bytes outside printable ASCII as \xHH (the console's code page is not ours).
void PrintText(const char* label, const char* text, size_t size) {
  std::printf("%s: ", label);
  for (size_t i = 0; i < size && text[i]; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\')
      std::putchar(c);
    else
      std::printf("\\x%02X", c);
  }
  std::printf("\n");
}

// A text field must hold the expected bytes and a NUL right after them.
void CheckText(const char* label, const char* field, size_t fieldSize, const char* expected) {
  const size_t length = std::strlen(expected);
  if (length + 1 > fieldSize || std::memcmp(field, expected, length + 1) != 0) Fail("%s differs from the expected bytes", label);
}

void Describe(vxDLLGetEffInfoFn getEffInfo) {
  if (getEffInfo(nullptr) != 1) Fail("vxDLLGetEffInfo(NULL) did not return 1");
  EffInfo info;
  std::memset(&info, 0xCC, sizeof info);
  if (getEffInfo(&info) != 1) Fail("vxDLLGetEffInfo did not return 1");

  const size_t descriptionLength = strnlen(info.description, sizeof info.description);
  PrintHex("category-hex", info.category, strnlen(info.category, sizeof info.category) + 1);
  PrintHex("name-hex", info.effectName, strnlen(info.effectName, sizeof info.effectName) + 1);
  PrintHex("description-hex", info.description, descriptionLength + 1);
  std::printf("description-length: %u\n", static_cast<unsigned>(descriptionLength));
  PrintText("category", info.category, sizeof info.category);
  PrintText("name", info.effectName, sizeof info.effectName);
  PrintText("description", info.description, sizeof info.description);
  const int32_t values[] = {info.value196, info.value200, info.value204, info.value208, info.value212, info.value216,
                            info.value220, info.value248, info.value256, info.value260, info.value264};
  const int32_t expected[] = {0, 255, 2, 1, 65, 0, 1, 0, 0, 0, 40};
  std::printf("constants:");
  for (int32_t v : values) std::printf(" %d", static_cast<int>(v));
  std::printf("\n");

  CheckText("category", info.category, sizeof info.category, g_category);
  CheckText("effectName", info.effectName, sizeof info.effectName, g_effectName);
  CheckText("description", info.description, sizeof info.description, g_description);
  if (descriptionLength != 80) Fail("description is %u bytes, not 80", static_cast<unsigned>(descriptionLength));
  if (std::memcmp(values, expected, sizeof values) != 0) Fail("constants differ");
  // Bytes that belong to the host: 25 to 44, 194 and 195, 224 to 247, 252 to 255.
  const auto* raw = reinterpret_cast<const unsigned char*>(&info);
  const int ranges[][2] = {{25, 45}, {194, 196}, {224, 248}, {252, 256}};
  bool untouched = true;
  for (const auto& r : ranges)
    for (int i = r[0]; i < r[1]; ++i) untouched = untouched && raw[i] == 0xCC;
  std::printf("host-bytes: %s\n", untouched ? "untouched" : "written");
  if (!untouched) Fail("vxDLLGetEffInfo wrote bytes that belong to the host");
}

bool WriteFile(const std::string& path, const Frame& frame) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(frame.data(), 1, frame.size(), file) == frame.size();
  return std::fclose(file) == 0 && ok;
}

// Renders one case, checks it and writes its output buffer.
void RunCase(vxDLLApplyEffectFn apply, const Case& c, const Frame& clipA, const Frame& clipB, const std::string& outDir) {
  const bool field = c.fieldMode != 0;
  const Frame a = field ? FieldOf(clipA, c.fieldMode - 1) : clipA;
  const Frame b = field ? FieldOf(clipB, c.fieldMode - 1) : clipB;
  const int rows = field ? kHeight / 2 : kHeight;
  const int rx = c.width ? c.x : 0, ry = c.width ? c.y : 0;
  const int rw = c.width ? c.width : kWidth, rh = c.width ? c.height : rows;
  Frame out(a.size(), kUnwritten);

  VxFrameHeader header;
  vxFrameHeaderInit(&header, kWidth, rows);
  int32_t status = -7;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, out.data(), a.data(), c.noClipB ? nullptr : b.data(), &status);
  params.directionFlags = c.directionFlags;
  params.options = c.options;
  params.progress = c.progress;
  params.regionX = rx;
  params.regionY = ry;
  params.regionWidth = rw;
  params.regionHeight = rh;
  const int32_t result = apply(kHostContext, &params, c.fieldMode);

  const int failuresBefore = g_failures;
  const int32_t wantStatus = c.expect == Expect::kRendered ? 4 : -7;
  if (result != 1) Fail("%s: vxDLLApplyEffect returned %d", c.name, static_cast<int>(result));
  if (status != wantStatus) Fail("%s: status %d, expected %d", c.name, static_cast<int>(status), static_cast<int>(wantStatus));

  size_t outside = 0, equalA = 0, equalB = 0, regionBytes = 0;
  for (int y = 0; y < rows; ++y)
    for (int i = 0; i < kStride; ++i) {
      const size_t at = static_cast<size_t>(y) * kStride + i;
      const bool inside = y >= ry && y < ry + rh && i >= rx * 3 && i < (rx + rw) * 3;
      if (!inside) {
        outside += out[at] != kUnwritten;
        continue;
      }
      ++regionBytes;
      equalA += out[at] == a[at];
      equalB += out[at] == b[at];
    }
  if (outside) Fail("%s: %u bytes outside the region written", c.name, static_cast<unsigned>(outside));
  if (c.expect == Expect::kCopyA && equalA != regionBytes) Fail("%s: region is not clip A", c.name);
  if (c.expect == Expect::kCopyB && equalB != regionBytes) Fail("%s: region is not clip B", c.name);
  if (c.expect == Expect::kRendered && (equalA == regionBytes || equalB == regionBytes))
    Fail("%s: rendered region equals one of the clips", c.name);

  const std::string path = outDir + "/" + c.name + ".bgr";
  if (!WriteFile(path, out)) Fail("%s: cannot write %s", c.name, path.c_str());
  std::printf("frame %s: result %d status %d size %dx%d region %d,%d %dx%d %s\n", c.name, static_cast<int>(result),
              static_cast<int>(status), kWidth, rows, rx, ry, rw, rh, g_failures == failuresBefore ? "ok" : "FAILED");
}

// A zero host context means nothing at all is done, whatever the record holds.
void CheckZeroContext(vxDLLApplyEffectFn apply, const Frame& clipA, const Frame& clipB) {
  Frame out(clipA.size(), kUnwritten);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, kWidth, kHeight);
  int32_t status = -7;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, out.data(), clipA.data(), clipB.data(), &status);
  params.progress = 0.5f;
  const int32_t result = apply(0, &params, 0);
  bool untouched = status == -7;
  for (uint8_t v : out) untouched = untouched && v == kUnwritten;
  if (result != 1 || !untouched) Fail("host context 0: result %d, output or status written", static_cast<int>(result));
  std::printf("zero-context: result %d %s\n", static_cast<int>(result), untouched ? "untouched" : "written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: prendle-host MODULE OUTDIR\n");
    return 2;
  }
  const char* modulePath = argv[1];
  const std::string outDir = argv[2];
  std::printf("module: %s\n", modulePath);
  ModuleHandle module = OpenModule(modulePath);
  if (!module) {
    std::printf("FAIL: cannot load %s: %s\n", modulePath, LoadError().c_str());
    return 1;
  }
  auto getEffInfo = reinterpret_cast<vxDLLGetEffInfoFn>(FindExport(module, "vxDLLGetEffInfo"));
  auto apply = reinterpret_cast<vxDLLApplyEffectFn>(FindExport(module, "vxDLLApplyEffect"));
  if (!getEffInfo || !apply) {
    std::printf("FAIL: the module lacks vxDLLGetEffInfo or vxDLLApplyEffect\n");
    CloseModule(module);
    return 1;
  }

  Describe(getEffInfo);
  const Frame clipA = MakeClipA(), clipB = MakeClipB();
  CheckZeroContext(apply, clipA, clipB);
  if (!WriteFile(outDir + "/clip-a.bgr", clipA) || !WriteFile(outDir + "/clip-b.bgr", clipB))
    Fail("cannot write the clips to %s", outDir.c_str());
  for (const Case& c : g_cases) RunCase(apply, c, clipA, clipB, outDir);
  // A dense sweep over the transition, so that the interpolated rotations and the lighting meet
  // many more angles than the fixed cases do: the maths functions of the two C runtimes differ in
  // the last bit for some arguments, and this is where that would show.
  constexpr int kSweep = 240;
  const uint32_t directions[] = {VX_DIR_DOWN, VX_DIR_UP, VX_DIR_LEFT, VX_DIR_RIGHT,
                                 VX_DIR_DOWN_LEFT, VX_DIR_UP_LEFT, VX_DIR_DOWN_RIGHT, VX_DIR_UP_RIGHT};
  for (int k = 1; k <= kSweep; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "sweep-%03d", k);
    const uint32_t options = (k % 3 == 0 ? kAA : 0u) | (k % 5 == 0 ? kRev : 0u);
    const Case c{name, static_cast<float>(k) / (kSweep + 1), directions[k % 8], options, 0, 0, 0, 0, 0, false,
                 Expect::kRendered};
    RunCase(apply, c, clipA, clipB, outDir);
  }

  if (!CloseModule(module)) Fail("unloading the module failed");
  std::printf("summary: %u frames, %d failures\n", static_cast<unsigned>(sizeof g_cases / sizeof g_cases[0] + kSweep),
              g_failures);
  std::fflush(stdout);
  return g_failures == 0 ? 0 : 1;
}
