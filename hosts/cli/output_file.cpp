#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "errors.h"
#include "lower.h"

namespace fs = std::filesystem;

namespace {

// Temporary paths to remove when a second signal ends the process at once. Fixed storage, so the
// handler reads it without allocating.
struct TempEntry {
  char path[4096];
  volatile sig_atomic_t used;
  bool folder;
};
TempEntry g_temps[8];
volatile sig_atomic_t g_pendingSignal = 0;

int Register(const std::string& path, bool folder) {
  for (int i = 0; i < 8; ++i) {
    if (!g_temps[i].used && path.size() < sizeof g_temps[i].path) {
      std::memcpy(g_temps[i].path, path.c_str(), path.size() + 1);
      g_temps[i].folder = folder;
      g_temps[i].used = 1;
      return i;
    }
  }
  return -1;
}

void Unregister(int index) {
  if (index >= 0) g_temps[index].used = 0;
}

extern "C" void OnSignal(int signalNumber) {
  if (g_pendingSignal == 0) {
    g_pendingSignal = signalNumber;
    return;
  }
  // Asked twice: do not wait for the frame in flight. A temporary folder's files cannot be listed
  // here safely; its name marks it as ours.
  for (auto& entry : g_temps)
    if (entry.used && !entry.folder) unlink(entry.path);
  _exit(128 + signalNumber);
}

// Removes a temporary folder: its files (plain ones, never folders), then the folder itself; true
// when the folder is gone. Nothing
// here allocates, since it runs as a failure unwinds, also when memory has run out.
bool RemoveTemporaryFolder(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // Entries removed while the folder is read may hide others from that pass: read until a pass
    // removes nothing.
    for (bool removed = true; removed;) {
      removed = false;
      lseek(fd, 0, SEEK_SET);
      alignas(dirent64) char buffer[8192];
      for (ssize_t got; (got = getdents64(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
          const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
          at += entry->d_reclen;
          const char* name = entry->d_name;
          if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
          if (unlinkat(fd, name, 0) == 0) removed = true;
        }
      }
    }
    close(fd);
  }
  return rmdir(path) == 0;
}

std::string SequenceName(const std::string& pattern, int number) {
  std::vector<char> name(pattern.size() + 64);
  if (av_get_frame_filename2(name.data(), static_cast<int>(name.size()), pattern.c_str(), number, 0) < 0)
    return {};
  return name.data();
}

// Moves `from` to `to`; without `replace`, fails with EEXIST rather than replace an existing file.
int MoveInto(const std::string& from, const std::string& to, bool replace) {
  if (replace) return rename(from.c_str(), to.c_str());
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link fails the same way on an existing name.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

// Whether `name` is one of our temporary names: .NAME.prendle-PID-XXXXXX.EXT for a file,
// .prendle-PID-XXXXXX for a sequence's folder; names without the process id (`pid` left empty) come
// from earlier versions.
bool IsTemporaryName(const std::string& name, bool folder, std::string& pid) {
  static const std::string marker = ".prendle-";
  size_t at = folder ? 0 : name.rfind(marker);
  if (at == std::string::npos || name.compare(at, marker.size(), marker) != 0 || (!folder && at == 0)) return false;
  if (name[0] != '.') return false;
  std::string rest = name.substr(at + marker.size());
  if (!folder) {
    const size_t dot = rest.find('.');
    if (dot != std::string::npos) {
      if (rest.find('.', dot + 1) != std::string::npos) return false;  // the extension is the last part
      rest.resize(dot);
    }
  }
  pid.clear();
  const size_t dash = rest.find('-');
  if (dash != std::string::npos) {
    pid = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string TempFileName(const fs::path& target, const std::string& unique) {
  // The extension stays last so that anything choosing by name still sees the output's kind.
  std::string name = ".";
  name.append(target.stem().string()).append(".prendle-").append(std::to_string(getpid())).append("-");
  return name.append(unique).append(target.extension().string());
}

std::string RandomLetters() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 generator(std::random_device{}());
  std::string text;
  for (int i = 0; i < 6; ++i) text += letters[generator() % (sizeof letters - 1)];
  return text;
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Removes the temporary files and folders that killed runs left in `folder`, saying so; reports
// the ones of earlier versions, whose writer cannot be told apart from a live one. A leftover is
// taken as abandoned only when its process is gone and nobody holds its lock (a writer in another
// process namespace still does).
void CleanLeftovers(const fs::path& folder) {
  // The folder is read with the C library's calls: the standard library's folder iterator ends the
  // program when it cannot allocate.
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir.get())) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) continue;
    std::string pid;
    const bool isFolder = S_ISDIR(status.st_mode);
    if (!IsTemporaryName(name, isFolder, pid)) continue;
    if (!isFolder && !S_ISREG(status.st_mode)) continue;
    if (pid.empty()) {
      std::fprintf(stderr, "prendle: note: %s looks left by an interrupted run; remove it if no prendle is writing there\n",
                   path.c_str());
      continue;
    }
    if (ProcessAlive(static_cast<pid_t>(std::stol(pid)))) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    struct stat info {};
    const bool ours = fstat(fd, &info) == 0 && info.st_uid == getuid() && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ours && (isFolder ? RemoveTemporaryFolder(path.c_str()) : unlink(path.c_str()) == 0))
      std::fprintf(stderr, "prendle: removed %s, left by an interrupted run\n", path.c_str());
    close(fd);
  }
}

