// Test seam of the platform: compiled into every build and free when no seam is installed (one
// relaxed atomic load per platform call). While a PlatformSeam is installed it counts every platform
// call by operation name, can make the n-th call of a named operation return a chosen code instead of
// running, tracks live platform objects, and can call a hook before each call.
//
// Operation names are "Interface::Method" for methods ("IDirectDraw::CreateSurface",
// "IDirect3DRMFrame::AddVisual", "IUnknown::Release" is never used: AddRef/Release count as
// "<Interface>::AddRef"/"<Interface>::Release") and the plain name for free functions
// ("DirectDrawCreate", "Direct3DRMCreate", "D3DRMQuaternionFromRotation", "PatBlt",
// "GetDesktopWindow"). Only operations that return a result code can be made to fail; for
// IDirectDrawSurface::IsLost the chosen code is what IsLost reports (DDERR_SURFACELOST: lost).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

class PlatformSeam {
 public:
  // Installs itself; only one may be installed at a time. A seam that records no calls keeps no
  // counts or log (Count, Log and Total stay empty) and so allocates nothing while the platform
  // runs: for tests that fail the program's allocations one by one.
  explicit PlatformSeam(bool recordCalls = true);
  ~PlatformSeam();  // uninstalls
  PlatformSeam(const PlatformSeam&) = delete;
  PlatformSeam& operator=(const PlatformSeam&) = delete;

  // Calls of op since installation or the last ResetCounts.
  int Count(std::string_view op) const;
  // Calls of every operation whose name contains the text ("Create" finds every creating call).
  int CountMatching(std::string_view text) const;
  int Total() const;
  void ResetCounts();
  // The names of all calls in order since installation or the last ResetCounts.
  std::vector<std::string> Log() const;

  // The n-th call (1-based, counted from this request on) of op returns code without doing anything.
  void FailNth(std::string_view op, int n, HRESULT code);
  // Every call of op from now on returns code.
  void FailAlways(std::string_view op, HRESULT code);
  void ClearFailures();

  // Platform objects alive now (made and not yet freed), and Release calls on objects whose count was
  // already zero (which must never happen).
  int LiveObjects() const;
  int OverReleases() const;

  // Called before each counted call, with the operation name and the object (null for free functions).
  void OnCall(std::function<void(std::string_view op, const void* object)> hook);

  // Used by the platform implementation.
  HRESULT Hit(const char* op, const void* object);
  void ObjectMade();
  void ObjectFreed();
  void OverRelease();

 private:
  struct Failure {
    int remaining;  // calls to let through before failing; -1 fails every call
    HRESULT code;
    bool always;
  };
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> counts_;
  std::vector<std::string> log_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::function<void(std::string_view, const void*)> hook_;
  bool recordCalls_;
  int live_ = 0;
  int overReleases_ = 0;
  int total_ = 0;
};

namespace platform_detail {
PlatformSeam* ActiveSeam();  // null unless a test installed one
}

// In every platform operation: `if (HRESULT hr = SeamCall("IDirectDraw::CreateSurface", this)) return hr;`
inline HRESULT SeamCall(const char* op, const void* object) {
  PlatformSeam* seam = platform_detail::ActiveSeam();
  return seam ? seam->Hit(op, object) : 0;
}
