// The built module as a host sees it: loaded by file name, with exactly the two exports and the
// command line's internal entry.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "effect/cube_net_effect.h"
#include "plugin/dispatch.h"
#include "prendle/vfx.h"
#include "prendle/vfx_internal.h"

namespace {

// Checks the built shared library from outside, taking its path from the PRENDLE_MODULE
// environment variable; without it both tests skip. One test reads the file's bytes and walks its
// ELF tables, so it also catches exports that no lookup by name would ask for. The other loads the
// library, resolves the two entry points and calls them through plain function pointers.
const char* ModulePath() { return std::getenv("PRENDLE_MODULE"); }

// The names the module's dynamic symbol table defines for others to bind to.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Bind)(unsigned char)>
std::set<std::string> DefinedDynamicSymbols(const std::vector<char>& file) {
  std::set<std::string> names;
  Ehdr header;
  // Headers and symbols are copied out instead of cast in place, because their offsets in a char
  // buffer need not be aligned for the struct types.
  std::memcpy(&header, file.data(), sizeof header);
  std::vector<Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file.data() + header.e_shoff, sizeof(Shdr) * header.e_shnum);
  for (const Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of its string table section; st_name is a
    // byte offset into that.
    const char* strings = file.data() + sections[section.sh_link].sh_offset;
    for (std::size_t i = 0; i < section.sh_size / sizeof(Sym); ++i) {
      Sym symbol;
      std::memcpy(&symbol, file.data() + section.sh_offset + i * sizeof(Sym), sizeof symbol);
      const unsigned char bind = Bind(symbol.st_info);
      // Undefined entries are imports, and local ones cannot be bound to from outside, so neither
      // counts as an export.
      if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE))
        continue;
      // The 64-bit macro serves both classes, since each keeps visibility in the low two bits of
      // st_other.
      if (ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT) continue;
      names.insert(strings + symbol.st_name);
    }
  }
  return names;
}

// Macros cannot be template arguments, so these functions wrap them.
unsigned char Bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char Bind64(unsigned char info) { return ELF64_ST_BIND(info); }

TEST(Module, ExportsExactlyTheTwoFunctionsAndTheInternalEntry) {
  const char* path = ModulePath();
  if (path == nullptr) GTEST_SKIP() << "PRENDLE_MODULE is not set";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
  ASSERT_EQ(std::memcmp(file.data(), ELFMAG, SELFMAG), 0);
  const std::set<std::string> names =
      file[EI_CLASS] == ELFCLASS64 ? DefinedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Bind64>(file)
                                   : DefinedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Bind32>(file);
  EXPECT_EQ(names, (std::set<std::string>{"vxDLLApplyEffect", "vxDLLGetEffInfo", "prendleInternalApplyEffect"}));
}

