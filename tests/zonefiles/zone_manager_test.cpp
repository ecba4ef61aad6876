#include "zonefiles/zone_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"
#include "test_support.h"
#include "zonefiles/record_persister_factory.h"
#include "zonefiles/text_file.h"

namespace varnel {
namespace {

using testing::TempFolder;

using testing::ErrorCodeOf;

struct NameCase {
  std::string zoneName;
  std::string fileName;
  std::string readBack;
};

TEST(ZoneFileName, BothWays) {
  const NameCase cases[] = {
      {"a.b", "a_b.txt", "a.b"},
      {"a_b", "a__b.txt", "a_b"},
      {"a._b", "a___b.txt", "a_.b"},  // a._b and a_.b share a file, read back as a_.b
      {"a_.b", "a___b.txt", "a_.b"},
      {"a.", "a_.txt", "a"},                              // a "_" at the end is dropped
      {"Example.COM", "example_com.txt", "example.com"},  // folded to lower case
      {"caf\xC9.b", "caf\xC9_b.txt", "caf\xC9.b"},        // only ASCII letters fold
      {"a/b", "a%2fb.txt", "a/b"},                        // bytes a file name cannot hold
      {std::string("a\0b", 3), "a%00b.txt", std::string("a\0b", 3)},
      {"100%.b", "100%25_b.txt", "100%.b"},  // the escape character itself
      {"..", "__.txt", "_"},
      {"a\\b:c*", "a\\b:c*.txt", "a\\b:c*"},  // everything else unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TclDnsZoneManager::GetZoneFileName(c.zoneName), c.fileName) << c.zoneName;
    EXPECT_EQ(TclDnsZoneManager::GetZoneName(c.fileName), c.readBack) << c.fileName;
  }
  // Reading stops at the first dot; an escape that is no escape stays as it is.
  EXPECT_EQ(TclDnsZoneManager::GetZoneName("a_b"), "a.b");
  EXPECT_EQ(TclDnsZoneManager::GetZoneName("x_y.txt.bak"), "x.y");
  EXPECT_EQ(TclDnsZoneManager::GetZoneName("a%2Fb.txt"), "a/b");
  EXPECT_EQ(TclDnsZoneManager::GetZoneName("a%zz%4.txt"), "a%zz%4");

  EXPECT_EQ(ErrorCodeOf([] { TclDnsZoneManager::GetZoneFileName(""); }), 3);
  EXPECT_EQ(ErrorCodeOf([] { TclDnsZoneManager::GetZoneName(""); }), 3);
}

TEST(ZoneFileName, NoNameLeavesTheFolder) {
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 40);
  const char interesting[] = {'/', '.', '_', '%', '\0', '\\', 'A'};
  for (int i = 0; i < 5000; ++i) {
    std::string name;
    int size = length(random);
    for (int k = 0; k < size; ++k) {
      name += (k % 3 == 0) ? interesting[byte(random) % sizeof interesting]
                           : static_cast<char>(byte(random));
    }
    std::string fileName = TclDnsZoneManager::GetZoneFileName(name);
    ASSERT_EQ(fileName.find('/'), std::string::npos);
    ASSERT_EQ(fileName.find('\0'), std::string::npos);
    ASSERT_NE(fileName, ".");
    ASSERT_NE(fileName, "..");
    // Reading back gives the folded name, apart from the "_"/"." ambiguity of the rule.
    std::string folded = name;
    for (char& c : folded) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (name.find('_') == std::string::npos && name.find("..") == std::string::npos &&
        name.back() != '.') {
      ASSERT_EQ(TclDnsZoneManager::GetZoneName(fileName), folded);
    }
  }
}

// Lookups write the file name into a buffer of their own, after a prefix (the type of a cache
// file): the same name as GetZoneFileName gives, and none where that one is too long to exist.
TEST(ZoneFileName, WrittenIntoABufferAsGetZoneFileNameGivesIt) {
  std::vector<std::string> names = {
      "a.b",    "a_b", "a._b", "Example.COM", "caf\xC9.b", "a/b", std::string("a\0b", 3),
      "100%.b", ".."};
  // Around the longest file name (255 bytes), with bytes written as one, two and three.
  for (size_t length = 240; length <= 260; ++length) {
    names.push_back(std::string(length, 'a'));
    names.push_back(std::string(length - 10, 'b') + std::string(5, '_'));
    names.push_back(std::string(length - 12, 'c') + std::string(4, '/'));
  }
  names.push_back(std::string(255, '_'));
  names.push_back(std::string(300, '%'));
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string name(static_cast<size_t>(1 + byte(random) % 120), 'x');
    for (char& c : name) {
      c = static_cast<char>(byte(random));
    }
    names.push_back(name);
  }
  for (const std::string prefix : {"", "A_", "CNAME_", "65535_"}) {
    for (const std::string& name : names) {
      char buffer[TclDnsZoneManager::kFileNameBufferSize];
      std::copy(prefix.begin(), prefix.end(), buffer);
      const std::string expected = prefix + TclDnsZoneManager::GetZoneFileName(name);
      const std::string_view written =
          TclDnsZoneManager::WriteZoneFileName(name, buffer, prefix.size());
      ASSERT_EQ(written, TclDnsZoneManager::IsFileNameTooLong(expected) ? "" : expected)
          << prefix << " " << name.size() << " bytes";
      if (prefix.empty()) {
        // Its length, found without writing it, decides which lookups look further.
        ASSERT_EQ(TclDnsZoneManager::ZoneFileNameLength(name), written.size())
            << name.size() << " bytes";
      }
    }
  }
  char buffer[TclDnsZoneManager::kFileNameBufferSize];
  EXPECT_EQ(ErrorCodeOf([&] { TclDnsZoneManager::WriteZoneFileName("", buffer, 0); }), 3);
}

