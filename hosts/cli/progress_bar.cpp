/*
 * Redraws one line in place from the counts it is given, with the speed averaged since
 * construction, until closing switches it off for good.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <string>

ProgressBar::ProgressBar(int total, bool enabled)
    : total_(total), enabled_(enabled && isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Close(); }

void ProgressBar::Update(int done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Draws are at least 100 ms apart, except that the final count skips the wait so the bar ends
  // full.
  if (done < total_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? done / elapsed : 0;
  // 50 of 200 frames after 2 s is 25 fps: 150 / 25 = 6 s left, and 50 * 30 / 200 fills 7 cells.
  const int left = rate > 0 ? static_cast<int>((total_ - done) / rate + 0.5) : 0;
  constexpr int width = 30;
  const int filled = total_ > 0 ? done * width / total_ : width;
  // Drawn without allocating: it runs on the writer thread between frames, also when memory is short.
  char bar[width + 1];
  for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[width] = 0;
  // The closing escape erases what a longer earlier line left behind.
  std::fprintf(stderr, "\r[%s] %d/%d frames  %.1f fps  %d:%02d left \x1b[K", bar, done, total_, rate, left / 60,
               left % 60);
  std::fflush(stderr);
}

void ProgressBar::Close() {
  if (!enabled_) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
  // Makes the destructor's second Close, and any later Update, do nothing.
  enabled_ = false;
}
