// FFmpeg's text for one of its error codes, for the reason part of an error line.
#pragma once

#include <string>

#include "errors.h"

extern "C" {
#include <libavutil/error.h>
}

inline std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg's code for a failed allocation is never the input's fault: it ends the run as memory
// running out, whichever call returned it.
inline void ThrowIfOutOfMemory(int code, const char* activity, const char* subject = nullptr) {
  if (code == AVERROR(ENOMEM)) ThrowOutOfMemory(activity, subject);
}

// The reason part for a failed call: FFmpeg's text for its code, or, for a failed allocation,
// OutOfMemory thrown for `activity` instead.
inline std::string AvFailure(int code, const char* activity, const char* subject = nullptr) {
  ThrowIfOutOfMemory(code, activity, subject);
  return AvErrorText(code);
}
