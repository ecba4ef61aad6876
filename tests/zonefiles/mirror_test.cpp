// The in-memory mirrors of the zone and cache folders stay exactly as fresh as the files:
// every change made on disk before a lookup is seen by it, with change notifications and
// with the identity checks used where there are none.
#include "zonefiles/internal/folder_mirror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dnsmessage/dns_records.h"
#include "test_support.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/text_file.h"
#include "zonefiles/zone_manager.h"

namespace varnel {
namespace {

using internal::TclCacheMirror;
using internal::TclZoneMirror;
using testing::ErrorCodeOf;
using testing::TempFolder;
namespace fs = std::filesystem;

std::string ZoneText(const std::string& address) {
  return "example.test A 300 " + address + "\r\n";
}

std::string CacheText(const std::string& address) {
  return "A\r\nexample.test\r\n1\r\nexample.test A 300 " + address + "\r\n0\r\n0\r\n";
}

// Sets a file's modification time to `seconds` after the epoch.
void SetModified(const std::string& path, int64_t seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes the file beside and renames it over the old one.
void ReplaceFile(const std::string& path, const std::string& content) {
  testing::WriteFile(path + ".new", content);
  fs::rename(path + ".new", path);
}

// Param: true with change notifications, false with identity checks only.
class MirrorTest : public ::testing::TestWithParam<bool> {
 protected:
  MirrorTest() {
    fs::create_directories(handed_);
    fs::create_directories(cached_);
    zones_.SetFolder(handed_);
    cache_.SetFolder(cached_);
    if (!GetParam()) {
      zones_.DisableNotifications();
      cache_.DisableNotifications();
    }
  }

  // The address of the zone's record, or "none" when the zone has no file; `arrivalMark`:
  // that of the message asking (0: unknown).
  std::string Zone(const std::string& name = "example.test", uint64_t arrivalMark = 0) {
    TclDnsRecordList records;
    records.Add(testing::MakeA("sentinel", "0.0.0.0"));
    zones_.Load(name, records, arrivalMark);
    if (records.Count() == 0) {
      return "empty";
    }
    return static_cast<const TclDnsARecord&>(records.Items(0)).IPAddress() == "0.0.0.0"
               ? "none"
               : static_cast<const TclDnsARecord&>(records.Items(0)).IPAddress();
  }

  // The address of the cached answer, or "miss".
  std::string Cached(uint64_t arrivalMark = 0) {
    auto entry = CachedEntry(arrivalMark);
    return entry ? static_cast<const TclDnsARecord&>(entry->Answers().Items(0)).IPAddress()
                 : "miss";
  }
  std::unique_ptr<TclDnsCacheEntry> CachedEntry(uint64_t arrivalMark = 0) {
    bool damaged = false;
    return cache_.Get("A_example_test.txt", damaged, arrivalMark);
  }

  TempFolder folder_;
  const std::string handed_ = folder_ / "Zones/Handed";
  const std::string cached_ = folder_ / "Zones/Cached";
  const std::string zoneFile_ = handed_ + "/example_test.txt";
  const std::string cacheFile_ = cached_ + "/A_example_test.txt";
  TclZoneMirror zones_;
  TclCacheMirror cache_;
};

INSTANTIATE_TEST_SUITE_P(Mirror, MirrorTest, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "Notified" : "IdentityChecked";
});

TEST_P(MirrorTest, ZoneFileChangesAreSeenByTheNextLookup) {
  EXPECT_EQ(Zone(), "none");
  testing::WriteFile(zoneFile_, ZoneText("10.0.0.1"));
  EXPECT_EQ(Zone(), "10.0.0.1");  // added
  EXPECT_EQ(Zone("EXAMPLE.test"), "10.0.0.1");
  testing::WriteFile(zoneFile_, ZoneText("10.0.0.222"));
  EXPECT_EQ(Zone(), "10.0.0.222");  // edited in place
  ReplaceFile(zoneFile_, ZoneText("10.0.0.3"));
  EXPECT_EQ(Zone(), "10.0.0.3");  // renamed over
  testing::WriteFile(zoneFile_, "example.test A 300 10.0.0.4\r\nbroken\r\n");
  TclDnsRecordList records;
  EXPECT_EQ(ErrorCodeOf([&] { zones_.Load("example.test", records); }), 2);
  EXPECT_EQ(records.Count(), 1);  // the records before the bad line, then the failure
  testing::WriteFile(zoneFile_, "");
  EXPECT_EQ(Zone(), "empty");
  fs::remove(zoneFile_);
  EXPECT_EQ(Zone(), "none");  // removed
  // Written by hand with capitals: found without regard to letter case.
  testing::WriteFile(handed_ + "/Example_Test.TXT", ZoneText("10.0.0.5"));
  EXPECT_EQ(Zone(), "10.0.0.5");
  // The lower-case spelling wins once it is there.
  testing::WriteFile(zoneFile_, ZoneText("10.0.0.6"));
  EXPECT_EQ(Zone(), "10.0.0.6");
  fs::remove(zoneFile_);
  EXPECT_EQ(Zone(), "10.0.0.5");
  // A folder in place of the file is no zone.
  fs::remove(handed_ + "/Example_Test.TXT");
  fs::create_directory(zoneFile_);
  EXPECT_EQ(Zone(), "none");
}

// Zone names whose file names take escapes ('_' as two bytes, '/' as three) or are longer
// than the mirror tells apart by length are found exactly when their file is there, also by
// names of the same length in the question and by those of the same file name length.
TEST_P(MirrorTest, ZoneFileNamesWithEscapesAndOfEveryLengthAreFound) {
  const std::string longName = std::string(70, 'l') + ".test";
  const auto write = [this](const std::string& zone, const std::string& address) {
    std::string fileName;
    TclDnsZoneManager::AppendZoneFileName(zone, fileName);
    testing::WriteFile(handed_ + "/" + fileName, "x A 300 " + address + "\r\n");
    return handed_ + "/" + fileName;
  };
  write("a_b.test", "10.0.0.1");
  const std::string slashFile = write("a/b.test", "10.0.0.2");
  write(longName, "10.0.0.3");
  struct Case {
    std::string name, expected;
  };
  const std::vector<Case> cases = {
      {"a_b.test", "10.0.0.1"}, {"A_B.Test", "10.0.0.1"},
      {"a/b.test", "10.0.0.2"}, {"a-b.test", "none"},
      {"a.b.test", "none"},     {"ab.test", "none"},
      {"a__b.test", "none"},    {"a_bc.test", "none"},
      {longName, "10.0.0.3"},   {"m" + longName.substr(1), "none"},
      {longName + "x", "none"}, {"x.a_b.test", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Zone(c.name), c.expected) << c.name;
  }
  fs::remove(slashFile);
  EXPECT_EQ(Zone("a/b.test"), "none");
  EXPECT_EQ(Zone("a_b.test"), "10.0.0.1");
  EXPECT_EQ(Zone(longName), "10.0.0.3");
}

// Many zone files come and go (written, removed, renamed to another zone's name, notifications
// lost): after each change every name is found exactly when its file is there, and a zone
// that never changes is found by every lookup another thread makes meanwhile.
TEST_P(MirrorTest, ManyZonesComingAndGoingAreSeenByTheNextLookup) {
  testing::WriteFile(zoneFile_, ZoneText("10.0.0.1"));
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (Zone() != "10.0.0.1") {
        ++lost;
      }
    }
  });
  constexpr int kNames = 300;
  const auto name = [](int i) { return "z" + std::to_string(i) + ".test"; };
  const auto path = [this](int i) { return handed_ + "/z" + std::to_string(i) + "_test.txt"; };
  std::vector<std::string> expected(kNames, "none");
  std::mt19937 random(1213);
  for (int step = 0; step < 600; ++step) {
    const int i = static_cast<int>(random() % kNames);
    const int j = static_cast<int>(random() % kNames);
    switch (random() % 3) {
      case 0:
        expected[i] = "10.1." + std::to_string(step / 256) + "." + std::to_string(step % 256);
        testing::WriteFile(path(i), ZoneText(expected[i]));
        break;
      case 1:
        fs::remove(path(i));
        expected[i] = "none";
        break;
      default:
        if (i != j && expected[i] != "none") {
          fs::rename(path(i), path(j));
          expected[j] = expected[i];
          expected[i] = "none";
        }
        break;
    }
    if (step % 150 == 149) {
      zones_.SimulateOverflow();
    }
    ASSERT_EQ(Zone(name(i)), expected[i]) << "step " << step;
    ASSERT_EQ(Zone(name(j)), expected[j]) << "step " << step;
  }
  for (int i = 0; i < kNames; ++i) {
    EXPECT_EQ(Zone(name(i)), expected[i]) << name(i);
  }
  done = true;
  reader.join();
  EXPECT_EQ(lost.load(), 0) << "lookups of the zone that stayed found none";
}

