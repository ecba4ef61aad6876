#pragma once
// The service-control layer: registers the service program with the machine's service
// manager, starts and stops it, and reads its state. Two back ends, chosen at run time:
// - systemd, when the machine booted with it (/run/systemd/system exists): a unit
//   "<name>.service" of Type=notify, driven through `systemctl` (found on PATH);
// - built-in, everywhere else: a record file per service under /etc/varnel/services/, the
//   program launched detached, its state in a status file under /run/varnel/.
//
// Test hooks (not meant for production): VARNEL_SERVICE_MANAGER=builtin|systemd forces a back
// end, and VARNEL_SERVICE_ROOT=<dir> roots the system paths above (/etc/..., /run/...) under
// <dir>, so tests never touch the machine's own service records.
//
// The service side reports its states through ServiceStatusReporter (service_status.h); the
// states, the status file and the registration constants are in service_state.h, the unit
// text in service_unit.h.

#include <memory>
#include <string>

#include "platform/service_state.h"

namespace varnel {

// The texts of the failures the administrator meets most.
inline constexpr const char* kErrorServiceExists = "The specified service already exists.";
inline constexpr const char* kErrorServiceDoesNotExist =
    "The specified service does not exist as an installed service.";
inline constexpr const char* kErrorAlreadyRunning =
    "An instance of the service is already running.";
inline constexpr const char* kErrorNotActive = "The service has not been started.";

struct ServiceRegistration {
  std::string name;
  std::string displayName;
  std::string programPath;  // full path of the program file, started without arguments
  bool autoStart = true;    // started at boot
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // The back end for this machine (see the file comment).
  static std::unique_ptr<ServiceControl> ForThisMachine();

  virtual const char* BackendName() const = 0;  // "builtin" or "systemd"

  // Each throws ServiceControlError on failure.
  virtual void Install(const ServiceRegistration& registration) = 0;
  virtual void Uninstall(const std::string& name) = 0;
  virtual bool IsInstalled(const std::string& name) = 0;
  // Requests a start or stop and returns without waiting for it; poll QueryStatus to follow
  // it. Starting a service that runs, or stopping one that does not, fails.
  virtual void Start(const std::string& name) = 0;
  virtual void Stop(const std::string& name) = 0;
  virtual ServiceStatus QueryStatus(const std::string& name) = 0;
  // Sends the running service SIGUSR1, on which it writes its statistics (event log and
  // StatisticsFile, program_dir.h); returns without waiting for them. Fails when the service
  // is not running: before it runs, the signal could reach it before it takes the signal.
  virtual void RequestStatistics(const std::string& name) = 0;
};

// The built-in back end; `root` prefixes its system paths ("" for the real ones).
std::unique_ptr<ServiceControl> MakeBuiltinServiceControl(const std::string& root = "");
// The systemd back end; `root` prefixes the unit directory /etc/systemd/system.
std::unique_ptr<ServiceControl> MakeSystemdServiceControl(const std::string& root = "");

// The checks every back end makes before it installs: a plain file name as service name, a
// full program path, and no service of that name yet. Throws ServiceControlError.
void CheckServiceName(const std::string& name);
void CheckInstallable(ServiceControl& control, const ServiceRegistration& registration);
// Creates `path` with any missing parent. Throws ServiceControlError.
void CreateDirectories(const std::string& path);

// True when this process may install, start and stop services (it runs as root).
bool CanControlServices();

}  // namespace varnel