// ASCII text as UTF-16 LE with its byte-order mark.
std::string Utf16LE(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

class ZoneManagerTest : public ::testing::Test {
 protected:
  TempFolder folder_;

  // A manager with its own list on the test's folder.
  std::unique_ptr<TclDnsZoneManager> Manager() {
    auto manager = std::make_unique<TclDnsZoneManager>();
    manager->SetZonePath(folder_.Path());
    return manager;
  }
};

TEST_F(ZoneManagerTest, SaveAndLoadRoundTrip) {
  TclDnsZoneManager writer;
  writer.SetZonePath(folder_ / "new/deeper");  // created with its parents
  writer.Records().Add(testing::MakeA("www.example.com", "10.0.0.1", 3600));
  writer.Records().Add(testing::MakeTxt("example.com", "v=spf1 -all", 60));
  writer.Records().Add(testing::MakeTxt("", "", 0));
  writer.Save("Example.com");
  std::string path = folder_ / "new/deeper/example_com.txt";
  EXPECT_EQ(testing::ReadFile(path),
            "www.example.com A 3600 10.0.0.1\r\n"
            "example.com TXT 60 \"v=spf1 -all\"\r\n"
            "\"\" TXT 0 \"\"\r\n");

  TclDnsRecordList records;
  TclDnsZoneManager reader(records);
  reader.SetZonePath(folder_ / "new/deeper/");
  reader.Load("example.com");
  ASSERT_EQ(records.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::Describe(records.Items(i)), testing::Describe(writer.Records().Items(i)));
  }
}

TEST_F(ZoneManagerTest, LoadWithoutAFileKeepsTheRecords) {
  auto manager = Manager();
  manager->Records().Add(testing::MakeA("keep.me", "1.1.1.1"));
  manager->Load("missing.zone");
  EXPECT_EQ(manager->Records().Count(), 1);
  // A name whose file name is longer than the file system allows has no file either.
  manager->Load(std::string(300, 'x'));
  EXPECT_EQ(manager->Records().Count(), 1);
  manager->SetZonePath(folder_ / "no/such/folder");
  manager->Load("a.b");
  EXPECT_EQ(manager->Records().Count(), 1);
}

TEST_F(ZoneManagerTest, ZoneFileWithCapitalsIsFound) {
  testing::WriteFile(folder_ / "Example_COM.TXT", "example.com A 5 1.2.3.4\r\n");
  auto manager = Manager();
  manager->Load("EXAMPLE.com");
  ASSERT_EQ(manager->Records().Count(), 1);
  // The exact lower-case name wins over other spellings.
  testing::WriteFile(folder_ / "example_com.txt", "example.com A 5 5.6.7.8\r\n");
  manager->Load("example.com");
  ASSERT_EQ(manager->Records().Count(), 1);
  EXPECT_EQ(testing::Describe(manager->Records().Items(0)),
            testing::Describe(*testing::MakeA("example.com", "5.6.7.8", 5)));
}

// Names found without regard to case follow every change of the folder, also right after a
// lookup and after a long quiet time.
TEST_F(ZoneManagerTest, CaseInsensitiveLookupFollowsFolderChanges) {
  auto manager = Manager();
  manager->Load("new.zone");
  EXPECT_EQ(manager->Records().Count(), 0);
  testing::WriteFile(folder_ / "NEW_Zone.txt", "new.zone A 1 1.1.1.1\r\n");
  manager->Load("new.zone");
  EXPECT_EQ(manager->Records().Count(), 1);

  timespec past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder_.Path().c_str(), past, 0), 0);
  auto quiet = Manager();
  quiet->Load("other.zone");  // a listing of a folder that has not changed for an hour
  EXPECT_EQ(quiet->Records().Count(), 0);
  testing::WriteFile(folder_ / "Other_ZONE.txt", "other.zone A 1 1.1.1.1\r\n");
  quiet->Load("other.zone");
  EXPECT_EQ(quiet->Records().Count(), 1);
  std::filesystem::remove(folder_ / "Other_ZONE.txt");
  auto after = Manager();
  after->Load("other.zone");
  EXPECT_EQ(after->Records().Count(), 0);
}

