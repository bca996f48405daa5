// A scripted host session for the sweeps: the frames a host asks for over the life of a module
// instance (a first frame, the same frame again, a new size with the same texture edge, a new edge,
// a new direction, reverse on and off, anti-aliasing, a field frame, the sharper texture on and
// off, progress 0 and 1), run
// through the two exports or through the frei0r entry points. Every buffer is made before a run,
// so that a run allocates only inside the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Step {
  int32_t width, height;  // the host's frame: regionHeight rows (field rows in a field frame)
  float progress;
  uint32_t directionFlags;
  uint32_t options;
  int32_t fieldMode;
  bool detail = false;  // the sharper texture: the exports' internal entry, the frei0r parameter
};

// The session at small sizes, or, with PRENDLE_SWEEP_FULL=1 in the environment, at the sizes a
// host uses (first frame 720 x 480).
std::vector<Step> SweepSession();

// One host frame's bytes: rows of width * 3 bytes, stride rounded up to four bytes.
struct HostBuffer {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  HostBuffer(int32_t w, int32_t h);
};

struct StepOutcome {
  int32_t result = 0;
  int32_t status = 0;
  std::vector<uint8_t> output;  // the output buffer after the call
  bool skipped = false;  // no call a host would make: the frei0r instance was not constructed
  bool antialiased = false;  // a pass or the accumulation buffer missing renders fewer passes, by design
};

// What a run does when an allocation or a platform call fails: the step during which the failure
// happened (-1: during the load, before any step; steps.size(): never), and every step's outcome.
struct RunOutcome {
  bool loaded = false;
  int failedStep = 0;
  std::vector<StepOutcome> steps;
};

// The failure a run injects: armed once the run's buffers are ready and disarmed before its
// outputs are copied; Failed tells whether the failure has happened yet, StepDone is told when the
// load and each step are over.
struct Injection {
  virtual ~Injection() = default;
  virtual void Arm() {}
  virtual bool Failed() { return false; }
  virtual void StepDone() {}  // after the load and after each step
  virtual void Disarm() {}
};

// One scripted session through one front end, run again and again. A run loads, describes the
// effect (the exports) or constructs instances (frei0r), makes every step's call, and unloads.
class Session {
 public:
  explicit Session(std::vector<Step> steps) : steps_(std::move(steps)) {}
  virtual ~Session() = default;
  virtual RunOutcome Run(Injection& injection) = 0;

 protected:
  std::vector<Step> steps_;
};

// The front ends a sweep drives: "exports", and "frei0r" where the plug-in's entry points are
// compiled in (64-bit Linux with frei0r.h).
std::vector<std::string> FrontEnds();
// SweepSession() through that front end.
std::unique_ptr<Session> MakeSession(const std::string& frontEnd);
