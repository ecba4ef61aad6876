// A minimal service program for the service-control tests: reports start-pending and
// running, waits for SIGTERM or SIGINT, reports stop-pending and stopped, exits 0.
#include <signal.h>

#include "platform/service_status.h"

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  varnel::ServiceStatusReporter reporter;
  reporter.Report(varnel::ServiceState::StartPending);
  reporter.Report(varnel::ServiceState::Running);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  reporter.Report(varnel::ServiceState::StopPending);
  reporter.Report(varnel::ServiceState::Stopped);
  return 0;
}
