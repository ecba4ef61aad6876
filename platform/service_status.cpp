/*
 * Reports the running service's state over two optional channels, both fixed at construction: a
 * status file rewritten on each report, and a systemd notify datagram. Report updates the
 * check-point counter and the last state under the mutex. It then builds a ServiceStatus for the
 * file and a READY/STOPPING/STATUS message for the socket, and ignores failures on both channels.
 * AllowReportsByGroup takes the same mutex and opens the status file's folder to a group, so that
 * a process of that group can still replace the file.
 */
#include "platform/service_status.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnel {

namespace {

// The value is copied before unsetenv, because unsetenv may invalidate the pointer getenv
// returned. An unset variable gives the empty string, which turns that reporting channel off.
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
  // Stopped is returned after the switch, so a value outside the four listed states also reads as
  // "Stopped".
  return "Stopped";
}

}  // namespace

ServiceStatusReporter::ServiceStatusReporter()
    : statusFile_(TakeEnvironment(kServiceStatusFileVariable)),
      notifySocket_(TakeEnvironment("NOTIFY_SOCKET")) {}

ServiceStatusReporter::ServiceStatusReporter(std::string statusFile, std::string notifySocket)
    : statusFile_(std::move(statusFile)), notifySocket_(std::move(notifySocket)) {}

void ServiceStatusReporter::Report(ServiceState state, int waitHint) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
  // Example: StartPending three times gives check points 1, 2, 3. A following StopPending starts
  // again at 1, and Running or Stopped gives 0. Because lastState_ starts as Stopped, the first
  // pending report is always 1.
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
  // The name must leave at least one zero byte of the zero-initialised sun_path free. A name of
  // sizeof(sun_path) bytes or more is dropped without a report.
  if (notifySocket_.size() >= sizeof(address.sun_path))
    return;
  std::memcpy(address.sun_path, notifySocket_.data(), notifySocket_.size());
  // "@name" is a socket in the abstract namespace: its name starts with a zero byte.
  if (address.sun_path[0] == '@')
    address.sun_path[0] = '\0';
  // The length covers only the name's bytes and no terminator. For an abstract name every byte
  // within the length belongs to the name.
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

void ServiceStatusReporter::AllowReportsByGroup(gid_t gid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (statusFile_.empty())
    return;
  // The folder is everything before the last slash, or "." for a bare file name. Example:
  // "/run/x/status" gives "/run/x". A uid of -1 leaves the owner unchanged.
  const size_t slash = statusFile_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : statusFile_.substr(0, slash);
  if (::chown(folder.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
      ::chmod(folder.c_str(), 0775) != 0) {
    throw ServiceControlError(ErrnoText("Cannot hand \"" + folder + "\" over", errno));
  }
}

}  // namespace varnel
