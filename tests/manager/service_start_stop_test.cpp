// Start Server and Stop Server against the real service program, through the built-in service
// back end rooted in a temporary folder (the machine's own service records stay untouched).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "manager/main_form.h"
#include "manager/platform_service_client.h"
#include "manager/service_commands.h"
#include "platform/service_control.h"
#include "platform/settings.h"
#include "test_support.h"
#include "tests/common/file_util.h"
#include "tests/common/free_port.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::App;
using test::TFakePrompts;
using test::TTempDir;

using varnel::FreeUdpPort;

// Returns the last non-empty line, or "" for an empty or unreadable file. A trailing CR is
// dropped, so CRLF files compare the same.
std::string LastLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty())
      last = line;
  }
  return last;
}

class ServiceStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips run before control_ is set, which lets TearDown tell a skipped test by a null
    // control_.
    fs::path server = fs::path(VARNEL_BIN_DIR) / "VarnelServer";
    if (!fs::exists(server))
      GTEST_SKIP() << "VarnelServer is not built";
    if (!CanControlServices())
      GTEST_SKIP() << "service control needs root";
    // TMainForm needs the QApplication to exist before it is built.
    App();
    program_ = root_.Path() / "program";
    fs::create_directories(program_);
    // The server runs from the temporary program folder, beside the databases created there and
    // the settings written by WriteSettings.
    fs::copy_file(server, program_ / "VarnelServer");
    test::CreateProgramDatabases(program_);
    // Services installed through this control are recorded under root_, so the form's own control
    // on the same root sees the service installed here.
    control_ = MakeBuiltinServiceControl(root_.Path().string());
    control_->Install(
        {kServiceName, kServiceDisplayName, (program_ / "VarnelServer").string(), false});
  }

  void TearDown() override {
    if (!control_)
      return;
    // A failing stop is ignored so the wait below still runs.
    try {
      if (control_->QueryStatus(kServiceName).state != ServiceState::Stopped)
        control_->Stop(kServiceName);
    } catch (const std::exception&) {
    }
    // The service is polled every 50 ms, for up to 30 s, until it reads Stopped. TearDown runs
    // before root_ is destroyed, so the folder is only removed after the service has stopped or
    // the wait has timed out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (control_->QueryStatus(kServiceName).state != ServiceState::Stopped &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The port is written as given, without a check, so a test can store a value the server cannot
  // use.
  void WriteSettings(const std::string& port) {
    SqliteDatabase db((program_ / "varnel.dll").string());
    write_to_config(db, kPortNumberKey, port);
    // The server listens on loopback only, with recursion and caching off.
    write_to_config(db, kBindAddressKey, "127.0.0.1");
    write_to_config(db, kUseRecursiveKey, "0");
    write_to_config(db, kUseCachingKey, "0");
    write_to_config(db, kDnsServersKey, "127.0.0.1");
    write_to_config(db, kSaveToDbKey, "-1");
  }

  TMainForm& Open() {
    auto prompts = std::make_unique<TFakePrompts>();
    // The raw pointer stays valid only while form_, which owns the prompts, lives.
    prompts_ = prompts.get();
    form_ = std::make_unique<TMainForm>(
        program_.string(), std::move(prompts),
        std::make_unique<TPlatformServiceClient>(MakeBuiltinServiceControl(root_.Path().string())));
    return *form_;
  }

  TTempDir root_;
  fs::path program_;
  std::unique_ptr<ServiceControl> control_;
  std::unique_ptr<TMainForm> form_;
  TFakePrompts* prompts_ = nullptr;
};

TEST_F(ServiceStartStopTest, StartAndStopTheRealService) {
  // A free UDP port lets the service bind without clashing with anything else on the machine.
  WriteSettings(std::to_string(FreeUdpPort()));
  TMainForm& form = Open();
  // The log stays empty because the process runs as root and may control services.
  EXPECT_EQ(form.LogText(), "");  // root may control services

  form.StartServer1Click();
  EXPECT_EQ(prompts_->Messages, (std::vector<std::string>{"Varnel DNS Service Started"}));
  EXPECT_EQ(form.ServiceStateText(), "Server Working");
  EXPECT_EQ(form.LogText(), "Varnel DNS Service Started");
  EXPECT_EQ(control_->QueryStatus(kServiceName).state, ServiceState::Running);
  // The Zones folder in the program folder shows that the service ran from there.
  EXPECT_TRUE(fs::is_directory(program_ / "Zones"));

  // Starting a running service fails quietly.
  form.StartServer1Click();
  // The second start adds no message, so the count stays at one.
  EXPECT_EQ(prompts_->Messages.size(), 1u);

  form.StopServer1Click();
  EXPECT_EQ(prompts_->Messages.back(), "Varnel DNS Service Stopped.");
  EXPECT_EQ(form.ServiceStateText(), "Server Stopped");
  EXPECT_EQ(form.LogText(), "Varnel DNS Service Started\nVarnel DNS Service Stopped");
  EXPECT_EQ(control_->QueryStatus(kServiceName).state, ServiceState::Stopped);
  // The search text must match the server's own log text character for character.
  std::string last = LastLine(program_ / "debuglog.txt");
  EXPECT_NE(last.find("Server stoppped."), std::string::npos) << last;

  // Stopping a stopped service fails quietly.
  form.StopServer1Click();
  EXPECT_EQ(prompts_->Messages.size(), 2u);
  EXPECT_EQ(form.ServiceStateText(), "Server Stopped");
}

