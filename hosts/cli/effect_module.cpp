#include "effect_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <vector>

#include "errors.h"

namespace {

// Any non-zero value: the module only tests the host context against zero.
constexpr uint32_t g_hostContext = 1;

// Code page 1252 to UTF-8. Bytes 0x80 to 0x9F map through the code page's table, the rest are Latin-1.
std::string FromCp1252(const char* text, size_t maxBytes) {
  static constexpr char32_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string utf8;
  for (size_t i = 0; i < maxBytes && text[i] != 0; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char32_t c = byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte;
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// A private copy of the module file in memory, for one more instance: the loader maps a file it has
// already mapped only once (it knows files by device and inode), and the module keeps one effect per
// mapping. Returns the descriptor, or -1 with errno set.
int CopyIntoMemory(const std::string& path) {
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  const int copy = memfd_create("prendle.vfx", MFD_CLOEXEC);
  if (copy < 0) {
    const int why = errno;
    close(in);
    errno = why;
    return -1;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    ssize_t put = got < 0 ? -1 : 0;
    while (put >= 0 && put < got) {
      const ssize_t n = write(copy, buffer.data() + put, static_cast<size_t>(got - put));
      if (n < 0 && errno != EINTR) put = -1;
      else if (n > 0) put += n;
    }
    if (put < 0) {
      const int why = errno;
      close(in);
      close(copy);
      errno = why;
      return -1;
    }
  }
  close(in);
  return copy;
}

}  // namespace

EffectModule::EffectModule(const std::string& path, bool privateCopy)
    : path_(path), isDefault_(path == FindDefaultModule()) {
  if (!std::filesystem::exists(path)) throw FileError(path, "effect module not found (use --module PATH)");
  std::string loadPath = path;
  if (privateCopy) {
    copyFd_ = CopyIntoMemory(path);
    if (copyFd_ < 0)
      throw FileError(path, std::string("cannot make another copy of the effect module: ") + std::strerror(errno));
    // The name stays unique while the descriptor is open, so the loader cannot take it for another copy.
    loadPath = "/proc/self/fd/" + std::to_string(copyFd_);
  }
  handle_ = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    if (copyFd_ >= 0) close(copyFd_);
    throw FileError(path, std::string(privateCopy ? "cannot load another copy of the effect module: "
                                                  : "cannot load the effect module: ") +
                              (why ? why : "unknown reason"));
  }
  getEffInfo_ = reinterpret_cast<vxDLLGetEffInfoFn>(dlsym(handle_, "vxDLLGetEffInfo"));
  applyEffect_ = reinterpret_cast<vxDLLApplyEffectFn>(dlsym(handle_, "vxDLLApplyEffect"));
  applyInternal_ = reinterpret_cast<prendleInternalApplyEffectFn>(dlsym(handle_, "prendleInternalApplyEffect"));
  if (getEffInfo_ == nullptr || applyEffect_ == nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    if (copyFd_ >= 0) close(copyFd_);
    throw FileError(path, "not an effect module (vxDLLGetEffInfo or vxDLLApplyEffect is missing)");
  }
}

std::string EffectModule::Label() const {
  return isDefault_ ? std::filesystem::path(path_).filename().string() : path_;
}

EffectModule::~EffectModule() {
  if (handle_ != nullptr) dlclose(handle_);
  if (copyFd_ >= 0) close(copyFd_);
}

// Each copy of the module renders a frame's bands on worker threads of its own, as many as
// PRENDLE_THREADS says (read at a copy's first frame, else the processors up to 8). `threads` are
// shared out among the copies; with none asked for and the variable set, it stands.
void ShareThreads(int copies, int threads) {
  if (threads <= 0 && (copies <= 1 || std::getenv("PRENDLE_THREADS"))) return;
  if (threads <= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  }
  setenv("PRENDLE_THREADS", std::to_string(std::max(1, threads / std::max(1, copies))).c_str(), 1);
}

std::vector<std::unique_ptr<EffectModule>> LoadEffectInstances(const std::string& path, int count, int threads) {
  ShareThreads(count, threads);
  std::vector<std::unique_ptr<EffectModule>> instances;
  instances.push_back(std::make_unique<EffectModule>(path));
  for (int i = 1; i < count; ++i) {
    try {
      instances.push_back(std::make_unique<EffectModule>(path, true));
    } catch (const CliError& e) {
      // Fewer threads, not a failed run: the instances that loaded render everything.
      std::fprintf(stderr, "prendle: note: rendering on %d of %d threads; %s\n", i, count, e.what());
      break;
    }
  }
  return instances;
}

EffectDescription EffectModule::Describe() const {
  // The record is the host's: bytes the module leaves alone stay as we set them.
  EffInfo info;
  std::memset(&info, 0, sizeof info);
  getEffInfo_(&info);
  return {FromCp1252(info.effectName, sizeof info.effectName), FromCp1252(info.category, sizeof info.category),
          FromCp1252(info.description, sizeof info.description)};
}

bool EffectModule::Call(const uint8_t* a, const uint8_t* b, uint8_t* out, int headerWidth, int regionWidth,
                        int regionHeight, float progress, uint32_t options, uint32_t directionFlags,
                        int32_t fieldMode, bool detail) {
  if (detail && applyInternal_ == nullptr) return false;
  VxFrameHeader header;
  vxFrameHeaderInit(&header, headerWidth, regionHeight);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, out, a, b, &status);
  params.directionFlags = directionFlags;
  params.options = options;
  params.progress = progress;
  params.regionWidth = regionWidth;
  // Without detail the editor's entry, so that the frames are an editor's whatever the module.
  const auto apply = [&] {
    return detail ? applyInternal_(g_hostContext, &params, fieldMode, PRENDLE_INTERNAL_DETAIL)
                  : applyEffect_(g_hostContext, &params, fieldMode);
  };
  const auto start = std::chrono::steady_clock::now();
  int32_t result = apply();
  // A failed frame is that frame's alone: the module leaves the output and its state as they were,
  // and the next call renders as if nothing had happened. One more try keeps a passing failure (a
  // moment's shortage of memory) from ending a long run; a failure that stays still ends it.
  if (result != 1) result = apply();
  timeInEffect_ += std::chrono::steady_clock::now() - start;
  return result == 1;
}

