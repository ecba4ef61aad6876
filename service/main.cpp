// VarnelServer: the DNS service program. With "/INSTALL" or "/UNINSTALL" it registers or
// removes the service "DNSService" and ends. Without switches it runs the service in the
// foreground: start sequence, serve, and on SIGTERM, SIGINT or SIGHUP (the terminal closed) the
// stop sequence; exit 0, or non-zero when the start or the stop failed.

#include <signal.h>

#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/program_dir.h"
#include "platform/service_control.h"
#include "platform/service_status.h"
#include "service/command_line.h"
#include "service/dns_service.h"

namespace {

int RunService() {
  using varnel::ServiceState;
  // The stop signals are taken by sigwait below; every thread created later inherits the
  // blocked mask, so no other thread is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // A closed terminal would otherwise end the process without the stop sequence, losing the
  // buffered query rows.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  varnel::ServiceStatusReporter reporter;
  reporter.Report(ServiceState::StartPending);
  try {
    varnel::TDNSService service(varnel::ProgramDirectory());
    try {
      service.ServiceStart();
    } catch (const std::exception& e) {
      varnel::WriteEventLogError(std::string("Service failed on start: ") + e.what());
      reporter.Report(ServiceState::Stopped);
      return 1;
    }
    // A stop requested while the start ran is handled at once: reporting running in between
    // would tell a manager that has already seen stop-pending that the stop failed.
    sigset_t pending;
    sigemptyset(&pending);
    const bool stopRequested = sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 ||
                                                             sigismember(&pending, SIGINT) == 1 ||
                                                             sigismember(&pending, SIGHUP) == 1);
    if (!stopRequested)
      reporter.Report(ServiceState::Running);

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    reporter.Report(ServiceState::StopPending);
    try {
      service.ServiceStop();
    } catch (const std::exception& e) {
      varnel::WriteEventLogError(std::string("Service failed on stop: ") + e.what());
      reporter.Report(ServiceState::Stopped);
      return 1;
    }
  } catch (const std::exception& e) {
    // The components could not be created.
    varnel::WriteEventLogError(std::string("Service failed on start: ") + e.what());
    reporter.Report(ServiceState::Stopped);
    return 1;
  }
  reporter.Report(ServiceState::Stopped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the debug log's date and time follow the environment's locale.
  std::setlocale(LC_TIME, "");
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const varnel::ServiceSwitches switches = varnel::ParseServiceSwitches(arguments);
  if (switches.install || switches.uninstall) {
    try {
      auto control = varnel::ServiceControl::ForThisMachine();
      return varnel::RunInstallSwitch(*control, switches.install, switches.silent,
                                      varnel::ProgramPath(), std::cout, std::cerr);
    } catch (const std::exception& e) {
      std::cerr << "Service \"" << varnel::kServiceDisplayName << "\" failed to "
                << (switches.install ? "install" : "uninstall") << " with error: \"" << e.what()
                << "\"" << std::endl;
      return 1;
    }
  }
  return RunService();
}
