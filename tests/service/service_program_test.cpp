// The service program as a process in a temporary program directory, asked over UDP on
// loopback with kdig (also over TCP), dnspython and a small client of its own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include <functional>
#include <thread>

#include "platform/service_control.h"
#include "platform/settings.h"
#include "platform/sqlite_db.h"
#include "test_support.h"

namespace varnel::test {
namespace {

// Each test gets its own temporary program directory and a UDP port picked before the start. The
// port is written into that directory's settings, so the started program and the test's queries
// use the same port.
class ServiceProgramTest : public ::testing::Test {
 protected:
  // The order matters: the program directory must exist before SetSetting can write the port into
  // its settings. Every later Kdig and Ask call relies on port_ matching that setting.
  void SetUp() override {
    MakeProgramDirectory(dir_.Path());
    port_ = FreeUdpPort();
    SetSetting(dir_.Path(), kPortNumberKey, std::to_string(port_));
  }

  // The program runs from inside the temporary directory, so fs::canonical of this path is the
  // command that the install records are checked against.
  fs::path Program() const { return dir_.Path() / "VarnelServer"; }

  // Runs the service until it serves; a start that lost its port to another test's socket
  // is repeated on a new port.
  std::unique_ptr<Process> StartService(
      const std::map<std::string, std::string>& environment = {}) {
    // The loop has no bound in its header. It ends by returning the process, either once it serves
    // or once it fails for any reason other than a port-in-use exit, so at most kPortAttempts
    // processes are started.
    for (int attempt = 1;; ++attempt) {
      auto process = std::make_unique<Process>(Program(), std::vector<std::string>{}, dir_.Path(),
                                               environment);
      if (WaitUntilServing(port_, std::chrono::seconds(60), process.get()))
        return process;
      // A retry happens only when the process has already exited and its standard error names
      // kPortInUseText. A process still running after the wait, or one that failed for another
      // reason, is reported instead of being hidden by a retry.
      if (attempt < kPortAttempts && process->Exited() &&
          process->Stderr().find(kPortInUseText) != std::string::npos) {
        NewPort();
        continue;
      }
      // ADD_FAILURE is used because the returning ASSERT macros cannot be used in a function that
      // returns a value. The process is still handed back, so the caller can signal it and wait on
      // it.
      ADD_FAILURE() << "not serving: " << process->Stderr();
      return process;
    }
  }

  // NewPort must run before the next Process is created, because the new process reads the port
  // from the settings at start.
  void NewPort() {
    port_ = FreeUdpPort();
    SetSetting(dir_.Path(), kPortNumberKey, std::to_string(port_));
  }

  static std::string Capture(const std::string& command) { return CaptureOutput(command); }

  // Standard error is folded into the captured text so that kdig's own error messages appear when
  // a check prints the answer. The +timeout and +retry options bound how long one call can block.
  std::string Kdig(const std::string& arguments) {
    return Capture(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(port_) +
                   " +timeout=10 +retry=2 " + arguments + " 2>&1");
  }

  TempDir dir_{"service"};
  // port_ stays 0 until SetUp and is replaced by NewPort, so queries always go to the port the
  // current process was started with.
  int port_ = 0;
};

TEST_F(ServiceProgramTest, AnswersTheSampleZoneLogsQueriesAndStopsOnSigterm) {
  // The time is taken before the start and again after the stop, so each logged rectime must fall
  // between these two second-resolution stamps.
  const std::time_t before = std::time(nullptr);
  auto service = StartService();

  const std::string answer = Kdig("example.test A +norecurse");
  EXPECT_NE(answer.find("192.0.2.10"), std::string::npos) << answer;
  // The +norecurse query must come back with the authoritative-answer flag, which kdig prints as
  // "qr aa".
  EXPECT_NE(answer.find("Flags: qr aa"), std::string::npos) << answer;
  EXPECT_NE(Kdig("example.test MX +short").find("10 mail.example.test."), std::string::npos);

  // A CNAME question, type 255, and a 70-character name with an apostrophe.
  const std::string longName = "o'neil." + std::string(50, 'x') + ".example.test";
  // The length works out as 7 for "o'neil.", plus 50 x's, plus 13 for ".example.test", which is
  // 70. The log check below relies on this name being longer than 64 characters.
  ASSERT_EQ(longName.size(), 70u);
  // Type 5 is CNAME in DNS. Each query carries a distinct id so that replies cannot be mixed up.
  ASSERT_TRUE(Ask(port_, BuildQuery(2, "www.example.test", 5), std::chrono::seconds(10)));
  const auto any = Ask(port_, BuildQuery(3, "example.test", 255), std::chrono::seconds(10));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->rcode, 4);  // Not implemented
  ASSERT_TRUE(Ask(port_, BuildQuery(4, longName, 1), std::chrono::seconds(10)));
  // Two questions: answered, not logged.
  Ask(port_, BuildQuery(5, "example.test", 1, 2), std::chrono::seconds(10));

