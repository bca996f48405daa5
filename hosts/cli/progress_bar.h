// The progress line on standard error while frames render: frames done of total, frames per second
// and time left. Drawn only when standard error is a terminal.
#pragma once

#include <chrono>

class ProgressBar {
 public:
  ProgressBar(int total, bool enabled);
  ~ProgressBar();
  void Update(int done);
  // Clears the line, so that what follows starts on a clean line.
  void Close();

 private:
  int total_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
};
