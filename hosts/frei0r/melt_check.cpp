// prendle_frei0r_check: the reference side of the melt test of prendle.so. It makes the two test
// pictures, renders with the effect code directly what the plug-in should give for them, and
// compares and describes raw frames (packed bgr24, rows of width * 3 bytes, as melt's rawvideo
// output writes them).
//
//   pictures DIR W H                 a.ppm and b.ppm, two W x H pictures with structure
//   expect A.ppm B.ppm N FLAGS OPTIONS OUT
//                                    N frames, frame i at progress i / (N - 1), rendered in order
//                                    with one effect instance, as the plug-in renders them; OPTIONS
//                                    as the export's (0x01 reverse, 0x70 anti-aliasing) and 0x100
//                                    for the sharper texture
//   compare X Y                      "same" or the differing bytes and largest difference; exit 1
//                                    when the files differ
//   side FRAME B W H                 where the pixels that differ from B lie: "x y count", x and
//                                    y from -1 to 1 (right and up positive)
//   sheet IN W H N COLUMNS OUT.png   the N frames of IN as one contact sheet
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pictures/png_writer.h"
#include "plugin/instance.h"
#include "prendle/vfx.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Picture {
  int width = 0;
  int height = 0;
  Bytes bgr;  // packed rows
};

bool ReadFile(const std::string& path, Bytes& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Binary PPM (P6, maxval 255) with the header on its own lines, as WritePpm makes it.
bool ReadPpm(const std::string& path, Picture& picture) {
  Bytes data;
  if (!ReadFile(path, data)) return false;
  int maxval = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(data.data()), "P6 %d %d %d%n", &picture.width, &picture.height, &maxval,
                  &used) != 3 || maxval != 255)
    return false;
  const size_t start = static_cast<size_t>(used) + 1;
  const size_t pixels = static_cast<size_t>(picture.width) * picture.height;
  if (data.size() < start + pixels * 3) return false;
  picture.bgr.resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    picture.bgr[i * 3 + 0] = data[start + i * 3 + 2];
    picture.bgr[i * 3 + 1] = data[start + i * 3 + 1];
    picture.bgr[i * 3 + 2] = data[start + i * 3 + 0];
  }
  return true;
}

bool WritePpm(const std::string& path, int width, int height, const Bytes& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}

// Clip A: a colour ramp over a checkerboard, a white frame line and a white block at the top left;
// clip B: diagonal stripes with rings. Both unlike each other everywhere, so the box shows.
int Pictures(const std::string& dir, int width, int height) {
  Bytes a(static_cast<size_t>(width) * height * 3), b(a.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &a[(static_cast<size_t>(y) * width + x) * 3];
      const bool line = x < 3 || y < 3 || x >= width - 3 || y >= height - 3;
      const bool block = x >= width / 12 && x < width / 4 && y >= height / 10 && y < height / 3;
      if (line || block) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
        p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
        p[2] = ((x / 16 + y / 16) & 1) ? 200 : 40;
      }
      uint8_t* q = &b[(static_cast<size_t>(y) * width + x) * 3];
      const int dx = x - width / 2, dy = y - height / 2;
      if (((x + y) / 14) & 1) {
        q[0] = 230, q[1] = 220, q[2] = 20;
      } else {
        q[0] = 30, q[1] = static_cast<uint8_t>(40 + (dx * dx + dy * dy) / 60 % 160), q[2] = 170;
      }
    }
  return WritePpm(dir + "/a.ppm", width, height, a) && WritePpm(dir + "/b.ppm", width, height, b) ? 0 : 1;
}

int Expect(const std::string& pathA, const std::string& pathB, int count, uint32_t flags, uint32_t options,
           const std::string& outPath) {
  Picture a, b;
  if (!ReadPpm(pathA, a) || !ReadPpm(pathB, b) || a.width != b.width || a.height != b.height || count < 2) {
    std::fprintf(stderr, "expect: unreadable or unequal pictures\n");
    return 2;
  }
  const int width = a.width, height = a.height;
  const int stride = vxFrameStride(width);
  const int rowBytes = width * 3;
  Bytes hostA(static_cast<size_t>(stride) * height), hostB(hostA.size()), hostOut(hostA.size());
  for (int y = 0; y < height; ++y) {
    std::memcpy(&hostA[static_cast<size_t>(y) * stride], &a.bgr[static_cast<size_t>(y) * rowBytes], rowBytes);
    std::memcpy(&hostB[static_cast<size_t>(y) * stride], &b.bgr[static_cast<size_t>(y) * rowBytes], rowBytes);
  }
  prendle::Instance* effect = prendle::CreateInstance();
  if (!effect) {
    std::fprintf(stderr, "expect: the effect could not be set up\n");
    return 2;
  }
  const prendle::Settings settings{flags, (options & VX_OPT_REVERSE) != 0, (options & VX_OPT_ANTIALIAS) != 0,
                                   (options & 0x100u) != 0};
  const prendle::Frame frame{width, height, hostA.data(), hostB.data(), hostOut.data()};
  Bytes out;
  out.reserve(static_cast<size_t>(count) * rowBytes * height);
  for (int i = 0; i < count; ++i) {
    const double progress = static_cast<double>(i) / (count - 1);
    if (prendle::ApplyInstance(effect, settings, progress, frame, prendle::Layout::kBgr24) != 1) {
      std::fprintf(stderr, "expect: frame %d failed to render\n", i);
      prendle::DestroyInstance(effect);
      return 1;
    }
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = &hostOut[static_cast<size_t>(y) * stride];
      out.insert(out.end(), row, row + rowBytes);
    }
  }
  prendle::DestroyInstance(effect);
  return WriteFile(outPath, out) ? 0 : 2;
}

