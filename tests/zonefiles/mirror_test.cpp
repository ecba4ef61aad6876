// The in-memory mirrors of the zone and cache folders stay exactly as fresh as the files:
// every change made on disk before a lookup is seen by it, with change notifications and
// with the identity checks used where there are none.
#include "zonefiles/internal/folder_mirror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "dnsmessage/dns_records.h"
#include "test_support.h"
#include "zonefiles/text_file.h"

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

  // The address of the zone's record, or "none" when the zone has no file.
  std::string Zone(const std::string& name = "example.test") {
    TclDnsRecordList records;
    records.Add(testing::MakeA("sentinel", "0.0.0.0"));
    zones_.Load(name, records);
    if (records.Count() == 0) {
      return "empty";
    }
    return static_cast<const TclDnsARecord&>(records.Items(0)).IPAddress() == "0.0.0.0"
               ? "none"
               : static_cast<const TclDnsARecord&>(records.Items(0)).IPAddress();
  }

  // The address of the cached answer, or "miss".
  std::string Cached() {
    auto entry = CachedEntry();
    return entry ? static_cast<const TclDnsARecord&>(entry->Answers().Items(0)).IPAddress()
                 : "miss";
  }
  std::unique_ptr<TclDnsCacheEntry> CachedEntry() {
    bool damaged = false;
    return cache_.Get("A_example_test.txt", damaged);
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
