/*
 * Provides the text form of each service state and reads and writes the key=value status file.
 * Writes go through a temporary file and a rename, so a reader sees either the old contents or the
 * new ones.
 */
#include "platform/service_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnel {

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

const char* ServiceStateText(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return "start-pending";
    case ServiceState::Running:
      return "running";
    case ServiceState::StopPending:
      return "stop-pending";
    case ServiceState::Stopped:
      break;
  }
  // Stopped and any value outside the three named states read as "stopped", and ParseServiceState
  // maps unknown text to Stopped.
  return "stopped";
}

ServiceState ParseServiceState(const std::string& text) {
  if (text == "start-pending")
    return ServiceState::StartPending;
  if (text == "running")
    return ServiceState::Running;
  if (text == "stop-pending")
    return ServiceState::StopPending;
  return ServiceState::Stopped;
}

void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary name carries the process id, so two processes writing the same path at once use
  // different files.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  // With O_EXCL and O_NOFOLLOW, an existing file or link at the temporary name is never opened or
  // followed.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Left behind by an earlier process with the same id; whatever it is, it is not followed.
    ::unlink(temporary.c_str());
    fd = ::open(temporary.c_str(), flags, mode);
  }
  if (fd < 0)
    throw ServiceControlError(ErrnoText("Cannot write \"" + temporary + "\"", errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      // A write of zero bytes is reported as ENOSPC.
      const int error = written < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw ServiceControlError(ErrnoText("Cannot write \"" + temporary + "\"", error));
    }
    done += static_cast<size_t>(written);
  }
  ::close(fd);
  // rename replaces `path` in one step within a file system, and on failure the temporary file is
  // removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw ServiceControlError(ErrnoText("Cannot replace \"" + path + "\"", error));
  }
}

void WriteServiceStatusFile(const std::string& path, const ServiceStatus& status) {
  std::ostringstream text;
  text << "State=" << ServiceStateText(status.state) << "\n"
       << "CheckPoint=" << status.checkPoint << "\n"
       << "WaitHint=" << status.waitHint << "\n"
       << "ProcessId=" << status.processId << "\n";
  WriteFileAtomically(path, text.str());
}

ServiceStatus ReadServiceStatusFile(const std::string& path) {
  std::ifstream file(path);
  // A missing file throws, which the built-in back end's CurrentStatus turns into the stopped
  // state.
  if (!file)
    throw ServiceControlError(ErrnoText("Cannot read \"" + path + "\"", errno));
  ServiceStatus status;
  std::string line;
  // Keys may come in any order; unknown keys and lines without '=' are skipped, and keys that are
  // missing keep the ServiceStatus defaults.
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    try {
      if (key == "State") {
        status.state = ParseServiceState(value);
      } else if (key == "CheckPoint") {
        status.checkPoint = std::stoi(value);
      } else if (key == "WaitHint") {
        status.waitHint = std::stoi(value);
      } else if (key == "ProcessId") {
        status.processId = static_cast<pid_t>(std::stol(value));
      }
    } catch (const std::exception&) {
      // A damaged number reads as 0.
    }
  }
  return status;
}

}  // namespace varnel
