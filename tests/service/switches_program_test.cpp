// The service program's switches as a user runs them: help, version, an unknown switch, the
// zone file check, and the lines a real run writes to the event log (standard error) when it
// starts and stops.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/settings.h"
#include "test_support.h"

namespace varnel::test {
namespace {

class SwitchesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeProgramDirectory(dir_.Path()); }

  fs::path Program() const { return dir_.Path() / "VarnelServer"; }
  fs::path Handed() const { return dir_.Path() / "Zones" / "Handed"; }

  // Runs the program with `arguments` to its end (it must not start the service).
  int Run(const std::vector<std::string>& arguments) {
    Process process(Program(), arguments, dir_.Path(), {});
    const int code = process.Wait(std::chrono::seconds(30));
    out_ = process.Stdout();
    err_ = process.Stderr();
    return code;
  }

  TempDir dir_{"switches"};
  std::string out_, err_;
};

TEST_F(SwitchesProgramTest, HelpVersionAndUnknownSwitches) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* inStdout;  // empty: nothing on standard output
    const char* inStderr;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "/CHECK", ""},
      {{"/Help"}, 0, "/INSTALL", ""},
      {{"-?"}, 0, "/UNINSTALL", ""},
      {{"--version"}, 0, "VarnelServer ", ""},
      {{"/VERSION"}, 0, "VarnelServer ", ""},
      {{"--bogus"}, 2, "", "unknown switch \"--bogus\""},
      {{"/CHECK", "/x"}, 2, "", "unknown switch \"/x\""},
      // The older switches keep their one-character prefix; "--install" never installed.
      {{"--install"}, 2, "", "unknown switch \"--install\""},
  };
  for (const Case& c : cases) {
    const std::string what = c.arguments.front();
    EXPECT_EQ(Run(c.arguments), c.exitCode) << what << ": " << err_;
    if (*c.inStdout == '\0') {
      EXPECT_EQ(out_, "") << what;
    } else {
      EXPECT_NE(out_.find(c.inStdout), std::string::npos) << what << ": " << out_;
    }
    if (*c.inStderr == '\0') {
      EXPECT_EQ(err_, "") << what;
    } else {
      EXPECT_NE(err_.find(c.inStderr), std::string::npos) << what << ": " << err_;
      EXPECT_NE(err_.find("Usage: VarnelServer"), std::string::npos) << what << ": " << err_;
    }
  }
  Run({"--version"});
  EXPECT_TRUE(std::regex_match(out_, std::regex("VarnelServer [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << out_;
}

TEST_F(SwitchesProgramTest, CheckReportsEachZoneFileAndEachBadLine) {
  // The delivered sample zone alone.
  EXPECT_EQ(Run({"/CHECK"}), 0) << out_ << err_;
  EXPECT_EQ(out_,
            "example_test.txt: zone example.test, 8 records\n"
            "1 zone file checked in " +
                fs::canonical(Handed()).string() + ", 0 failing.\n");
  EXPECT_EQ(err_, "");

  // A line with too few fields, an empty line and a comment each fail their file; a line
  // break at the end of the last line is no empty line.
  WriteFile(Handed() / "bad_test.txt", "bad.test A 300 10.0.0.1\r\nbad.test MX 300 10\r\n");
  WriteFile(Handed() / "notes_test.txt", "; written by hand\n\nnotes.test A 300 10.0.0.2\n");
  // A record that cannot be sent is a warning: the file loads.
  WriteFile(Handed() / "tidy_test.txt", "tidy.test A 300 10.0.0.3\ntidy.test A 300 10.0.0\n");
  EXPECT_EQ(Run({"--check"}), 1) << out_ << err_;
  EXPECT_EQ(out_,
            "bad_test.txt: zone bad.test, 1 record, 1 bad line: answers \"Server failure\"\n"
            "  line 2: a MX record has 5 fields, this line 4: \"bad.test MX 300 10\"\n"
            "example_test.txt: zone example.test, 8 records\n"
            "notes_test.txt: zone notes.test, 1 record, 2 bad lines: answers \"Server "
            "failure\"\n"
            "  line 1: comment (zone files have no comments): \"; written by hand\"\n"
            "  line 2: empty line: \"\"\n"
            "tidy_test.txt: zone tidy.test, 2 records\n"
            "  line 2: warning: a value cannot be put on the wire: questions that need this "
            "record answer \"Server failure\": \"tidy.test A 300 10.0.0\"\n"
            "4 zone files checked in " +
                fs::canonical(Handed()).string() + ", 2 failing.\n");

  // No handed folder: no zones, nothing fails.
  fs::remove_all(Handed());
  EXPECT_EQ(Run({"-Check"}), 0) << out_ << err_;
  EXPECT_NE(out_.find("No folder "), std::string::npos) << out_;
  EXPECT_NE(out_.find("no handed zones"), std::string::npos) << out_;

  // The check ran no service: nothing was created or written beside the program.
  EXPECT_FALSE(fs::exists(dir_.Path() / "debuglog.txt"));
  EXPECT_FALSE(fs::exists(dir_.Path() / "Zones" / "Cached"));
}

TEST_F(SwitchesProgramTest, ARunSaysWhereItServesWhenItStartsAndWhenItStops) {
  SetSetting(dir_.Path(), kDnsServersKey, "127.0.0.53\r\n127.0.0.54");
  SetSetting(dir_.Path(), kSaveToDbKey, "0");
  SetSetting(dir_.Path(), kAllowedClientsKey, "127.0.0.0/8, ::1");
  std::unique_ptr<Process> service;
  int port = 0;
  for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
    port = FreeUdpPort();
    SetSetting(dir_.Path(), kPortNumberKey, std::to_string(port));
    service = std::make_unique<Process>(Program(), std::vector<std::string>{}, dir_.Path(),
                                        std::map<std::string, std::string>{});
    if (WaitUntilServing(port, std::chrono::seconds(60), service.get()))
      break;
    ASSERT_TRUE(service->Exited() && service->Stderr().find(kPortInUseText) != std::string::npos)
        << "not serving: " << service->Stderr();
  }
  const std::string directory = fs::canonical(dir_.Path()).string();
  const std::string startLine =
      "DNSService: Serving DNS on 127.0.0.1 port " + std::to_string(port) +
      " over UDP and TCP; upstream servers: 127.0.0.53, 127.0.0.54 (recursive queries on, "
      "caching on); handed zones " +
      directory + "/Zones/Handed, cached zones " + directory +
      "/Zones/Cached (at most 100000 files, 104857600 bytes); query logging off; answering "
      "127.0.0.0/8, ::1/128; response rate limit 20 per second\n";
  // Other lines may follow the start line (giving up root is reported when it cannot be done).
  EXPECT_EQ(service->Stderr().find(startLine), 0u) << service->Stderr();

  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  const std::string stopLine =
      "DNSService: Stopped serving DNS on 127.0.0.1 port " + std::to_string(port) + ".\n";
  EXPECT_TRUE(service->Stderr().ends_with(stopLine)) << service->Stderr();
}

}  // namespace
}  // namespace varnel::test
