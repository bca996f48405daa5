// Preloaded into prendle to stand for a file system without unnamed files: open() with O_TMPFILE
// fails as it does there (EOPNOTSUPP), so the named temporary file is used instead.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>

#include <cstdarg>

namespace {

template <typename Open>
int OpenUnlessUnnamed(const char* symbol, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, symbol));
  return next(path, flags, mode);
}

}  // namespace

extern "C" {
using OpenFunction = int (*)(const char*, int, ...);

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenUnlessUnnamed<OpenFunction>("open", path, flags, args);
  va_end(args);
  return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenUnlessUnnamed<OpenFunction>("open64", path, flags, args);
  va_end(args);
  return fd;
}
}
