// Hostile and unusual host records through the per-frame export, each with its decided result:
// field modes the host does not define, progress values that are no place on the transition,
// empty and negative regions, missing pointers, and every bit of the direction flags and options.
#include <climits>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "dispatch_fixture.h"

namespace {

constexpr int32_t kW = 48, kH = 32;

// What a call leaves: nothing at all, a rendered frame (status 4), or a copy (status untouched).
enum class Outcome { kUntouched, kRendered, kCopied };

struct HostileCase {
  const char* name;
  std::function<void(EffApplyParams&)> change;  // applied to a record for a 0.5 frame, flags 0x08
  int32_t fieldMode;
  int32_t result;
  Outcome outcome;
  const char* picture;  // for a rendered or copied frame: the reference it must equal, or null
};

class HostileRecords : public ModuleTest {
 protected:
  HostFrame a = SmoothClipA(kW, kH), b = CheckerClipB(kW, kH);

  HostFrame Picture(uint32_t flags, uint32_t options) {
    HostFrame out(kW, kH);
    Frame frame(out, &a, &b, 0.5f, flags, options);
    EXPECT_EQ(frame.Apply(), 1);
    return out;
  }
};

TEST_F(HostileRecords, EachRecordHasItsDecidedResult) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const auto progress = [](float p) { return [p](EffApplyParams& r) { r.progress = p; }; };
  const auto options = [](uint32_t o) { return [o](EffApplyParams& r) { r.options = o; }; };
  const auto flags = [](uint32_t f) { return [f](EffApplyParams& r) { r.directionFlags = f; }; };
  const auto none = [](EffApplyParams&) {};
  std::vector<HostileCase> cases = {
      // Field modes: 1 and 2 are fields; every other value renders the whole frame.
      {"field 1", none, 1, 1, Outcome::kRendered, nullptr},
      {"field 2", none, 2, 1, Outcome::kRendered, nullptr},
      {"field 3", none, 3, 1, Outcome::kRendered, "plain"},
      {"field 4", none, 4, 1, Outcome::kRendered, "plain"},
      {"field -1", none, -1, 1, Outcome::kRendered, "plain"},
      {"field INT_MAX", none, INT_MAX, 1, Outcome::kRendered, "plain"},
      {"field INT_MIN", none, INT_MIN, 1, Outcome::kRendered, "plain"},
      {"field 3 at progress 0", progress(0.0f), 3, 1, Outcome::kCopied, "clip A"},
      // Progress: no place on the transition fails; -0 is 0; past the end the box stays where the
      // flight ends, before the start (a new phase) it is not built.
      {"progress NaN", progress(nan), 0, -1, Outcome::kUntouched, nullptr},
      {"progress +inf", progress(inf), 0, -1, Outcome::kUntouched, nullptr},
      {"progress -inf", progress(-inf), 0, -1, Outcome::kUntouched, nullptr},
      {"progress -0", progress(-0.0f), 0, 1, Outcome::kCopied, "clip A"},
      {"progress 1.5", progress(1.5f), 0, 1, Outcome::kRendered, nullptr},
      {"progress -0.25", progress(-0.25f), 0, 1, Outcome::kRendered, "clip B"},
      // Regions of no size or a negative one: nothing to render; the copy path copies nothing.
      {"width 0", [](EffApplyParams& r) { r.regionWidth = 0; }, 0, -1, Outcome::kUntouched, nullptr},
      {"width -5", [](EffApplyParams& r) { r.regionWidth = -5; }, 0, -1, Outcome::kUntouched, nullptr},
      {"height 0", [](EffApplyParams& r) { r.regionHeight = 0; }, 0, -1, Outcome::kUntouched, nullptr},
      {"height -5", [](EffApplyParams& r) { r.regionHeight = -5; }, 0, -1, Outcome::kUntouched, nullptr},
      {"width -5 at progress 1", [](EffApplyParams& r) { r.regionWidth = -5, r.progress = 1.0f; }, 0, 1,
       Outcome::kCopied, "untouched"},
      {"height -5 at progress 0", [](EffApplyParams& r) { r.regionHeight = -5, r.progress = 0.0f; }, 0, 1,
       Outcome::kCopied, "untouched"},
      // Missing pointers.
      {"no frame format", [](EffApplyParams& r) { r.frameHeader = nullptr; }, 0, -1, Outcome::kUntouched, nullptr},
      {"no output", [](EffApplyParams& r) { r.outputBits = nullptr; }, 0, -1, Outcome::kUntouched, nullptr},
      {"no status word", [](EffApplyParams& r) { r.status = nullptr; }, 0, 1, Outcome::kCopied, "plain"},
      {"no clip B: black background", [](EffApplyParams& r) { r.clipBBits = nullptr; }, 0, 1, Outcome::kRendered,
       nullptr},
      {"no clip A: the earlier texture", [](EffApplyParams& r) { r.clipABits = nullptr; }, 0, 1, Outcome::kRendered,
       nullptr},
      {"no clip A at progress 0", [](EffApplyParams& r) { r.clipABits = nullptr, r.progress = 0.0f; }, 0, 1,
       Outcome::kCopied, "black"},
      // Direction flags: the first set bit in the order left, right, down, up, up-left, down-right,
      // up-right, down-left decides; no bit of the eight (higher bits included) flies down-right.
      {"flags 0", flags(0), 0, 1, Outcome::kRendered, "flags 0x40"},
      {"flags 0xFF", flags(0xFF), 0, 1, Outcome::kRendered, "flags 0x04"},
      {"flags 0x0A", flags(0x0A), 0, 1, Outcome::kRendered, "flags 0x08"},
      {"flags 0xF0", flags(0xF0), 0, 1, Outcome::kRendered, "flags 0x20"},
  };
  for (int bit = 8; bit < 32; ++bit)
    cases.push_back({"flags bit", flags(1u << bit), 0, 1, Outcome::kRendered, "flags 0x40"});
  // Options: bit 0 reverses, bits 4 to 6 anti-alias, all others are ignored.
  for (int bit = 0; bit < 32; ++bit)
    cases.push_back({"options bit", options(1u << bit), 0, 1, Outcome::kRendered,
                     bit == 0 ? "reversed" : (bit >= 4 && bit <= 6) ? "smooth" : "plain"});

