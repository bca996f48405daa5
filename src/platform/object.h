// Common base of every platform object: the COM reference count, live-object tracking for the test
// seam, and the kind tag that lets Inspect and the implementation recognise their own objects.
//
// Public AddRef/Release go through the seam (counted as "<Interface>::AddRef"); references that one
// platform object takes on another (a frame on its children, a device on its surface) use Ref/Unref,
// which are not counted, so a test's counts show only what the caller did.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/seam.h"
#include "platform/wintypes.h"

namespace platform {

class ObjectBase {
 public:
  ObjectBase();
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  ULONG Refs() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  virtual ~ObjectBase();
  // Called when a release leaves exactly one reference. A frame uses it to leave its parent once
  // nobody but the parent can reach it and it carries nothing.
  virtual void OnOneReferenceLeft() {}
  ULONG PublicAddRef(const char* op, const void* self);
  ULONG PublicRelease(const char* op, const void* self);

 private:
  std::atomic<ULONG> refs_{1};
  // The seam installation this object was made under (0: none), so that an object made under one
  // seam and freed under a later one, even at the same address, is not counted against the later.
  uint64_t seamGeneration_;
};

// Drops a reference held in a field and empties it.
template <class T>
void UnrefAndClear(T*& object) {
  if (object) {
    T* o = object;
    object = nullptr;
    o->Unref();
  }
}

}  // namespace platform

// The three IUnknown methods of a platform class whose interface is named `name`. QueryInterface
// knows no interface beyond the object's own; IDirectDraw provides its own.
#define PLATFORM_UNKNOWN_METHODS(name)                                    \
  HRESULT QueryInterface(const IID&, void** object) override {            \
    if (HRESULT hr = SeamCall(name "::QueryInterface", this)) return hr;  \
    if (object) *object = nullptr;                                        \
    return E_NOINTERFACE;                                                 \
  }                                                                       \
  ULONG AddRef() override { return PublicAddRef(name "::AddRef", this); } \
  ULONG Release() override { return PublicRelease(name "::Release", this); }
