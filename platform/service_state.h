#pragma once
// The state of a service as both sides of the service-control layer see it: the registration
// constants, the states and their texts, the status record and the status file that the
// built-in back end and the running service share. Below service_control.h and
// service_status.h, which both build on it.

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "platform/program_names.h"

namespace varnel {

// The Varnel service program's registration (its name and user: program_names.h).
inline constexpr const char* kServiceDisplayName = "Varnel DNS Server ";
// Milliseconds the service promises between two status reports while pending.
inline constexpr int kServiceWaitHint = 5000;

// Name of the environment variable through which the built-in launcher passes the status file.
inline constexpr const char* kServiceStatusFileVariable = "VARNEL_SERVICE_STATUS_FILE";

enum class ServiceState { Stopped, StartPending, StopPending, Running };

// "stopped", "start-pending", "stop-pending", "running"; ParseServiceState reads them back
// (anything else reads as Stopped).
const char* ServiceStateText(ServiceState state);
ServiceState ParseServiceState(const std::string& text);

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  int checkPoint = 0;
  int waitHint = 0;
  pid_t processId = 0;  // 0 when not running
};

// A failed service-control request; what() is the text shown to the administrator.
class ServiceControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a status file as WriteServiceStatusFile writes it; throws ServiceControlError when it
// cannot be read. A damaged number reads as 0.
ServiceStatus ReadServiceStatusFile(const std::string& path);
// Writes `status` to `path` atomically (see WriteFileAtomically).
void WriteServiceStatusFile(const std::string& path, const ServiceStatus& status);

// Writes `content` to a new file beside `path` (created exclusively, so a name planted there
// beforehand is never followed) and renames it over `path`. Throws ServiceControlError.
void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0644);

// "<what>: <strerror(error)>".
std::string ErrnoText(const std::string& what, int error);

}  // namespace varnel