  // A clean stop on SIGTERM must exit with 0, and the query log is read only after the process has
  // ended.
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  const std::time_t after = std::time(nullptr);

  // Five rows are expected: the two kdig queries plus the three single-question Ask queries. The
  // two-question query is left out.
  const auto rows = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(rows.size(), 5u);
  // The rows must come in the order the queries were sent. The type column holds "CNAM" for type 5
  // and the number text "255" for type 255. The 70-character name is stored cut to its first 64
  // characters.
  const std::vector<std::pair<std::string, std::string>> expected = {{"A", "example.test"},
                                                                     {"MX", "example.test"},
                                                                     {"CNAM", "www.example.test"},
                                                                     {"255", "example.test"},
                                                                     {"A", longName.substr(0, 64)}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].peerip, "127.0.0.1");
    EXPECT_EQ(rows[i].type, expected[i].first) << i;
    EXPECT_EQ(rows[i].domain, expected[i].second) << i;
    std::tm time{};
    ASSERT_TRUE(strptime(rows[i].rectime.c_str(), "%Y-%m-%d %H:%M:%S", &time)) << rows[i].rectime;
    // Setting tm_isdst to -1 lets mktime decide whether daylight saving applies. The parsed local
    // time then converts back to the same epoch scale as std::time.
    time.tm_isdst = -1;
    const std::time_t logged = std::mktime(&time);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
  }

  // The stop message is spelled "stoppped" exactly as the program writes it, and each line ends in
  // CR LF.
  const std::string debugLog = ReadFile(dir_.Path() / "debuglog.txt");
  EXPECT_TRUE(debugLog.ends_with(" : Server stoppped.\r\n")) << debugLog;
  // The first CR LF must sit at size minus 2, which means the only line break is the final one and
  // the stop message is the log's only line.
  EXPECT_EQ(debugLog.find("\r\n"), debugLog.size() - 2) << "only one line: " << debugLog;
  // After a run that forwarded nothing, the Zones folder exists but has no Cached folder.
  EXPECT_TRUE(fs::is_directory(dir_.Path() / "Zones"));
  EXPECT_FALSE(fs::exists(dir_.Path() / "Zones" / "Cached"));
}

// The service answers over TCP on the same port, and logs the query as over UDP.
TEST_F(ServiceProgramTest, AnswersOverTcp) {
  auto service = StartService();
  // The query uses +noedns over TCP, and kdig's "(TCP)" marker in its output confirms which
  // transport answered.
  const std::string answer = Kdig("+tcp +noedns example.test A +norecurse");
  EXPECT_NE(answer.find("192.0.2.10"), std::string::npos) << answer;
  EXPECT_NE(answer.find("(TCP)"), std::string::npos) << answer;
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  const auto rows = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peerip, "127.0.0.1");
  EXPECT_EQ(rows[0].type, "A");
  EXPECT_EQ(rows[0].domain, "example.test");
}

