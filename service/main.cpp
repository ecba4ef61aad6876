// VarnelServer: the DNS service program. With "/INSTALL" or "/UNINSTALL" it registers or
// removes the service "DNSService" and ends; "/CHECK" checks the handed zone files, "/HELP"
// and "/VERSION" print the usage and the version; an unknown switch prints the usage and
// exits 2. Without switches it runs the service in the foreground: start sequence, serve, and on
// SIGTERM, SIGINT or SIGHUP (the terminal closed) the stop sequence; exit 0, or non-zero when the
// start or the stop failed. SIGUSR1 writes the statistics (event log and statistics file).
// Started as root, it runs as the service user "varnel" once its socket and files are open.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/privileges.h"
#include "platform/program_dir.h"
#include "platform/program_names.h"
#include "platform/service_control.h"
#include "platform/service_status.h"
#include "service/command_line.h"
#include "service/dns_service.h"

namespace {

// Started as root, the service gives up root once its socket is bound and its files are open:
// a fault in code that reads what the network sends then reaches only the service user's
// files. Without that user it says so and goes on as root. False when the change failed.
// Gives the service user what the service goes on writing in the program directory and what
// root created there: the debug log (created empty when missing, so the user can write it),
// the query database and its journal files, the pending query rows, and "Zones" (where the
// cache folder is created). Only entries owned by root and its group change hands, and links
// are left as they are (never followed), so an installation that set owners itself keeps
// them. Failures are ignored: the writes that then fail report themselves.
void HandOverWrittenFiles(const std::string& directory, const varnel::SystemUser& user) {
  const std::string debugLog = directory + "/" + varnel::kDebugLogFile;
  const int fd =
      ::open(debugLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd >= 0)
    ::close(fd);
  const std::string queries = varnel::kQueryDatabaseFile;
  for (const std::string& name :
       {std::string(varnel::kDebugLogFile), queries, queries + "-wal", queries + "-shm",
        queries + "-journal", std::string(varnel::kPendingQueryRowsFile),
        std::string(varnel::kZonesFolder), std::string(varnel::kCachedZonesFolder)}) {
    std::string path = directory;
    path += '/';
    path += name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && info.st_uid == 0 &&
        info.st_gid == 0) {
      (void)::lchown(path.c_str(), user.uid, user.gid);
    }
  }
}

bool DropRoot(varnel::ServiceStatusReporter& reporter, const std::string& directory) {
  if (::geteuid() != 0)
    return true;
  const auto user = varnel::FindSystemUser(varnel::kServiceUser);
  if (!user) {
    varnel::WriteEventLogError(std::string("The service user \"") + varnel::kServiceUser +
                               "\" does not exist; the service goes on as root.");
    return true;
  }
  HandOverWrittenFiles(directory, *user);
  try {
    reporter.AllowReportsByGroup(user->gid);
  } catch (const std::exception& e) {
    // The service runs on; its later states are not reported.
    varnel::WriteEventLogError(e.what());
  }
  try {
    varnel::RunAsUser(*user);
  } catch (const std::exception& e) {
    varnel::WriteEventLogError(std::string("Service failed on start: ") + e.what());
    return false;
  }
  return true;
}

int RunService() {
  using varnel::ServiceState;
  // The stop signals and SIGUSR1 (write the statistics) are taken by sigwait below; every
  // thread created later inherits the blocked mask, so no other thread is interrupted by them.
  sigset_t handledSignals;
  sigemptyset(&handledSignals);
  sigaddset(&handledSignals, SIGTERM);
  sigaddset(&handledSignals, SIGINT);
  // A closed terminal would otherwise end the process without the stop sequence, losing the
  // buffered query rows.
  sigaddset(&handledSignals, SIGHUP);
  sigaddset(&handledSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // What the service creates (query log, debug log, cache files) is not for other users.
  ::umask(027);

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
    if (!DropRoot(reporter, service.ProgramDirectory())) {
      try {
        service.ServiceStop();
      } catch (const std::exception&) {
      }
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

    // Statistics asked for during the start are written here, once the service runs.
    for (;;) {
      int received = 0;
      if (sigwait(&handledSignals, &received) != 0)
        continue;
      if (received != SIGUSR1)
        break;
      service.WriteStatistics();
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
  if (!switches.unknown.empty()) {
    std::cerr << varnel::kServerProgramFile << ": unknown switch \"" << switches.unknown << "\"\n";
    varnel::PrintUsage(std::cerr, varnel::kServerProgramFile);
    return 2;
  }
  if (switches.help) {
    varnel::PrintUsage(std::cout, varnel::kServerProgramFile);
    return 0;
  }
  if (switches.version) {
    std::cout << varnel::kServerProgramFile << " " << VARNEL_VERSION << std::endl;
    return 0;
  }
  if (switches.check) {
    // Reads files only: no service, no root, no settings.
    try {
      return varnel::RunCheckSwitch(varnel::ProgramDirectory() + "/" + varnel::kHandedZonesFolder,
                                    std::cout, std::cerr);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 2;
    }
  }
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
