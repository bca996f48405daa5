// The module's string table on Linux, served the way LoadStringA serves a Windows string table.
// On Windows the same texts are real resources (prendle.rc) and the real LoadStringA reads them.
#pragma once

#ifndef _WIN32

#include "platform/handles.h"

// Copies string resource `id` into `buffer` in code page 1252: at most bufferSize - 1 bytes and a
// NUL. Returns the number of bytes copied, without the NUL; 0 for an unknown id (buffer[0] = NUL) or
// when buffer is null or bufferSize is 0 or less (nothing written). The texts are the module's own
// whatever `instance` is, since the table is compiled into the one module that calls it.
int LoadStringA(HINSTANCE instance, unsigned int id, char* buffer, int bufferSize);

#endif
