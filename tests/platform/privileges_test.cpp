#include "platform/privileges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/service_status.h"
#include "tests/common/file_util.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child (the drop is for good, so it cannot run in the test process)
// and returns the child's exit code: 0 when every check held, else the number of the first
// check that failed.
int InChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class PrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
    const auto nobody = FindSystemUser("nobody");
    if (!nobody)
      GTEST_SKIP() << "no user nobody";
    nobody_ = *nobody;
    dir_ = fs::temp_directory_path() / ("varnel-privileges-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }
  SystemUser nobody_;
  fs::path dir_;
};

TEST(FindSystemUser, KnowsRootAndNotAMissingUser) {
  const auto root = FindSystemUser("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_FALSE(FindSystemUser("varnel-no-such-user").has_value());
}

// Every thread changes, root cannot come back, and root's files are out of reach.
TEST_F(PrivilegesTest, TheWholeProcessRunsAsTheUserForGood) {
  const std::string secret = (dir_ / "secret").string();
  WriteFile(secret, "root only");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const int failed = InChild([&] {
    std::atomic<bool> dropped{false};
    std::atomic<uid_t> threadUid{0};
    std::thread earlier([&] {
      while (!dropped.load())
        std::this_thread::yield();
      threadUid = ::geteuid();
    });
    try {
      RunAsUser(nobody_);
    } catch (...) {
      dropped = true;
      earlier.join();
      return 1;
    }
    dropped = true;
    earlier.join();
    if (::getuid() != nobody_.uid || ::geteuid() != nobody_.uid)
      return 2;
    if (::getgid() != nobody_.gid || ::getgroups(0, nullptr) != 0)
      return 3;
    if (threadUid.load() != nobody_.uid)
      return 4;
    if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0)
      return 5;
    if (::open(secret.c_str(), O_RDONLY) >= 0)
      return 6;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

// Handed over before the drop, the status folder takes the service's later reports.
TEST_F(PrivilegesTest, TheStatusFileStaysWritableAfterTheDrop) {
  const std::string folder = (dir_ / "run").string();
  fs::create_directories(folder);
  fs::permissions(dir_, fs::perms::all);
  const std::string file = folder + "/DNSService.status";
  WriteServiceStatusFile(file, ServiceStatus{ServiceState::StartPending, 0, 0, 1});
  const int failed = InChild([&] {
    ServiceStatusReporter reporter(file, "");
    try {
      reporter.AllowReportsByGroup(nobody_.gid);
      RunAsUser(nobody_);
    } catch (...) {
      return 1;
    }
    reporter.Report(ServiceState::Running);
    return 0;
  });
  ASSERT_EQ(failed, 0);
  EXPECT_EQ(ReadServiceStatusFile(file).state, ServiceState::Running);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, nobody_.gid);
  EXPECT_EQ(info.st_mode & 07777, 0775u);
}

}  // namespace
}  // namespace varnel
