#include "zonefiles/file_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_records.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "dnsserver/dns_server_error.h"
#include "test_support.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/text_file.h"

namespace varnel {
namespace {

using testing::TempFolder;

using testing::ErrorCodeOf;

bool EventsAssigned(const TclDnsServer& server) {
  return server.OnGetHandedRecords() && server.OnGetCachedRecords() &&
         server.OnAddCachedRecords() && server.OnDeleteCachedRecords();
}

bool EventsCleared(const TclDnsServer& server) {
  return !server.OnGetHandedRecords() && !server.OnGetCachedRecords() &&
         !server.OnAddCachedRecords() && !server.OnDeleteCachedRecords();
}

std::unique_ptr<TclDnsCacheEntry> Entry(const std::string& name, int recordType,
                                        const std::string& text = "cached text") {
  auto entry = std::make_unique<TclDnsCacheEntry>();
  entry->SetName(name);
  entry->SetRecordType(recordType);
  entry->Answers().Add(testing::MakeTxt(name, text, 300));
  entry->NameServers().Add(testing::MakeA("ns." + name, "10.0.0.53", 600));
  return entry;
}

void SetModifiedNow(const std::string& path) {
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

class FileHandlerTest : public ::testing::Test {
 protected:
  FileHandlerTest() {
    handler_.SetHandedZonesPath(folder_ / "Handed");
    handler_.SetCachedZonesPath(folder_ / "Cached");
    std::filesystem::create_directory(folder_ / "Handed");
  }

  // The handlers called as the server calls them.
  void Handed(const std::string& name, TclDnsRecordList& records) {
    handler_.GetHandedRecords(server_, connection_, name, records);
  }
  std::unique_ptr<TclDnsCacheEntry> Get(const std::string& name, int recordType) {
    std::unique_ptr<TclDnsCacheEntry> entry;
    handler_.GetCachedRecords(server_, connection_, name, recordType, entry);
    return entry;
  }
  void Add(const std::string& name, int recordType, TclDnsCacheEntry& entry) {
    handler_.AddCachedRecords(server_, connection_, name, recordType, entry);
  }
  void Delete(const std::string& name, int recordType) {
    handler_.DeleteCachedRecords(server_, connection_, name, recordType);
  }
  std::vector<std::string> CacheFiles() { return testing::SortedFileNames(folder_ / "Cached"); }

  TempFolder folder_;
  TclDnsServer server_;
  TclUdpUserConnection connection_;
  TclDnsFileHandler handler_;
};

TEST(FileHandlerNames, CacheFileName) {
  EXPECT_EQ(TclDnsFileHandler::GetCacheFileName("a.b", 15), "MX_a_b.txt");
  EXPECT_EQ(TclDnsFileHandler::GetCacheFileName("a.b", 1), "A_a_b.txt");
  EXPECT_EQ(TclDnsFileHandler::GetCacheFileName("Mail.A_B", 16), "TXT_mail_a__b.txt");
  EXPECT_EQ(TclDnsFileHandler::GetCacheFileName("../../etc/passwd", 1),
            "A___%2f__%2fetc%2fpasswd.txt");
  EXPECT_EQ(TclDnsFileHandler::GetCacheFileName("x", 99), "99_x.txt");
  EXPECT_EQ(ErrorCodeOf([] { TclDnsFileHandler::GetCacheFileName("", 1); }), 3);
}

TEST(FileHandlerAttach, ServerChangesMoveTheEvents) {
  TclDnsServer first;
  TclDnsServer second;
  TclDnsFileHandler handler;
  EXPECT_EQ(handler.HandedZonesPath(), "Handed");
  EXPECT_EQ(handler.CachedZonesPath(), "Cached");
  handler.SetServer(&first);
  EXPECT_EQ(handler.Server(), &first);
  EXPECT_TRUE(EventsAssigned(first));
  handler.SetServer(&second);
  EXPECT_TRUE(EventsCleared(first));
  EXPECT_TRUE(EventsAssigned(second));
  handler.SetServer(nullptr);
  EXPECT_TRUE(EventsCleared(second));
  EXPECT_EQ(handler.Server(), nullptr);
}

TEST(FileHandlerAttach, DestroyedServerIsForgotten) {
  TclDnsFileHandler first;
  TclDnsFileHandler second;
  {
    TclDnsServer server;
    first.SetServer(&server);
    second.SetServer(&server);
    EXPECT_EQ(first.Server(), &server);
  }
  EXPECT_EQ(first.Server(), nullptr);
  EXPECT_EQ(second.Server(), nullptr);
  // Both handlers can be attached again and destroyed without touching the old server.
  TclDnsServer other;
  first.SetServer(&other);
  EXPECT_TRUE(EventsAssigned(other));
}

TEST(FileHandlerAttach, EventsTakenOverByTheHostAreLetGo) {
  TclDnsServer server;
  TclDnsFileHandler handler;
  handler.SetServer(&server);
  server.SetOnGetHandedRecords(nullptr);
  EXPECT_EQ(handler.Server(), &server);  // three of its events are still in place
  server.SetOnGetCachedRecords(nullptr);
  server.SetOnAddCachedRecords(nullptr);
  int calls = 0;
  server.SetOnDeleteCachedRecords(
      [&](TclDnsServer&, TclUdpUserConnection&, const std::string&, int32_t) { ++calls; });
  EXPECT_EQ(handler.Server(), nullptr);
  handler.SetServer(nullptr);  // nothing of the host's is cleared
  EXPECT_TRUE(server.OnDeleteCachedRecords());
}

TEST(FileHandlerAttach, DestroyingAnAttachedHandlerDetachesIt) {
  TclDnsServer server;
  {
    TclDnsFileHandler handler;
    handler.SetServer(&server);
    EXPECT_TRUE(EventsAssigned(server));
  }
  EXPECT_TRUE(EventsCleared(server));
}

TEST_F(FileHandlerTest, HandedRecordsComeFromTheZoneFile) {
  testing::WriteFile(folder_ / "Handed/example_test.txt",
                     "example.test SOA 3600 ns.example.test host.example.test 1 2 3 4 5\r\n"
                     "www.example.test A 300 192.0.2.1\r\n");
  TclDnsRecordList records;
  Handed("www.example.test", records);
  EXPECT_EQ(records.Count(), 0);  // no file of its own
  Handed("EXAMPLE.test", records);
  EXPECT_EQ(records.Count(), 2);
  EXPECT_EQ(ErrorCodeOf([&] { Handed("", records); }), 3);
  // A name whose file name cannot exist counts as having no file.
  TclDnsRecordList untouched;
  EXPECT_NO_THROW(Handed(std::string(60, '_') + "." + std::string(60, '_') + ".x", untouched));
  EXPECT_EQ(untouched.Count(), 0);
}

// The longest file names there can be: a zone file and a cache file of 255 bytes are found by
// the questions they belong to.
TEST_F(FileHandlerTest, FilesWithTheLongestNamesAreFound) {
  const std::string label(62, 'l');
  const std::string zone = label + "." + label + "." + label + "." + label;  // 251 bytes
  testing::WriteFile(
      folder_ / ("Handed/" + label + "_" + label + "_" + label + "_" + label + ".txt"),
      zone + " A 300 192.0.2.1\r\n");
  TclDnsRecordList records;
  Handed(zone, records);
  ASSERT_EQ(records.Count(), 1);
  EXPECT_EQ(records.Items(0).Name(), zone);

  const std::string name = label + "." + label + "." + label + "." + label.substr(2);  // A_ + 249
  auto entry = Entry(name, 1);
  Add(name, 1, *entry);
  ASSERT_EQ(CacheFiles().size(), 1u);
  EXPECT_EQ(CacheFiles()[0].size(), 255u);
  auto loaded = Get(name, 1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Name(), name);
}

TEST_F(FileHandlerTest, CacheEntryRoundTripAndFileAge) {
  EXPECT_EQ(Get("Mail.Example.com", 15), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Cached"));
  auto entry = Entry("Mail.Example.com", 15);
  Add("Mail.Example.com", 15, *entry);  // creates the cache folder
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"MX_mail_example_com.txt"});
  EXPECT_EQ(testing::ReadFile(folder_ / "Cached/MX_mail_example_com.txt"),
            "MX\r\nMail.Example.com\r\n1\r\nMail.Example.com TXT 300 \"cached text\"\r\n"
            "1\r\nns.Mail.Example.com A 600 10.0.0.53\r\n0\r\n");

  // The entry's age is the file's last-write time.
  auto lastWrite = std::chrono::system_clock::now() - std::chrono::hours(30);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lastWrite.time_since_epoch());
  timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "Cached/MX_mail_example_com.txt").c_str(), times, 0),
            0);
  auto loaded = Get("mail.example.COM", 15);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Name(), "Mail.Example.com");
  EXPECT_EQ(loaded->RecordType(), 15);
  EXPECT_EQ(loaded->Answers().Count(), 1);
  EXPECT_EQ(loaded->NameServers().Count(), 1);
  double expected = DateTimeFromSystemTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds)));
  EXPECT_NEAR(loaded->CreatedOn(), expected, 1e-6);
  EXPECT_TRUE(loaded->IsExpired(800000));          // TTL 300 passed long ago
  EXPECT_EQ(Get("mail.example.com", 1), nullptr);  // another type has a file of its own

  Delete("MAIL.example.com", 15);
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_NO_THROW(Delete("mail.example.com", 15));  // nothing to delete
}

