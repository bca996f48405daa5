// The one kind of failure the command reports: a single line that names the file and the reason.
#pragma once

#include <stdexcept>
#include <string>

struct CliError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown between frames once SIGINT, SIGTERM or SIGHUP has arrived; carries the signal number.
struct Interrupted {
  int signalNumber;
};

// "name: reason", the shape of every message.
inline CliError FileError(const std::string& path, const std::string& reason) {
  return CliError(path + ": " + reason);
}
