// Opaque Win32 handles. Declared exactly as the Windows headers declare them (STRICT), so a file that
// also includes <windows.h> sees identical typedefs.
#pragma once

typedef struct HINSTANCE__* HINSTANCE;
typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