// The cache folder is created on the first write, only its last level. Where it cannot be,
// or the file cannot be written, the entry is not stored and nothing is thrown (the client
// keeps its answer); the failures are counted and reported at most once a minute.
TEST_F(FileHandlerTest, CacheWritesThatFailStoreNothingAndAreReportedOnceAMinute) {
  testing::WriteFile(folder_ / "plain-file", "not a folder");
  std::filesystem::create_directory(folder_ / "Locked");
  ::chmod((folder_ / "Locked").c_str(), 0555);
  std::vector<std::string> unusable = {folder_ / "missing/Cached", folder_ / "plain-file"};
  // Root writes into a folder without write permission: that case only counts for others.
  if (::geteuid() != 0) {
    unusable.push_back(folder_ / "Locked");
  }
  std::vector<std::tuple<std::string, std::string, uint64_t>> reports;
  handler_.SetOnCacheWriteFailed([&](TclDnsFileHandler& sender, const std::string& fileName,
                                     const std::string& reason, uint64_t failed) {
    EXPECT_EQ(&sender, &handler_);
    reports.emplace_back(fileName, reason, failed);
  });
  auto entry = Entry("a.b", 1);
  for (const std::string& path : unusable) {
    handler_.SetCachedZonesPath(path);
    EXPECT_EQ(ErrorCodeOf([&] { Add("a.b", 1, *entry); }), 0) << path;
    EXPECT_FALSE(Get("a.b", 1)) << path;
  }
  EXPECT_EQ(handler_.FailedCacheWrites(), unusable.size());
  ASSERT_EQ(reports.size(), 1u);  // the later failures wait for the next report
  EXPECT_EQ(std::get<0>(reports[0]), "A_a_b.txt");
  EXPECT_NE(std::get<1>(reports[0]).find("missing/Cached"), std::string::npos)
      << std::get<1>(reports[0]);
  EXPECT_EQ(std::get<2>(reports[0]), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
  EXPECT_EQ(testing::ReadFile(folder_ / "plain-file"), "not a folder");
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "Locked"));
  handler_.SetCachedZonesPath(folder_ / "Cached/");
  EXPECT_EQ(ErrorCodeOf([&] { Add("a.b", 1, *entry); }), 0);
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"A_a_b.txt"});
  EXPECT_EQ(handler_.FailedCacheWrites(), unusable.size());
}

