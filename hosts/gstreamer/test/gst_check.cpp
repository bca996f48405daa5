// The GStreamer element test's helper: renders frames through the effect's face, the way the element
// should, and measures and shows raw RGBA frames.
//   prendle_gst_check render W H A B|- OUT PROGRESS DIRECTION REVERSE ANTIALIAS [DETAIL]
//       one RGBA frame (rows of W * 4 bytes) from frames A and B ('-': no B, black); PROGRESS is a
//       decimal or a fraction N/D of integers, taken as the double N / D; DETAIL 0 when not given
//   prendle_gst_check psnr W H X Y        the PSNR in dB of X against Y over red, green and blue
//   prendle_gst_check png W H IN OUT.png  an RGBA frame as a PNG, to look at
#include <cerrno>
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

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "prendle_gst_check: %s\n", message.c_str());
  std::exit(2);
}

int Side(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end || v < 1 || v > 16384) Die(std::string("not a frame side: ") + text);
  return static_cast<int>(v);
}

std::vector<uint8_t> ReadFrame(const char* path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die(std::string("cannot read ") + path);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() != bytes) Die(std::string(path) + ": " + std::to_string(data.size()) + " bytes, not " + std::to_string(bytes));
  return data;
}

double Progress(const char* text) {
  const char* slash = std::strchr(text, '/');
  char* end = nullptr;
  if (!slash) {
    const double v = std::strtod(text, &end);
    if (*end) Die(std::string("not a progress: ") + text);
    return v;
  }
  const long long n = std::strtoll(text, &end, 10);
  if (end != slash) Die(std::string("not a fraction: ") + text);
  const long long d = std::strtoll(slash + 1, &end, 10);
  if (*end || d <= 0) Die(std::string("not a fraction: ") + text);
  return static_cast<double>(n) / static_cast<double>(d);
}

bool Flag(const char* text) {
  if (!std::strcmp(text, "1") || !std::strcmp(text, "true")) return true;
  if (!std::strcmp(text, "0") || !std::strcmp(text, "false")) return false;
  Die(std::string("not a flag: ") + text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: render|psnr|png ...");
  const std::string mode = argv[1];
  if (mode == "render" && (argc == 11 || argc == 12)) {
    const int w = Side(argv[2]), h = Side(argv[3]);
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    const std::vector<uint8_t> a = ReadFrame(argv[4], bytes);
    std::vector<uint8_t> b;
    if (std::strcmp(argv[5], "-") != 0) b = ReadFrame(argv[5], bytes);
    const int direction = vxDirectionFromText(argv[8]);
    if (direction < 0) Die(std::string("not a direction: ") + argv[8]);
    const prendle::Settings settings{vxDirectionNames[direction].flags, Flag(argv[9]), Flag(argv[10]),
                                     argc == 12 && Flag(argv[11])};
    std::vector<uint8_t> out(bytes, 0);
    prendle::Instance* instance = prendle::CreateInstance();
    const prendle::Frame frame{w, h, a.data(), b.empty() ? nullptr : b.data(), out.data()};
    if (prendle::ApplyInstance(instance, settings, Progress(argv[7]), frame, prendle::Layout::kRgba32) != 1)
      Die("the effect did not render the frame");
    prendle::DestroyInstance(instance);
    std::ofstream file(argv[6], std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) Die(std::string("cannot write ") + argv[6]);
    return 0;
  }
  if (mode == "psnr" && argc == 6) {
    const int w = Side(argv[2]), h = Side(argv[3]);
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    const std::vector<uint8_t> x = ReadFrame(argv[4], bytes), y = ReadFrame(argv[5], bytes);
    double sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
      if (i % 4 == 3) continue;
      const double d = static_cast<double>(x[i]) - y[i];
      sum += d * d;
    }
    const double mse = sum / (static_cast<double>(w) * h * 3);
    std::printf("%.2f\n", mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
    return 0;
  }
  if (mode == "png" && argc == 6) {
    const int w = Side(argv[2]), h = Side(argv[3]);
    const std::vector<uint8_t> rgba = ReadFrame(argv[4], static_cast<size_t>(w) * h * 4);
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) {
      bgr[i * 3] = rgba[i * 4 + 2];
      bgr[i * 3 + 1] = rgba[i * 4 + 1];
      bgr[i * 3 + 2] = rgba[i * 4];
    }
    if (!pictures::WriteBgr(argv[5], bgr.data(), w, h, w * 3)) Die(std::string("cannot write ") + argv[5]);
    return 0;
  }
  Die("usage: render W H A B|- OUT PROGRESS DIRECTION REVERSE ANTIALIAS [DETAIL] | psnr W H X Y | png W H IN OUT.png");
}
