// TDNSService, the debug log and the switches, in this process.

#include "service/dns_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "dnsserver/dns_server.h"
#include "platform/service_control.h"
#include "platform/settings.h"
#include "platform/sqlite_db.h"
#include "service/command_line.h"
#include "service/debug_log.h"
#include "test_support.h"

namespace varnel::test {
namespace {

TEST(DebugLogTime, LocaleDateAndTimeWithoutTheTimeAtMidnight) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::setlocale(LC_TIME, "C");
  EXPECT_EQ(FormatDebugLogTime(1388912823), "01/05/14 09:07:03");
  EXPECT_EQ(FormatDebugLogTime(1388880000), "01/05/14");  // 00:00:00
  EXPECT_EQ(FormatDebugLogTime(1388880001), "01/05/14 00:00:01");
}

TEST(DebugLogFile, AppendsOneCrLfLinePerMessage) {
  TempDir dir("debuglog");
  DebugLog log((dir.Path() / kDebugLogFile).string());
  log.PutLogMessage("first");
  log.PutLogMessage("Server stoppped.");
  const std::string text = ReadFile(dir.Path() / kDebugLogFile);
  const size_t firstEnd = text.find("\r\n");
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_TRUE(text.substr(0, firstEnd).ends_with(" : first"));
  EXPECT_TRUE(text.ends_with(" : Server stoppped.\r\n"));
  EXPECT_EQ(text.find("\r\n", firstEnd + 2), text.size() - 2);
}

TEST(ServiceSwitches, SlashOrDashInAnyCase) {
  struct Case {
    std::vector<std::string> arguments;
    bool install, uninstall, silent;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{"/INSTALL"}, true, false, false},
      {{"-install", "/Silent"}, true, false, true},
      {{"-UnInstall"}, false, true, false},
      {{"INSTALL", "--install", "/installx", "/"}, false, false, false},
  };
  for (const auto& testCase : cases) {
    const ServiceSwitches switches = ParseServiceSwitches(testCase.arguments);
    EXPECT_EQ(switches.install, testCase.install);
    EXPECT_EQ(switches.uninstall, testCase.uninstall);
    EXPECT_EQ(switches.silent, testCase.silent);
  }
}

// The service in this process, on a temporary program directory, with an export timer that
// does not tick during the test.
class DnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeProgramDirectory(dir_.Path());
    port_ = FreeUdpPort();
    SetSetting(dir_.Path(), kPortNumberKey, std::to_string(port_));
  }
  std::unique_ptr<TDNSService> Service() {
    return std::make_unique<TDNSService>(fs::canonical(dir_.Path()).string(), exportInterval_,
                                         busyTimeout_);
  }
  // A started service; `prepare` runs before the start. A start that lost its port to another
  // test's socket is repeated on a new port.
  std::unique_ptr<TDNSService> StartedService(
      const std::function<void(TDNSService&)>& prepare = {}) {
    for (int attempt = 1;; ++attempt) {
      auto service = Service();
      if (prepare)
        prepare(*service);
      try {
        service->ServiceStart();
        return service;
      } catch (const std::exception& e) {
        if (attempt >= kPortAttempts ||
            std::string(e.what()).find(kPortInUseText) == std::string::npos)
          throw;
      }
      port_ = FreeUdpPort();
      SetSetting(dir_.Path(), kPortNumberKey, std::to_string(port_));
    }
  }
  TempDir dir_{"dnsservice"};
  int port_ = 0;
  std::chrono::milliseconds exportInterval_ = std::chrono::hours(1);
  // Short, so that the locked-database cases fail fast.
  std::chrono::milliseconds busyTimeout_ = std::chrono::milliseconds(200);
};

TEST_F(DnsServiceTest, StartReadsTheSettingsIntoTheServer) {
  SetSetting(dir_.Path(), kDnsServersKey, "127.0.0.1#5300, \"10.0.0.1\"\r\n10.0.0.2");
  SetSetting(dir_.Path(), kUseCachingKey, "0");
  SetSetting(dir_.Path(), kUseRecursiveKey, "True");
  SetSetting(dir_.Path(), kSaveToDbKey, "false");
  auto service = StartedService();
  TclDnsServer& server = service->DnsServer();
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.Port(), port_);
  EXPECT_EQ(server.LocalBinding(), "127.0.0.1");
  EXPECT_EQ(server.RootNameServers(),
            (std::vector<std::string>{"127.0.0.1#5300", "10.0.0.1", "10.0.0.2"}));
  EXPECT_FALSE(server.UseCaching());
  EXPECT_TRUE(server.UseRecursiveQueries());
  EXPECT_FALSE(service->SaveToDB());
  // Missing: the local networks and 20 responses a second.
  EXPECT_EQ(server.AllowedClients(), std::vector<std::string>{"local"});
  EXPECT_EQ(server.ResponseRateLimit(), 20);
  EXPECT_TRUE(fs::is_directory(dir_.Path() / "Zones"));
  ASSERT_TRUE(Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)));
  EXPECT_EQ(service->MemData().Count(), 0u);  // logging off
  service->ServiceStop();
  EXPECT_FALSE(server.Active());
}

