// The trace sink does nothing; with the test hook it shows what it would have been given.
#include <gtest/gtest.h>

#include <string>

#include "diag/diag.h"

namespace {

std::string g_seenFormat;
std::string g_seenArgument;
int g_calls = 0;

// A null pointer is stored as the text "(null)", since assigning null to a std::string is
// undefined.
void Record(const char* format, const char* argument) {
  ++g_calls;
  g_seenFormat = format != nullptr ? format : "(null)";
  g_seenArgument = argument != nullptr ? argument : "(null)";
}

class TraceTest : public ::testing::Test {
 protected:
  // Only the counter is reset; the two strings keep their last values until the next trace.
  void SetUp() override {
    g_calls = 0;
    SetTraceHook(&Record);
  }
  // The hook is global, so it is removed here to keep later tests hookless.
  void TearDown() override { SetTraceHook(nullptr); }
};

// There are no expectations: the test passes if all three calls return.
TEST(Trace, WithoutHookDoesNothingEvenWithNullArgument) {
  TraceMessage("Setup failed: %s", static_cast<const char*>(nullptr));
  TraceMessage("Setup failed: %s", ErrorText(0));
  TraceMessage("No code here");
}

TEST_F(TraceTest, HookSeesFormatAndStringArgument) {
  TraceMessage("Lock failed: %s", ErrorText(0));
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_seenFormat, "Lock failed: %s");
  EXPECT_EQ(g_seenArgument, "No error.");
}

TEST_F(TraceTest, ArgumentOnlyForAStringConversion) {
  // In "%%%s" the first two signs form a literal percent, leaving %s to take "arg".
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"Download failed", "(null)"},
      {"100%% sure", "(null)"},
      {"100%%s literal", "(null)"},
      {"trailing %", "(null)"},
      {"%%%s after a literal", "arg"},
  };
  for (const auto& c : cases) {
    TraceMessage(c.format, "arg");
    EXPECT_EQ(g_seenArgument, c.expected) << c.format;
  }
  // The last case left "arg" behind, so "(null)" must come from this call.
  TraceMessage("Null argument: %s", static_cast<const char*>(nullptr));
  EXPECT_EQ(g_seenArgument, "(null)");
}

}  // namespace
