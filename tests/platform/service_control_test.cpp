/*
 * Tests the two service-control back ends and the pieces they depend on. The builtin control keeps
 * a service record under the root folder it is created with, which here is a per-test temp folder.
 * It starts the registered program detached and judges state from a status file under run/varnel
 * that the running program rewrites. The systemd control writes a unit file and drives systemctl,
 * which in these tests is a shell script placed first on PATH that logs its arguments and prints a
 * prepared show reply. Further tests cover the status reporter, the event-log echo to stderr,
 * where the statistics file lives and the program directory.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/event_log.h"
#include "platform/program_dir.h"
#include "platform/service_status.h"
#include "platform/service_unit.h"
#include "tests/common/file_util.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder named after the process id and the test name, so two tests never
// share files, and neither do two test processes running at once.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varnel-svcctl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same process id and test name left behind before the
    // folder is recreated.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Removes the whole tree, including any status file or record a test wrote under the root
  // folder.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Polls the status until it reaches `wanted` or 30 s pass.
ServiceStatus WaitForState(ServiceControl& control, ServiceState wanted) {
  // Returns the last status read even when the deadline passes, so callers assert on its state
  // rather than on the wait itself; with a 20 ms pause the loop polls at most about 1500 times.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ServiceStatus status = control.QueryStatus(kServiceName);
  while (status.state != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = control.QueryStatus(kServiceName);
  }
  return status;
}

// Every test registers the same name and display name, varying only the program path.
ServiceRegistration Registration(const std::string& program) {
  return ServiceRegistration{kServiceName, kServiceDisplayName, program, true};
}

using BuiltinServiceControlTest = TempDirTest;

// The record lands at etc/varnel/services/<name> under the root folder as key=value lines, and the
// display name's trailing blank must be kept exactly. A second install must fail with the exact
// message below, and a service installed but never started reads as Stopped.
TEST_F(BuiltinServiceControlTest, InstallWritesTheRecordOnceAndUninstallRemovesIt) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  EXPECT_FALSE(control->IsInstalled(kServiceName));
  control->Install(Registration("/opt/varnel/VarnelServer"));
  EXPECT_TRUE(control->IsInstalled(kServiceName));
  EXPECT_EQ(ReadFile(dir_ / "etc/varnel/services/DNSService"),
            "Name=DNSService\nDisplayName=Varnel DNS Server \n"
            "Command=/opt/varnel/VarnelServer\nStartType=auto\n");
  try {
    control->Install(Registration("/opt/varnel/VarnelServer"));
    ADD_FAILURE() << "second install succeeded";
  } catch (const ServiceControlError& error) {
    EXPECT_STREQ(error.what(), "The specified service already exists.");
  }
  EXPECT_EQ(control->QueryStatus(kServiceName).state, ServiceState::Stopped);
  control->Uninstall(kServiceName);
  EXPECT_FALSE(control->IsInstalled(kServiceName));
  // Member-function pointers let the three requests share one loop and one expected message once
  // the service is gone; each is called through ->* on the raw pointer.
  for (auto request : {&ServiceControl::Uninstall, &ServiceControl::Start, &ServiceControl::Stop}) {
    try {
      (control.get()->*request)(kServiceName);
      ADD_FAILURE() << "request on a missing service succeeded";
    } catch (const ServiceControlError& error) {
      EXPECT_STREQ(error.what(), "The specified service does not exist as an installed service.");
    }
  }
}

// Install must throw for a name holding a slash or "..", one starting with a dot, an empty name,
// and a program path that is not absolute.
TEST_F(BuiltinServiceControlTest, RefusesNamesThatAreNotPlainFileNames) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  for (const std::string name : {"../x", "a/b", ".hidden", ""}) {
    ServiceRegistration registration{name, "x", "/bin/true", true};
    EXPECT_THROW(control->Install(registration), ServiceControlError) << name;
  }
  EXPECT_THROW(control->Install(ServiceRegistration{"x", "x", "relative/path", true}),
               ServiceControlError);
}

// Start returns before the program is up, so the test polls; once Running, the status must carry
// the program's process id and check point 0.
TEST_F(BuiltinServiceControlTest, StartRunsTheProgramDetachedAndStopEndsIt) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  control->Install(Registration(VARNEL_FAKE_SERVICE));
  control->Start(kServiceName);
  const ServiceStatus running = WaitForState(*control, ServiceState::Running);
  ASSERT_EQ(running.state, ServiceState::Running);
  // A positive id is needed for the getsid and waitpid checks below to mean anything.
  EXPECT_GT(running.processId, 0);
  EXPECT_EQ(running.checkPoint, 0);
  // Detached: a session of its own, and not a child of this process.
  EXPECT_NE(::getsid(running.processId), ::getsid(0));
  // waitpid returns -1 when the pid is not a child of the caller, so this shows the program was
  // not left as a direct child of the test process.
  EXPECT_EQ(::waitpid(running.processId, nullptr, WNOHANG), -1);
  // The control's Running must match the file the program writes, which holds lines such as
  // State=running.
  EXPECT_NE(ReadFile(dir_ / "run/varnel/DNSService.status").find("State=running\n"),
            std::string::npos);
  try {
    control->Start(kServiceName);
    ADD_FAILURE() << "second start succeeded";
  } catch (const ServiceControlError& error) {
    EXPECT_STREQ(error.what(), "An instance of the service is already running.");
  }

  // After Stop the status reaches Stopped with process id 0, and a second Stop must be refused
  // because nothing runs.
  control->Stop(kServiceName);
  const ServiceStatus stopped = WaitForState(*control, ServiceState::Stopped);
  EXPECT_EQ(stopped.state, ServiceState::Stopped);
  EXPECT_EQ(stopped.processId, 0);
  try {
    control->Stop(kServiceName);
    ADD_FAILURE() << "stopping a stopped service succeeded";
  } catch (const ServiceControlError& error) {
    EXPECT_STREQ(error.what(), "The service has not been started.");
  }
  // The service itself wrote its last state.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The control's Stopped does not by itself show what the file holds, so the file is polled on
  // its own deadline until the program's last report, Stopped, is in it.
  while (ReadServiceStatusFile((dir_ / "run/varnel/DNSService.status").string()).state !=
             ServiceState::Stopped &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadServiceStatusFile((dir_ / "run/varnel/DNSService.status").string()).state,
            ServiceState::Stopped);
}

// With the program frozen by SIGSTOP, anything in the status right after Stop comes from the
// control: StopPending, the same pid, the standard wait hint and check point 1.
TEST_F(BuiltinServiceControlTest, AStopReadsAsStopPendingBeforeTheServiceHasSeenIt) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  control->Install(Registration(VARNEL_FAKE_SERVICE));
  control->Start(kServiceName);
  const ServiceStatus running = WaitForState(*control, ServiceState::Running);
  ASSERT_EQ(running.state, ServiceState::Running);
  // Held, the service cannot act on the stop until it is let go (also when this test fails).
  ASSERT_EQ(::kill(running.processId, SIGSTOP), 0);
  // Its destructor runs on every exit from the test body, including the early return of a failed
  // ASSERT; the extra SIGCONT after the explicit one below has no effect on a running process.
  struct Release {
    pid_t pid;
    ~Release() { ::kill(pid, SIGCONT); }
  } release{running.processId};
  control->Stop(kServiceName);
  // Read at once, with no polling, because the frozen program cannot have changed anything yet.
  const ServiceStatus stopping = control->QueryStatus(kServiceName);
  EXPECT_EQ(stopping.state, ServiceState::StopPending);
  EXPECT_EQ(stopping.processId, running.processId);
  EXPECT_EQ(stopping.waitHint, kServiceWaitHint);
  EXPECT_EQ(stopping.checkPoint, 1);
  // Once resumed, the program acts on the stop it was sent and reports its way down to Stopped.
  ASSERT_EQ(::kill(running.processId, SIGCONT), 0);
  EXPECT_EQ(WaitForState(*control, ServiceState::Stopped).state, ServiceState::Stopped);
}

// A start whose program does not exist must throw and leave the state at Stopped rather than
// StartPending.
TEST_F(BuiltinServiceControlTest, AProgramThatCannotRunFailsTheStart) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  control->Install(Registration((dir_ / "missing-program").string()));
  EXPECT_THROW(control->Start(kServiceName), ServiceControlError);
  EXPECT_EQ(control->QueryStatus(kServiceName).state, ServiceState::Stopped);
}

// The child exits and is reaped before the status file is written, so the Running record names a
// pid with no live process, and it must read as Stopped.
TEST_F(BuiltinServiceControlTest, ADeadOrForeignProcessReadsAsStopped) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  control->Install(Registration(VARNEL_FAKE_SERVICE));
  fs::create_directories(dir_ / "run/varnel");
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string statusFile = (dir_ / "run/varnel/DNSService.status").string();
  // Status fields are given in the order state, wait hint, check point, process id, matching how
  // the other tests read them back.
  WriteServiceStatusFile(statusFile, ServiceStatus{ServiceState::Running, 0, 0, child});
  EXPECT_EQ(control->QueryStatus(kServiceName).state, ServiceState::Stopped);
  // This test process is alive but is not the service program: no SIGTERM may reach it.
  WriteServiceStatusFile(statusFile, ServiceStatus{ServiceState::Running, 0, 0, ::getpid()});
  // A live pid that is not the registered program counts as Stopped too, so Stop has nothing to
  // signal and must throw.
  EXPECT_EQ(control->QueryStatus(kServiceName).state, ServiceState::Stopped);
  EXPECT_THROW(control->Stop(kServiceName), ServiceControlError);
  // Nor SIGUSR1, which would end it.
  EXPECT_THROW(control->RequestStatistics(kServiceName), ServiceControlError);
}

TEST_F(BuiltinServiceControlTest, StatisticsAreRequestedFromTheRunningServiceOnly) {
  auto control = MakeBuiltinServiceControl(dir_.string());
  control->Install(Registration(VARNEL_FAKE_SERVICE));
  const fs::path signalLog = dir_ / "signals";
  ::setenv("VARNEL_FAKE_SERVICE_SIGNALS", signalLog.c_str(), 1);
  // Its destructor removes the variable on every exit from the test, so services started by later
  // tests write no signal log.
  struct Unset {
    ~Unset() { ::unsetenv("VARNEL_FAKE_SERVICE_SIGNALS"); }
  } unset;
  try {
    control->RequestStatistics(kServiceName);
    ADD_FAILURE() << "asked a stopped service";
  } catch (const ServiceControlError& error) {
    EXPECT_STREQ(error.what(), "The service has not been started.");
  }
  control->Start(kServiceName);
  ASSERT_EQ(WaitForState(*control, ServiceState::Running).state, ServiceState::Running);
  // Each request once the one before was seen: signals sent while one is pending are one.
  for (const std::string expected : {"statistics\n", "statistics\nstatistics\n"}) {
    // The inner wait expects exactly one more line before the next request is sent, and compares
    // the whole file, so a missing or an extra line both fail.
    control->RequestStatistics(kServiceName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(signalLog) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadFile(signalLog), expected);
  }
  // The signal asks; it does not stop the service.
  EXPECT_EQ(control->QueryStatus(kServiceName).state, ServiceState::Running);
  control->Stop(kServiceName);
  EXPECT_EQ(WaitForState(*control, ServiceState::Stopped).state, ServiceState::Stopped);
}

// A stand-in `systemctl` first on PATH: logs its arguments and answers `show` from a file.
class SystemdServiceControlTest : public TempDirTest {
 protected:
  // The script appends its arguments to calls, fails with a message on stderr and exit code 1
  // whenever a file named fail exists, and prints the show file when its first argument is show.
  // Putting bin ahead of the saved PATH makes the control run this script rather than any
  // systemctl found later on PATH.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "bin");
    WriteFile(dir_ / "bin/systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  (dir_ / "calls").string() +
                  "'\n"
                  "if [ -f '" +
                  (dir_ / "fail").string() +
                  "' ]; then\n"
                  "  echo 'Failed to do it: Access denied' >&2; exit 1; fi\n"
                  "if [ \"$1\" = show ]; then cat '" +
                  (dir_ / "show").string() +
                  "'; fi\n"
                  "exit 0\n");
    // owner_all includes the execute bit, without which the script could not be run.
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    // Default reply: unit loaded and inactive with MainPID 0, which the control reads as Stopped.
    SetShow("loaded", "inactive", "0");
  }
  // Restores the PATH saved in SetUp before the folder holding the script is removed.
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    TempDirTest::TearDown();
  }
  // Writes the three properties QueryStatus asks for; Job is requested too but never answered
  // here.
  void SetShow(const std::string& load, const std::string& active, const std::string& pid) {
    WriteFile(dir_ / "show",
              "LoadState=" + load + "\nActiveState=" + active + "\nMainPID=" + pid + "\n");
  }
  // Returns the calls logged since the last take and deletes the log, so each check sees only the
  // calls made by the steps after it.
  std::string TakeCalls() {
    std::string calls = ReadFile(dir_ / "calls");
    fs::remove(dir_ / "calls");
    return calls;
  }
  std::string savedPath_;
};

// The unit must be exactly what SystemdUnitText renders for this program, with the path that holds
// a blank quoted. Install then reloads and enables it, a second Install must throw, and Uninstall
// disables it before reloading and deletes the file.
TEST_F(SystemdServiceControlTest, InstallWritesANotifyUnitAndEnablesIt) {
  auto control = MakeSystemdServiceControl(dir_.string());
  control->Install(Registration("/opt/varnel dir/VarnelServer"));
  const std::string unit = ReadFile(dir_ / "etc/systemd/system/DNSService.service");
  EXPECT_EQ(unit,
            SystemdUnitText(ServiceUnitFor(kServiceDisplayName, "/opt/varnel dir/VarnelServer")));
  EXPECT_TRUE(unit.starts_with("[Unit]\nDescription=Varnel DNS Server \n")) << unit;
  // The leading dash on each ReadWritePaths entry is systemd's mark for a path that may be
  // missing.
  for (const char* line : {"\nType=notify\n", "\nNotifyAccess=main\n",
                           "\nExecStart=\"/opt/varnel dir/VarnelServer\"\n",
                           "\nReadWritePaths=\"-/opt/varnel dir\" \"-/opt/varnel dir/Zones\"\n",
                           "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << " in\n" << unit;
  }
  EXPECT_EQ(TakeCalls(), "daemon-reload\nenable DNSService.service\n");
  EXPECT_THROW(control->Install(Registration("/x")), ServiceControlError);
  control->Uninstall(kServiceName);
  EXPECT_FALSE(fs::exists(dir_ / "etc/systemd/system/DNSService.service"));
  EXPECT_EQ(TakeCalls(), "disable DNSService.service\ndaemon-reload\n");
}

// The package ships its unit in the vendor folder: it counts as installed, cannot be installed
// again, and is not removed by UNINSTALL.
TEST_F(SystemdServiceControlTest, APackagesUnitIsInstalledButNotRemovedByUninstall) {
  // A unit under lib/systemd/system counts as installed. The only call logged is the show made by
  // QueryStatus, so neither the refused Install nor the refused Uninstall ran systemctl.
  auto control = MakeSystemdServiceControl(dir_.string());
  fs::create_directories(dir_ / "lib/systemd/system");
  WriteFile(dir_ / "lib/systemd/system/DNSService.service", "[Unit]\n");
  EXPECT_TRUE(control->IsInstalled(kServiceName));
  EXPECT_THROW(control->Install(Registration("/opt/varnel/VarnelServer")), ServiceControlError);
  try {
    control->Uninstall(kServiceName);
    ADD_FAILURE() << "uninstalled a package's unit";
  } catch (const ServiceControlError& e) {
    EXPECT_NE(std::string(e.what()).find("package"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::exists(dir_ / "lib/systemd/system/DNSService.service"));
  EXPECT_EQ(control->QueryStatus(kServiceName).state, ServiceState::Stopped);
  EXPECT_EQ(TakeCalls(), "show --property=LoadState,ActiveState,MainPID,Job DNSService.service\n");
}

// ActiveState activating maps to StartPending, active to Running, deactivating to StopPending, and
// inactive or failed to Stopped. A Stopped result carries process id 0 even though MainPID says
// 4242, and a LoadState of not-found makes QueryStatus throw.
TEST_F(SystemdServiceControlTest, StatesMapFromTheUnitsActiveState) {
  auto control = MakeSystemdServiceControl(dir_.string());
  control->Install(Registration("/opt/varnel/VarnelServer"));
  const std::vector<std::pair<std::string, ServiceState>> cases = {
      {"activating", ServiceState::StartPending},
      {"active", ServiceState::Running},
      {"deactivating", ServiceState::StopPending},
      {"inactive", ServiceState::Stopped},
      {"failed", ServiceState::Stopped}};
  for (const auto& [active, state] : cases) {
    SetShow("loaded", active, "4242");
    const ServiceStatus status = control->QueryStatus(kServiceName);
    EXPECT_EQ(status.state, state) << active;
    EXPECT_EQ(status.processId, state == ServiceState::Stopped ? 0 : 4242) << active;
  }
  SetShow("not-found", "inactive", "0");
  EXPECT_THROW(control->QueryStatus(kServiceName), ServiceControlError);
}

// Start and Stop pass --no-block, so systemctl returns without waiting for the job. Each checks
// the current state first, refusing Stop on an inactive unit and Start on an active one.
TEST_F(SystemdServiceControlTest, StartAndStopAskSystemctlWithoutBlocking) {
  auto control = MakeSystemdServiceControl(dir_.string());
  control->Install(Registration("/opt/varnel/VarnelServer"));
  TakeCalls();
  control->Start(kServiceName);
  // find rather than equality, since the logged calls also include the show used to check the
  // state.
  EXPECT_NE(TakeCalls().find("start --no-block DNSService.service\n"), std::string::npos);
  EXPECT_THROW(control->Stop(kServiceName), ServiceControlError);  // inactive
  SetShow("loaded", "active", "77");
  EXPECT_THROW(control->Start(kServiceName), ServiceControlError);  // already running
  TakeCalls();
  control->Stop(kServiceName);
  EXPECT_NE(TakeCalls().find("stop --no-block DNSService.service\n"), std::string::npos);
}

// Only ActiveState active lets the request through; the expected calls are one show, then
// systemctl kill sending USR1 to the unit.
TEST_F(SystemdServiceControlTest, StatisticsAreRequestedWithASignalToARunningUnit) {
  auto control = MakeSystemdServiceControl(dir_.string());
  control->Install(Registration("/opt/varnel/VarnelServer"));
  for (const char* state : {"inactive", "activating", "deactivating"}) {
    SetShow("loaded", state, "77");
    EXPECT_THROW(control->RequestStatistics(kServiceName), ServiceControlError) << state;
  }
  SetShow("loaded", "active", "77");
  TakeCalls();
  control->RequestStatistics(kServiceName);
  EXPECT_EQ(TakeCalls(),
            "show --property=LoadState,ActiveState,MainPID,Job DNSService.service\n"
            "kill --signal=USR1 DNSService.service\n");
}

// With the fail file present every systemctl call exits with 1 and prints to stderr. The error
// must carry that text unchanged, and the unit written before the failing reload must be gone
// afterwards.
TEST_F(SystemdServiceControlTest, SystemctlFailureCarriesItsMessageAndUndoesTheInstall) {
  auto control = MakeSystemdServiceControl(dir_.string());
  WriteFile(dir_ / "fail", "");
  try {
    control->Install(Registration("/opt/varnel/VarnelServer"));
    ADD_FAILURE() << "install succeeded";
  } catch (const ServiceControlError& error) {
    EXPECT_STREQ(error.what(), "Failed to do it: Access denied");
  }
  EXPECT_FALSE(control->IsInstalled(kServiceName));
}

// Receives what the reporter sends on a unix datagram socket.
class NotifyReceiver {
 public:
  // A name starting with @ picks the Linux abstract namespace: the first byte of sun_path becomes
  // NUL, and the length covers the name's bytes with no terminator, since abstract addresses match
  // on exactly that length. Example: a 20-byte name gives offsetof(sun_path) plus 20.
  explicit NotifyReceiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@')
      address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // A 10 s receive timeout makes Receive return an empty string instead of hanging when the
    // reporter sends nothing.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifyReceiver() { ::close(fd_); }
  // Each call takes one datagram of at most 512 bytes; a longer datagram would be cut.
  std::string Receive() {
    char buffer[512];
    const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "";
  }

 private:
  int fd_;
};

using ServiceStatusReporterTest = TempDirTest;

// Runs once with a socket file path and once with an abstract name, giving the reporter no status
// file. Each report sends one datagram: Running adds READY=1, StopPending adds STOPPING=1, and the
// other two carry only STATUS.
TEST_F(ServiceStatusReporterTest, NotifiesSystemdOfEachState) {
  for (const std::string& socketName :
       {(dir_ / "notify").string(), "@varnel-notify-" + std::to_string(::getpid())}) {
    NotifyReceiver receiver(socketName);
    ServiceStatusReporter reporter("", socketName);
    reporter.Report(ServiceState::StartPending);
    EXPECT_EQ(receiver.Receive(), "STATUS=Starting");
    reporter.Report(ServiceState::Running);
    EXPECT_EQ(receiver.Receive(), "READY=1\nSTATUS=Running");
    reporter.Report(ServiceState::StopPending);
    EXPECT_EQ(receiver.Receive(), "STOPPING=1\nSTATUS=Stopping");
    reporter.Report(ServiceState::Stopped);
    EXPECT_EQ(receiver.Receive(), "STATUS=Stopped");
  }
}

// Two StartPending reports bring the check point to 2 with the standard wait hint and this
// process's pid. Running resets the check point to 0, and Stopped writes process id 0.
TEST_F(ServiceStatusReporterTest, StatusFileCountsCheckPointsWhilePending) {
  const std::string file = (dir_ / "DNSService.status").string();
  ServiceStatusReporter reporter(file, "");
  reporter.Report(ServiceState::StartPending);
  reporter.Report(ServiceState::StartPending);
  ServiceStatus status = ReadServiceStatusFile(file);
  EXPECT_EQ(status.state, ServiceState::StartPending);
  EXPECT_EQ(status.checkPoint, 2);
  EXPECT_EQ(status.waitHint, kServiceWaitHint);
  EXPECT_EQ(status.processId, ::getpid());
  reporter.Report(ServiceState::Running);
  status = ReadServiceStatusFile(file);
  EXPECT_EQ(status.state, ServiceState::Running);
  EXPECT_EQ(status.checkPoint, 0);
  reporter.Report(ServiceState::Stopped);
  EXPECT_EQ(ReadServiceStatusFile(file).processId, 0);
  // Only the status file is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// With neither the status-file variable nor NOTIFY_SOCKET set, the default reporter has nowhere to
// report, and Report must do nothing without throwing.
TEST_F(ServiceStatusReporterTest, WithoutMarkerNothingIsWritten) {
  ::unsetenv(kServiceStatusFileVariable);
  ::unsetenv("NOTIFY_SOCKET");
  ServiceStatusReporter reporter;
  EXPECT_FALSE(reporter.HasStatusFile());
  EXPECT_FALSE(reporter.HasNotifySocket());
  EXPECT_NO_THROW(reporter.Report(ServiceState::Running));
}

// Each line goes to stderr with the service name and a colon in front.
TEST(EventLog, EveryLineAlsoGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  WriteEventLogError("Service failed on start: Invalid port number");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "DNSService: Service failed on start: Invalid port number\n");
}

using StatisticsFileTest = TempDirTest;

// Beside the query database once links are followed: in the program directory itself, or
// where its "query.db" link points (as the package links it into the service user's folder),
// also before the database exists there.
TEST_F(StatisticsFileTest, LivesBesideTheQueryDatabase) {
  // Four layouts are checked in turn: no link, an absolute link to a database not yet created, the
  // same link once the target exists, and a relative link resolved from the program folder. Only
  // the first keeps statistics.txt beside the program.
  const fs::path program = dir_ / "program";
  const fs::path data = dir_ / "data";
  fs::create_directories(program);
  fs::create_directories(data);
  EXPECT_EQ(StatisticsFilePath(program.string()), (program / "statistics.txt").string());
  fs::create_symlink(data / "query.db", program / "query.db");
  EXPECT_EQ(StatisticsFilePath(program.string()), (data / "statistics.txt").string());
  WriteFile(data / "query.db", "");
  EXPECT_EQ(StatisticsFilePath(program.string()), (data / "statistics.txt").string());
  fs::remove(program / "query.db");
  fs::create_symlink("../data/query.db", program / "query.db");
  EXPECT_EQ(StatisticsFilePath(program.string()), (data / "statistics.txt").string());
}

// ProgramPath must be absolute and name the same file as /proc/self/exe, the running test binary;
// ProgramDirectory must be its parent.
TEST(ProgramDirectory, IsTheDirectoryOfTheRunningExecutable) {
  const fs::path program = ProgramPath();
  EXPECT_TRUE(program.is_absolute());
  EXPECT_TRUE(fs::equivalent(program, "/proc/self/exe"));
  EXPECT_EQ(ProgramDirectory(), program.parent_path().string());
}

}  // namespace
}  // namespace varnel