struct BrokenZone {
  const char* what;
  std::string content;
  int recordsBefore;
};

TEST_F(ZoneManagerTest, BrokenZoneFilesAreServerFailure) {
  const BrokenZone cases[] = {
      {"extra empty line", "a.b A 1 1.2.3.4\r\n\r\n", 1},
      {"comment line", "; zone of a.b\r\na.b A 1 1.2.3.4\r\n", 0},
      {"unknown type", "a.b A 1 1.2.3.4\r\na.b HINFO 1 pc linux\r\n", 1},
      {"too few fields", "a.b MX 1 10\r\n", 0},
      {"SOA with 9 fields", "a.b SOA 1 ns.a.b host.a.b 1 2 3 4\r\n", 0},
      {"blank line in the middle", "a.b A 1 1.2.3.4\n  \na.b A 1 1.2.3.5\n", 1},
  };
  for (const auto& c : cases) {
    testing::WriteFile(folder_ / "a_b.txt", c.content);
    auto manager = Manager();
    manager->Records().Add(testing::MakeA("old", "9.9.9.9"));
    try {
      manager->Load("a.b");
      ADD_FAILURE() << c.what << " loaded";
    } catch (const EclDnsServerError& error) {
      EXPECT_EQ(error.ErrorCode(), 2) << c.what;
      EXPECT_STREQ(error.what(), "Server failure") << c.what;
    }
    // The records of the lines before the broken one stay.
    EXPECT_EQ(manager->Records().Count(), c.recordsBefore) << c.what;
  }
}

TEST_F(ZoneManagerTest, ReadsEveryLineBreakAndByteOrderMark) {
  testing::WriteFile(folder_ / "lf.txt", "lf A 1 1.1.1.1\nlf A 1 1.1.1.2");
  testing::WriteFile(folder_ / "cr.txt", "cr A 1 1.1.1.1\rcr A 1 1.1.1.2\r");
  testing::WriteFile(folder_ / "utf8.txt",
                     "\xEF\xBB\xBFu8 TXT 1 caf\xC3\xA9\r\nu8 A 1 1.1.1.2\r\n");
  testing::WriteFile(folder_ / "utf16.txt", Utf16LE("x A 1 2.3.4.5\r\nx A 1 6.7.8.9"));
  for (const char* zone : {"lf", "cr", "utf8", "utf16"}) {
    auto manager = Manager();
    manager->Load(zone);
    EXPECT_EQ(manager->Records().Count(), 2) << zone;
  }
  auto manager = Manager();
  manager->Load("utf8");
  EXPECT_EQ(testing::Describe(manager->Records().Items(0)),
            testing::Describe(*testing::MakeTxt("u8", "caf\xE9", 1)));
}

TEST_F(ZoneManagerTest, SaveWithNothingToWriteLeavesTheFileAlone) {
  testing::WriteFile(folder_ / "a_b.txt", "untouched");
  auto manager = Manager();
  manager->Save("a.b");
  manager->SaveToFile(folder_ / "a_b.txt");
  EXPECT_EQ(testing::ReadFile(folder_ / "a_b.txt"), "untouched");
  manager->Save("c.d");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "c_d.txt"));
}

