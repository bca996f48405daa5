/*
 * Renders and writes a run's frames on worker threads over a ring of slots guarded by one mutex
 * and one condition variable. Render and Pass wait for the slot of the next frame, fill it
 * unlocked and publish it with Submit: as Queued for a render loop, or as Ready straight for the
 * writer. The write loop walks the ring in frame order and frees each slot after writing it, which
 * lets the caller go on. Failures land in failure_ and set stopping_, which wakes the waiting
 * threads. AddTimes reads the counters without the lock, so Finish must have joined the threads
 * first.
 */
#include "frame_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

extern "C" {
#include <libavutil/frame.h>
}

#include "errors.h"
#include "output_file.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Enough slots that every render thread has a frame while the writer writes one and the caller fills
// the next, and no more: each holds up to three pictures (190 MiB of a 4K join's peak for two more).
int SlotCount(size_t instances) { return static_cast<int>(instances) + 2; }

// A failed allocation on a worker thread, to be rethrown on the caller's as OutOfMemory.
std::exception_ptr OutOfMemoryFailure(const char* activity) {
  try {
    ThrowOutOfMemory(activity);
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

PictureRef::~PictureRef() { av_frame_free(&frame); }

FramePipeline::FramePipeline(const std::vector<EffectModule*>& instances, const EffectSettings& settings, bool fields,
                             int width, int height, int total, Writer writer, std::function<void(int)> progress)
    : instances_(instances),
      settings_(settings),
      fields_(fields),
      width_(width),
      height_(height),
      total_(total),
      writer_(std::move(writer)),
      progress_(std::move(progress)),
      slots_(static_cast<size_t>(SlotCount(instances.size()))),
      frameSeconds_(static_cast<size_t>(total), -1.0) {
  // The threads start with the interrupt signals blocked, so that a signal always lands on the
  // caller's thread (and libraries' threads started from ours inherit the mask).
  sigset_t interrupts, previous;
  sigemptyset(&interrupts);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signalNumber);
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  try {
    for (EffectModule* instance : instances_) threads_.emplace_back([this, instance] { RenderLoop(instance); });
    threads_.emplace_back([this] { WriteLoop(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // A constructor that throws gets no destructor call, and destroying a std::thread that is
    // still joinable ends the program, so the threads already started are joined here.
    Stop();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

FramePipeline::~FramePipeline() { Stop(); }

void FramePipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined threads are no longer joinable, so the destructor may call this again after Finish. A
  // render or write already under way ends first; frames still queued are dropped.
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void FramePipeline::RethrowFailure() {
  // A failure that follows an interrupt (a write cut short, say) is the interrupt's doing.
  if (const int signalNumber = PendingSignal()) throw Interrupted{signalNumber};
  if (failure_) std::rethrow_exception(failure_);
}

void FramePipeline::Fail(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure to arrive is kept; stopping_ then ends the other loops at their next
    // wait.
    if (!failure_) failure_ = failure;
    stopping_ = true;
  }
  changed_.notify_all();
}

// Called with the lock held. A recorded failure or a signal is thrown even when `done` already
// holds, so a return means the condition is met and no failure was recorded.
void FramePipeline::Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  const auto start = Clock::now();
  // Signals only set a flag, so the wait looks at it now and then.
  while (!done() && !failure_ && PendingSignal() == 0) changed_.wait_for(lock, std::chrono::milliseconds(50));
  callerWait_ += Seconds(Clock::now() - start);
  RethrowFailure();
}

FramePipeline::Slot& FramePipeline::NextSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Frames map to slots by remainder: with 4 instances there are 6 slots, so frame 7 uses slot 1
  // and waits until frame 1 is written. Once Free, the slot is the caller's alone until Submit, so
  // it is filled without the lock.
  Slot& slot = slots_[static_cast<size_t>(next_) % slots_.size()];
  Wait(lock, [&] { return slot.state == State::Free; });
  return slot;
}

const BgrFrame* FramePipeline::Keep(BgrFrame& copy, const BgrFrame& picture, bool held) {
  if (held) return &picture;
  copy = picture;  // reuses the slot's buffer from the frame before
  return &copy;
}

void FramePipeline::Submit(Slot& slot, State state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Index and state change together under the lock, so a thread that sees Queued or Ready also
    // sees the fields filled in before.
    slot.index = next_++;
    slot.state = state;
    if (state == State::Queued) queue_.push_back(&slot);
  }
  changed_.notify_all();
}

void FramePipeline::Render(const BgrFrame& a, bool aHeld, const BgrFrame& b, bool bHeld, float progress,
                           float bottomProgress) {
  Slot& slot = NextSlot();
  WhileDoing("rendering", nullptr, [&] {
    slot.a = Keep(slot.copyA, a, aHeld);
    slot.b = Keep(slot.copyB, b, bHeld);
  });
  slot.progress = progress;
  slot.bottomProgress = bottomProgress;
  Submit(slot, State::Queued);
}

void FramePipeline::Pass(const BgrFrame& picture, bool held) {
  Slot& slot = NextSlot();
  slot.result = WhileDoing("writing the frames", nullptr, [&] { return Keep(slot.copyA, picture, held); });
  Submit(slot, State::Ready);
}

void FramePipeline::Pass(const AVFrame* picture) {
  Slot& slot = NextSlot();
  // Allocated at the slot's first decoded picture and kept; the writer drops only the buffer
  // reference, so the next av_frame_ref finds an empty frame.
  if (slot.picture.frame == nullptr) slot.picture.frame = av_frame_alloc();
  if (slot.picture.frame == nullptr || av_frame_ref(slot.picture.frame, picture) < 0)
    ThrowOutOfMemory("writing the frames");
  // Null sends the writer to writePicture; a pointer left from the slot's earlier frame would make
  // it write that instead.
  slot.result = nullptr;
  Submit(slot, State::Ready);
}

void FramePipeline::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Wait(lock, [this] { return finished_; });
  }
  Stop();
}