// The clients setting replaces the local networks: 127.0.0.1 left out is refused, and its
// queries are not logged.
TEST_F(DnsServiceTest, TheClientsSettingDecidesWhoIsAnswered) {
  SetSetting(dir_.Path(), kAllowedClientsKey, "127.0.0.2\r\n\"10.0.0.0/8\",,");
  SetSetting(dir_.Path(), kRateLimitKey, "0");
  auto service = StartedService();
  TclDnsServer& server = service->DnsServer();
  EXPECT_EQ(server.AllowedClients(), (std::vector<std::string>{"127.0.0.2", "10.0.0.0/8", "", ""}));
  EXPECT_EQ(server.AllowedClientsText(), "127.0.0.2/32, 10.0.0.0/8");
  EXPECT_EQ(server.ResponseRateLimit(), 0);
  const auto reply = Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rcode, 5);
  EXPECT_EQ(service->MemData().Count(), 0u);
  service->ServiceStop();
}

TEST_F(DnsServiceTest, ALockedQueryDatabaseKeepsRowsBufferedUntilTheLockIsGone) {
  auto service = StartedService();
  for (uint16_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(Ask(port_, BuildQuery(id, "example.test", 1), std::chrono::seconds(10)));
  }
  EXPECT_EQ(service->MemData().Count(), 3u);
  {
    SqliteDatabase other((dir_.Path() / "query.db").string());
    other.Execute("begin exclusive");
    service->ExportDBTimer();
    EXPECT_EQ(service->MemData().Count(), 3u);
    other.Execute("rollback");
  }
  const std::string debugLog = ReadFile(dir_.Path() / "debuglog.txt");
  EXPECT_TRUE(debugLog.ends_with(" : [Error]: DNS Records can not save to database!\r\n"))
      << debugLog;
  EXPECT_TRUE(ReadQueryRows(dir_.Path() / "query.db").empty());

  service->ExportDBTimer();
  EXPECT_EQ(service->MemData().Count(), 0u);
  EXPECT_EQ(ReadQueryRows(dir_.Path() / "query.db").size(), 3u);
  service->ServiceStop();
  // Nothing after the stop message, even when the timer runs again.
  service->ExportDBTimer();
  EXPECT_TRUE(ReadFile(dir_.Path() / "debuglog.txt").ends_with(" : Server stoppped.\r\n"));
}

TEST_F(DnsServiceTest, TheStopWaitsForQueriesInProgressBeforeTheLastExport) {
  std::atomic<bool> entered{false};
  auto service = StartedService([&](TDNSService& starting) {
    // A slow receive handler: the query is still being processed when the stop begins.
    starting.DnsServer().SetOnReceiveQuery([&entered, &starting](TclDnsServer& sender,
                                                                 TclUdpUserConnection& connection,
                                                                 const TclDnsMessage& query) {
      entered.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      starting.DnsServerReceiveQuery(sender, connection, query);
    });
  });
  std::thread client(
      [this] { Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)); });
  while (!entered.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  service->ServiceStop();
  client.join();
  EXPECT_EQ(ReadQueryRows(dir_.Path() / "query.db").size(), 1u);
}

// Standard error sent to a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return ReadFile(path_); }

 private:
  fs::path path_;
  int saved_;
};

TEST_F(DnsServiceTest, AnExportTimerErrorGoesToTheEventLogUnderTheProgramFileName) {
  exportInterval_ = std::chrono::milliseconds(20);
  const fs::path errors = dir_.Path() / "stderr.txt";
  StderrToFile capture(errors);
  // A reader in a transaction, from before the first row, makes every commit of the timer fail.
  SqliteDatabase reader((dir_.Path() / "query.db").string());
  reader.Execute("begin");
  auto read = reader.Prepare("select count(*) from dnsquery");
  ASSERT_TRUE(read.Step());
  auto service = StartedService();
  ASSERT_TRUE(Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)));
  const std::string expected = "service_tests: database is locked\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (capture.Text().find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(capture.Text().find(expected), std::string::npos) << capture.Text();
  // The timer goes on; the row stays buffered and nothing reached the debug log.
  EXPECT_EQ(service->MemData().Count(), 1u);
  EXPECT_FALSE(fs::exists(dir_.Path() / "debuglog.txt"));
  read.Reset();
  reader.Execute("commit");
  service->ServiceStop();
  EXPECT_EQ(ReadQueryRows(dir_.Path() / "query.db").size(), 1u);
}

