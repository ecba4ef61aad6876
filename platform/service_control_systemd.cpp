// The systemd back end: a unit file of Type=notify, driven through `systemctl`.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "platform/process_runner.h"
#include "platform/service_control.h"
#include "platform/service_unit.h"

namespace varnel {

namespace {

std::string TrimLineEnds(std::string text) {
  // Only trailing newlines, carriage returns and spaces go, so "active \r\n" becomes "active".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(const std::string& root)
      : unitDirectory_(root + "/etc/systemd/system"),
        packageUnitDirectories_{root + "/lib/systemd/system", root + "/usr/lib/systemd/system"} {}

  const char* BackendName() const override { return "systemd"; }

  void Install(const ServiceRegistration& registration) override {
    CheckInstallable(*this, registration);
    CreateDirectories(unitDirectory_);
    const std::string unit =
        SystemdUnitText(ServiceUnitFor(registration.displayName, registration.programPath));
    // The unit is written atomically, so systemd never reads a half-written unit.
    WriteFileAtomically(UnitPath(registration.name), unit);
    // If the reload or the enable fails, the unit file is removed and systemd is reloaded again so
    // no registration is left behind, and then the original error is rethrown.
    try {
      Systemctl({"daemon-reload"});
      if (registration.autoStart)
        Systemctl({"enable", UnitName(registration.name)});
    } catch (...) {
      std::remove(UnitPath(registration.name).c_str());
      RunProgram({"systemctl", "daemon-reload"});
      throw;
    }
  }

  void Uninstall(const std::string& name) override {
    if (!IsInstalled(name))
      throw ServiceControlError(kErrorServiceDoesNotExist);
    // A service that is installed but has no file in unitDirectory_ came from a vendor folder.
    if (::access(UnitPath(name).c_str(), F_OK) != 0) {
      throw ServiceControlError("The service \"" + name +
                                "\" was installed by a package; remove the package instead.");
    }
    // The unit is disabled before its file goes, and the reload afterwards makes systemd drop it.
    Systemctl({"disable", UnitName(name)});
    if (std::remove(UnitPath(name).c_str()) != 0) {
      throw ServiceControlError(ErrnoText("Cannot remove \"" + UnitPath(name) + "\"", errno));
    }
    Systemctl({"daemon-reload"});
  }

  // Installed by INSTALL (/etc/systemd/system) or by the package (the vendor unit folders).
  bool IsInstalled(const std::string& name) override {
    CheckServiceName(name);
    if (::access(UnitPath(name).c_str(), F_OK) == 0)
      return true;
    for (const auto& directory : packageUnitDirectories_) {
      if (::access((directory + "/" + UnitName(name)).c_str(), F_OK) == 0)
        return true;
    }
    return false;
  }

  void Start(const std::string& name) override {
    // QueryStatus also throws when the service is not installed.
    if (QueryStatus(name).state != ServiceState::Stopped) {
      throw ServiceControlError(kErrorAlreadyRunning);
    }
    // With --no-block, systemctl returns once the job is queued, and QueryStatus reports
    // start-pending while the job waits.
    Systemctl({"start", "--no-block", UnitName(name)});
  }

  void Stop(const std::string& name) override {
    if (QueryStatus(name).state == ServiceState::Stopped)
      throw ServiceControlError(kErrorNotActive);
    Systemctl({"stop", "--no-block", UnitName(name)});
  }

  void RequestStatistics(const std::string& name) override {
    if (QueryStatus(name).state != ServiceState::Running)
      throw ServiceControlError(kErrorNotActive);
    Systemctl({"kill", "--signal=USR1", UnitName(name)});
  }

  ServiceStatus QueryStatus(const std::string& name) override {
    if (!IsInstalled(name))
      throw ServiceControlError(kErrorServiceDoesNotExist);
    // systemctl show prints one Key=value line per property requested, such as
    // "ActiveState=active".
    const CommandResult result =
        Systemctl({"show", "--property=LoadState,ActiveState,MainPID,Job", UnitName(name)});
    std::map<std::string, std::string> values;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) {
        values[line.substr(0, equals)] = TrimLineEnds(line.substr(equals + 1));
      }
    }
    // operator[] inserts empty strings for missing keys, so an absent property reads as "".
    if (values["LoadState"] == "not-found")
      throw ServiceControlError(kErrorServiceDoesNotExist);
    const std::string& active = values["ActiveState"];
    // A start queued by `systemctl start --no-block` leaves the unit inactive until systemd runs
    // the job; a stop job on a unit that does not run ends at once, so a job there starts it.
    const bool jobQueued = !values["Job"].empty() && values["Job"] != "0";
    ServiceStatus status;
    // "activating", or "failed" with Job "42", gives start-pending; "inactive" with Job "0" or
    // empty keeps the default stopped state.
    if (active == "activating" || ((active == "inactive" || active == "failed") && jobQueued)) {
      status.state = ServiceState::StartPending;
    } else if (active == "active" || active == "reloading") {
      status.state = ServiceState::Running;
    } else if (active == "deactivating") {
      status.state = ServiceState::StopPending;
    }
    status.waitHint = kServiceWaitHint;
    if (status.state != ServiceState::Stopped) {
      // The process id is filled in only for a state other than stopped; atol of an empty value
      // gives 0.
      status.processId = static_cast<pid_t>(std::atol(values["MainPID"].c_str()));
    }
    return status;
  }

 private:
  static std::string UnitName(const std::string& name) { return name + ".service"; }
  std::string UnitPath(const std::string& name) const {
    return unitDirectory_ + "/" + UnitName(name);
  }

  // The arguments are taken by value so that "systemctl" can be put in front.
  static CommandResult Systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "systemctl");
    CommandResult result = RunProgram(arguments);
    if (result.exitCode != 0) {
      // A non-zero exit becomes the error, with systemctl's standard error as the text, or the
      // exit code when it printed nothing.
      std::string text = TrimLineEnds(result.errors);
      if (text.empty())
        text = "systemctl failed with exit code " + std::to_string(result.exitCode);
      throw ServiceControlError(text);
    }
    return result;
  }

  std::string unitDirectory_;
  std::vector<std::string> packageUnitDirectories_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeSystemdServiceControl(const std::string& root) {
  return std::make_unique<SystemdServiceControl>(root);
}

}  // namespace varnel