// A damaged cache file (torn by a power cut, garbage, unreadable) is the service's own
// re-fetchable data: a miss, removed, counted, reported at most once a minute; the next
// write replaces it.
TEST_F(FileHandlerTest, DamagedCacheFileIsAMissAndIsReplaced) {
  std::vector<std::pair<std::string, uint64_t>> reports;
  handler_.SetOnDamagedCacheFile(
      [&](TclDnsFileHandler& sender, const std::string& fileName, uint64_t removed) {
        EXPECT_EQ(&sender, &handler_);
        reports.emplace_back(fileName, removed);
      });
  const std::string whole = "A\r\na.b\r\n1\r\na.b A 300 10.1.2.3\r\n0\r\n0\r\n";
  struct Case {
    const char* what;
    std::string content;
  };
  const Case damaged[] = {
      {"empty", ""},
      {"count beyond the lines", "A\r\na.b\r\n2\r\na.b A 1 1.2.3.4\r\n"},
      {"cut inside a record line", whole.substr(0, 24)},
      {"cut after the last count", whole.substr(0, whole.size() - 2)},
      {"zeros of a lost write", std::string(whole.size(), '\0')},
      {"whole file, zeros after it", whole + std::string(8, '\0')},
      {"garbage",
       "\x7f"
       "ELF\x02\x01\x01 binary junk\r\n"},
  };
  std::filesystem::create_directory(folder_ / "Cached");
  for (const auto& c : damaged) {
    testing::WriteFile(folder_ / "Cached/A_a_b.txt", c.content);
    std::unique_ptr<TclDnsCacheEntry> entry;
    EXPECT_EQ(ErrorCodeOf([&] { entry = Get("a.b", 1); }), 0) << c.what;
    EXPECT_EQ(entry, nullptr) << c.what;
    EXPECT_TRUE(CacheFiles().empty()) << c.what;  // removed
  }
  EXPECT_EQ(handler_.DamagedCacheFiles(), std::size(damaged));
  // The first one was reported at once, the rest wait for the next report a minute later.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("A_a_b.txt"), uint64_t{1}));

  // A file that cannot be read counts the same (root reads every file: skip that part).
  if (::geteuid() != 0) {
    testing::WriteFile(folder_ / "Cached/A_a_b.txt", whole);
    ::chmod((folder_ / "Cached/A_a_b.txt").c_str(), 0);
    EXPECT_EQ(Get("a.b", 1), nullptr);
    EXPECT_TRUE(CacheFiles().empty());
  }
  // Fetched again, written again, served.
  testing::WriteFile(folder_ / "Cached/A_a_b.txt", whole.substr(0, 10));
  EXPECT_EQ(Get("a.b", 1), nullptr);
  auto entry = Entry("a.b", 1);
  Add("a.b", 1, *entry);
  auto loaded = Get("a.b", 1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Answers().Count(), 1);
}

