#include "service/command_line.h"

#include <cctype>
#include <ostream>

#include "platform/service_control.h"

namespace varnel {

namespace {

bool IsSwitch(const std::string& argument, const char* name) {
  if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-'))
    return false;
  const std::string text = argument.substr(1);
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= text.size() ||
        std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(name[i])) {
      return false;
    }
  }
  return i == text.size();
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments) {
  ServiceSwitches switches;
  for (const auto& argument : arguments) {
    switches.install = switches.install || IsSwitch(argument, "INSTALL");
    switches.uninstall = switches.uninstall || IsSwitch(argument, "UNINSTALL");
    switches.silent = switches.silent || IsSwitch(argument, "SILENT");
  }
  return switches;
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

}  // namespace varnel