TEST_F(ServiceProgramTest, InterruptAndHangupRunTheStopSequenceToo) {
  // Both services run one after the other in the same directory. query.db is never cleared between
  // them, so its rows add up across the two runs.
  for (const int signal : {SIGINT, SIGHUP}) {
    auto service = StartService();
    // Each run answers exactly one query before its stop, so each run contributes exactly one row.
    ASSERT_TRUE(Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)));
    service->Signal(signal);
    ASSERT_EQ(service->Wait(), 0) << "signal " << signal << ": " << service->Stderr();
    EXPECT_TRUE(ReadFile(dir_.Path() / "debuglog.txt").ends_with(" : Server stoppped.\r\n"))
        << "signal " << signal;
  }
  // Both runs logged their query before they stopped.
  EXPECT_EQ(ReadQueryRows(dir_.Path() / "query.db").size(), 2u);
}

TEST_F(ServiceProgramTest, ForwardsToTheUpstreamCachesAndServesFromTheCacheAfterwards) {
  FakeUpstream upstream("203.0.113.7");
  // The "address#port" form points the service's upstream at the fake server on loopback. With
  // database saving off, no row may be logged.
  SetSetting(dir_.Path(), kDnsServersKey, "127.0.0.1#" + std::to_string(upstream.Port()));
  SetSetting(dir_.Path(), kSaveToDbKey, "0");
  auto service = StartService();

  // The script uses dnspython rather than kdig. It prints the first answer's address, or "none",
  // followed by the rcode text. The 60-second timeout covers the first answer, which waits on the
  // upstream.
  const std::string script =
      "import dns.message, dns.query, sys\n"
      "q = dns.message.make_query('fwd.example.org', 'A')\n"
      "r = dns.query.udp(q, '127.0.0.1', port=" +
      std::to_string(port_) +
      ", timeout=60)\n"
      "print(r.answer[0][0].address if r.answer else 'none', dns.rcode.to_text(r.rcode()))\n";
  const fs::path scriptFile = dir_.Path() / "ask.py";
  // The script goes into a file instead of onto the command line, which keeps the shell from
  // touching its quotes.
  WriteFile(scriptFile, script);
  const std::string ask = std::string(VARNEL_PYTHON) + " " + scriptFile.string() + " 2>&1";
  EXPECT_EQ(Capture(ask), "203.0.113.7 NOERROR\n");
  // One upstream question shows that the answer was forwarded. The cache file name joins the type
  // and the name, with dots turned into underscores.
  EXPECT_EQ(upstream.Questions(), 1);
  EXPECT_TRUE(fs::exists(dir_.Path() / "Zones" / "Cached" / "A_fwd_example_org.txt"));

  // With the upstream closed, the same answer to the same script can only come from the cache
  // file.
  upstream.Close();
  EXPECT_EQ(Capture(ask), "203.0.113.7 NOERROR\n");

  service->Signal(SIGINT);
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  // Query logging was off.
  EXPECT_TRUE(ReadQueryRows(dir_.Path() / "query.db").empty());
}

TEST_F(ServiceProgramTest, ADamagedCacheFileIsFetchedAgainAndReported) {
  // The cache folder is the service's own: a file cut short (a torn write, a full disk) is a
  // miss that the upstream answers again, and the event log says which file went.
  FakeUpstream upstream("203.0.113.9");
  SetSetting(dir_.Path(), kDnsServersKey, "127.0.0.1#" + std::to_string(upstream.Port()));
  SetSetting(dir_.Path(), kSaveToDbKey, "0");
  const fs::path cached = dir_.Path() / "Zones" / "Cached";
  fs::create_directories(cached);
  // The record stops after its type with no address, which is the cut-short case the service must
  // treat as a miss.
  WriteFile(cached / "A_torn_example_org.txt", "torn.example.org;A;");
  auto service = StartService();

  EXPECT_NE(Kdig("torn.example.org A +short").find("203.0.113.9"), std::string::npos);
  // A single upstream question proves the damaged file was not served. The file is then expected
  // to hold the new address.
  EXPECT_EQ(upstream.Questions(), 1);
  const std::string stored = ReadFile(cached / "A_torn_example_org.txt");
  EXPECT_NE(stored.find("203.0.113.9"), std::string::npos) << stored;

  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  // The report appears on standard error by the time the process has stopped, and it names the
  // latest damaged file.
  EXPECT_NE(service->Stderr().find("damaged cache file(s), the latest A_torn_example_org.txt"),
            std::string::npos)
      << service->Stderr();
}

