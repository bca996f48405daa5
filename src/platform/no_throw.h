// Where an exception must end. Our code is called across boundaries that cannot carry one: the C
// exports, the module's load and unload notifications, the frei0r entry points, and every platform
// operation, which the effect calls as a COM method and tests only for its result code. Each such
// boundary runs its body through NoThrow, so that whatever the body throws (in practice
// std::bad_alloc from a container's growth or a copy) becomes the failure that boundary reports:
// -1 from the per-frame export, FALSE from the load, D3DRMERR_BADALLOC or DDERR_OUTOFMEMORY from a
// platform operation. Objects are made through MakeObject, which covers a throwing constructor as
// well as the allocation (new (std::nothrow) covers only the allocation).
#pragma once

#include <utility>

template <class R, class Body>
R NoThrow(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// For boundaries with nothing to report (an unload, a destruct): the body's work is given up.
template <class Body>
void NoThrow(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

// A new object, or null when its memory or its construction failed; a constructor that throws
// leaves nothing behind, provided it takes its references on other objects last.
template <class T, class... Args>
T* MakeObject(Args&&... args) noexcept {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
}
