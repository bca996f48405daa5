// Diagnostics: the text of a result code, and the single trace sink that every failure path calls.
#pragma once

#include <cstdint>

// Fixed English text for a platform result code; never null, never to be freed.
const char* ErrorText(int32_t code);

// The diagnostic sink. `format` is printf-style with no argument or exactly one string for a "%s".
// It does nothing: no message is shown, logged or stored.
void TraceMessage(const char* format, ...);

// Tests only: while a hook is set, TraceMessage hands it the format and the string argument (null
// when the format has no "%s"). No product code sets one.
using TraceHook = void (*)(const char* format, const char* argument);
void SetTraceHook(TraceHook hook);