TEST_F(ServiceProgramTest, EveryAnsweredQueryIsLoggedWhenStoppedUnderLoad) {
  auto service = StartService();
  // The socket is connected, so send needs no address and recv only takes datagrams from the
  // service's port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The reply counter is shared between the receiver thread and the main loop, which waits for the
  // first reply before it stops the service.
  std::atomic<int> replies{0};
  std::thread receiver([&] {
    // Counts replies until the line has been quiet for two seconds after the first one.
    for (;;) {
      pollfd waiting{fd, POLLIN, 0};
      // poll waits 60 seconds for the first reply and then 2 seconds for each later one. A timeout
      // (0) or an error (-1) ends the thread.
      if (::poll(&waiting, 1, replies.load() == 0 ? 60000 : 2000) != 1)
        return;
      uint8_t buffer[1024];
      // After poll reports the socket readable, recv still must not block. A failed recv is not
      // counted.
      if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        replies.fetch_add(1);
    }
  });
  // The stop signal is sent after the query with index 200, which is the 201st send, so about half
  // the queries are still to come.
  constexpr int kQueries = 400;
  for (int i = 0; i < kQueries; ++i) {
    const auto query = BuildQuery(static_cast<uint16_t>(i), "www.example.test", 1);
    // Never blocks, whatever the server does (a loopback datagram leaves the sender's buffer
    // at once, so a plain send would not block either). A query that is not sent changes
    // nothing: the checks count answers and rows, not sends.
    ::send(fd, query.data(), query.size(), MSG_DONTWAIT);
    if (i == kQueries / 2) {
      // The stop comes while queries are being answered: wait for the first answer, since a
      // loaded machine may not have run the server at all yet.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (replies.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      service->Signal(SIGTERM);
    }
  }
  // join returns only after the receiver has seen two quiet seconds, so the reply count is final
  // before the process is reaped.
  receiver.join();
  ::close(fd);
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  const size_t rows = ReadQueryRows(dir_.Path() / "query.db").size();
  EXPECT_GT(replies.load(), 0);
  // Every counted reply must have its row, so rows must be at least replies. Each sent query adds
  // at most one row, so rows cannot exceed kQueries.
  EXPECT_GE(rows, static_cast<size_t>(replies.load()));
  EXPECT_LE(rows, static_cast<size_t>(kQueries));
}

