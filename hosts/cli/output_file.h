// Where the output goes and how it gets there without losing anything. A single file is written as
// an unnamed file in its folder (O_TMPFILE) and linked under its name only when complete, so a run
// that is killed leaves nothing at all; where the file system cannot do that, and for a picture
// sequence, it is written under a temporary name (.NAME.prendle-PID-XXXXXX.EXT, a folder
// .prendle-PID-XXXXXX) and moved into place. Such names carry the writer's process id and are locked
// while it runs, so a later run in the folder removes what a killed one left. The output never
// replaces an existing file unless asked, and never one of the inputs.
#pragma once

#include <string>
#include <vector>

enum class OutputKind { Video, Gif, Sequence, Picture };

// The kind chosen by the output's name; throws CliError for a name we cannot write.
OutputKind OutputKindOf(const std::string& path);

class OutputFile {
 public:
  // Checks the folder and the final names (for a sequence, the names of frames first..first+count-1)
  // against existing files and against `inputs` (compared as files, not names), removes what killed
  // runs left in the folder, then makes the temporary file or, for a sequence, a temporary folder.
  // Throws CliError.
  OutputFile(const std::string& path, OutputKind kind, bool force, int sequenceFirst = 1, int sequenceCount = 0,
             const std::vector<std::string>& inputs = {});
  // Removes what was written unless Commit succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& FinalPath() const { return path_; }
  // The name to write to: the temporary file (for an unnamed one, its /proc/self/fd name), or the
  // pattern inside the temporary folder.
  const std::string& WritePath() const { return writePath_; }
  // Moves the finished output into place. Throws CliError.
  void Commit();

 private:
  void Discard();
  void CommitFile();

  std::string path_;
  OutputKind kind_;
  bool force_;
  int sequenceFirst_;
  int sequenceCount_;
  std::string tempPath_;  // a named temporary file or folder; empty for an unnamed file
  std::string writePath_;
  int fd_ = -1;           // the unnamed file, or the lock on the named file or folder
  int registration_ = -1;
  bool committed_ = false;
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP: the first one asks the run to stop between
// frames (see PendingSignal); a second one removes the temporary files at once and exits.
void InstallInterruptHandlers();
// The signal that asked the run to stop, or 0.
int PendingSignal();
// Ends the process the way the signal would have, after the temporary files are gone.
[[noreturn]] void ExitForSignal(int signalNumber);
