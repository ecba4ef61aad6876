/*
 * Holds the checks shared by the service back ends and the choice between them. An environment
 * variable can force systemd or builtin; otherwise systemd is used when /run/systemd/system is a
 * directory.
 */
#include "platform/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace varnel {

void CheckServiceName(const std::string& name) {
  // Service names become file names: letters, digits, '_', '-', '.', not starting with '.'.
  bool valid = !name.empty() && name[0] != '.' && name.size() <= 200;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    valid = valid && allowed;
  }
  if (!valid)
    throw ServiceControlError("The name \"" + name + "\" is not a valid service name.");
}

void CheckInstallable(ServiceControl& control, const ServiceRegistration& registration) {
  CheckServiceName(registration.name);
  if (registration.programPath.empty() || registration.programPath[0] != '/')
    throw ServiceControlError("The program path must be a full path.");
  // The check goes through the given back end, so each back end's own notion of installed applies.
  if (control.IsInstalled(registration.name))
    throw ServiceControlError(kErrorServiceExists);
}

void CreateDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error)
    throw ServiceControlError("Cannot create \"" + path + "\": " + error.message());
}

std::unique_ptr<ServiceControl> ServiceControl::ForThisMachine() {
  // An unset root gives "", so the back ends use the real system paths.
  const char* rootVariable = std::getenv("VARNEL_SERVICE_ROOT");
  const std::string root = rootVariable ? rootVariable : "";
  const char* forced = std::getenv("VARNEL_SERVICE_MANAGER");
  const std::string backend = forced ? forced : "";
  if (backend == "systemd")
    return MakeSystemdServiceControl(root);
  if (backend == "builtin")
    return MakeBuiltinServiceControl(root);
  struct stat info {};
  if (::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode)) {
    return MakeSystemdServiceControl(root);
  }
  return MakeBuiltinServiceControl(root);
}

bool CanControlServices() {
  return ::geteuid() == 0;
}

}  // namespace varnel