  std::map<std::string, HostFrame> pictures;
  pictures.emplace("plain", Picture(0x08, 0));
  pictures.emplace("reversed", Picture(0x08, 1));
  pictures.emplace("smooth", Picture(0x08, 0x10));
  for (uint32_t f = 1; f <= 0x80; f <<= 1) {
    char name[16];
    std::snprintf(name, sizeof name, "flags 0x%02X", f);
    pictures.emplace(name, Picture(f, 0));
  }
  pictures.emplace("clip A", a);
  pictures.emplace("clip B", b);
  pictures.emplace("black", FlatClip(kW, kH, 0, 0, 0));
  pictures.emplace("untouched", HostFrame(kW, kH));
  // The eight directions are eight different pictures.
  for (uint32_t f = 1; f <= 0x80; f <<= 1)
    for (uint32_t g = f << 1; g <= 0x80; g <<= 1) {
      char x[16], y[16];
      std::snprintf(x, sizeof x, "flags 0x%02X", f);
      std::snprintf(y, sizeof y, "flags 0x%02X", g);
      EXPECT_TRUE(pictures.at(x).bytes != pictures.at(y).bytes) << x << " and " << y;
    }

  for (size_t i = 0; i < cases.size(); ++i) {
    const HostileCase& c = cases[i];
    const std::string what = std::string(c.name) + " (row " + std::to_string(i) + ")";
    HostFrame out(kW, kH);
    Frame frame(out, &a, &b, 0.5f, 0x08, 0);
    c.change(frame.params);
    EXPECT_EQ(frame.Apply(c.fieldMode), c.result) << what;
    EXPECT_EQ(frame.status, c.outcome == Outcome::kRendered && frame.params.status ? 4 : -7) << what;
    if (c.outcome == Outcome::kUntouched) {
      EXPECT_TRUE(out.bytes == HostFrame(kW, kH).bytes) << what;
    }
    if (c.picture) {
      EXPECT_TRUE(out.bytes == pictures.at(c.picture).bytes) << what << " should equal " << c.picture;
    }
    if (c.outcome == Outcome::kRendered && !c.picture) {
      // Every region row written: field rows as much as frame rows.
      int sentinels = 0;
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW * 3; ++x) sentinels += out.Pixel(0, y)[x] == kSentinel;
      EXPECT_LT(sentinels, kW * kH / 20) << what << ": region bytes left as they were";
    }
  }
  // The record itself missing.
  EXPECT_EQ(vxDLLApplyEffect(1, nullptr, 0), -1);
  // A zero host context does nothing, whatever the record holds.
  HostFrame out(kW, kH);
  Frame frame(out, &a, &b, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(vxDLLApplyEffect(0, &frame.params, INT_MIN), 1);
  EXPECT_TRUE(out.bytes == HostFrame(kW, kH).bytes);
  EXPECT_EQ(frame.status, -7);
}

}  // namespace
