// The frames of a run made on several threads and written in order.
//
// The caller hands over one output frame after the other: a clip's picture as it is, or two pictures
// for the effect to render between. Render threads, one per effect instance (each loaded copy of the
// module takes one call at a time), take the frames to render as they come; one writer thread takes
// the finished frames strictly in order and writes them (encoders, muxers and the sound beside the
// pictures stay on that one thread). Each frame sits in a slot of a small ring; a slot comes back to
// the caller once its frame is written, so only a few frames are ever in flight.
//
// A failure on any thread stops the run and is rethrown to the caller at its next call. The failure
// reported is that of the earliest frame in output order, so the message does not depend on the
// threads' timing. The worker threads block the interrupt signals: they reach the caller's thread,
// which checks for them between frames and while it waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "effect_module.h"
#include "frame.h"

// Where the time of a run went.
struct RenderTimes {
  double sourcesSeconds = 0;     // decoding and scaling the clips, on the caller's thread
  double effectSeconds = 0;      // inside vxDLLApplyEffect, summed over the instances
  int instances = 1;             // effect instances that rendered
  double encodeSeconds = 0;      // busy time of the writer thread
  double writerWaitSeconds = 0;  // time the writer waited for the next frame in order
  double callerWaitSeconds = 0;  // time the caller waited for a free slot or for the end
  std::vector<double> frameEffectSeconds;  // time in the effect for each rendered frame, in output order
};

struct AVFrame;

// A reference to a decoded picture, owned.
struct PictureRef {
  AVFrame* frame = nullptr;
  PictureRef() = default;
  ~PictureRef();
  PictureRef(const PictureRef&) = delete;
  PictureRef& operator=(const PictureRef&) = delete;
};

class FramePipeline {
 public:
  struct Writer {
    std::function<void(int index, const BgrFrame& frame)> write;  // frame `index` of the run
    std::function<void()> finish;                                  // after the last frame
    std::function<void(int index, const AVFrame* picture)> writePicture;  // frame `index`, a decoded picture
  };

  // `total` frames of `width` x `height`; one render thread per instance.
  FramePipeline(const std::vector<EffectModule*>& instances, const EffectSettings& settings, bool fields, int width,
                int height, int total, Writer writer, std::function<void(int done)> progress);
  // Stops every thread without finishing the output (the run failed or was interrupted).
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // The next frame is the effect between `a` and `b` at `progress` (with fields: the top field at
  // `progress`, the bottom one at `bottomProgress`). A picture marked `held` is used in place and must
  // stay unchanged until Finish (a still); any other is copied before the call returns.
  void Render(const BgrFrame& a, bool aHeld, const BgrFrame& b, bool bHeld, float progress, float bottomProgress);
  // The next frame is `picture` as it is.
  void Pass(const BgrFrame& picture, bool held);
  // The next frame is a clip's decoded picture, for the writer's writePicture; the pipeline holds a
  // reference to it, so the caller may go on decoding.
  void Pass(const AVFrame* picture);
  // Waits until every frame is written and the writer has finished. Throws the run's failure.
  void Finish();

  // Valid after Finish.
  void AddTimes(RenderTimes& times) const;

 private:
  enum class State { Free, Queued, Rendering, Ready, Failed };
  struct Slot {
    State state = State::Free;
    int index = -1;
    const BgrFrame* a = nullptr;
    const BgrFrame* b = nullptr;
    const BgrFrame* result = nullptr;  // what the writer writes: `out`, or a picture passed as it is
    PictureRef picture;                // or, when `result` is null, this decoded picture
    BgrFrame copyA, copyB, out;
    float progress = 0, bottomProgress = 0;
    std::string failure;  // a frame the effect could not render
  };

  Slot& NextSlot();  // waits for the slot of frame next_
  void Submit(Slot& slot, State state);
  const BgrFrame* Keep(BgrFrame& copy, const BgrFrame& picture, bool held);
  void Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);  // on the caller's side
  void RethrowFailure();
  void Fail(std::exception_ptr failure);
  void RenderLoop(EffectModule* instance);
  void WriteLoop();
  void Stop();

  std::vector<EffectModule*> instances_;
  EffectSettings settings_;
  bool fields_;
  int width_, height_, total_;
  Writer writer_;
  std::function<void(int)> progress_;
  std::vector<Slot> slots_;
  int next_ = 0;              // the next frame the caller hands over
  std::deque<Slot*> queue_;   // frames waiting for a render thread, in order
  int written_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> frameSeconds_;  // per frame; < 0 for frames the effect did not render
  double writerBusy_ = 0, writerWait_ = 0, callerWait_ = 0;
  std::vector<std::thread> threads_;
};