// The internal entry of the loaded file: flags 0 is the export's frame, the detail flag the frame of
// the sharper texture (as the linking hosts get it), an unknown flag fails touching nothing, and a
// detail frame leaves nothing behind that the export's next frame would show.
TEST(Module, InternalEntryGivesTheExportsOrTheSharperFrame) {
  const char* path = ModulePath();
  if (path == nullptr) GTEST_SKIP() << "PRENDLE_MODULE is not set";
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto applyEffect = reinterpret_cast<vxDLLApplyEffectFn>(dlsym(module, "vxDLLApplyEffect"));
  auto applyInternal = reinterpret_cast<prendleInternalApplyEffectFn>(dlsym(module, "prendleInternalApplyEffect"));
  ASSERT_TRUE(applyEffect && applyInternal);
  constexpr int kW = 300, kH = 260;  // the export's texture has 256 texels along an edge, the sharper 512
  const int stride = vxFrameStride(kW);
  std::vector<uint8_t> a(static_cast<size_t>(stride) * kH), b(a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 13 + (i >> 7)), b[i] = static_cast<uint8_t>(i % 241);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, kW, kH);
  const auto frame = [&](auto apply) {
    std::vector<uint8_t> output(a.size(), 0x5A);
    int32_t status = 0;
    EffApplyParams params;
    vxApplyParamsInit(&params, &header, output.data(), a.data(), b.data(), &status);
    params.directionFlags = VX_DIR_UP_LEFT;
    params.progress = 0.2f;
    EXPECT_EQ(apply(params), 1);
    return output;
  };
  const auto exported = frame([&](EffApplyParams& p) { return applyEffect(1, &p, 0); });
  EXPECT_EQ(frame([&](EffApplyParams& p) { return applyInternal(1, &p, 0, 0); }), exported);
  const auto sharper = frame([&](EffApplyParams& p) { return applyInternal(1, &p, 0, PRENDLE_INTERNAL_DETAIL); });
  EXPECT_NE(sharper, exported);
  EXPECT_EQ(frame([&](EffApplyParams& p) { return applyEffect(1, &p, 0); }), exported) << "detail left behind";
  CubeNetEffect* effect = CubeNetEffect::MakeReady();
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(frame([&](EffApplyParams& p) { return ApplyFrame(effect, &p, 0, pixels::HostLayout::kBgr24, true); }),
            sharper);
  delete effect;

  std::vector<uint8_t> output(a.size(), 0x5A);
  int32_t status = -3;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, output.data(), a.data(), b.data(), &status);
  params.progress = 0.2f;
  for (const uint32_t flags : {0x2u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(applyInternal(1, &params, 0, flags), -1) << flags;
  EXPECT_EQ(applyInternal(0, &params, 0, PRENDLE_INTERNAL_DETAIL), 1) << "host context 0 does nothing";
  EXPECT_EQ(output, std::vector<uint8_t>(a.size(), 0x5A));
  EXPECT_EQ(status, -3);
  EXPECT_EQ(dlclose(module), 0);
}

TEST(Module, LoadsDescribesAndCopies) {
  const char* path = ModulePath();
  if (path == nullptr) GTEST_SKIP() << "PRENDLE_MODULE is not set";
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto getEffInfo = reinterpret_cast<vxDLLGetEffInfoFn>(dlsym(module, "vxDLLGetEffInfo"));
  auto applyEffect = reinterpret_cast<vxDLLApplyEffectFn>(dlsym(module, "vxDLLApplyEffect"));
  ASSERT_NE(getEffInfo, nullptr);
  ASSERT_NE(applyEffect, nullptr);
  // dlsym on a handle also searches the module's dependencies, so null means they do not offer the
  // name either.
  EXPECT_EQ(dlsym(module, "LoadStringA"), nullptr);
  EXPECT_EQ(dlsym(module, "g_module"), nullptr);

  EffInfo info;
  // Non-zero filler makes the string checks depend on terminators that getEffInfo writes itself.
  std::memset(&info, 0xCC, sizeof info);
  EXPECT_EQ(getEffInfo(&info), 1);
  EXPECT_STREQ(info.effectName, "Carvelle-3D");
  EXPECT_STREQ(info.category, "3D");
  EXPECT_STREQ(info.description,
               "Va appara\xEEt sur les faces d'une bo\xEEte qui se replie et s'envole hors de l'image.");

  // The last frame of a transition: clip B copied into a 2 x 2 frame (stride 8).
  VxFrameHeader header;
  vxFrameHeaderInit(&header, 2, 2);
  uint8_t clipA[16], clipB[16], output[16];
  std::memset(clipA, 1, sizeof clipA);
  std::memset(clipB, 2, sizeof clipB);
  std::memset(output, 0, sizeof output);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, output, clipA, clipB, &status);
  params.progress = 1.0f;
  EXPECT_EQ(applyEffect(1, &params, 0), 1);
  // Each row is 2 x 3 = 6 pixel bytes padded to 8; the padding must keep the zeros set above.
  const uint8_t expected[16] = {2, 2, 2, 2, 2, 2, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0};
  EXPECT_EQ(std::memcmp(output, expected, sizeof output), 0);
  EXPECT_EQ(dlclose(module), 0);
}

// Threads of this process now.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

// The module's worker threads start with the first frame that has work for them, never at load,
// and dlclose ends them, whether they are still looking for work right after a frame or asleep;
// the module is then gone, and a new load renders the same frame.
TEST(Module, WorkerThreadsStartAtTheFirstFrameAndEndAtUnload) {
  const char* path = ModulePath();
  if (path == nullptr) GTEST_SKIP() << "PRENDLE_MODULE is not set";
  if (ThreadCount() < 0) GTEST_SKIP() << "no /proc/self/task";
  setenv("PRENDLE_THREADS", "4", 1);
  constexpr int kW = 320, kH = 240;
  const int stride = vxFrameStride(kW);
  std::vector<uint8_t> a(static_cast<size_t>(stride) * kH), b(a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + (i >> 9)), b[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> first;
  for (const bool idle : {false, true}) {
    const int before = ThreadCount();
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_EQ(ThreadCount(), before) << "threads started at load";
    auto applyEffect = reinterpret_cast<vxDLLApplyEffectFn>(dlsym(module, "vxDLLApplyEffect"));
    ASSERT_NE(applyEffect, nullptr);
    VxFrameHeader header;
    vxFrameHeaderInit(&header, kW, kH);
    std::vector<uint8_t> output(a.size(), 0x5A);
    int32_t status = 0;
    EffApplyParams params;
    vxApplyParamsInit(&params, &header, output.data(), a.data(), b.data(), &status);
    params.progress = 0.35f;
    params.options = VX_OPT_ANTIALIAS;
    EXPECT_EQ(applyEffect(1, &params, 0), 1);
    EXPECT_EQ(ThreadCount(), before + 3) << "PRENDLE_THREADS=4: the caller and three workers";
    if (first.empty()) first = output;
    EXPECT_EQ(output, first);
    if (idle) usleep(300 * 1000);  // long enough for every worker to go to sleep
    EXPECT_EQ(dlclose(module), 0);
    EXPECT_EQ(ThreadCount(), before) << (idle ? "idle" : "busy") << " workers outlived dlclose";
    EXPECT_EQ(dlopen(path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";
  }
  unsetenv("PRENDLE_THREADS");
}

}  // namespace