// Each case damages a fresh program directory, runs the program to its end and compares its whole
// standard error text with the expected message.
TEST_F(ServiceProgramTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty settings database", [](const fs::path& dir) { fs::remove(dir / "varnel.dll"); },
       "DNSService: Service failed on start: Invalid port number\n"},
      {"settings without table",
       [](const fs::path& dir) {
         SqliteDatabase db((dir / "varnel.dll").string());
         // The settings database is opened first and its table is dropped, so the file exists but
         // holds no settings.
         db.Execute("drop table settings");
       },
       "DNSService: Service failed on start: Invalid port number\n"},
      {"non-numeric port", [](const fs::path& dir) { SetSetting(dir, kPortNumberKey, "53a"); },
       "DNSService: Service failed on start: '53a' is not a valid integer value\n"},
      {"port out of range", [](const fs::path& dir) { SetSetting(dir, kPortNumberKey, "65536"); },
       "DNSService: Service failed on start: Invalid port number\n"},
      {"boolean that is not one",
       [](const fs::path& dir) { SetSetting(dir, kUseCachingKey, "yes"); },
       "DNSService: Service failed on start: 'yes' is not a valid boolean value\n"},
      {"client network that is not one",
       [](const fs::path& dir) { SetSetting(dir, kAllowedClientsKey, "local, 10.0.0.0/33"); },
       "DNSService: Service failed on start: '10.0.0.0/33' is not a network in "
       "DNS_Server_Allowed_Clients\n"},
      {"negative rate limit", [](const fs::path& dir) { SetSetting(dir, kRateLimitKey, "-5"); },
       "DNSService: Service failed on start: '-5' is not a valid rate for "
       "DNS_Server_Rate_Limit\n"},
      {"query database that cannot be opened",
       [](const fs::path& dir) {
         fs::remove(dir / "query.db");
         // A directory in place of the query database makes opening it fail.
         fs::create_directory(dir / "query.db");
       },
       "DNSService: Service failed on start: Cannot open database \"<dir>/query.db\": unable to "
       "open database file\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new TempDir for each case keeps one case's damage out of the next.
    TempDir dir("service-fail");
    MakeProgramDirectory(dir.Path());
    testCase.prepare(dir.Path());
    std::string err;
    const int code = RunToEnd(dir.Path() / "VarnelServer", {}, dir.Path(), {}, nullptr, &err);
    EXPECT_NE(code, 0);
    // RunToEnd returning -1 is read as the program still running, which is reported separately
    // from a plain non-zero exit.
    EXPECT_NE(code, -1) << "still running";
    std::string message = testCase.message;
    if (const size_t at = message.find("<dir>"); at != std::string::npos)
      message.replace(at, 5, fs::canonical(dir.Path()).string());
    EXPECT_EQ(err, message);
    // A start that fails must not write the debug log.
    EXPECT_FALSE(fs::exists(dir.Path() / "debuglog.txt"));
    // The databases are opened with create.
    EXPECT_TRUE(fs::exists(dir.Path() / "varnel.dll"));
  }
}

TEST_F(ServiceProgramTest, AnAnswerFromAnotherServerOnThePortIsNotTheStart) {
  // Another test's server took the port first: it answers the probes while this service
  // fails to bind. Taking its answers for this service's would send the stop signals to a
  // process that has not blocked them yet, or count another server's replies.
  FakeUpstream other("192.0.2.1");
  // The service is pointed at the port the fake server already holds, so its bind must fail while
  // the fake still answers queries there.
  SetSetting(dir_.Path(), kPortNumberKey, std::to_string(other.Port()));
  Process service(Program(), {}, dir_.Path(), {});
  EXPECT_FALSE(WaitUntilServing(other.Port(), std::chrono::seconds(60), &service));
  // A start that fails on a taken port must exit with 1.
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_NE(service.Stderr().find(kPortInUseText), std::string::npos) << service.Stderr();
  // A non-zero question count shows that the probes did reach the fake server. The false result
  // therefore comes from telling the two servers apart, not from silence on the port.
  EXPECT_GT(other.Questions(), 0);
}

