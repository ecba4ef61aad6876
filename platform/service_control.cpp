#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/service_status.h"

extern char** environ;

namespace varnel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kErrorServiceExists = "The specified service already exists.";
constexpr const char* kErrorServiceDoesNotExist =
    "The specified service does not exist as an installed service.";
constexpr const char* kErrorAlreadyRunning = "An instance of the service is already running.";
constexpr const char* kErrorNotActive = "The service has not been started.";

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Service names become file names: letters, digits, '_', '-', '.', not starting with '.'.
void CheckServiceName(const std::string& name) {
  bool valid = !name.empty() && name[0] != '.' && name.size() <= 200;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    valid = valid && allowed;
  }
  if (!valid)
    throw ServiceControlError("The name \"" + name + "\" is not a valid service name.");
}

void CreateDirectories(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error)
    throw ServiceControlError("Cannot create \"" + path + "\": " + error.message());
}

// Writes a file completely and replaces `path` with it in one step.
void WriteFileAtomically(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << content;
    file.flush();
    if (!file) {
      const int error = errno;
      std::remove(temporary.c_str());
      throw ServiceControlError(ErrnoText("Cannot write \"" + temporary + "\"", error));
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    throw ServiceControlError(ErrnoText("Cannot write \"" + path + "\"", error));
  }
}

std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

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

// Resets what a forked child must not inherit before it runs another program: blocked or
// ignored signals, and open descriptors of the parent.
void PrepareChildForExec() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) {
    ::signal(signal, SIG_DFL);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// Finds `program` on PATH before fork, since the child may only make async-signal-safe calls.
std::string FindOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return program;
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (directory.empty())
      directory = ".";
    std::string candidate = directory;
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw ServiceControlError("Cannot find the program \"" + program + "\" on PATH.");
}