void FramePipeline::RenderLoop(EffectModule* instance) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      slot = queue_.front();
      queue_.pop_front();
      slot->state = State::Rendering;
    }
    try {
      if (slot->out.width != width_ || slot->out.height != height_) slot->out = BgrFrame(width_, height_);
      // TimeInEffect is a running total for the instance. Each instance has one render thread, so
      // the difference is this frame's alone, provided no instance is passed in twice.
      const auto before = instance->TimeInEffect();
      const bool rendered =
          instance->Apply(*slot->a, *slot->b, slot->out, slot->progress, settings_, fields_, slot->bottomProgress);
      const double seconds = Seconds(instance->TimeInEffect() - before);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frameSeconds_[static_cast<size_t>(slot->index)] = seconds;
        slot->result = &slot->out;
        // A failed frame is only marked, not raised: the writer reports it when its turn comes,
        // after the frames before it are written.
        slot->state = rendered ? State::Ready : State::Failed;
        if (!rendered)
          slot->failure = instance->Label() + ": the effect failed to render frame " + std::to_string(slot->index + 1) +
                          " of " + std::to_string(total_);
      }
      changed_.notify_all();
    } catch (const std::bad_alloc&) {
      Fail(OutOfMemoryFailure("rendering"));
      return;
    } catch (...) {
      Fail(std::current_exception());
      return;
    }
  }
}

void FramePipeline::WriteLoop() {
  while (written_ < total_) {
    Slot* slot = &slots_[static_cast<size_t>(written_) % slots_.size()];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto start = Clock::now();
      changed_.wait(lock, [&] {
        return stopping_ || (slot->index == written_ && (slot->state == State::Ready || slot->state == State::Failed));
      });
      writerWait_ += Seconds(Clock::now() - start);
      if (stopping_) return;
      if (slot->state == State::Failed) {
        try {
          // Set directly, as Fail would lock mutex_ again while this thread holds it. The
          // stopping_ check above means no failure is recorded yet.
          failure_ = std::make_exception_ptr(CliError(slot->failure));
        } catch (const std::bad_alloc&) {
          failure_ = OutOfMemoryFailure("writing the frames");
        }
        stopping_ = true;
        changed_.notify_all();
        return;
      }
    }
    const auto start = Clock::now();
    try {
      if (slot->result != nullptr) {
        writer_.write(written_, *slot->result);
      } else {
        writer_.writePicture(written_, slot->picture.frame);
        av_frame_unref(slot->picture.frame);  // the decoder's buffer back as soon as it is encoded
      }
    } catch (const std::bad_alloc&) {
      Fail(OutOfMemoryFailure("writing the frames"));
      return;
    } catch (...) {
      Fail(std::current_exception());
      return;
    }
    writerBusy_ += Seconds(Clock::now() - start);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Freed only after the write, since `result` may point into this slot, which the caller may
      // refill at once.
      slot->state = State::Free;
      ++written_;
    }
    changed_.notify_all();
    if (progress_) progress_(written_);
  }
  const auto start = Clock::now();
  try {
    if (writer_.finish) writer_.finish();
  } catch (const std::bad_alloc&) {
    Fail(OutOfMemoryFailure("finishing the output"));
    return;
  } catch (...) {
    Fail(std::current_exception());
    return;
  }
  writerBusy_ += Seconds(Clock::now() - start);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void FramePipeline::AddTimes(RenderTimes& times) const {
  for (const double seconds : frameSeconds_) {
    // Passed frames keep the -1 set at the start: in a run of 5 where frames 0 and 4 are passed,
    // three times are added.
    if (seconds < 0) continue;
    times.effectSeconds += seconds;
    times.frameEffectSeconds.push_back(seconds);
  }
  times.instances = static_cast<int>(instances_.size());
  times.encodeSeconds += writerBusy_;
  times.writerWaitSeconds += writerWait_;
  times.callerWaitSeconds += callerWait_;
}
