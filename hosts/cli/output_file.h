// Where the output goes and how it gets there without losing anything: the output is written under
// a temporary name in its own folder and renamed into place only when complete, never over an
// existing file unless asked. A run that fails or is interrupted leaves nothing under the final name.
#pragma once

#include <string>

enum class OutputKind { Video, Gif, Sequence, Picture };

// The kind chosen by the output's name; throws CliError for a name we cannot write.
OutputKind OutputKindOf(const std::string& path);

class OutputFile {
 public:
  // Checks the folder and the final names (for a sequence, the names of frames first..first+count-1),
  // then makes the temporary file or, for a sequence, a temporary folder. Throws CliError.
  OutputFile(const std::string& path, OutputKind kind, bool force, int sequenceFirst = 1, int sequenceCount = 0);
  // Removes what was written unless Commit succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& FinalPath() const { return path_; }
  // The name to write to: the temporary file, or the pattern inside the temporary folder.
  const std::string& WritePath() const { return writePath_; }
  // Moves the finished output into place. Throws CliError.
  void Commit();

 private:
  void Discard();

  std::string path_;
  OutputKind kind_;
  bool force_;
  int sequenceFirst_;
  int sequenceCount_;
  std::string tempPath_;  // file or folder
  std::string writePath_;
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