TEST_F(FileHandlerTest, EntriesTheFormatCannotHoldAreNotStored) {
  auto quoted = Entry("q.b", 16, "say \"hi\"");
  auto newline = Entry("n.b", 16, "two\r\nlines");
  auto unknown = Entry("u.b", 1);
  auto plain = std::make_unique<TclDnsRecord>();
  plain->SetName("u.b");
  plain->SetRecordType(99);
  unknown->AdditionalRecords().Add(std::move(plain));
  std::string longName = std::string(63, '_') + "." + std::string(63, '_') + ".b";
  auto tooLong = Entry(longName, 1);
  EXPECT_NO_THROW(Add("q.b", 16, *quoted));
  EXPECT_NO_THROW(Add("n.b", 16, *newline));
  EXPECT_NO_THROW(Add("u.b", 1, *unknown));
  EXPECT_NO_THROW(Add(longName, 1, *tooLong));
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_EQ(Get(longName, 1), nullptr);
  EXPECT_NO_THROW(Delete(longName, 1));

  // An entry that cannot be stored leaves a file stored earlier as it was.
  auto good = Entry("q.b", 16, "fine");
  Add("q.b", 16, *good);
  Add("q.b", 16, *quoted);
  auto loaded = Get("q.b", 16);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(testing::Describe(loaded->Answers().Items(0)),
            testing::Describe(*testing::MakeTxt("q.b", "fine", 300)));
}

TEST_F(FileHandlerTest, QueryNamesStayInsideTheFolders) {
  const std::string names[] = {"../../escape", "a/../../b", "/etc/passwd", "..", "%2e%2e%2f"};
  for (const std::string& name : names) {
    auto entry = Entry(name, 1);
    Add(name, 1, *entry);
    auto loaded = Get(name, 1);
    ASSERT_NE(loaded, nullptr) << name;
    EXPECT_EQ(loaded->Name(), name);
    TclDnsRecordList records;
    Handed(name, records);
  }
  // Everything written went into the cache folder, one file per name.
  EXPECT_EQ(CacheFiles().size(), std::size(names));
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"Cached", "Handed"}));

  // Escaped bytes find their zone file: a NUL in a name is "%00" in the file name.
  testing::WriteFile(folder_ / "Handed/nul%00byte_test.txt", "x A 1 1.2.3.4\r\n");
  TclDnsRecordList records;
  Handed(std::string("nul\0byte.test", 13), records);
  EXPECT_EQ(records.Count(), 1);
  // A NUL cannot be written into a cache file: answered, but not stored.
  auto entry = Entry("safe.test", 1);
  entry->SetName(std::string("nul\0byte.test", 13));
  Add(std::string("nul\0byte.test", 13), 1, *entry);
  EXPECT_EQ(CacheFiles().size(), std::size(names));
}

