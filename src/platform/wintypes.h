// The few Win32/COM value types the platform operations use, declared by us. Never include this
// together with <windows.h>: on Windows DWORD is `unsigned long`, here it is a 32-bit integer everywhere.
#pragma once

#include <cstdint>

#include "platform/handles.h"

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t HRESULT;
typedef int BOOL;
typedef float D3DVALUE;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct RECT {
  LONG left, top, right, bottom;  // right and bottom exclusive
};

// Result codes are the platform's 32-bit codes; 0 is success.
constexpr HRESULT HResult(uint32_t code) { return static_cast<HRESULT>(code); }
