// A minimal service program for the service-control tests: reports start-pending and
// running, waits for SIGTERM or SIGINT, reports stop-pending and stopped, exits 0. Each SIGUSR1
// appends a line "statistics" to the file named by VARNEL_FAKE_SERVICE_SIGNALS, when set.
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "platform/service_status.h"

int main() {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGUSR1);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  const char* signalLog = std::getenv("VARNEL_FAKE_SERVICE_SIGNALS");
  varnel::ServiceStatusReporter reporter;
  reporter.Report(varnel::ServiceState::StartPending);
  reporter.Report(varnel::ServiceState::Running);
  int signal = 0;
  while (sigwait(&handled, &signal) != 0 || signal == SIGUSR1) {
    if (signal == SIGUSR1 && signalLog != nullptr)
      std::ofstream(signalLog, std::ios::app) << "statistics\n";
    signal = 0;
  }
  reporter.Report(varnel::ServiceState::StopPending);
  reporter.Report(varnel::ServiceState::Stopped);
  return 0;
}
