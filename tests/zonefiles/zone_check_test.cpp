#include "zonefiles/zone_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_record_list.h"
#include "dnsserver/dns_server.h"
#include "test_support.h"
#include "zonefiles/file_handler.h"

namespace varnel {
namespace {

using testing::ErrorCodeOf;
using testing::TempFolder;

TEST(ZoneCheck, EachLineReadsOrSaysWhy) {
  struct Case {
    std::string line;
    const char* reason;  // a part of the reason; empty when the line reads
  };
  const Case cases[] = {
      {"a.b A 300 10.1.2.3", ""},
      {"a.b a 300 10.1.2.3", ""},  // type names in any case
      {"a.b 1 300 10.1.2.3", ""},  // and as a decimal code
      {"a.b MX 300 10 mail.a.b", ""},
      {"a.b TXT 1 \"two words\"", ""},
      {"a.b SOA 1 ns m 1 2 3 4 5", ""},
      {"a.b A 300 not-an-address", ""},  // the reader keeps the text as it is
      {"", "empty line"},
      {"   ", "empty line"},
      {"; zone a.b", "comment"},
      {"# written by hand", "comment"},
      // A "comment" whose second word is a type is a record like any other (owner ";").
      {"; a comment line", ""},
      {"a.b A", "2 field(s)"},
      {"a.b SRV 300 x", "unknown record type \"SRV\""},
      {"a.b 99 300 x", "unknown record type \"99\""},
      {"a.b A 300", "a A record has 4 fields, this line 3"},
      {"a.b mx 300 10", "a MX record has 5 fields, this line 4"},
      {"a.b SOA 300 ns m 1 2 3", "a SOA record has 10 fields, this line 8"},
  };
  for (const Case& c : cases) {
    const std::string reason = ZoneLineProblem(c.line);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(reason, "") << c.line;
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.line << " -> " << reason;
    }
  }
}

// The check and the handler read the same file the same way: the zone fails in the check
// exactly when the handler answers "Server failure", and a good zone has as many records.
TEST(ZoneCheck, AgreesWithTheFileHandler) {
  struct Case {
    const char* what;
    std::string content;
    size_t badLine;             // the first bad line's number, 0 when none
    size_t unsendableLine = 0;  // the first line that reads but cannot be sent, 0 when none
  };
  const Case cases[] = {
      {"good", "a.b A 300 10.0.0.1\r\na.b MX 300 10 m.a.b\r\n", 0},
      {"bad line in the middle", "a.b A 300 10.0.0.1\na.b A 300\na.b A 300 10.0.0.2\n", 2},
      {"empty line", "a.b A 300 10.0.0.1\r\n\r\na.b A 300 10.0.0.2\r\n", 2},
      {"line break at the end only", "a.b A 300 10.0.0.1\n", 0},
      {"comment first", "; zone a.b\na.b A 300 10.0.0.1\n", 1},
      {"UTF-8 byte-order mark",
       "\xEF\xBB\xBF"
       "a.b A 300 10.0.0.1\n",
       0},
      {"NUL ends the text", std::string("a.b A 1 1.2.3.4\r\n") + '\0' + "junk\r\n", 0},
      {"empty file", "", 0},
      {"only quotes", "\"\"\"\"\"\"\r\n", 1},
      {"control bytes", "\x01\x02 \x03 \x04 \x05\r\n", 1},
      {"UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), 1},
      // Loads: only the questions that need the record fail.
      {"address that is not four numbers", "a.b A 300 10.0.0.1\na.b A 300 10.0.0\n", 0, 2},
      {"label longer than 63", "a.b CNAME 300 " + std::string(64, 'x') + ".a.b\n", 0, 1},
  };
  TempFolder folder;
  std::filesystem::create_directory(folder / "Handed");
  TclDnsServer server;
  TclUdpUserConnection connection;
  TclDnsFileHandler handler;
  handler.SetHandedZonesPath(folder / "Handed");
  handler.SetCachedZonesPath(folder / "Cached");
  for (const Case& c : cases) {
    testing::WriteFile(folder / "Handed/a_b.txt", c.content);
    const TclZoneFileCheck check = CheckZoneFile(folder / "Handed", "a_b.txt");
    TclDnsRecordList records;
    const int code =
        ErrorCodeOf([&] { handler.GetHandedRecords(server, connection, "a.b", records); });
    EXPECT_EQ(check.zoneName, "a.b") << c.what;
    EXPECT_EQ(check.Fails(), code == DnsErrorServerFailure) << c.what;
    EXPECT_EQ(check.Fails(), c.badLine != 0) << c.what;
    if (c.badLine != 0) {
      ASSERT_FALSE(check.problems.empty()) << c.what;
      EXPECT_EQ(check.problems.front().lineNumber, c.badLine) << c.what;
    } else {
      EXPECT_EQ(check.recordCount, static_cast<size_t>(records.Count())) << c.what;
    }
    if (c.unsendableLine != 0) {
      ASSERT_EQ(check.unsendable.size(), 1u) << c.what;
      EXPECT_EQ(check.unsendable.front().lineNumber, c.unsendableLine) << c.what;
    } else {
      EXPECT_TRUE(check.unsendable.empty()) << c.what;
    }
  }
}

TEST(ZoneCheck, FolderListsTheFilesTheHandlerServes) {
  TempFolder folder;
  testing::WriteFile(folder / "b_test.txt", "b.test A 300 10.0.0.1\n");
  testing::WriteFile(folder / "A_TEST.TXT", "a.test A 300 10.0.0.1\nbad\n");
  testing::WriteFile(folder / "notes.md", "not a zone\n");
  testing::WriteFile(folder / ".hidden.txt", "bad\n");
  std::filesystem::create_directory(folder / "dir.txt");
  ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
  const std::vector<TclZoneFileCheck> checks = CheckZoneFolder(folder.Path());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].fileName, "A_TEST.TXT");
  EXPECT_EQ(checks[0].zoneName, "A.TEST");
  EXPECT_EQ(checks[0].recordCount, 1u);
  ASSERT_EQ(checks[0].problems.size(), 1u);
  EXPECT_EQ(checks[0].problems[0].lineNumber, 2u);
  EXPECT_EQ(checks[0].problems[0].line, "bad");
  EXPECT_TRUE(checks[0].Fails());
  EXPECT_EQ(checks[1].fileName, "b_test.txt");
  EXPECT_FALSE(checks[1].Fails());

  try {
    CheckZoneFolder(folder / "missing");
    ADD_FAILURE() << "a missing folder was listed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace varnel
