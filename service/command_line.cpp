/*
 * Parses the service's command-line switches and runs the install, uninstall and zone-check
 * actions, returning process exit codes. IsSwitch does a case-insensitive, whole-word match after
 * stripping one leading "/" or "-", or "--" where allowed. ParseServiceSwitches sets one flag per
 * matching argument and remembers only the first unrecognised switch. RunInstallSwitch and
 * RunCheckSwitch turn exceptions from ServiceControl and CheckZoneFolder into messages on `err`
 * and exit codes.
 */
#include "service/command_line.h"

#include <cctype>
#include <cerrno>
#include <ostream>
#include <system_error>

#include "platform/service_control.h"
#include "zonefiles/zone_check.h"

namespace varnel {

namespace {

// An argument starting with "/" or "-" (at least one more character) is a switch.
bool IsSwitchArgument(const std::string& argument) {
  // A lone "/" or "-" is too short and is treated as an ordinary argument, which the parser
  // ignores.
  return argument.size() >= 2 && (argument[0] == '/' || argument[0] == '-');
}

// The switch's name in upper case without its "/" or "-"; "--" counts as the prefix only
// where `doubleDash` allows it (the switches older than the GNU forms keep one character).
bool IsSwitch(const std::string& argument, const char* name, bool doubleDash) {
  if (!IsSwitchArgument(argument))
    return false;
  // Without `doubleDash`, "--install" keeps a leading "-" in the text and fails the match; "-help"
  // still matches where `doubleDash` is set, because start falls back to 1.
  const size_t start = doubleDash && argument.rfind("--", 0) == 0 ? 2 : 1;
  const std::string text = argument.substr(start);
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    // Compares each upper-cased character against `name`, which must therefore be written in upper
    // case; non-letters such as "?" pass through toupper unchanged.
    if (i >= text.size() ||
        std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(name[i])) {
      return false;
    }
  }
  // The text must end exactly where the name ends, so "/INSTALLX" is no match.
  return i == text.size();
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments) {
  ServiceSwitches switches;
  for (const auto& argument : arguments) {
    if (IsSwitch(argument, "INSTALL", false)) {
      switches.install = true;
    } else if (IsSwitch(argument, "UNINSTALL", false)) {
      switches.uninstall = true;
    } else if (IsSwitch(argument, "SILENT", false)) {
      switches.silent = true;
    } else if (IsSwitch(argument, "CHECK", true)) {
      switches.check = true;
    } else if (IsSwitch(argument, "HELP", true) || IsSwitch(argument, "H", false) ||
               IsSwitch(argument, "?", false)) {
      switches.help = true;
    } else if (IsSwitch(argument, "VERSION", true)) {
      switches.version = true;
    } else if (IsSwitchArgument(argument) && switches.unknown.empty()) {
      switches.unknown = argument;
    }
  }
  return switches;
}

void PrintUsage(std::ostream& out, const std::string& programName) {
  out << "Usage: " << programName << " [switch]\n"
      << "Without a switch the DNS service runs in the foreground until SIGTERM, SIGINT or "
         "SIGHUP.\n"
      << "  /INSTALL     register the service \"" << kServiceName
      << "\" (started with the system)\n"
      << "  /UNINSTALL   remove the service\n"
      << "  /SILENT      with /INSTALL or /UNINSTALL: no message on success\n"
      << "  /CHECK       check the handed zone files (Zones/Handed beside the program) and\n"
      << "               exit; non-zero when a zone would answer \"Server failure\"\n"
      << "  /HELP        print this text and exit\n"
      << "  /VERSION     print the version and exit\n"
      << "Switches may start with \"/\" or \"-\", in any letter case; /CHECK, /HELP and\n"
      << "/VERSION also with \"--\" (--check, --help, --version).\n";
}

int RunInstallSwitch(ServiceControl& control, bool install, bool silent,
                     const std::string& programPath, std::ostream& out, std::ostream& err) {
  try {
    if (install) {
      control.Install(ServiceRegistration{kServiceName, kServiceDisplayName, programPath, true});
    } else {
      control.Uninstall(kServiceName);
    }
  } catch (const std::exception& e) {
    err << "Service \"" << kServiceDisplayName << "\" failed to "
        << (install ? "install" : "uninstall") << " with error: \"" << e.what() << "\""
        << std::endl;
    return 1;
  }
  if (!silent) {
    out << (install ? "Service installed successfully" : "Service uninstalled successfully")
        << std::endl;
  }
  return 0;
}

int RunCheckSwitch(const std::string& folder, std::ostream& out, std::ostream& err) {
  std::vector<TclZoneFileCheck> checks;
  try {
    checks = CheckZoneFolder(folder);
  } catch (const std::system_error& e) {
    // A missing folder counts as having no handed zones and succeeds; any other std::system_error
    // gives exit code 2, and other exception types are not caught here.
    if (e.code().value() == ENOENT) {
      out << "No folder " << folder << ": no handed zones." << std::endl;
      return 0;
    }
    err << e.what() << std::endl;
    return 2;
  }
  size_t failing = 0;
  for (const TclZoneFileCheck& check : checks) {
    out << check.fileName << ": zone "
        << (check.zoneName.empty() ? "(none: the file name gives no zone name)" : check.zoneName);
    if (!check.readError.empty()) {
      out << ", cannot be read: " << check.readError;
    } else {
      out << ", " << check.recordCount << (check.recordCount == 1 ? " record" : " records");
      if (!check.problems.empty()) {
        out << ", " << check.problems.size()
            << (check.problems.size() == 1 ? " bad line" : " bad lines");
      }
    }
    // Only Fails() decides the failure suffix and the failing count; unsendable-record warnings
    // are printed but do not add to that count.
    out << (check.Fails() ? ": answers \"Server failure\"" : "") << "\n";
    for (const TclZoneLineProblem& problem : check.problems) {
      out << "  line " << problem.lineNumber << ": " << problem.reason << ": \"" << problem.line
          << "\"\n";
    }
    for (const TclZoneLineProblem& problem : check.unsendable) {
      out << "  line " << problem.lineNumber << ": warning: " << problem.reason << ": \""
          << problem.line << "\"\n";
    }
    if (check.Fails())
      ++failing;
  }
  out << checks.size() << (checks.size() == 1 ? " zone file" : " zone files") << " checked in "
      << folder << ", " << failing << " failing." << std::endl;
  // Example: three files with one failing print "3 zone files checked in <folder>, 1 failing." and
  // return 1.
  return failing == 0 ? 0 : 1;
}

}  // namespace varnel
