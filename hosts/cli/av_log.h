// FFmpeg's log, seen by the program: it logs nothing of its own (our errors are one line each), but
// many failures carry their reason only in a message while the call returns a bare code ("Generic
// error in an external library"), and decoders report damage they conceal only there.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

using AvLogListener = void (*)(void* object, int level, const char* format, va_list args);

// Every message FFmpeg logs goes to the captures of its thread, then to `listener` (null: none).
void SetAvLogListener(AvLogListener listener);

// Keeps the error-level messages FFmpeg logs on this thread while it lives (nested captures each
// get them). Messages from FFmpeg's own worker threads are not seen.
class AvLogCapture {
 public:
  AvLogCapture();
  ~AvLogCapture();
  AvLogCapture(const AvLogCapture&) = delete;
  AvLogCapture& operator=(const AvLogCapture&) = delete;

  // The first message, trimmed, or `fallback` when there was none: the first is the cause, what
  // follows is often the callers' account of the same failure.
  std::string Reason(const std::string& fallback) const;
  // The largest picture size FFmpeg refused ("Picture size WxH ...": a decoder finding it too
  // large), as {W, H}; {0, 0} when there was none.
  std::pair<int64_t, int64_t> RefusedPictureSize() const;

  // For the log callback.
  void Add(std::string message);

 private:
  AvLogCapture* outer_;
  std::vector<std::string> messages_;
};
