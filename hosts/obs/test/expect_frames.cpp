// prendle_obs_expect: the effect's own frames, made through the same in-process face the OBS
// plug-in uses, for the OBS test to compare OBS's recording with.
//
//   prendle_obs_expect W H A.rgba B.rgba DIRECTION REVERSE ANTIALIAS DETAIL OUT T...
//
// A and B are W x H RGBA pictures (rows of W * 4 bytes); DIRECTION is a name or index as the
// plug-in's setting takes it, REVERSE, ANTIALIAS and DETAIL 0 or 1. Writes one RGBA frame per progress T,
// one after the other, to OUT.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/instance.h"
#include "prendle/vfx.h"

namespace {

bool Read(const char* path, size_t bytes, std::vector<uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  data.assign(std::istreambuf_iterator<char>(in), {});
  if (data.size() == bytes) return true;
  std::fprintf(stderr, "prendle_obs_expect: %s: %zu bytes, expected %zu\n", path, data.size(), bytes);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 11) {
    std::fprintf(stderr, "usage: prendle_obs_expect W H A.rgba B.rgba DIRECTION REVERSE ANTIALIAS DETAIL OUT T...\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int direction = vxDirectionFromText(argv[5]);
  if (width < 1 || height < 1 || direction < 0) {
    std::fprintf(stderr, "prendle_obs_expect: bad size or direction\n");
    return 2;
  }
  const size_t bytes = size_t(width) * height * 4;
  std::vector<uint8_t> a, b, out(bytes);
  if (!Read(argv[3], bytes, a) || !Read(argv[4], bytes, b)) return 1;
  prendle::Settings settings;
  settings.directionFlags = vxDirectionNames[direction].flags;
  settings.reverse = std::atoi(argv[6]) != 0;
  settings.antialias = std::atoi(argv[7]) != 0;
  settings.detail = std::atoi(argv[8]) != 0;
  std::ofstream file(argv[9], std::ios::binary);
  prendle::Instance* instance = prendle::CreateInstance();
  int status = instance ? 0 : 1;
  for (int i = 10; i < argc && status == 0; ++i) {
    const prendle::Frame frame{width, height, a.data(), b.data(), out.data()};
    if (prendle::ApplyInstance(instance, settings, std::strtod(argv[i], nullptr), frame,
                               prendle::Layout::kRgba32) != 1) {
      std::fprintf(stderr, "prendle_obs_expect: the effect failed at %s\n", argv[i]);
      status = 1;
    }
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(bytes));
  }
  prendle::DestroyInstance(instance);
  if (!file) {
    std::fprintf(stderr, "prendle_obs_expect: cannot write %s\n", argv[9]);
    return 1;
  }
  return status;
}
