#pragma once
// The service side of the service-control layer: the running service program reports its
// states to whoever launched it.
// - Launched by the built-in back end (the launcher sets VARNEL_SERVICE_STATUS_FILE): each
//   report replaces the status file atomically (state, check point, wait hint, process id).
// - Launched by systemd (NOTIFY_SOCKET is set): the notify protocol, READY=1 when running,
//   STOPPING=1 when stopping, STATUS=<text> always, sent as one datagram on a unix socket.
// - Otherwise (a plain run in a shell): reports go nowhere.

#include <mutex>
#include <string>

#include <sys/types.h>

#include "platform/service_state.h"

namespace varnel {

class ServiceStatusReporter {
 public:
  // Reads the launch marker and NOTIFY_SOCKET, and removes them from the environment so that
  // no child process inherits them.
  ServiceStatusReporter();
  // Explicit channels; either may be empty.
  ServiceStatusReporter(std::string statusFile, std::string notifySocket);

  // Reports a state. Pending states count their check point up from 1; steady states report
  // check point 0; every report carries the wait hint. Failures to report are ignored (the
  // service goes on).
  void Report(ServiceState state, int waitHint = kServiceWaitHint);

  // Before the service gives up root: lets group `gid` replace the status file, by giving the
  // folder that holds it to that group (writable by owner and group). Only status files live
  // there. Throws ServiceControlError; does nothing without a status file.
  void AllowReportsByGroup(gid_t gid);

  bool HasStatusFile() const { return !statusFile_.empty(); }
  bool HasNotifySocket() const { return !notifySocket_.empty(); }

 private:
  void WriteStatusFile(const ServiceStatus& status);
  void Notify(const std::string& message);

  std::mutex mutex_;
  std::string statusFile_;
  std::string notifySocket_;
  ServiceState lastState_ = ServiceState::Stopped;
  int checkPoint_ = 0;
};

}  // namespace varnel