TEST_P(MirrorTest, FolderRemovedRenamedOrRecreated) {
  testing::WriteFile(zoneFile_, ZoneText("10.0.1.1"));
  testing::WriteFile(cacheFile_, CacheText("10.0.1.1"));
  EXPECT_EQ(Zone(), "10.0.1.1");
  EXPECT_EQ(Cached(), "10.0.1.1");

  fs::remove_all(handed_);
  fs::remove_all(cached_);
  EXPECT_EQ(Zone(), "none");
  EXPECT_EQ(Cached(), "miss");
  fs::create_directory(handed_);
  fs::create_directory(cached_);
  EXPECT_EQ(Zone(), "none");
  EXPECT_EQ(Cached(), "miss");
  testing::WriteFile(zoneFile_, ZoneText("10.0.1.2"));
  testing::WriteFile(cacheFile_, CacheText("10.0.1.2"));
  EXPECT_EQ(Zone(), "10.0.1.2");
  EXPECT_EQ(Cached(), "10.0.1.2");

  // The folder renamed away and another renamed into its place.
  fs::create_directories(folder_ / "other/Handed");
  fs::create_directories(folder_ / "other/Cached");
  testing::WriteFile(folder_ / "other/Handed/example_test.txt", ZoneText("10.0.1.3"));
  testing::WriteFile(folder_ / "other/Cached/A_example_test.txt", CacheText("10.0.1.3"));
  fs::rename(handed_, folder_ / "Handed.old");
  fs::rename(cached_, folder_ / "Cached.old");
  EXPECT_EQ(Zone(), "none");
  EXPECT_EQ(Cached(), "miss");
  fs::rename(folder_ / "other/Handed", handed_);
  fs::rename(folder_ / "other/Cached", cached_);
  EXPECT_EQ(Zone(), "10.0.1.3");
  EXPECT_EQ(Cached(), "10.0.1.3");

  // A folder above them renamed, and a new one made in its place.
  fs::rename(folder_ / "Zones", folder_ / "Zones.old");
  fs::create_directories(handed_);
  fs::create_directories(cached_);
  testing::WriteFile(zoneFile_, ZoneText("10.0.1.44"));
  testing::WriteFile(cacheFile_, CacheText("10.0.1.44"));
  EXPECT_EQ(Zone(), "10.0.1.44");
  EXPECT_EQ(Cached(), "10.0.1.44");

  // A plain file where the folder should be holds nothing.
  fs::remove_all(folder_ / "Zones");
  fs::create_directory(folder_ / "Zones");
  testing::WriteFile(handed_, "not a folder");
  testing::WriteFile(cached_, "not a folder");
  EXPECT_EQ(Zone(), "none");
  EXPECT_EQ(Cached(), "miss");
}