// Rows the stop cannot write reach the next start through "querylog-pending.txt": when an
// insert fails (another program holds the write lock) and when the commit fails (a reader
// from before the start kept the old journal mode and holds its lock), in which case the stop
// also fails as before. The file lies beside the file "query.db" leads to.
TEST_F(DnsServiceTest, RowsTheStopCannotWriteAreKeptForTheNextStart) {
  struct Case {
    const char* name;
    bool lockBeforeStart;
    const char* lockStatement;
    bool stopThrows;
    bool linked;
  };
  const Case cases[] = {
      {"a writer holds the database", false, "begin exclusive", false, false},
      {"a reader holds the old journal", true, "begin", true, false},
      {"query.db is a link into a state folder", false, "begin exclusive", false, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The delivered database, in its delivered journal mode; linked as the package does it,
    // the rows go beside the file the link leads to and the program directory stays as it was.
    const fs::path state = dir_.Path() / "state";
    const fs::path database = (testCase.linked ? state : dir_.Path()) / "query.db";
    fs::remove(dir_.Path() / "query.db");
    fs::create_directories(state);
    fs::copy_file(fs::path(VARNEL_BIN_DIR) / "query.db", database,
                  fs::copy_options::overwrite_existing);
    if (testCase.linked)
      fs::create_symlink(database, dir_.Path() / "query.db");
    const fs::path pending = database.parent_path() / kPendingQueryRowsFile;
    fs::remove(dir_.Path() / "debuglog.txt");
    const fs::path errors = dir_.Path() / "stderr.txt";
    std::unique_ptr<TDNSService> service;
    {
      StderrToFile capture(errors);
      auto other = std::make_unique<SqliteDatabase>((dir_.Path() / "query.db").string());
      std::unique_ptr<SqliteStatement> read;
      const auto lock = [&] {
        other->Execute(testCase.lockStatement);
        read = std::make_unique<SqliteStatement>(other->Prepare("select count(*) from dnsquery"));
        ASSERT_TRUE(read->Step());
      };
      if (testCase.lockBeforeStart)
        lock();
      service = StartedService();
      if (!testCase.lockBeforeStart)
        lock();
      for (uint16_t id = 1; id <= 2; ++id)
        ASSERT_TRUE(Ask(port_, BuildQuery(id, "example.test", 1), std::chrono::seconds(10)));
      if (testCase.stopThrows)
        EXPECT_THROW(service->ServiceStop(), SqliteError);
      else
        EXPECT_NO_THROW(service->ServiceStop());
      read.reset();
      other.reset();
    }
    EXPECT_EQ(service->MemData().Count(), 0u);
    EXPECT_EQ(ReadPendingQueryRows(pending.string()).rows.size(), 2u);
    if (testCase.linked) {
      EXPECT_FALSE(fs::exists(dir_.Path() / kPendingQueryRowsFile));
    }
    EXPECT_NE(ReadFile(errors).find("DNSService: Query log: 2 query rows could not be written to "
                                    "query.db; kept in querylog-pending.txt for the next start\n"),
              std::string::npos)
        << ReadFile(errors);
    // An insert that fails is the one debug log line of its export; a failed commit has none.
    EXPECT_EQ(fs::exists(dir_.Path() / "debuglog.txt"), !testCase.stopThrows);
    EXPECT_TRUE(ReadQueryRows(dir_.Path() / "query.db").empty());
    service.reset();

    // The next start reads them back and removes the file; its stop writes them.
    service = StartedService();
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(service->MemData().Count(), 2u);
    ASSERT_TRUE(Ask(port_, BuildQuery(3, "www.example.test", 1), std::chrono::seconds(10)));
    service->ServiceStop();
    const auto rows = ReadQueryRows(dir_.Path() / "query.db");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].domain, "example.test");
    EXPECT_EQ(rows[2].domain, "www.example.test");  // the new row after the kept ones
  }
}