bool EffectModule::Apply(const BgrFrame& a, const BgrFrame& b, BgrFrame& out, float progress,
                         const EffectSettings& settings, bool fields, float bottomProgress) {
  const uint32_t options = (settings.reverse ? uint32_t{VX_OPT_REVERSE} : 0u) | (settings.antialias ? uint32_t{VX_OPT_ANTIALIAS} : 0u);
  if (!fields)
    return Call(a.bits.data(), b.bits.data(), out.bits.data(), out.width, out.width, out.height, progress, options,
                settings.directionFlags, 0, settings.detail);
  // Each field is a region over the interleaved frame seen as a buffer of twice the stride: its rows
  // are every second row, starting at row 0 (top field) or row 1 (bottom field). The module derives
  // the stride from the header's width, so the header names the width whose stride is 2 * stride:
  // any w with 2 * stride - 4 < 3 * w <= 2 * stride, and floor(2 * stride / 3) is one.
  const int headerWidth = 2 * out.stride / 3;
  const int topRows = (out.height + 1) / 2;
  const int bottomRows = out.height / 2;
  if (!Call(a.bits.data(), b.bits.data(), out.bits.data(), headerWidth, out.width, topRows, progress, options,
            settings.directionFlags, 1, settings.detail))
    return false;
  if (bottomRows == 0) return true;
  return Call(a.bits.data() + a.stride, b.bits.data() + b.stride, out.bits.data() + out.stride, headerWidth, out.width,
              bottomRows, bottomProgress, options, settings.directionFlags, 2, settings.detail);
}

std::string FindDefaultModule() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto dir = exe.parent_path();
  // Beside the program; the install layout (bin/ and lib/prendle/); the build tree, whose top holds
  // the module while the program sits in hosts/cli/. The build tree's two folders up are looked at
  // only from there: from an installed bin/ they would lead out of the installation.
  std::vector<std::filesystem::path> candidates = {dir / "prendle.vfx", dir.parent_path() / "lib" / "prendle" / "prendle.vfx"};
  if (dir.filename() == "cli" && dir.parent_path().filename() == "hosts")
    candidates.push_back(dir.parent_path().parent_path() / "prendle.vfx");
  candidates.push_back(dir.parent_path() / "prendle.vfx");
  for (const auto& candidate : candidates)
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.lexically_normal().string();
  return {};
}