// `a` and `b` are the same file (device and inode), whatever their names.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void RefuseInputs(const std::string& name, const std::vector<std::string>& inputs) {
  for (const auto& input : inputs)
    if (SameFile(name, input))
      throw FileError(name, (input == name ? "is an input" : "is the input " + input) +
                                "; the output never replaces an input (choose another name)");
}

}  // namespace

OutputKind OutputKindOf(const std::string& path) {
  const std::string extension = Lower(fs::path(path).extension().string());
  const bool picture = extension == ".png" || extension == ".jpg" || extension == ".jpeg";
  if (picture && fs::path(path).filename().string().find('%') != std::string::npos) {
    if (SequenceName(fs::path(path).filename().string(), 1).empty())
      throw FileError(path, "not a usable frame-number pattern (write it like frame%04d.png)");
    return OutputKind::Sequence;
  }
  if (picture) return OutputKind::Picture;
  if (extension == ".gif") return OutputKind::Gif;
  if (extension == ".mp4" || extension == ".mkv" || extension == ".mov" || extension == ".webm")
    return OutputKind::Video;
  throw FileError(path, "unknown kind of output (use .mp4, .mkv, .mov, .webm, .gif, a pattern like frame%04d.png, "
                        "or .png/.jpg with --at)");
}

OutputFile::OutputFile(const std::string& path, OutputKind kind, bool force, int sequenceFirst, int sequenceCount,
                       const std::vector<std::string>& inputs)
    : path_(path), kind_(kind), force_(force), sequenceFirst_(sequenceFirst), sequenceCount_(sequenceCount) {
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw FileError(path, "output folder " + folder.string() + " does not exist");
  if (access(folder.c_str(), W_OK) != 0) throw FileError(path, "output folder " + folder.string() + " is not writable");
  const std::string name = target.filename().string();
  if (name.empty()) throw FileError(path, "names a folder, not an output file");
  CleanLeftovers(folder);
  if (kind == OutputKind::Sequence) {
    for (int i = 0; i < sequenceCount; ++i) {
      const fs::path frame = folder / SequenceName(name, sequenceFirst + i);
      RefuseInputs(frame.string(), inputs);
      if (fs::is_directory(frame, error)) throw FileError(frame.string(), "is a folder");
      if (!force && fs::exists(fs::symlink_status(frame, error)))
        throw FileError(frame.string(), "already exists (use --force to overwrite)");
    }
    std::string pattern = (folder / (".prendle-" + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw FileError(path, std::string("cannot create a temporary folder: ") + std::strerror(errno));
    tempPath_ = pattern;
    writePath_ = (fs::path(tempPath_) / name).string();
    registration_ = Register(tempPath_, true);
    fd_ = open(tempPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
    return;
  }
  RefuseInputs(path, inputs);
  if (fs::is_directory(target, error)) throw FileError(path, "is a folder");
  if (!force && fs::exists(fs::symlink_status(target, error)))
    throw FileError(path, "already exists (use --force to overwrite)");
  // An unnamed file in the output's folder, reached by FFmpeg through its /proc name; it disappears
  // with the process unless linked into place. The mode is that of any new file (0666 less umask).
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    writePath_ = "/proc/self/fd/" + std::to_string(fd_);
    if (access(writePath_.c_str(), W_OK) == 0) return;
    close(fd_);  // no /proc to reach it through
    fd_ = -1;
  }
  std::string pattern = (folder / TempFileName(target, "XXXXXX")).string();
  fd_ = mkstemps(pattern.data(), static_cast<int>(target.extension().string().size()));
  if (fd_ < 0) throw FileError(path, std::string("cannot create a temporary file: ") + std::strerror(errno));
  flock(fd_, LOCK_EX);
  tempPath_ = pattern;
  writePath_ = tempPath_;
  registration_ = Register(tempPath_, false);
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Discard() {
  // Without allocating, as it runs from the destructor while a failure unwinds.
  if (!tempPath_.empty()) {
    if (kind_ == OutputKind::Sequence)
      RemoveTemporaryFolder(tempPath_.c_str());
    else
      unlink(tempPath_.c_str());
  }
  Unregister(registration_);
  registration_ = -1;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void OutputFile::CommitFile() {
  auto fail = [this](int why) {
    return FileError(path_, why == EEXIST ? "appeared while rendering; not overwritten (use --force)"
                                          : std::string("cannot move the finished output into place: ") + std::strerror(why));
  };
  if (!tempPath_.empty()) {
    // The temporary file was made with mode 0600; the output gets the usual mode for new files.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(tempPath_.c_str(), 0666 & ~mask);
    if (MoveInto(tempPath_, path_, force_) != 0) throw fail(errno);
    return;
  }
  // Linking fails on an existing name, which is what no --force asks for. With --force the file is
  // linked under a temporary name first and renamed over the old one, so that is replaced in one step.
  if (!force_) {
    if (linkat(AT_FDCWD, writePath_.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) throw fail(errno);
    return;
  }
  const fs::path target(path_);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    const std::string temp = (folder / TempFileName(target, RandomLetters())).string();
    if (linkat(AT_FDCWD, writePath_.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw fail(errno);
    }
    if (rename(temp.c_str(), path_.c_str()) != 0) {
      const int why = errno;
      unlink(temp.c_str());
      throw fail(why);
    }
    return;
  }
}

void OutputFile::Commit() {
  if (kind_ != OutputKind::Sequence) {
    CommitFile();
  } else {
    const fs::path folder = fs::path(path_).has_parent_path() ? fs::path(path_).parent_path() : fs::path(".");
    const std::string name = fs::path(path_).filename().string();
    for (int i = 0; i < sequenceCount_; ++i) {
      const std::string frame = SequenceName(name, sequenceFirst_ + i);
      if (MoveInto((fs::path(tempPath_) / frame).string(), (folder / frame).string(), force_) != 0) {
        const int why = errno;
        throw FileError((folder / frame).string(), why == EEXIST ? "appeared while rendering; not overwritten (use --force)"
                                                                 : std::string("cannot move into place: ") + std::strerror(why));
      }
    }
  }
  committed_ = true;
  Discard();
}

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

int PendingSignal() { return g_pendingSignal; }

void ExitForSignal(int signalNumber) {
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
  _exit(128 + signalNumber);
}
