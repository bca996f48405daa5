// The Linux string table serves the texts as LoadStringA does: code page 1252, cut to the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resources/string_table.h"

namespace {

const std::string kDescription =
    "Va appara\xEEt sur les faces d'une bo\xEEte qui se replie et s'envole hors de l'image.";

TEST(StringTable, ServesTheThreeTexts) {
  char buffer[200];
  EXPECT_EQ(LoadStringA(nullptr, 1, buffer, sizeof buffer), 11);
  EXPECT_EQ(std::string(buffer), "Carvelle-3D");
  EXPECT_EQ(LoadStringA(nullptr, 2, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer), "3D");
  EXPECT_EQ(LoadStringA(nullptr, 3, buffer, sizeof buffer), 80);
  EXPECT_EQ(std::string(buffer), kDescription);
}

// A buffer of n bytes takes at most n - 1 of them and a NUL, and nothing past the NUL is written.
TEST(StringTable, CutsToTheBuffer) {
  const struct {
    int size;
    int copied;
  } cases[] = {{81, 80}, {80, 79}, {12, 11}, {2, 1}, {1, 0}};
  for (const auto& c : cases) {
    char buffer[100];
    std::memset(buffer, 0x7E, sizeof buffer);
    EXPECT_EQ(LoadStringA(nullptr, 3, buffer, c.size), c.copied) << c.size;
    EXPECT_EQ(std::memcmp(buffer, kDescription.data(), c.copied), 0);
    EXPECT_EQ(buffer[c.copied], '\0');
    EXPECT_EQ(buffer[c.copied + 1], 0x7E);
  }
}

TEST(StringTable, NothingToCopy) {
  char buffer[8];
  std::memset(buffer, 0x7E, sizeof buffer);
  EXPECT_EQ(LoadStringA(nullptr, 3, buffer, 0), 0);
  EXPECT_EQ(LoadStringA(nullptr, 3, buffer, -4), 0);
  EXPECT_EQ(buffer[0], 0x7E);
  EXPECT_EQ(LoadStringA(nullptr, 3, nullptr, 8), 0);
  for (unsigned id : {0u, 4u, 0xFFFFu}) {
    buffer[0] = 0x7E;
    EXPECT_EQ(LoadStringA(nullptr, id, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
  }
}

}  // namespace
