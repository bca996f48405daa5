// The effect module as an editor sees it: a file loaded at run time, reached only through its two
// exports. Nothing of the effect is linked into this program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "prendle/vfx.h"
#include "prendle/vfx_internal.h"

struct EffectSettings {
  uint32_t directionFlags = VX_DIR_DOWN_RIGHT;
  bool reverse = false;
  bool antialias = false;
  // The sharper texture (--detail), through the module's internal entry; without it the frames are
  // an editor's, through vxDLLApplyEffect.
  bool detail = false;
};

struct EffectDescription {
  std::string name;         // as UTF-8 (the module hands out code page 1252)
  std::string category;
  std::string description;
};

class EffectModule {
 public:
  // Loads the module file; throws CliError naming the file when it cannot be loaded or lacks an export.
  // With `privateCopy`, loads a copy of the file made in memory: an instance of the effect beside
  // the one the file itself holds, as an editor gets by loading copies of a plug-in under other names.
  explicit EffectModule(const std::string& path, bool privateCopy = false);
  ~EffectModule();
  EffectModule(const EffectModule&) = delete;
  EffectModule& operator=(const EffectModule&) = delete;

  const std::string& Path() const { return path_; }
  // The name for messages: the path as given, or just the file name for the default module, whose
  // folder the user never chose.
  std::string Label() const;
  EffectDescription Describe() const;
  // Whether the module has the internal entry that --detail needs (prendle's own Linux builds do).
  bool HasDetail() const { return applyInternal_ != nullptr; }

  // Renders the whole frame `out` from `a` and `b` (all three the same size) at `progress`; with
  // `fields`, one call per field, top field (even rows) at progress and bottom field at
  // `bottomProgress`. Returns false when the module reports a failure, or when `settings` asks for
  // detail of a module without it.
  bool Apply(const BgrFrame& a, const BgrFrame& b, BgrFrame& out, float progress, const EffectSettings& settings,
             bool fields = false, float bottomProgress = 0.0f);

  // Wall time spent inside vxDLLApplyEffect so far.
  std::chrono::nanoseconds TimeInEffect() const { return timeInEffect_; }

 private:
  bool Call(const uint8_t* a, const uint8_t* b, uint8_t* out, int headerWidth, int regionWidth, int regionHeight,
            float progress, uint32_t options, uint32_t directionFlags, int32_t fieldMode, bool detail);

  std::string path_;
  bool isDefault_ = false;
  int copyFd_ = -1;  // the in-memory copy a private instance was loaded from
  void* handle_ = nullptr;
  vxDLLGetEffInfoFn getEffInfo_ = nullptr;
  vxDLLApplyEffectFn applyEffect_ = nullptr;
  prendleInternalApplyEffectFn applyInternal_ = nullptr;  // null in a module without it
  std::chrono::nanoseconds timeInEffect_{0};
};

// `count` instances of the module: the file itself, then private copies, each with an effect of its
// own, so that each can render on a thread of its own. Each renders a frame on `threads` / `count`
// worker threads of the module's (at least one; `threads` 0: the processors, or as PRENDLE_THREADS
// says). Throws CliError when the file cannot be loaded; when a copy cannot, says so on standard
// error and returns the instances that loaded.
std::vector<std::unique_ptr<EffectModule>> LoadEffectInstances(const std::string& path, int count, int threads = 0);

// The module next to this program (or in the build or install folders around it); empty if none.
std::string FindDefaultModule();
