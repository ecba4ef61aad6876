#pragma once
// The service program's switches: "INSTALL", "UNINSTALL", "SILENT", "CHECK", "HELP" (also "H"
// and "?") and "VERSION", each starting with "/" or "-", in any letter case; CHECK, HELP and
// VERSION also with "--". An argument that starts with "/" or "-" and is none of them is an
// unknown switch; other arguments are ignored.

#include <iosfwd>
#include <string>
#include <vector>

namespace varnel {

class ServiceControl;

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool check = false;
  bool help = false;
  bool version = false;
  std::string unknown;  // the first unknown switch, as given
};

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments);

// The switches and what they do, for --help and after an unknown switch.
void PrintUsage(std::ostream& out, const std::string& programName);

// Registers (install true) or removes the service "DNSService" for `programPath` through
// `control`. Success writes "Service installed successfully" / "Service uninstalled
// successfully" to `out` unless silent; failure writes
// "Service "<display name>" failed to install with error: "<text>"" (or "uninstall") to `err`,
// silent or not. Returns the process exit code (0 on success).
int RunInstallSwitch(ServiceControl& control, bool install, bool silent,
                     const std::string& programPath, std::ostream& out, std::ostream& err);

// Checks the handed zone files in `folder` as the running service reads them and writes one
// line per file (zone name and record count) and one per line that cannot be read (line
// number, reason, the line) or holds a record that cannot be sent (a warning) to `out`, then
// a summary. Returns 0 when no file would answer
// "Server failure" (also when the folder does not exist: there are no handed zones), 1 when
// one would, 2 when the folder cannot be read.
int RunCheckSwitch(const std::string& folder, std::ostream& out, std::ostream& err);

}  // namespace varnel
