#include "platform/service_status.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnel {

namespace {

std::string TakeEnvironment(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value ? value : "";
  ::unsetenv(name);
  return text;
}

const char* StatusText(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return "Starting";
    case ServiceState::Running:
      return "Running";
    case ServiceState::StopPending:
      return "Stopping";
    case ServiceState::Stopped:
      break;
  }
  return "Stopped";
}

}  // namespace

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

ServiceStatusReporter::ServiceStatusReporter()
    : statusFile_(TakeEnvironment(kServiceStatusFileVariable)),
      notifySocket_(TakeEnvironment("NOTIFY_SOCKET")) {}

ServiceStatusReporter::ServiceStatusReporter(std::string statusFile, std::string notifySocket)
    : statusFile_(std::move(statusFile)), notifySocket_(std::move(notifySocket)) {}

void ServiceStatusReporter::Report(ServiceState state, int waitHint) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
  checkPoint_ = pending ? (state == lastState_ ? checkPoint_ + 1 : 1) : 0;
  lastState_ = state;
  if (!statusFile_.empty()) {
    ServiceStatus status;
    status.state = state;
    status.checkPoint = checkPoint_;
    status.waitHint = waitHint;
    status.processId = state == ServiceState::Stopped ? 0 : ::getpid();
    try {
      WriteServiceStatusFile(statusFile_, status);
    } catch (const std::exception&) {
      // A status that cannot be written must not stop the service.
    }
  }
  if (!notifySocket_.empty()) {
    std::string message;
    if (state == ServiceState::Running)
      message += "READY=1\n";
    if (state == ServiceState::StopPending)
      message += "STOPPING=1\n";
    message += "STATUS=";
    message += StatusText(state);
    Notify(message);
  }
}

void ServiceStatusReporter::Notify(const std::string& message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (notifySocket_.size() >= sizeof(address.sun_path))
    return;
  std::memcpy(address.sun_path, notifySocket_.data(), notifySocket_.size());
  // "@name" is a socket in the abstract namespace: its name starts with a zero byte.
  if (address.sun_path[0] == '@')
    address.sun_path[0] = '\0';
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // Failures are ignored: systemd then times the start out, which reports the fault.
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

void WriteServiceStatusFile(const std::string& path, const ServiceStatus& status) {
  std::ostringstream text;
  text << "State=" << ServiceStateText(status.state) << "\n"
       << "CheckPoint=" << status.checkPoint << "\n"
       << "WaitHint=" << status.waitHint << "\n"
       << "ProcessId=" << status.processId << "\n";
  const std::string content = text.str();
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw ServiceControlError("Cannot write \"" + temporary + "\": " + std::strerror(errno));
  }
  const ssize_t written = ::write(fd, content.data(), content.size());
  const int writeError = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(content.size())) {
    ::unlink(temporary.c_str());
    throw ServiceControlError("Cannot write \"" + temporary + "\": " + std::strerror(writeError));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    throw ServiceControlError("Cannot replace \"" + path + "\": " + std::strerror(renameError));
  }
}

ServiceStatus ReadServiceStatusFile(const std::string& path) {
  std::ifstream file(path);
  if (!file)
    throw ServiceControlError("Cannot read \"" + path + "\": " + std::strerror(errno));
  ServiceStatus status;
  std::string line;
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
