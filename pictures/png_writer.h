// Writes pictures for people to look at: host-layout 24-bit frames (blue, green, red rows) to PNG,
// and reads such pictures back (the tests' stored frames). The tests and the melt check link it
// (prendle_pictures). Where libpng was not found at build time (the 32-bit builds), the writer and
// the reader do nothing and return false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace pictures {

// Folder for test pictures: $PRENDLE_TEST_OUT, else test-out under the working directory; made if
// missing.
std::filesystem::path OutputDir();

// Writes `height` rows of `width` BGR pixels, rows `strideBytes` apart, as an RGB PNG.
bool WriteBgr(const std::filesystem::path& path, const uint8_t* bgr, int width, int height, int strideBytes);

// Reads an 8-bit RGB PNG into rows of BGR pixels, packed (width * 3 bytes a row). False for a file
// that is missing, unreadable or of another kind of PNG (the record then holds nothing useful).
struct BgrPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
};
bool ReadBgr(const std::filesystem::path& path, BgrPicture* picture);

// Whether this build reads and writes PNG at all.
bool HavePng();

}  // namespace pictures
