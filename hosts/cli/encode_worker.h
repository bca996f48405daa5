// Encoding on a thread of its own, so that the effect renders frame i + 1 while the sinks encode
// frame i. The effect stays on the calling thread: the module takes one call at a time.
//
// Frames travel through a small pool: the renderer takes a free frame, fills it, hands it over;
// the worker writes it to every sink and puts it back. A failure in the worker is rethrown on the
// renderer's side at its next call.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"
#include "media_sink.h"

class EncodeWorker {
 public:
  EncodeWorker(const std::vector<MediaSink*>& sinks, int width, int height, int poolSize = 3);
  // Stops the worker without finishing the sinks (the run failed or was interrupted).
  ~EncodeWorker();
  EncodeWorker(const EncodeWorker&) = delete;
  EncodeWorker& operator=(const EncodeWorker&) = delete;

  // A frame to render into; waits while every frame is in the worker's hands.
  BgrFrame* Acquire();
  void Submit(BgrFrame* frame);
  // Encodes what is queued, finishes every sink and stops the worker. Throws the worker's failure.
  void Finish();

  double BusySeconds() const { return busySeconds_; }    // time the worker spent encoding
  double WaitedSeconds() const { return waitedSeconds_; } // time the renderer waited for a free frame

 private:
  void Run();
  void RethrowFailure();

  std::vector<MediaSink*> sinks_;
  std::vector<BgrFrame> pool_;
  std::vector<BgrFrame*> free_;
  std::deque<BgrFrame*> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finishing_ = false;
  bool stopping_ = false;
  bool done_ = false;
  std::exception_ptr failure_;
  double busySeconds_ = 0;
  double waitedSeconds_ = 0;
  std::thread thread_;
};
