// The kinds of failure the command reports, each as a single line that names the file and the reason.
#pragma once

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

struct CliError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown between frames once SIGINT, SIGTERM or SIGHUP has arrived; carries the signal number.
struct Interrupted {
  int signalNumber;
};

// Memory ran out. What the program was doing is kept in the exception itself: a message that had to
// be allocated might not be made when memory is short.
struct OutOfMemory {
  char activity[320];
};

// "out of memory while <activity> <subject>", e.g. activity "decoding", subject "clip A (a.mp4)".
[[noreturn]] inline void ThrowOutOfMemory(const char* activity, const char* subject = nullptr) {
  OutOfMemory failure;
  std::snprintf(failure.activity, sizeof failure.activity, "%s%s%s", activity, subject ? " " : "", subject ? subject : "");
  throw failure;
}

// Runs `work`, turning a std::bad_alloc from it into OutOfMemory for `activity` (and `subject`).
template <typename Work>
decltype(auto) WhileDoing(const char* activity, const char* subject, Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(activity, subject);
  }
}

// "name: reason", the shape of every message.
inline CliError FileError(const std::string& path, const std::string& reason) {
  return CliError(path + ": " + reason);
}