// Statistics signals the running service through the service control and shows what it wrote.
TEST_F(ServiceStartStopTest, StatisticsOfTheRealService) {
  WriteSettings(std::to_string(FreeUdpPort()));
  TMainForm& form = Open();
  form.Statistics1Click();
  // Before the service runs, a statistics request gives exactly one refusal message and nothing
  // else.
  EXPECT_EQ(prompts_->Messages,
            (std::vector<std::string>{
                "The statistics could not be requested: Varnel DNS Service is not running."}));

  form.StartServer1Click();
  ASSERT_EQ(form.ServiceStateText(), "Server Working");
  // Clearing the log first leaves only the statistics report in it.
  form.ClearLogClick();
  form.Statistics1Click();
  const std::string log = form.LogText();
  EXPECT_TRUE(log.starts_with("Statistics since the start at ")) << log;
  for (const char* line :
       {"\nQueries: total ", "\nAnswers with records: zone ", "\nResponses: total ",
        "\nDropped: ", "\nCache: entries ", "\nUpstream: answered "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_TRUE(fs::exists(program_ / "statistics.txt"));
  EXPECT_EQ(prompts_->Messages.size(), 2u);  // the refusal and "Started", nothing more
  form.StopServer1Click();
  EXPECT_EQ(form.ServiceStateText(), "Server Stopped");
}

TEST_F(ServiceStartStopTest, AServiceThatFailsToStartShowsNothing) {
  // With a port the server cannot use, the service never reaches Running. No message, state text
  // or log line appears, and the service reads Stopped.
  WriteSettings("not-a-port");
  TMainForm& form = Open();
  form.StartServer1Click();
  EXPECT_TRUE(prompts_->Messages.empty());
  EXPECT_EQ(form.ServiceStateText(), "");
  EXPECT_EQ(form.LogText(), "");
  EXPECT_EQ(control_->QueryStatus(kServiceName).state, ServiceState::Stopped);
}

// Start Server under systemd, with a stand-in `systemctl` first on PATH that answers `show`
// with the unit's states in turn. The real client waits between reads without sleeping.
class SystemdStartTest : public ::testing::Test {
 protected:
  class TQuickClient : public TPlatformServiceClient {
   public:
    using TPlatformServiceClient::TPlatformServiceClient;
    // With Sleep empty, the wait loop reads the states one after another without delay.
    void Sleep(uint32_t) override {}
  };

  void SetUp() override {
    fs::create_directories(root_.Path() / "bin");
    fs::create_directories(root_.Path() / "states");
    fs::create_directories(root_.Path() / "etc/systemd/system");
    WriteFile(root_.Path() / "etc/systemd/system/DNSService.service", "[Unit]\n");
    // Any subcommand other than show exits 0, so the start request succeeds. The state files sort
    // numerically, so 10 would follow 9.
    const std::string states = (root_.Path() / "states").string();
    // Each `show` prints the oldest state file and removes it, keeping the last one.
    WriteFile(root_.Path() / "bin/systemctl",
              "#!/bin/sh\n"
              "[ \"$1\" = show ] || exit 0\n"
              "cd '" +
                  states +
                  "' || exit 1\n"
                  "set -- $(ls | sort -n)\n"
                  "cat \"$1\"\n"
                  "[ $# -gt 1 ] && rm \"$1\"\n"
                  "exit 0\n");
    // The file must be executable to be run from PATH.
    fs::permissions(root_.Path() / "bin/systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // A missing PATH is saved as empty. The bin folder is put first so its systemctl is found
    // before the machine's own, and TearDown restores the saved value.
    savedPath_ = path ? path : "";
    ::setenv("PATH", ((root_.Path() / "bin").string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // The answers to the coming `show` calls, in order.
  void States(const std::vector<std::string>& shows) {
    // The files are named 1, 2, 3 and so on. Each answer starts with LoadState=loaded.
    for (size_t i = 0; i < shows.size(); ++i)
      WriteFile(root_.Path() / "states" / std::to_string(i + 1),
                "LoadState=loaded\n" + shows[i] + "\n");
  }

  bool Start() {
    TQuickClient client(MakeSystemdServiceControl(root_.Path().string()));
    return ServiceStart(client, "", kServiceName);
  }

  TTempDir root_;
  std::string savedPath_;
};

TEST_F(SystemdStartTest, AQueuedStartIsPendingUntilTheUnitRuns) {
  // Before the request; then the job queued while the unit still reads inactive; then running.
  States({"ActiveState=inactive\nMainPID=0\nJob=", "ActiveState=inactive\nMainPID=0\nJob=42",
          "ActiveState=activating\nMainPID=77\nJob=42", "ActiveState=active\nMainPID=77\nJob="});
  EXPECT_TRUE(Start());
}

TEST_F(SystemdStartTest, AStartWithoutAJobThatLeavesTheUnitInactiveFails) {
  // Inactive with no job, then failed: the start never shows as pending or running, so it counts
  // as not started.
  States({"ActiveState=inactive\nMainPID=0\nJob=", "ActiveState=failed\nMainPID=0\nJob="});
  EXPECT_FALSE(Start());
}

}  // namespace
}  // namespace varnel
