// FFmpeg's text for one of its error codes, for the reason part of an error line.
#pragma once

#include <setjmp.h>
#include <signal.h>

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

// FFmpeg aborts the process in a few of its calls when an allocation has failed: setting an
// encoder's own defaults on a new context, closing a frame-threaded decoder after a failure. Such a
// call is made through WithoutAbort, which turns its abort back into a return of false; what the
// call held is left as it is, which suits only calls after which the run ends or that can fail.
inline sigjmp_buf g_returnFromAbort;
inline struct sigaction g_actionBeforeAbortTrap;  // outside the frame that jumps back
extern "C" inline void ReturnFromAbort(int) { siglongjmp(g_returnFromAbort, 1); }

template <typename Call>
bool WithoutAbort(Call&& call) {
  struct sigaction action {};
  action.sa_handler = ReturnFromAbort;
  sigemptyset(&action.sa_mask);
  if (sigsetjmp(g_returnFromAbort, 1) != 0) {
    sigaction(SIGABRT, &g_actionBeforeAbortTrap, nullptr);
    return false;
  }
  sigaction(SIGABRT, &action, &g_actionBeforeAbortTrap);
  call();
  sigaction(SIGABRT, &g_actionBeforeAbortTrap, nullptr);
  return true;
}

// The reason part for a failed call: FFmpeg's text for its code, or, for a failed allocation,
// OutOfMemory thrown for `activity` instead.
inline std::string AvFailure(int code, const char* activity, const char* subject = nullptr) {
  ThrowIfOutOfMemory(code, activity, subject);
  return AvErrorText(code);
}