int Compare(const std::string& pathX, const std::string& pathY) {
  Bytes x, y;
  if (!ReadFile(pathX, x) || !ReadFile(pathY, y)) {
    std::printf("unreadable\n");
    return 2;
  }
  if (x.size() != y.size()) {
    std::printf("sizes differ: %zu and %zu bytes\n", x.size(), y.size());
    return 1;
  }
  size_t differing = 0;
  int largest = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) {
      ++differing;
      largest = std::max(largest, std::abs(int{x[i]} - int{y[i]}));
    }
  if (differing == 0) {
    std::printf("same\n");
    return 0;
  }
  std::printf("%zu of %zu bytes differ, largest difference %d\n", differing, x.size(), largest);
  return 1;
}

// Mean position of the pixels that differ from the background picture, relative to the centre:
// +x to the right, +y toward the top of the picture (row 0 is the top row).
int Side(const std::string& framePath, const std::string& backgroundPath, int width, int height) {
  Bytes frame, background;
  const size_t bytes = static_cast<size_t>(width) * height * 3;
  if (!ReadFile(framePath, frame) || !ReadFile(backgroundPath, background) || frame.size() != bytes ||
      background.size() != bytes)
    return 2;
  double sx = 0, sy = 0;
  size_t count = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * 3;
      if (std::memcmp(&frame[at], &background[at], 3) == 0) continue;
      sx += (x + 0.5) / width * 2 - 1;
      sy += 1 - (y + 0.5) / height * 2;
      ++count;
    }
  if (count) sx /= count, sy /= count;
  std::printf("%.3f %.3f %zu\n", sx, sy, count);
  return 0;
}

int Sheet(const std::string& inPath, int width, int height, int count, int columns, const std::string& outPath) {
  Bytes in;
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  if (!ReadFile(inPath, in) || in.size() < frameBytes * count || columns < 1) return 2;
  constexpr int kGap = 4;
  const int rows = (count + columns - 1) / columns;
  const int sheetWidth = columns * (width + kGap) - kGap, sheetHeight = rows * (height + kGap) - kGap;
  const int stride = vxFrameStride(sheetWidth);
  Bytes sheet(static_cast<size_t>(stride) * sheetHeight, 0x40);
  for (int i = 0; i < count; ++i) {
    const int left = i % columns * (width + kGap), top = i / columns * (height + kGap);
    for (int y = 0; y < height; ++y)
      std::memcpy(&sheet[static_cast<size_t>(top + y) * stride + left * 3], &in[frameBytes * i + static_cast<size_t>(y) * width * 3],
                  static_cast<size_t>(width) * 3);
  }
  if (!pictures::WriteBgr(outPath, sheet.data(), sheetWidth, sheetHeight, stride)) {
    std::fprintf(stderr, "sheet: no PNG written (libpng missing?)\n");
    return 0;  // a picture for people, not a check
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i) { return std::string(argv[i]); };
  const auto num = [&](int i) { return static_cast<int>(std::strtol(argv[i], nullptr, 0)); };
  if (command == "pictures" && argc == 5) return Pictures(arg(2), num(3), num(4));
  if (command == "expect" && argc == 8)
    return Expect(arg(2), arg(3), num(4), static_cast<uint32_t>(num(5)), static_cast<uint32_t>(num(6)), arg(7));
  if (command == "compare" && argc == 4) return Compare(arg(2), arg(3));
  if (command == "side" && argc == 6) return Side(arg(2), arg(3), num(4), num(5));
  if (command == "sheet" && argc == 8) return Sheet(arg(2), num(3), num(4), num(5), num(6), arg(7));
  std::fprintf(stderr, "usage: see the comment at the top of melt_check.cpp\n");
  return 2;
}