// Odd files put into the folders by hand or by another program: each one loads or fails with
// "Server failure"; nothing else escapes, and nothing crashes (run under the sanitizers too).
TEST_F(FileHandlerTest, OddFilesLoadOrFailWithServerFailure) {
  struct Case {
    const char* what;
    std::string content;
    int records;  // records loaded, or -1 for "Server failure"
  };
  const std::string longText(200000, 't');
  const Case zones[] = {
      {"very long line", "a.b TXT 1 " + longText + "\r\n", 1},
      {"huge numbers", "a.b SOA 99999999999999999999999 n m -99999999999999999999 1 2 3 4\r\n", 1},
      {"many fields", "a.b A 1 1.2.3.4" + std::string(100000, ' ') + "x y z\r\n", 1},
      {"control bytes", "\x01\x02 \x03 \x04 \x05\r\n", -1},
      {"NUL ends the text", std::string("a.b A 1 1.2.3.4\r\n") + '\0' + "junk\r\n", 1},
      {"UTF-16 with an odd byte",
       "\xFF\xFE"
       "a",
       0},
      {"UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), -1},
      {"broken UTF-8",
       "\xEF\xBB\xBF"
       "a.b TXT 1 \xC3\r\n",
       1},
      {"unclosed quote", "a.b TXT 1 \"open\r\n", 1},
      {"only quotes", "\"\"\"\"\"\"\r\n", -1},
  };
  for (const auto& c : zones) {
    testing::WriteFile(folder_ / "Handed/a_b.txt", c.content);
    TclDnsRecordList records;
    const int code = ErrorCodeOf([&] { Handed("a.b", records); });
    if (c.records < 0) {
      EXPECT_EQ(code, 2) << c.what;
    } else {
      EXPECT_EQ(code, 0) << c.what;
      EXPECT_EQ(records.Count(), c.records) << c.what;
    }
  }
  // A folder or a FIFO where a zone file would be counts as no file; a FIFO is never opened
  // (reading it would block the lookup, and all others behind the lock).
  std::filesystem::remove(folder_ / "Handed/a_b.txt");
  std::filesystem::create_directory(folder_ / "Handed/a_b.txt");
  ASSERT_EQ(::mkfifo((folder_ / "Handed/c_d.txt").c_str(), 0600), 0);
  for (const char* name : {"a.b", "c.d"}) {
    TclDnsRecordList none;
    EXPECT_EQ(ErrorCodeOf([&] { Handed(name, none); }), 0) << name;
    EXPECT_EQ(none.Count(), 0) << name;
  }
  EXPECT_THROW(ReadTextLines(folder_ / "Handed/c_d.txt"), std::system_error);
  EXPECT_THROW(ReadTextLines(folder_ / "Handed/a_b.txt"), std::system_error);

  // Cache files: each loads or is a miss (records -1); nothing escapes.
  const Case caches[] = {
      {"count beyond the lines", "A\r\na.b\r\n2147483647\r\n0\r\n0\r\n", -1},
      {"count beyond 32 bits reads as 0", "A\r\na.b\r\n99999999999\r\n0\r\n0\r\n", 0},
      {"lowest count", "A\r\na.b\r\n-2147483648\r\n0\r\n0\r\n", 0},
      {"long name line, another name", "A\r\n" + longText + "\r\n0\r\n0\r\n0\r\n", -1},
      {"binary junk", std::string("\x00\xFF\xFE\x01", 4), -1},
      {"UTF-16 of one line", "\xFE\xFF", -1},
  };
  std::filesystem::create_directory(folder_ / "Cached");
  for (const auto& c : caches) {
    testing::WriteFile(folder_ / "Cached/A_a_b.txt", c.content);
    std::unique_ptr<TclDnsCacheEntry> entry;
    const int code = ErrorCodeOf([&] { entry = Get("a.b", 1); });
    EXPECT_EQ(code, 0) << c.what;
    if (c.records < 0) {
      EXPECT_EQ(entry, nullptr) << c.what;
    } else {
      ASSERT_NE(entry, nullptr) << c.what;
      EXPECT_EQ(entry->Answers().Count(), c.records) << c.what;
    }
  }
  // A FIFO or a folder in place of a cache file is a miss.
  ASSERT_EQ(::mkfifo((folder_ / "Cached/MX_a_b.txt").c_str(), 0600), 0);
  std::filesystem::create_directory(folder_ / "Cached/NS_a_b.txt");
  EXPECT_EQ(Get("a.b", 15), nullptr);
  EXPECT_EQ(Get("a.b", 2), nullptr);
}

// a._b and a_.b share the file name A_a___b.txt: the file answers only the question it
// holds (its name, without regard to letter case, and its type).
TEST_F(FileHandlerTest, QuestionsSharingACacheFileNameAreNotMixedUp) {
  auto first = Entry("a._b", 1, "first");
  Add("a._b", 1, *first);
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"A_a___b.txt"});
  EXPECT_EQ(Get("a_.b", 1), nullptr);
  ASSERT_NE(Get("A._B", 1), nullptr);
  auto second = Entry("a_.b", 1, "second");
  Add("a_.b", 1, *second);  // the later write holds the file
  EXPECT_EQ(Get("a._b", 1), nullptr);
  auto loaded = Get("a_.b", 1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Name(), "a_.b");

  // A file written before this check (the format is unchanged) loads as before; one whose
  // type line names another type is a miss, and stays on disk.
  testing::WriteFile(folder_ / "Cached/MX_old_test.txt",
                     "MX\r\nOld.Test\r\n1\r\nOld.Test MX 300 10 mail.old.test\r\n0\r\n0\r\n");
  ASSERT_NE(Get("old.test", 15), nullptr);
  testing::WriteFile(folder_ / "Cached/MX_other_test.txt", "A\r\nother.test\r\n0\r\n0\r\n0\r\n");
  EXPECT_EQ(Get("other.test", 15), nullptr);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Cached/MX_other_test.txt"));
  EXPECT_EQ(handler_.DamagedCacheFiles(), 0u);
}

