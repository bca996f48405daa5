// The trace sink. Failures reach callers as results; the message itself goes nowhere.
#include <atomic>
#include <cstdarg>

#include "diag/diag.h"

namespace {

std::atomic<TraceHook> g_traceHook{nullptr};

// True when `format` has a "%s" conversion ("%%" is a literal percent sign, not a conversion).
bool HasStringConversion(const char* format) {
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') continue;
    ++at;  // the conversion character; skipping it also skips the second '%' of "%%"
    if (*at == 's') return true;
    if (*at == '\0') return false;
  }
  return false;
}

}  // namespace

void TraceMessage(const char* format, ...) {
  const TraceHook hook = g_traceHook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  const char* argument = nullptr;
  if (format != nullptr && HasStringConversion(format)) {
    va_list args;
    va_start(args, format);
    argument = va_arg(args, const char*);
    va_end(args);
  }
  hook(format, argument);
}

void SetTraceHook(TraceHook hook) { g_traceHook.store(hook, std::memory_order_release); }