TEST_P(MirrorTest, CacheFileChangesAreSeenByTheNextLookup) {
  EXPECT_EQ(Cached(), "miss");
  testing::WriteFile(cacheFile_, CacheText("10.0.2.1"));
  SetModified(cacheFile_, 1'700'000'000);
  auto entry = CachedEntry();
  ASSERT_NE(entry, nullptr);
  auto createdOn = [](int64_t seconds, long nanoseconds) {
    return DateTimeFromSystemTime(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds))));
  };
  EXPECT_DOUBLE_EQ(entry->CreatedOn(), createdOn(1'700'000'000, 0));
  // Touched: the entry is renewed.
  SetModified(cacheFile_, 1'700'000'100, 5000);
  entry = CachedEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_DOUBLE_EQ(entry->CreatedOn(), createdOn(1'700'000'100, 5000));
  testing::WriteFile(cacheFile_, CacheText("10.0.2.22"));
  EXPECT_EQ(Cached(), "10.0.2.22");  // edited by hand
  ReplaceFile(cacheFile_, CacheText("10.0.2.3"));
  EXPECT_EQ(Cached(), "10.0.2.3");  // renamed over
  fs::remove(cacheFile_);
  EXPECT_EQ(Cached(), "miss");  // deleted by hand

  // Written through the mirror, then changed on disk.
  TclStringList lines = DecodeTextLines(CacheText("10.0.2.4"));
  TclFileReplacement replacement(cacheFile_, lines, TclFileReplacement::Durability::kNoFlush);
  cache_.Commit("A_example_test.txt", replacement);
  EXPECT_EQ(testing::ReadFile(cacheFile_), CacheText("10.0.2.4"));
  EXPECT_EQ(Cached(), "10.0.2.4");
  testing::WriteFile(cacheFile_, CacheText("10.0.2.55"));
  EXPECT_EQ(Cached(), "10.0.2.55");
  cache_.Remove("A_example_test.txt");
  EXPECT_FALSE(fs::exists(cacheFile_));
  EXPECT_EQ(Cached(), "miss");
}

// The lookups of messages read in one receive share its arrival mark, and share one poll of
// the notifications: whatever changed before the receive is seen by every one of them.
TEST_P(MirrorTest, EveryLookupOfAMessageSeesWhatChangedBeforeItArrived) {
  struct Step {
    const char* change;
    std::function<void(const std::string& path, bool cache)> apply;
    const char* zone;
    const char* cached;
  };
  const Step steps[] = {
      {"written",
       [](const std::string& path, bool cache) {
         testing::WriteFile(path, cache ? CacheText("10.0.3.1") : ZoneText("10.0.3.1"));
       },
       "10.0.3.1", "10.0.3.1"},
      {"edited in place",
       [](const std::string& path, bool cache) {
         testing::WriteFile(path, cache ? CacheText("10.0.3.22") : ZoneText("10.0.3.22"));
       },
       "10.0.3.22", "10.0.3.22"},
      {"renamed over",
       [](const std::string& path, bool cache) {
         ReplaceFile(path, cache ? CacheText("10.0.3.3") : ZoneText("10.0.3.3"));
       },
       "10.0.3.3", "10.0.3.3"},
      {"removed", [](const std::string& path, bool) { fs::remove(path); }, "none", "miss"},
      {"written again",
       [](const std::string& path, bool cache) {
         testing::WriteFile(path, cache ? CacheText("10.0.3.4") : ZoneText("10.0.3.4"));
       },
       "10.0.3.4", "10.0.3.4"},
  };
  for (const Step& step : steps) {
    step.apply(zoneFile_, false);
    step.apply(cacheFile_, true);
    const uint64_t mark = TclUdpUserConnection::TakeArrivalMark();
    for (int lookup = 0; lookup < 3; ++lookup) {
      EXPECT_EQ(Zone("example.test", mark), step.zone) << step.change << ", lookup " << lookup;
      EXPECT_EQ(Cached(mark), step.cached) << step.change << ", lookup " << lookup;
    }
  }
  // Lost notifications: the next message's lookups read the folder again.
  testing::WriteFile(zoneFile_, ZoneText("10.0.3.5"));
  testing::WriteFile(cacheFile_, CacheText("10.0.3.5"));
  zones_.SimulateOverflow();
  cache_.SimulateOverflow();
  const uint64_t mark = TclUdpUserConnection::TakeArrivalMark();
  EXPECT_EQ(Zone("example.test", mark), "10.0.3.5");
  EXPECT_EQ(Cached(mark), "10.0.3.5");
}

// Changes that no identity check can see (same size, same modification time) are seen
// through the notifications; so is everything after the notifications were lost.
TEST(MirrorNotifications, SameSizeAndTimeEditsAndLostNotifications) {
  TempFolder folder;
  TclZoneMirror zones;
  TclCacheMirror cache;
  zones.SetFolder(folder.Path());
  cache.SetFolder(folder.Path());
  const std::string zoneFile = folder / "example_test.txt";
  const std::string cacheFile = folder / "A_example_test.txt";
  auto zone = [&] {
    TclDnsRecordList records;
    zones.Load("example.test", records);
    return records.Count() == 0 ? std::string("none")
                                : static_cast<const TclDnsARecord&>(records.Items(0)).IPAddress();
  };
  auto cached = [&] {
    bool damaged = false;
    auto entry = cache.Get("A_example_test.txt", damaged);
    return entry ? static_cast<const TclDnsARecord&>(entry->Answers().Items(0)).IPAddress()
                 : std::string("miss");
  };
  testing::WriteFile(zoneFile, ZoneText("10.0.3.1"));
  testing::WriteFile(cacheFile, CacheText("10.0.3.1"));
  SetModified(zoneFile, 1'700'000'000);
  SetModified(cacheFile, 1'700'000'000);
  EXPECT_EQ(zone(), "10.0.3.1");
  EXPECT_EQ(cached(), "10.0.3.1");
  testing::WriteFile(zoneFile, ZoneText("10.0.3.2"));
  testing::WriteFile(cacheFile, CacheText("10.0.3.2"));
  SetModified(zoneFile, 1'700'000'000);
  SetModified(cacheFile, 1'700'000'000);
  EXPECT_EQ(zone(), "10.0.3.2");
  EXPECT_EQ(cached(), "10.0.3.2");

  // Overflowed notifications: the changes they carried are lost, everything is read again.
  testing::WriteFile(zoneFile, ZoneText("10.0.3.3"));
  testing::WriteFile(cacheFile, CacheText("10.0.3.3"));
  testing::WriteFile(folder / "unseen_test.txt", ZoneText("10.0.3.9"));
  SetModified(zoneFile, 1'700'000'000);
  SetModified(cacheFile, 1'700'000'000);
  zones.SimulateOverflow();
  cache.SimulateOverflow();
  EXPECT_EQ(zone(), "10.0.3.3");
  EXPECT_EQ(cached(), "10.0.3.3");
  TclDnsRecordList records;
  zones.Load("unseen.test", records);
  EXPECT_EQ(records.Count(), 1);
}

// A folder path that is a symbolic link: pointing the link elsewhere changes the folder.
TEST(MirrorNotifications, FolderPathThroughASymbolicLink) {
  TempFolder folder;
  fs::create_directory(folder / "a");
  fs::create_directory(folder / "b");
  testing::WriteFile(folder / "a/example_test.txt", ZoneText("10.0.4.1"));
  testing::WriteFile(folder / "b/example_test.txt", ZoneText("10.0.4.2"));
  fs::create_directory_symlink(folder / "a", folder / "link");
  TclZoneMirror zones;
  zones.SetFolder(folder / "link");
  auto zone = [&] {
    TclDnsRecordList records;
    zones.Load("example.test", records);
    return records.Count() == 0 ? std::string("none")
                                : static_cast<const TclDnsARecord&>(records.Items(0)).IPAddress();
  };
  EXPECT_EQ(zone(), "10.0.4.1");
  fs::create_directory_symlink(folder / "b", folder / "link.new");
  fs::rename(folder / "link.new", folder / "link");
  EXPECT_EQ(zone(), "10.0.4.2");
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

using internal::TclCacheMirror;
using testing::TempFolder;
namespace fs = std::filesystem;

std::string Describe(const TclDnsCacheEntry& entry) {
  std::string text = entry.Name() + " " + std::to_string(entry.RecordType());
  for (const TclDnsRecordList* section :
       {&entry.Answers(), &entry.NameServers(), &entry.AdditionalRecords()}) {
    text += "\n--";
    for (const TclDnsRecord& record : *section) {
      text += "\n" + testing::Describe(record) + " length=" + std::to_string(record.DataLength());
    }
  }
  return text;
}

template <typename Record>
Record& Add(TclDnsRecordList& list, const std::string& name, uint32_t ttl) {
  auto record = std::make_unique<Record>();
  record->SetName(name);
  record->SetTTL(ttl);
  Record& typed = *record;
  list.Add(std::move(record));
  return typed;
}

// The lines of an entry with `address` as its answer and a shared-looking authority
// (`nameServer`) with its glue.
TclStringList EntryLines(const std::string& name, const std::string& address,
                         const std::string& nameServer) {
  TclDnsCacheEntry entry;
  entry.SetName(name);
  entry.SetRecordType(DnsTypeA);
  Add<TclDnsARecord>(entry.Answers(), name, 300).SetIPAddress(address);
  Add<TclDnsNSRecord>(entry.NameServers(), "example.test", 3600).SetNameServer(nameServer);
  Add<TclDnsARecord>(entry.AdditionalRecords(), nameServer, 3600).SetIPAddress("192.0.2.53");
  TclStringList lines;
  TclDnsCachePersister().Save(entry, lines);
  return lines;
}

class CompactCacheTest : public ::testing::Test {
 protected:
  CompactCacheTest() { cache_.SetFolder(folder_.Path()); }
  std::unique_ptr<TclDnsCacheEntry> Get(const std::string& fileName) {
    bool damaged = false;
    return cache_.Get(fileName, damaged);
  }
  // What a fresh read of the file's lines gives, described.
  std::string FromFile(const std::string& fileName) {
    auto entry =
        TclDnsCachePersister().Load(DecodeTextLines(testing::ReadFile(folder_ / fileName)));
    return Describe(*entry);
  }
  void Commit(const std::string& fileName, const TclStringList& lines) {
    TclFileReplacement replacement(folder_ / fileName, lines,
                                   TclFileReplacement::Durability::kNoFlush);
    cache_.Commit(fileName, replacement);
  }

  TempFolder folder_;
  TclCacheMirror cache_;
};

// Every record type and field the cache files hold comes back from the kept form exactly as a
// read of the file gives it: owner names other than the question's, texts longer than one
// length byte holds, the extremes of the numbers.
TEST_F(CompactCacheTest, EveryRecordTypeComesBackAsTheFileReadsIt) {
  TclDnsCacheEntry entry;
  entry.SetName("Mixed.Example.test");
  entry.SetRecordType(DnsTypeA);
  TclDnsRecordList& answers = entry.Answers();
  Add<TclDnsARecord>(answers, "Mixed.Example.test", 0).SetIPAddress("192.0.2.1");
  Add<TclDnsARecord>(answers, "mixed.example.test", 4294967295U).SetIPAddress("010.0.0.1");
  Add<TclDnsAAAARecord>(answers, "Mixed.Example.test", 60).SetIPv6Address("2001:db8::1");
  Add<TclDnsCNAMERecord>(answers, "alias.test", 60).SetPrimaryName("Mixed.Example.test");
  Add<TclDnsTXTRecord>(answers, "Mixed.Example.test", 60).SetText(std::string(300, 'x') + " y");
  Add<TclDnsPTRRecord>(answers, "1.2.0.192.in-addr.arpa", 60).SetDomainName("host.test");
  auto& mx = Add<TclDnsMXRecord>(answers, "Mixed.Example.test", 60);
  mx.SetPreference(-5);
  mx.SetMailServer("mail.test");
  Add<TclDnsMXRecord>(answers, "Mixed.Example.test", 60).SetPreference(70000);
  auto& soa = Add<TclDnsSOARecord>(entry.NameServers(), "example.test", 60);
  soa.SetPrimaryNameServer("ns1.example.test");
  soa.SetResponsibleMailbox("admin.example.test");
  soa.SetSerialNumber(4294967295U);
  soa.SetRefreshInterval(1);
  soa.SetRetryInterval(128);
  soa.SetExpirationLimit(65536);
  soa.SetMinimumTTL(0);
  Add<TclDnsNSRecord>(entry.NameServers(), "example.test", 60).SetNameServer("ns1.example.test");
  Add<TclDnsAAAARecord>(entry.AdditionalRecords(), "ns1.example.test", 60)
      .SetIPv6Address("2001:DB8::53");
  TclStringList lines;
  TclDnsCachePersister().Save(entry, lines);

  // Kept from a read of the file, and kept from our own write: read once in all. A file whose
  // name does not follow from its question is read at every lookup.
  const std::string fileName = "A_mixed_example_test.txt";
  testing::WriteFile(folder_ / fileName, EncodeTextLines(lines));
  testing::WriteFile(folder_ / "A_other.txt", EncodeTextLines(lines));
  const uint64_t reads = cache_.FilesRead();
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 2) {
      Commit(fileName, lines);
    }
    auto kept = Get(fileName);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Describe(*kept), FromFile(fileName));
    auto other = Get("A_other.txt");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Describe(*other), FromFile(fileName));
  }
  EXPECT_EQ(cache_.FilesRead(), reads + 5);
  EXPECT_EQ(cache_.FileCount(), 1U);
}

// Entries sharing their authority and additional sections keep one copy of each; replacing
// or removing one entry leaves the others answering with their own records.
TEST_F(CompactCacheTest, SharedSectionsAreKeptOnceAndOutliveTheirEntries) {
  testing::WriteFile(folder_ / "A_a_example_test.txt",
                     EncodeTextLines(EntryLines("a.example.test", "10.0.6.1", "ns1.test")));
  testing::WriteFile(folder_ / "A_b_example_test.txt",
                     EncodeTextLines(EntryLines("b.example.test", "10.0.6.2", "ns1.test")));
  const std::string bBefore = FromFile("A_b_example_test.txt");
  ASSERT_NE(Get("A_a_example_test.txt"), nullptr);
  ASSERT_NE(Get("A_b_example_test.txt"), nullptr);
  EXPECT_EQ(cache_.FileCount(), 2U);
  EXPECT_EQ(cache_.SharedSetCount(), 1U);  // the NS set and its glue, once

  // a gets other name servers by hand, then by our own write: b keeps its own.
  testing::WriteFile(folder_ / "A_a_example_test.txt",
                     EncodeTextLines(EntryLines("a.example.test", "10.0.6.1", "ns2.test")));
  EXPECT_EQ(Describe(*Get("A_a_example_test.txt")), FromFile("A_a_example_test.txt"));
  EXPECT_EQ(Describe(*Get("A_b_example_test.txt")), bBefore);
  EXPECT_EQ(cache_.SharedSetCount(), 2U);
  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.6.1", "ns3.test"));
  EXPECT_EQ(Describe(*Get("A_a_example_test.txt")), FromFile("A_a_example_test.txt"));
  EXPECT_EQ(Describe(*Get("A_b_example_test.txt")), bBefore);
  EXPECT_EQ(cache_.SharedSetCount(), 2U);

  // Back to b's sets, then removed, by hand and through the mirror.
  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.6.1", "ns1.test"));
  EXPECT_EQ(cache_.SharedSetCount(), 1U);
  fs::remove(folder_ / "A_a_example_test.txt");
  EXPECT_EQ(Get("A_a_example_test.txt"), nullptr);
  EXPECT_EQ(Describe(*Get("A_b_example_test.txt")), bBefore);
  EXPECT_EQ(cache_.SharedSetCount(), 1U);
  cache_.Remove("A_b_example_test.txt");
  EXPECT_EQ(Get("A_b_example_test.txt"), nullptr);
  EXPECT_EQ(cache_.FileCount(), 0U);
  EXPECT_EQ(cache_.SharedSetCount(), 0U);
}

// Entries of many sizes (one address to a hundred and fifty) lie packed together: as others
// are written, written again with another size and removed, each keeps exactly its records,
// and what is read back of one is what a read of its file gives.
TEST_F(CompactCacheTest, EntriesOfManySizesKeepTheirRecordsAsOthersComeAndGo) {
  const auto fileOf = [](int i) { return "A_h" + std::to_string(i) + "_example_test.txt"; };
  const auto write = [&](int i, int addresses) {
    TclDnsCacheEntry entry;
    const std::string name = "h" + std::to_string(i) + ".example.test";
    entry.SetName(name);
    entry.SetRecordType(DnsTypeA);
    for (int a = 0; a < addresses; ++a) {
      Add<TclDnsARecord>(entry.Answers(), name, 300 + i)
          .SetIPAddress("10." + std::to_string(i % 256) + "." + std::to_string(a) + ".1");
    }
    TclStringList lines;
    TclDnsCachePersister().Save(entry, lines);
    Commit(fileOf(i), lines);
    ASSERT_NE(Get(fileOf(i)), nullptr);  // the notifications of the write drained
  };
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) {
    write(i, i % 50 == 0 ? 150 : 1 + i % 40);
  }
  for (int i = 0; i < kFiles; i += 3) {
    cache_.Remove(fileOf(i));
  }
  for (int i = 1; i < kFiles; i += 3) {
    write(i, 1 + (i * 7) % 45);
  }
  for (int i = kFiles; i < kFiles + 200; ++i) {
    write(i, 1 + i % 13);
  }
  EXPECT_EQ(cache_.FileCount(), static_cast<size_t>(kFiles + 200 - kFiles / 3));
  for (int i = 0; i < kFiles + 200; ++i) {
    if (i < kFiles && i % 3 == 0) {
      ASSERT_EQ(Get(fileOf(i)), nullptr) << i;
    } else {
      const uint64_t reads = cache_.FilesRead();
      auto kept = Get(fileOf(i));
      ASSERT_NE(kept, nullptr) << i;
      ASSERT_EQ(cache_.FilesRead(), reads) << i;  // from memory
      ASSERT_EQ(Describe(*kept), FromFile(fileOf(i))) << i;
    }
  }
}

// What we write is kept: the lookups after it read no file. A change by anyone else after
// our write is seen by the next lookup, even one that leaves size and modification time as
// they were: in place (its notification), or renamed over (another inode).
TEST_F(CompactCacheTest, OwnWritesAreKeptAndLaterChangesSeen) {
  const std::string file = folder_ / "A_a_example_test.txt";
  auto address = [&] {
    auto entry = Get("A_a_example_test.txt");
    return entry ? static_cast<const TclDnsARecord&>(entry->Answers().Items(0)).IPAddress()
                 : std::string("miss");
  };
  auto sameTimeAs = [&](const struct stat& written) {
    timespec times[2] = {written.st_mtim, written.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  EXPECT_EQ(address(), "miss");
  const uint64_t reads = cache_.FilesRead();
  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.1", "ns1.test"));
  EXPECT_EQ(address(), "10.0.7.1");
  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.2", "ns1.test"));
  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.3", "ns1.test"));
  EXPECT_EQ(address(), "10.0.7.3");
  EXPECT_EQ(address(), "10.0.7.3");
  EXPECT_EQ(cache_.FilesRead(), reads);

  struct stat written {};
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  testing::WriteFile(file, EncodeTextLines(EntryLines("a.example.test", "10.0.7.4", "ns1.test")));
  sameTimeAs(written);
  EXPECT_EQ(address(), "10.0.7.4");  // edited in place

  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.5", "ns1.test"));
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  ReplaceFile(file, EncodeTextLines(EntryLines("a.example.test", "10.0.7.6", "ns1.test")));
  sameTimeAs(written);
  EXPECT_EQ(address(), "10.0.7.6");  // renamed over before our notification was read

  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.7", "ns1.test"));
  EXPECT_EQ(address(), "10.0.7.7");
  ReplaceFile(file, EncodeTextLines(EntryLines("a.example.test", "10.0.7.8", "ns1.test")));
  sameTimeAs(written);
  EXPECT_EQ(address(), "10.0.7.8");  // renamed over after it

  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.9", "ns1.test"));
  SetModified(file, 1'700'000'000);
  auto touched = Get("A_a_example_test.txt");
  ASSERT_NE(touched, nullptr);
  EXPECT_DOUBLE_EQ(touched->CreatedOn(),
                   DateTimeFromSystemTime(
                       std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))));
  Commit("A_a_example_test.txt", EntryLines("a.example.test", "10.0.7.10", "ns1.test"));
  fs::remove(file);
  EXPECT_EQ(address(), "miss");
}

}  // namespace
}  // namespace varnel