// Two handlers (two services, or a service and a tool) on the same folders: each sees what
// the other writes and deletes at its next lookup.
TEST_F(FileHandlerTest, TwoHandlersOnOneFolder) {
  TclDnsFileHandler other;
  other.SetHandedZonesPath(folder_ / "Handed");
  other.SetCachedZonesPath(folder_ / "Cached");
  auto get = [&](TclDnsFileHandler& handler) {
    std::unique_ptr<TclDnsCacheEntry> entry;
    handler.GetCachedRecords(server_, connection_, "n.test", 1, entry);
    return entry ? static_cast<const TclDnsTXTRecord&>(entry->Answers().Items(0)).Text()
                 : std::string("miss");
  };
  EXPECT_EQ(get(other), "miss");
  auto one = Entry("n.test", 1, "one");
  Add("n.test", 1, *one);
  EXPECT_EQ(get(other), "one");
  EXPECT_EQ(get(handler_), "one");
  auto two = Entry("n.test", 1, "two");
  other.AddCachedRecords(server_, connection_, "n.test", 1, *two);
  EXPECT_EQ(get(handler_), "two");
  Delete("n.test", 1);
  EXPECT_EQ(get(other), "miss");

  testing::WriteFile(folder_ / "Handed/z_test.txt", "z.test A 1 10.9.9.9\r\n");
  TclDnsRecordList records;
  other.GetHandedRecords(server_, connection_, "z.test", records);
  EXPECT_EQ(records.Count(), 1);
  testing::WriteFile(folder_ / "Handed/z_test.txt",
                     "z.test A 1 10.9.9.9\r\nz.test A 1 10.9.9.8\r\n");
  Handed("z.test", records);
  EXPECT_EQ(records.Count(), 2);
  other.GetHandedRecords(server_, connection_, "z.test", records);
  EXPECT_EQ(records.Count(), 2);
}

