/*
 * Routes FFmpeg's process-wide log callback to the capture objects of the logging thread and to
 * one optional listener. Captures form a stack per thread through `outer_`, so they must end in
 * the reverse order of their creation, on the thread that made them.
 */
#include "av_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::atomic<AvLogListener> g_listener{nullptr};
thread_local AvLogCapture* t_capture = nullptr;

extern "C" void Dispatch(void* object, int level, const char* format, va_list args) {
  if (t_capture != nullptr && level <= AV_LOG_ERROR && format != nullptr) {
    // The listener below may read `args` too, and formatting uses up a va_list.
    va_list copy;
    va_copy(copy, args);
    char text[512];
    const int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length > 0) t_capture->Add(text);
  }
  if (const AvLogListener listener = g_listener.load()) listener(object, level, format, args);
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(Dispatch); });
}

}  // namespace

void SetAvLogListener(AvLogListener listener) {
  g_listener = listener;
  Install();
}

AvLogCapture::AvLogCapture() : outer_(t_capture) {
  Install();
  t_capture = this;
}

AvLogCapture::~AvLogCapture() { t_capture = outer_; }

void AvLogCapture::Add(std::string message) {
  // Passed on before trimming, so each outer capture gets the full text and applies its own limit.
  if (outer_ != nullptr) outer_->Add(message);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ' || message.back() == '.')) message.pop_back();
  message.erase(0, message.find_first_not_of(' '));
  // The first 16 are kept, which preserves the one Reason returns.
  if (!message.empty() && messages_.size() < 16) messages_.push_back(std::move(message));
}

std::string AvLogCapture::Reason(const std::string& fallback) const {
  return messages_.empty() ? fallback : messages_.front();
}

std::pair<int64_t, int64_t> AvLogCapture::RefusedPictureSize() const {
  std::pair<int64_t, int64_t> largest{0, 0};
  for (const auto& message : messages_) {
    unsigned width = 0, height = 0;
    if (std::sscanf(message.c_str(), "Picture size %ux%u", &width, &height) != 2) continue;
    // FFmpeg refuses sides above INT32_MAX outright; capped there the product stays in range.
    const int64_t w = std::min<int64_t>(width, INT32_MAX), h = std::min<int64_t>(height, INT32_MAX);
    // Compared by area, so 4000x3000 beats 5000x2000.
    if (w * h > largest.first * largest.second) largest = {w, h};
  }
  return largest;
}
