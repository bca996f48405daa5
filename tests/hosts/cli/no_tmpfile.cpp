// Preloaded into prendle to stand for a file system without unnamed files: open() with O_TMPFILE
// fails as it does there (EOPNOTSUPP), so the named temporary file is used instead.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>

#include <cstdarg>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

// The same function under the name large-file builds call.
__attribute__((visibility("default"), alias("open"))) int open64(const char* path, int flags, ...);
}