// Workers look up zones and cache entries while files are edited, replaced and removed by
// hand and the notifications overflow: every lookup gives a whole zone or entry or none,
// and nothing escapes (run under ThreadSanitizer too).
TEST_F(FileHandlerTest, LookupsWhileFilesChangeOnDisk) {
  std::filesystem::create_directory(folder_ / "Cached");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      TclUdpUserConnection connection;
      for (int i = 0; !stop.load(); ++i) {
        try {
          std::string name = "c" + std::to_string(i % 3) + ".test";
          std::unique_ptr<TclDnsCacheEntry> entry;
          handler_.GetCachedRecords(server_, connection, name, 1, entry);
          if (entry && (entry->Answers().Count() != 1 || entry->Name() != name)) {
            ++failures;
          }
          if ((i + t) % 5 == 0) {
            auto fresh = Entry(name, 1, "worker");
            handler_.AddCachedRecords(server_, connection, name, 1, *fresh);
          }
          TclDnsRecordList records;
          handler_.GetHandedRecords(server_, connection, "z.test", records);
          if (records.Count() != 0 && records.Count() != 2) {
            ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const std::string zone =
        "z.test A 1 10.0.0." + std::to_string(round) + "\r\nz.test A 1 10.0.0.1\r\n";
    std::string name = "c" + std::to_string(round % 3) + ".test";
    std::string cacheFile = folder_ / ("Cached/" + TclDnsFileHandler::GetCacheFileName(name, 1));
    switch (round % 4) {
      case 0:
        WriteTextLinesAtomically(folder_ / "Handed/z_test.txt", DecodeTextLines(zone));
        break;
      case 1:
        std::filesystem::remove(folder_ / "Handed/z_test.txt");
        std::filesystem::remove(cacheFile);
        break;
      case 2:
        WriteTextLinesAtomically(cacheFile, DecodeTextLines("A\r\n" + name + "\r\n1\r\n" + name +
                                                            " A 1 10.0.0.1\r\n0\r\n0\r\n"));
        break;
      default:
        SetModifiedNow(cacheFile);
        break;
    }
  }
  stop = true;
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// Many workers on the same and on different questions: every lookup sees no entry or a whole
// one, never a torn file.
TEST_F(FileHandlerTest, ConcurrentCacheWork) {
  std::vector<std::thread> workers;
  workers.reserve(6);
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      TclUdpUserConnection connection;
      for (int i = 0; i < 100; ++i) {
        std::string name = "n" + std::to_string(i % 4) + ".test";
        try {
          if ((i + t) % 3 == 0) {
            auto entry = Entry(name, 1, "worker " + std::to_string(t));
            handler_.AddCachedRecords(server_, connection, name, 1, *entry);
          } else if ((i + t) % 7 == 0) {
            handler_.DeleteCachedRecords(server_, connection, name, 1);
          } else {
            std::unique_ptr<TclDnsCacheEntry> entry;
            handler_.GetCachedRecords(server_, connection, name, 1, entry);
            if (entry && (entry->Answers().Count() != 1 || entry->NameServers().Count() != 1)) {
              ++failures;
            }
          }
          if (i % 50 == 0) {
            handler_.SetHandedZonesPath(folder_ / "Handed");
            TclDnsRecordList records;
            handler_.GetHandedRecords(server_, connection, name, records);
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// A process killed while it writes cache entries leaves only complete cache files.
TEST_F(FileHandlerTest, KilledCacheWriterLeavesNoPartialFile) {
  auto big = Entry("big.test", 16, std::string(200, 'x'));
  constexpr int kRecords = 150;
  for (int i = 0; i < kRecords; ++i) {
    big->AdditionalRecords().Add(testing::MakeTxt(
        "r" + std::to_string(i) + ".big.test", std::string(2000, static_cast<char>('a' + i % 26))));
  }
  for (int round = 0; round < 4; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        for (int i = 0;; ++i) {
          Add("big" + std::to_string(i % 3) + ".test", 16, *big);
          if (i == 0) {
            (void)!::write(ready[1], "x", 1);
          }
        }
      } catch (...) {
        ::_exit(3);  // the parent sees no ready byte and fails
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(2000 + round * 5000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(CacheFiles().empty());
    for (const std::string& name : CacheFiles()) {
      TclStringList lines = ReadTextLines(folder_ / ("Cached/" + name));
      std::unique_ptr<TclDnsCacheEntry> entry;
      ASSERT_NO_THROW(entry = TclDnsCachePersister().Load(lines)) << name;
      EXPECT_EQ(entry->AdditionalRecords().Count(), kRecords) << name;
    }
  }
}

}  // namespace
}  // namespace varnel