TEST_F(ZoneManagerTest, UnwritableRecordsKeepTheOldFile) {
  testing::WriteFile(folder_ / "a_b.txt", "a.b A 1 1.2.3.4\r\n");
  auto manager = Manager();
  manager->Records().Add(testing::MakeA("a.b", "5.6.7.8"));
  manager->Records().Add(testing::MakeTxt("a.b", "a \"quoted\" word"));
  EXPECT_EQ(ErrorCodeOf([&] { manager->Save("a.b"); }), 2);
  manager->Records().Delete(1);
  auto plain = std::make_unique<TclDnsRecord>();
  plain->SetRecordType(99);
  manager->Records().Add(std::move(plain));
  EXPECT_EQ(ErrorCodeOf([&] { manager->Save("a.b"); }), 2);
  EXPECT_EQ(testing::ReadFile(folder_ / "a_b.txt"), "a.b A 1 1.2.3.4\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Path()), {}), 1);
}

// A file whose first bytes look like a byte-order mark is decoded as UTF-8 or UTF-16, so a
// zone whose first owner name starts with those bytes cannot be written faithfully.
TEST_F(ZoneManagerTest, FirstNameThatReadsAsAByteOrderMarkIsRefused) {
  struct Case {
    std::string firstName;
    bool writable;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF"
       "a.b",
       false},  // UTF-8: would read back as a.b
      {"\xFF\xFE"
       "a.b",
       false},  // UTF-16 LE
      {"\xFE\xFF"
       "a.b",
       false},               // UTF-16 BE
      {"\xEF\xBB.b", true},  // not a whole mark
      {"a.b", true},
  };
  for (const auto& c : cases) {
    testing::WriteFile(folder_ / "a_b.txt", "a.b A 1 1.2.3.4\r\n");
    auto manager = Manager();
    manager->Records().Add(testing::MakeA(c.firstName, "5.6.7.8"));
    manager->Records().Add(
        testing::MakeA("\xFF\xFE"
                       "second",
                       "5.6.7.9"));  // fine after line 0
    if (!c.writable) {
      EXPECT_EQ(ErrorCodeOf([&] { manager->Save("a.b"); }), 2) << c.firstName;
      EXPECT_EQ(testing::ReadFile(folder_ / "a_b.txt"), "a.b A 1 1.2.3.4\r\n");
      continue;
    }
    manager->Save("a.b");
    auto reader = Manager();
    reader->Load("a.b");
    ASSERT_EQ(reader->Records().Count(), 2) << c.firstName;
    EXPECT_EQ(reader->Records().Items(0).Name(), c.firstName);
    EXPECT_EQ(reader->Records().Items(1).Name(),
              "\xFF\xFE"
              "second");
  }
}

TEST_F(ZoneManagerTest, ListZones) {
  testing::WriteFile(folder_ / "a_b.txt", "");
  testing::WriteFile(folder_ / "c__d.TXT", "");
  testing::WriteFile(folder_ / "sub%2fname.txt", "");
  testing::WriteFile(folder_ / ".hidden.txt", "");
  testing::WriteFile(folder_ / "notes.md", "");
  std::filesystem::create_directory(folder_ / "folder.txt");
  TclStringList zones = {"stale"};
  Manager()->ListZones(zones);
  std::sort(zones.begin(), zones.end());
  EXPECT_EQ(zones, (TclStringList{"a.b", "c_d", "sub/name"}));

  TclDnsZoneManager missing;
  missing.SetZonePath(folder_ / "missing");
  missing.ListZones(zones);
  EXPECT_TRUE(zones.empty());
}

// A writer killed at any moment leaves the old file or the complete new one, never a part.
TEST_F(ZoneManagerTest, KilledWriterLeavesNoPartialFile) {
  auto seed = Manager();
  // Few records with long texts: the time goes into writing the file, not into preparing it.
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    seed->Records().Add(testing::MakeTxt("host" + std::to_string(i) + ".a.b",
                                         std::string(30000, static_cast<char>('a' + i % 26))));
  }
  TclDnsRecordPersisterFactory factory;
  TclStringList lines;
  for (const TclDnsRecord& record : seed->Records()) {
    lines.push_back(factory.SaveRecord(record));
  }
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        for (int i = 0;; ++i) {
          WriteTextLinesAtomically(folder_ / ("zone" + std::to_string(i % 3) + ".txt"), lines);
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
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // one complete file exists: kill mid-write
    ::close(ready[0]);
    ::usleep(1000 + round * 4000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
      ++files;
      std::string name = entry.path().filename().string();
      TclDnsZoneManager reader;
      ASSERT_NO_THROW(reader.LoadFromFile(entry.path().string())) << name;
      EXPECT_EQ(reader.Records().Count(), kRecords) << name;
    }
    EXPECT_GE(files, 1);
  }
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// The sample zone delivered with the program must load with this reader.
TEST(DeliveredZones, SampleZonesLoad) {
  std::string folder = std::string(VARNEL_SOURCE_DIR) + "/service/delivered/Zones/Handed";
  if (!std::filesystem::is_directory(folder)) {
    GTEST_SKIP() << "no delivered zones in " << folder;
  }
  TclDnsZoneManager manager;
  manager.SetZonePath(folder);
  TclStringList zones;
  manager.ListZones(zones);
  EXPECT_FALSE(zones.empty());
  for (const std::string& zone : zones) {
    manager.Records().Clear();
    EXPECT_NO_THROW(manager.Load(zone)) << zone;
    EXPECT_GT(manager.Records().Count(), 0) << zone;
    EXPECT_NE(manager.Records().ItemByType(DnsTypeSOA), nullptr) << zone;
  }
}

}  // namespace
}  // namespace varnel
