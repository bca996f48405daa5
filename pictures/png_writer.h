// Writes pictures for people to look at: host-layout 24-bit frames (blue, green, red rows) to PNG.
// The tests and the melt check link it (prendle_pictures). Where libpng was not found at build time
// (the 32-bit builds), the writer does nothing and returns false.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pictures {

// Folder for test pictures: $PRENDLE_TEST_OUT, else test-out under the working directory; made if
// missing.
std::filesystem::path OutputDir();

// Writes `height` rows of `width` BGR pixels, rows `strideBytes` apart, as an RGB PNG.
bool WriteBgr(const std::filesystem::path& path, const uint8_t* bgr, int width, int height, int strideBytes);

}  // namespace pictures