TEST_F(DnsServiceTest, AQueryDatabaseWithoutItsTableIsNoErrorWhileNothingIsBuffered) {
  {
    SqliteDatabase db((dir_.Path() / "query.db").string());
    db.Execute("drop table dnsquery");
  }
  auto service = StartedService();
  for (int tick = 0; tick < 3; ++tick)
    service->ExportDBTimer();
  EXPECT_FALSE(fs::exists(dir_.Path() / "debuglog.txt"));
  // With a row the missing table is the export's error, once per run, and the row is kept.
  ASSERT_TRUE(Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)));
  service->ExportDBTimer();
  EXPECT_TRUE(ReadFile(dir_.Path() / "debuglog.txt")
                  .ends_with(" : [Error]: DNS Records can not save to database!\r\n"));
  EXPECT_EQ(service->MemData().Count(), 1u);
}

// Runs the sqlite3 shell on a database with the given input and keeps it running (its
// transaction open) until Close.
class SqliteShell {
 public:
  SqliteShell(const fs::path& database, const std::string& input) {
    const std::string command = "sqlite3 '" + database.string() + "' >/dev/null 2>&1";
    pipe_ = ::popen(command.c_str(), "w");
    if (pipe_) {
      std::fputs(input.c_str(), pipe_);
      std::fflush(pipe_);
    }
  }
  ~SqliteShell() { Close(); }
  bool Running() const { return pipe_ != nullptr; }
  void Close() {
    if (pipe_) {
      ::pclose(pipe_);
      pipe_ = nullptr;
    }
  }

 private:
  std::FILE* pipe_ = nullptr;
};

// The query database uses write-ahead logging: a reader process keeps its transaction open
// and the exports go on; the manager's "Delete Queries Database" statements (delete, then
// vacuum on a new connection) work while the service holds its connection; after the stop no
// -wal or -shm file is left beside query.db.
TEST_F(DnsServiceTest, ReadersNeverBlockTheExportAndTheManagersDeleteStillWorks) {
  busyTimeout_ = kDatabaseBusyTimeout;
  auto service = StartedService();
  const fs::path database = dir_.Path() / "query.db";
  {
    SqliteDatabase check(database.string());
    auto mode = check.Prepare("pragma journal_mode");
    ASSERT_TRUE(mode.Step());
    EXPECT_EQ(mode.Text(0), "wal");
  }
  ASSERT_TRUE(Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)));
  service->ExportDBTimer();
  SqliteShell reader(database, "begin;\nselect count(*) from dnsquery;\n");
  ASSERT_TRUE(reader.Running());
  // The shell holds its read transaction once it has answered; give it the time to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Ask(port_, BuildQuery(2, "example.test", 15), std::chrono::seconds(10)));
  const auto started = std::chrono::steady_clock::now();
  service->ExportDBTimer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDatabaseBusyTimeout);
  EXPECT_EQ(service->MemData().Count(), 0u);
  EXPECT_EQ(ReadQueryRows(database).size(), 2u);
  reader.Close();

  {
    SqliteDatabase manager(database.string());
    manager.Execute("delete from dnsquery;");
  }
  SqliteDatabase(database.string()).Execute("vacuum;");
  EXPECT_TRUE(ReadQueryRows(database).empty());
  ASSERT_TRUE(Ask(port_, BuildQuery(3, "example.test", 16), std::chrono::seconds(10)));
  service->ServiceStop();
  EXPECT_EQ(ReadQueryRows(database).size(), 1u);
  EXPECT_FALSE(fs::exists(database.string() + "-wal"));
  EXPECT_FALSE(fs::exists(database.string() + "-shm"));
  EXPECT_TRUE(ReadFile(dir_.Path() / "debuglog.txt").ends_with(" : Server stoppped.\r\n"));
}

TEST(InstallSwitch, MessagesOnStandardOutputAndError) {
  TempDir root("install-switch");
  auto control = MakeBuiltinServiceControl(root.Path().string());
  std::ostringstream out, err;
  EXPECT_EQ(RunInstallSwitch(*control, true, false, "/opt/varnel/VarnelServer", out, err), 0);
  EXPECT_EQ(out.str(), "Service installed successfully\n");
  EXPECT_EQ(RunInstallSwitch(*control, true, true, "/opt/varnel/VarnelServer", out, err), 1);
  EXPECT_EQ(err.str(),
            "Service \"Varnel DNS Server \" failed to install with error: \"The specified "
            "service already exists.\"\n");
  out.str("");
  EXPECT_EQ(RunInstallSwitch(*control, false, true, "", out, err), 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace varnel::test