TEST_F(ServiceProgramTest, APortInUseFailsTheStart) {
  // The first service keeps the port while a second program directory is set to the same port. The
  // second run must fail, and the first must still stop cleanly.
  auto first = StartService();
  TempDir second("service-second");
  MakeProgramDirectory(second.Path());
  SetSetting(second.Path(), kPortNumberKey, std::to_string(port_));
  std::string err;
  EXPECT_NE(RunToEnd(second.Path() / "VarnelServer", {}, second.Path(), {}, nullptr, &err), 0);
  EXPECT_TRUE(err.starts_with("DNSService: Service failed on start: ")) << err;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

// Receives the notify protocol's datagrams, as systemd does.
class NotifySocket {
 public:
  // The path is copied with one byte to spare, so sun_path stays null-terminated. The 60-second
  // receive timeout makes Receive return "" instead of hanging when no message comes.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  // Each call reads one datagram of at most 1024 bytes. It returns an empty string on a timeout,
  // an error or an empty datagram.
  std::string Receive() {
    char buffer[1024];
    const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "";
  }

 private:
  fs::path path_;
  int fd_;
};

TEST_F(ServiceProgramTest, ReportsItsStatesWithTheNotifyProtocol) {
  NotifySocket notify(dir_.Path() / "notify");
  std::unique_ptr<Process> service;
  // Each attempt starts a new process whose NOTIFY_SOCKET points at the bound socket. The first
  // datagram must report the start.
  for (int attempt = 1;; ++attempt) {
    service = std::make_unique<Process>(
        Program(), std::vector<std::string>{}, dir_.Path(),
        std::map<std::string, std::string>{{"NOTIFY_SOCKET", (dir_.Path() / "notify").string()}});
    EXPECT_EQ(notify.Receive(), "STATUS=Starting");
    const std::string next = notify.Receive();
    // Because of the short-circuit order, Wait is called only after "STATUS=Stopped", so it never
    // blocks on a running service.
    if (next == "STATUS=Stopped" && attempt < kPortAttempts && service->Wait() != 0 &&
        service->Stderr().find(kPortInUseText) != std::string::npos) {
      NewPort();
      continue;
    }
    // When the start succeeds, readiness and the running status arrive together in one datagram.
    ASSERT_EQ(next, "READY=1\nSTATUS=Running") << service->Stderr();
    break;
  }
  // Ready means serving.
  EXPECT_TRUE(Ask(port_, BuildQuery(1, "example.test", 1), std::chrono::seconds(10)));
  service->Signal(SIGTERM);
  // The stop sends two datagrams in order, first the stopping notice and then the final stopped
  // status.
  EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(notify.Receive(), "STATUS=Stopped");
  EXPECT_EQ(service->Wait(), 0);
}

// The two environment variables select the built-in service manager and keep all its records under
// a temporary root.
TEST(ServiceSwitchesProgramTest, InstallStartStopUninstallThroughTheBuiltInBackEnd) {
  TempDir dir("service-builtin");
  TempDir root("service-root");
  MakeProgramDirectory(dir.Path());
  int port = FreeUdpPort();
  SetSetting(dir.Path(), kPortNumberKey, std::to_string(port));
  const fs::path program = dir.Path() / "VarnelServer";
  const std::map<std::string, std::string> environment = {
      {"VARNEL_SERVICE_MANAGER", "builtin"}, {"VARNEL_SERVICE_ROOT", root.Path().string()}};

  std::string out, err;
  ASSERT_EQ(RunToEnd(program, {"/INSTALL"}, dir.Path(), environment, &out, &err), 0) << err;
  EXPECT_EQ(out, "Service installed successfully\n");
  // The record stores the canonical program path as its command. The display name ends with a
  // space, as the messages below also show.
  const std::string record = ReadFile(root.Path() / "etc/varnel/services/DNSService");
  EXPECT_NE(record.find("Command=" + fs::canonical(program).string() + "\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("DisplayName=Varnel DNS Server \n"), std::string::npos);

  // A second install fails with 1. With -silent, standard output stays empty, but the error still
  // goes to standard error.
  EXPECT_EQ(RunToEnd(program, {"-install", "-silent"}, dir.Path(), environment, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Service \"Varnel DNS Server \" failed to install with error: \"The specified "
            "service already exists.\"\n");

  // Start and stop as the manager does, through the service-control layer on the same root.
  auto control = MakeBuiltinServiceControl(root.Path().string());
  // Polls until the state is no longer `pending`.
  auto waitWhile = [&](ServiceState pending) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ServiceStatus status = control->QueryStatus(kServiceName);
    while (status.state == pending && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      status = control->QueryStatus(kServiceName);
    }
    return status;
  };
  // A start that lost its port to another test's socket ends stopped; it is repeated.
  ServiceStatus running;
  // After a start that does not reach Running, a new port is written to the settings before the
  // next start. The assertion after the loop catches the case where every attempt failed.
  for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
    control->Start(kServiceName);
    running = waitWhile(ServiceState::StartPending);
    if (running.state == ServiceState::Running)
      break;
    port = FreeUdpPort();
    SetSetting(dir.Path(), kPortNumberKey, std::to_string(port));
  }
  ASSERT_EQ(running.state, ServiceState::Running);
  EXPECT_TRUE(Ask(port, BuildQuery(9, "example.test", 1), std::chrono::seconds(10)));
  control->Stop(kServiceName);
  // From the stop request on, the service never reads as running again.
  const ServiceState afterStop = control->QueryStatus(kServiceName).state;
  EXPECT_TRUE(afterStop == ServiceState::StopPending || afterStop == ServiceState::Stopped)
      << ServiceStateText(afterStop);
  EXPECT_EQ(waitWhile(ServiceState::StopPending).state, ServiceState::Stopped);
  // The service's own last report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop waits up to 60 seconds for the service's own status file to say stopped. It asserts
  // nothing itself, and the log checks follow.
  while (ReadFile(root.Path() / "run/varnel/DNSService.status").find("State=stopped") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ReadFile(dir.Path() / "debuglog.txt").ends_with(" : Server stoppped.\r\n"));
  // There is one row, for the single Ask made while the service was running.
  EXPECT_EQ(ReadQueryRows(dir.Path() / "query.db").size(), 1u);

  // A silent uninstall prints nothing. A second uninstall then fails with 1 and the "does not
  // exist" message.
  ASSERT_EQ(RunToEnd(program, {"/Uninstall", "/SILENT"}, dir.Path(), environment, &out, &err), 0);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(root.Path() / "etc/varnel/services/DNSService"));
  EXPECT_EQ(RunToEnd(program, {"/UNINSTALL"}, dir.Path(), environment, &out, &err), 1);
  EXPECT_EQ(err,
            "Service \"Varnel DNS Server \" failed to uninstall with error: \"The specified "
            "service does not exist as an installed service.\"\n");
}

TEST(ServiceSwitchesProgramTest, InstallAndUninstallThroughTheSystemdBackEnd) {
  TempDir dir("service-systemd");
  TempDir root("service-systemd-root");
  MakeProgramDirectory(dir.Path());
  fs::create_directories(root.Path() / "bin");
  const fs::path calls = root.Path() / "calls";
  WriteFile(root.Path() / "bin/systemctl",
            "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexit 0\n");
  fs::permissions(root.Path() / "bin/systemctl", fs::perms::owner_all);
  // If PATH is unset, the standard binary folders are used after the fake one.
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> environment = {
      {"VARNEL_SERVICE_MANAGER", "systemd"},
      {"VARNEL_SERVICE_ROOT", root.Path().string()},
      {"PATH", (root.Path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  const fs::path program = dir.Path() / "VarnelServer";

  std::string out, err;
  ASSERT_EQ(RunToEnd(program, {"/install"}, dir.Path(), environment, &out, &err), 0) << err;
  EXPECT_EQ(out, "Service installed successfully\n");
  const std::string unit = ReadFile(root.Path() / "etc/systemd/system/DNSService.service");
  EXPECT_NE(unit.find("Description=Varnel DNS Server \n"), std::string::npos) << unit;
  // The unit's Type=notify matches the notify-protocol messages checked in
  // ReportsItsStatesWithTheNotifyProtocol.
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=" + fs::canonical(program).string() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // On install, daemon-reload comes before enable. On uninstall, the order is reversed: disable
  // comes before daemon-reload.
  EXPECT_EQ(ReadFile(calls), "daemon-reload\nenable DNSService.service\n");

  // The calls file is removed so that it holds only the uninstall's systemctl calls.
  fs::remove(calls);
  ASSERT_EQ(RunToEnd(program, {"-UNINSTALL"}, dir.Path(), environment, &out, &err), 0) << err;
  EXPECT_EQ(out, "Service uninstalled successfully\n");
  EXPECT_EQ(ReadFile(calls), "disable DNSService.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(root.Path() / "etc/systemd/system/DNSService.service"));
}

}  // namespace
}  // namespace varnel::test
