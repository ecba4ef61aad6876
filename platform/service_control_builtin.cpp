// The built-in back end: a record file per service, the program launched detached, its state
// in a status file that the service replaces with each report.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "platform/process_runner.h"
#include "platform/service_control.h"

extern char** environ;

namespace varnel {

namespace {

namespace fs = std::filesystem;

std::string StripDeleted(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

// True when `pid` is a live (not zombie) process running the program file `program`.
bool IsServiceProcess(pid_t pid, const std::string& program) {
  if (pid <= 0)
    return false;
  if (::kill(pid, 0) != 0 && errno != EPERM)
    return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') {
      return false;
    }
  }
  // A reused process id belongs to another program: compare the program file.
  std::error_code error;
  const fs::path exe = fs::read_symlink(proc + "/exe", error);
  if (error)
    return true;  // not readable (no permission): trust the process id
  fs::path expected = fs::weakly_canonical(program, error);
  if (error)
    expected = program;
  return StripDeleted(exe.string()) == expected.string();
}

std::map<std::string, std::string> ReadKeyValueFile(const std::string& path) {
  std::ifstream file(path);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(file, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

class BuiltinServiceControl : public ServiceControl {
 public:
  explicit BuiltinServiceControl(const std::string& root)
      : recordDirectory_(root + "/etc/varnel/services"), statusDirectory_(root + "/run/varnel") {}

  const char* BackendName() const override { return "builtin"; }

  void Install(const ServiceRegistration& registration) override {
    CheckInstallable(*this, registration);
    CreateDirectories(recordDirectory_);
    std::string record;
    record += "Name=" + registration.name + "\n";
    record += "DisplayName=" + registration.displayName + "\n";
    record += "Command=" + registration.programPath + "\n";
    record += std::string("StartType=") + (registration.autoStart ? "auto" : "demand") + "\n";
    WriteFileAtomically(RecordPath(registration.name), record);
  }

  void Uninstall(const std::string& name) override {
    CheckServiceName(name);
    if (::unlink(RecordPath(name).c_str()) != 0) {
      if (errno == ENOENT)
        throw ServiceControlError(kErrorServiceDoesNotExist);
      throw ServiceControlError(ErrnoText("Cannot remove \"" + RecordPath(name) + "\"", errno));
    }
  }

  bool IsInstalled(const std::string& name) override {
    CheckServiceName(name);
    return ::access(RecordPath(name).c_str(), F_OK) == 0;
  }

  void Start(const std::string& name) override {
    const std::string program = Command(name);
    if (CurrentStatus(name, program).state != ServiceState::Stopped) {
      throw ServiceControlError(kErrorAlreadyRunning);
    }
    CreateDirectories(statusDirectory_);
    Launch(program, StatusPath(name));
  }

  void Stop(const std::string& name) override {
    const std::string program = Command(name);
    const ServiceStatus status = CurrentStatus(name, program);
    if (status.state == ServiceState::Stopped)
      throw ServiceControlError(kErrorNotActive);
    // Stop-pending is recorded before the signal, as a service manager does once it has passed
    // the stop control on: a poll right after this call never reads the old running state. The
    // service's own reports follow it.
    ServiceStatus stopping = status;
    stopping.state = ServiceState::StopPending;
    stopping.checkPoint = 1;
    stopping.waitHint = kServiceWaitHint;
    bool recorded = true;
    try {
      WriteServiceStatusFile(StatusPath(name), stopping);
    } catch (const ServiceControlError&) {
      recorded = false;  // the stop itself matters more than its report
    }
    if (::kill(status.processId, SIGTERM) != 0) {
      const int error = errno;
      // The signal did not reach the service: its state is the one it had.
      if (recorded) {
        try {
          WriteServiceStatusFile(StatusPath(name), status);
        } catch (const ServiceControlError&) {
        }
      }
      throw ServiceControlError(ErrnoText("Cannot stop the service", error));
    }
  }

  ServiceStatus QueryStatus(const std::string& name) override {
    return CurrentStatus(name, Command(name));
  }

  void RequestStatistics(const std::string& name) override {
    // CurrentStatus has checked that the process runs the recorded program: the signal never
    // reaches another process through a stale or planted status file.
    const ServiceStatus status = CurrentStatus(name, Command(name));
    if (status.state != ServiceState::Running)
      throw ServiceControlError(kErrorNotActive);
    if (::kill(status.processId, SIGUSR1) != 0)
      throw ServiceControlError(ErrnoText("Cannot ask the service for its statistics", errno));
  }

 private:
  std::string RecordPath(const std::string& name) const { return recordDirectory_ + "/" + name; }
  std::string StatusPath(const std::string& name) const {
    return statusDirectory_ + "/" + name + ".status";
  }

  std::string Command(const std::string& name) {
    if (!IsInstalled(name))
      throw ServiceControlError(kErrorServiceDoesNotExist);
    const auto record = ReadKeyValueFile(RecordPath(name));
    const auto command = record.find("Command");
    if (command == record.end() || command->second.empty()) {
      throw ServiceControlError("The record of the service \"" + name + "\" has no command.");
    }
    return command->second;
  }

  // The status file's state, or stopped when there is none or its process is gone.
  ServiceStatus CurrentStatus(const std::string& name, const std::string& program) {
    ServiceStatus status;
    try {
      status = ReadServiceStatusFile(StatusPath(name));
    } catch (const ServiceControlError&) {
      return ServiceStatus{};
    }
    if (status.state == ServiceState::Stopped || !IsServiceProcess(status.processId, program)) {
      return ServiceStatus{};
    }
    return status;
  }

  // Runs the program detached (own session, stdin/stdout on /dev/null, not our child). The
  // start-pending status is written before the program runs, so the program's own reports
  // always come after it.
  void Launch(const std::string& program, const std::string& statusFile) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      if (std::strncmp(*entry, kServiceStatusFileVariable,
                       std::strlen(kServiceStatusFileVariable)) != 0 &&
          std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) {
        environment.emplace_back(*entry);
      }
    }
    environment.push_back(std::string(kServiceStatusFileVariable) + "=" + statusFile);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};

    int info[2];  // child -> launcher: the service's process id, then exec's errno on failure
    int go[2];    // launcher -> service: closed once the start-pending status is written
    OpenPipes(info, go);
    const pid_t middle = ::fork();
    if (middle < 0) {
      const int error = errno;
      for (int fd : {info[0], info[1], go[0], go[1]})
        ::close(fd);
      throw ServiceControlError(ErrnoText("fork", error));
    }
    if (middle == 0) {
      // Only the launcher may hold the write end of `go`, or the service would wait forever.
      ::close(go[1]);
      ::close(info[0]);
      ::setsid();
      const pid_t service = ::fork();
      if (service == 0) {
        PrepareChildForExec();
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
        }
        if (::chdir("/") != 0) {
          // The service sets its own current directory.
        }
        ::execve(argv[0], argv, envp.data());
        const int error = errno;
        (void)!::write(info[1], &error, sizeof error);
        ::_exit(127);
      }
      const int32_t pid = service;  // negative when the fork failed
      (void)!::write(info[1], &pid, sizeof pid);
      ::_exit(0);
    }
    ::close(info[1]);
    ::close(go[0]);
    int waitStatus = 0;
    while (::waitpid(middle, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    int32_t pid = -1;
    const bool gotPid = ReadAll(info[0], &pid, sizeof pid) && pid > 0;
    if (gotPid) {
      ServiceStatus status;
      status.state = ServiceState::StartPending;
      status.waitHint = kServiceWaitHint;
      status.processId = pid;
      try {
        WriteServiceStatusFile(statusFile, status);
      } catch (...) {
        ::kill(pid, SIGKILL);
        ::close(go[1]);
        ::close(info[0]);
        throw;
      }
    }
    ::close(go[1]);
    int execError = 0;
    const bool execFailed = gotPid && ReadAll(info[0], &execError, sizeof execError);
    ::close(info[0]);
    if (!gotPid)
      throw ServiceControlError("Cannot start \"" + program + "\": fork failed");
    if (execFailed) {
      ::unlink(statusFile.c_str());
      throw ServiceControlError(ErrnoText("Cannot start \"" + program + "\"", execError));
    }
  }

  std::string recordDirectory_;
  std::string statusDirectory_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeBuiltinServiceControl(const std::string& root) {
  return std::make_unique<BuiltinServiceControl>(root);
}

}  // namespace varnel
