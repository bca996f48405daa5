/*
 * Moves 24-bit pictures between memory and PNG files through libpng, and picks the folder they go
 * to. Both directions take the same path: open the file, create libpng's two structs, set the
 * error jump, then handle the header, the rows and the end. No state is kept between calls, and
 * failures come back as false.
 */
#include "pictures/png_writer.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#ifdef PRENDLE_HAVE_PNG
#include <png.h>
#endif

namespace pictures {

std::filesystem::path OutputDir() {
  const char* env = std::getenv("PRENDLE_TEST_OUT");
  // An empty variable counts as unset.
  std::filesystem::path dir = env && *env ? env : "test-out";
  std::error_code ec;
  // The error code overload keeps a failure from throwing; the path is returned regardless, so a
  // missing folder shows up when a file in it is opened.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

bool WriteBgr(const std::filesystem::path& path, const uint8_t* bgr, int width, int height, int strideBytes) {
#ifdef PRENDLE_HAVE_PNG
  FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by longjmp back to this setjmp, so a failure in any later png call runs
  // this same cleanup. The null tests come first because png_jmpbuf needs a valid png.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(bgr + static_cast<size_t>(y) * strideBytes));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes buffered bytes, so a full disk may only show here.
  return std::fclose(file) == 0;
#else
  (void)path, (void)bgr, (void)width, (void)height, (void)strideBytes;
  return false;
#endif
}

bool ReadBgr(const std::filesystem::path& path, BgrPicture* picture) {
#ifdef PRENDLE_HAVE_PNG
  FILE* file = std::fopen(path.string().c_str(), "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Read straight into the caller's record: nothing in this frame needs unwinding after a longjmp.
  BgrPicture& read = *picture;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  // No converting transforms are set up, so only this format gives rows of exactly width * 3 bytes
  // in a single pass.
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8 ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  // Far more than any stored frame; a damaged header must not ask for gigabytes.
  if (png_get_image_width(png, info) > 16384 || png_get_image_height(png, info) > 16384) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_set_bgr(png);
  read.width = static_cast<int>(png_get_image_width(png, info));
  read.height = static_cast<int>(png_get_image_height(png, info));
  // Rows have no padding: a width of 2 gives 6 bytes, where a host frame's stride is 8.
  const size_t rowBytes = static_cast<size_t>(read.width) * 3u;
  read.bytes.resize(rowBytes * static_cast<size_t>(read.height));
  for (int y = 0; y < read.height; ++y) png_read_row(png, read.bytes.data() + static_cast<size_t>(y) * rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
#else
  (void)path, (void)picture;
  return false;
#endif
}

bool HavePng() {
#ifdef PRENDLE_HAVE_PNG
  return true;
#else
  return false;
#endif
}

}  // namespace pictures
