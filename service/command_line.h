#pragma once
// The service program's switches: "INSTALL", "UNINSTALL" and "SILENT", each starting with
// "/" or "-", in any letter case. Other arguments are ignored.

#include <iosfwd>
#include <string>
#include <vector>

namespace varnel {

class ServiceControl;

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments);

// Registers (install true) or removes the service "DNSService" for `programPath` through
// `control`. Success writes "Service installed successfully" / "Service uninstalled
// successfully" to `out` unless silent; failure writes
// "Service "<display name>" failed to install with error: "<text>"" (or "uninstall") to `err`,
// silent or not. Returns the process exit code (0 on success).
int RunInstallSwitch(ServiceControl& control, bool install, bool silent,
                     const std::string& programPath, std::ostream& out, std::ostream& err);

}  // namespace varnel