// Opens two close-on-exec pipes; on failure neither stays open.
void OpenPipes(int first[2], int second[2]) {
  if (::pipe2(first, O_CLOEXEC) != 0)
    throw ServiceControlError(ErrnoText("pipe", errno));
  if (::pipe2(second, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(first[0]);
    ::close(first[1]);
    throw ServiceControlError(ErrnoText("pipe", error));
  }
}

struct CommandResult {
  int exitCode = -1;
  std::string output;
  std::string errors;
};

// Runs a program with arguments (no shell) and collects its standard output and error.
CommandResult RunProgram(const std::vector<std::string>& arguments) {
  const std::string program = FindOnPath(arguments.at(0));
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  OpenPipes(out, err);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]})
      ::close(fd);
    throw ServiceControlError(ErrnoText("fork", error));
  }
  if (child == 0) {
    PrepareChildForExec();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0)
      ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  CommandResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* targets[2] = {&result.output, &result.errors};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t length = ::read(fds[i].fd, buffer, sizeof buffer);
      if (length > 0) {
        targets[i]->append(buffer, static_cast<size_t>(length));
      } else if (length == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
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

// ---- built-in back end ----

class BuiltinServiceControl : public ServiceControl {
 public:
  explicit BuiltinServiceControl(const std::string& root)
      : recordDirectory_(root + "/etc/varnel/services"), statusDirectory_(root + "/run/varnel") {}

  const char* BackendName() const override { return "builtin"; }

  void Install(const ServiceRegistration& registration) override {
    CheckServiceName(registration.name);
    if (registration.programPath.empty() || registration.programPath[0] != '/') {
      throw ServiceControlError("The program path must be a full path.");
    }
    if (IsInstalled(registration.name))
      throw ServiceControlError(kErrorServiceExists);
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

  static bool ReadAll(int fd, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t length = ::read(fd, static_cast<char*>(buffer) + done, size - done);
      if (length < 0 && errno == EINTR)
        continue;
      if (length <= 0)
        return false;
      done += static_cast<size_t>(length);
    }
    return true;
  }

  std::string recordDirectory_;
  std::string statusDirectory_;
};

// ---- systemd back end ----

class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(const std::string& root)
      : unitDirectory_(root + "/etc/systemd/system") {}

  const char* BackendName() const override { return "systemd"; }

  void Install(const ServiceRegistration& registration) override {
    CheckServiceName(registration.name);
    if (registration.programPath.empty() || registration.programPath[0] != '/') {
      throw ServiceControlError("The program path must be a full path.");
    }
    if (IsInstalled(registration.name))
      throw ServiceControlError(kErrorServiceExists);
    CreateDirectories(unitDirectory_);
    std::string unit;
    unit += "[Unit]\n";
    unit += "Description=" + registration.displayName + "\n";
    unit += "\n[Service]\n";
    unit += "Type=notify\n";
    unit += "NotifyAccess=main\n";
    unit += "ExecStart=" + QuoteExecPath(registration.programPath) + "\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    WriteFileAtomically(UnitPath(registration.name), unit);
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
    Systemctl({"disable", UnitName(name)});
    if (std::remove(UnitPath(name).c_str()) != 0) {
      throw ServiceControlError(ErrnoText("Cannot remove \"" + UnitPath(name) + "\"", errno));
    }
    Systemctl({"daemon-reload"});
  }

  bool IsInstalled(const std::string& name) override {
    CheckServiceName(name);
    return ::access(UnitPath(name).c_str(), F_OK) == 0;
  }

  void Start(const std::string& name) override {
    if (QueryStatus(name).state != ServiceState::Stopped) {
      throw ServiceControlError(kErrorAlreadyRunning);
    }
    Systemctl({"start", "--no-block", UnitName(name)});
  }

  void Stop(const std::string& name) override {
    if (QueryStatus(name).state == ServiceState::Stopped)
      throw ServiceControlError(kErrorNotActive);
    Systemctl({"stop", "--no-block", UnitName(name)});
  }

  ServiceStatus QueryStatus(const std::string& name) override {
    if (!IsInstalled(name))
      throw ServiceControlError(kErrorServiceDoesNotExist);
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
    if (values["LoadState"] == "not-found")
      throw ServiceControlError(kErrorServiceDoesNotExist);
    const std::string& active = values["ActiveState"];
    // A start queued by `systemctl start --no-block` leaves the unit inactive until systemd runs
    // the job; a stop job on a unit that does not run ends at once, so a job there starts it.
    const bool jobQueued = !values["Job"].empty() && values["Job"] != "0";
    ServiceStatus status;
    if (active == "activating" || ((active == "inactive" || active == "failed") && jobQueued)) {
      status.state = ServiceState::StartPending;
    } else if (active == "active" || active == "reloading") {
      status.state = ServiceState::Running;
    } else if (active == "deactivating") {
      status.state = ServiceState::StopPending;
    }
    status.waitHint = kServiceWaitHint;
    if (status.state != ServiceState::Stopped) {
      status.processId = static_cast<pid_t>(std::atol(values["MainPID"].c_str()));
    }
    return status;
  }

 private:
  static std::string UnitName(const std::string& name) { return name + ".service"; }
  std::string UnitPath(const std::string& name) const {
    return unitDirectory_ + "/" + UnitName(name);
  }

  // Quotes a program path for ExecStart= when it holds blanks or characters systemd expands.
  static std::string QuoteExecPath(const std::string& path) {
    std::string quoted;
    bool needsQuotes = false;
    for (char c : path) {
      if (c == '%') {
        quoted += "%%";
      } else if (c == '$') {
        quoted += "$$";
      } else if (c == '\\' || c == '"') {
        quoted += '\\';
        quoted += c;
        needsQuotes = true;
      } else {
        if (c == ' ' || c == '\t' || c == '\'' || c == ';')
          needsQuotes = true;
        quoted += c;
      }
    }
    return needsQuotes ? "\"" + quoted + "\"" : quoted;
  }

  static CommandResult Systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "systemctl");
    CommandResult result = RunProgram(arguments);
    if (result.exitCode != 0) {
      std::string text = TrimLineEnds(result.errors);
      if (text.empty())
        text = "systemctl failed with exit code " + std::to_string(result.exitCode);
      throw ServiceControlError(text);
    }
    return result;
  }

  std::string unitDirectory_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeBuiltinServiceControl(const std::string& root) {
  return std::make_unique<BuiltinServiceControl>(root);
}

std::unique_ptr<ServiceControl> MakeSystemdServiceControl(const std::string& root) {
  return std::make_unique<SystemdServiceControl>(root);
}

std::unique_ptr<ServiceControl> ServiceControl::ForThisMachine() {
  const char* rootVariable = std::getenv("VARNEL_SERVICE_ROOT");
  const std::string root = rootVariable ? rootVariable : "";
  const char* forced = std::getenv("VARNEL_SERVICE_MANAGER");
  const std::string backend = forced ? forced : "";
  if (backend == "systemd")
    return MakeSystemdServiceControl(root);
  if (backend == "builtin")
    return MakeBuiltinServiceControl(root);
  struct stat info {};
  if (::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode)) {
    return MakeSystemdServiceControl(root);
  }
  return MakeBuiltinServiceControl(root);
}

bool CanControlServices() {
  return ::geteuid() == 0;
}

}  // namespace varnel
