// The cache folder's bounds and its sweep, through the file handler: the oldest files go
// first when a write takes the cache over a bound, the sweep removes expired and damaged
// files and learns files it did not write, and lookups stay exactly as fresh as the folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "test_support.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/file_handler.h"
#include "zonefiles/text_file.h"

namespace varnel {
namespace {

using testing::TempFolder;

std::unique_ptr<TclDnsCacheEntry> Entry(const std::string& name, uint32_t ttl = 300,
                                        const std::string& text = "cached") {
  auto entry = std::make_unique<TclDnsCacheEntry>();
  entry->SetName(name);
  entry->SetRecordType(16);
  entry->Answers().Add(testing::MakeTxt(name, text, ttl));
  return entry;
}

std::string Name(int i) {
  return "n" + std::to_string(i) + ".example";
}

std::string FileOf(int i) {
  return TclDnsFileHandler::GetCacheFileName(Name(i), 16);
}

// Sets a file's modification time to `secondsAgo` before now.
void SetAge(const std::string& path, int secondsAgo) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class CacheBoundsTest : public ::testing::Test {
 protected:
  CacheBoundsTest() {
    handler_.SetHandedZonesPath(folder_ / "Handed");
    handler_.SetCachedZonesPath(folder_ / "Cached");
  }

  void Add(int i, uint32_t ttl = 300, const std::string& text = "cached") {
    auto entry = Entry(Name(i), ttl, text);
    handler_.AddCachedRecords(server_, connection_, Name(i), 16, *entry);
  }
  bool Cached(int i) {
    std::unique_ptr<TclDnsCacheEntry> entry;
    handler_.GetCachedRecords(server_, connection_, Name(i), 16, entry);
    return entry != nullptr;
  }
  // Writes a cache file as an earlier run would have, `secondsAgo` old.
  void Plant(int i, uint32_t ttl, int secondsAgo) {
    std::filesystem::create_directories(folder_ / "Cached");
    TclStringList lines;
    TclDnsCachePersister().Save(*Entry(Name(i), ttl), lines);
    const std::string path = folder_ / ("Cached/" + FileOf(i));
    WriteTextLinesAtomically(path, lines);
    SetAge(path, secondsAgo);
  }
  std::vector<std::string> Files() { return testing::SortedFileNames(folder_ / "Cached"); }
  static std::vector<std::string> FilesOf(const std::vector<int>& numbers) {
    std::vector<std::string> names;
    names.reserve(numbers.size());
    for (int i : numbers) {
      names.push_back(FileOf(i));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  uint64_t FolderBytes() {
    uint64_t bytes = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder_ / "Cached")) {
      bytes += file.file_size();
    }
    return bytes;
  }

  TempFolder folder_;
  TclDnsServer server_;
  TclUdpUserConnection connection_;
  TclDnsFileHandler handler_;
};

TEST_F(CacheBoundsTest, DefaultsFitASmallServer) {
  EXPECT_EQ(handler_.CacheLimits().maxEntries, 100000u);
  EXPECT_EQ(handler_.CacheLimits().maxBytes, 100u * 1024 * 1024);
  EXPECT_EQ(handler_.CacheEntryCount(), 0u);
  EXPECT_EQ(handler_.CacheBytes(), 0u);
}

// Past the bound of files, or of bytes, each write removes the files written longest ago;
// what is removed is a miss, what stays is answered, and the counts match the folder.
TEST_F(CacheBoundsTest, AWriteOverABoundRemovesTheOldestFiles) {
  Add(0);
  const uint64_t fileBytes = handler_.CacheBytes();
  ASSERT_GT(fileBytes, 0u);
  struct Case {
    const char* bound;
    TclDnsCacheLimits limits;
  };
  const Case cases[] = {
      {"files", {5, 1'000'000}},
      {"bytes", {1000, 5 * fileBytes + fileBytes / 2}},
  };
  for (const Case& c : cases) {
    handler_.SetCachedZonesPath(folder_ / (std::string("Cached-") + c.bound));
    handler_.SetCachedZonesPath(folder_ / "Cached");
    std::filesystem::remove_all(folder_ / "Cached");
    handler_.SetCacheLimits(c.limits);
    for (int i = 0; i < 8; ++i) {
      Add(i);
    }
    EXPECT_EQ(Files(), FilesOf({3, 4, 5, 6, 7})) << c.bound;
    EXPECT_EQ(handler_.CacheEntryCount(), 5u) << c.bound;
    EXPECT_EQ(handler_.CacheBytes(), FolderBytes()) << c.bound;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(Cached(i), i >= 3) << c.bound << " " << i;
    }
    // Writing a kept name again makes it the newest: the next write removes another.
    Add(3);
    Add(8);
    EXPECT_EQ(Files(), FilesOf({3, 5, 6, 7, 8})) << c.bound;
  }
}

// The oldest files are found in one search for many writes: across its refills each write
// over the bound still removes exactly the oldest file.
TEST_F(CacheBoundsTest, EachWriteOverTheBoundRemovesTheOldestFile) {
  handler_.SetCacheLimits({128, 1'000'000});
  std::vector<int> newest;
  for (int i = 0; i < 300; ++i) {
    Add(i);
    if (i >= 300 - 128) {
      newest.push_back(i);
    }
    ASSERT_EQ(handler_.CacheEntryCount(), std::min(i + 1, 128)) << i;
  }
  EXPECT_EQ(Files(), FilesOf(newest));
  EXPECT_EQ(handler_.CacheBytes(), FolderBytes());
}

// Many files with names long and short, some written again: the ledger keeps exactly the
// newest within the bound through its growth, removals and the compaction of its names, and
// its counts equal the folder's. A sweep then learns older files of other names and removes
// exactly those.
TEST_F(CacheBoundsTest, TheLedgerStaysExactThroughMuchChurn) {
  constexpr size_t kBound = 700;
  handler_.SetCacheLimits({kBound, 1'000'000'000});
  const auto nameOf = [](int i) {
    return "n" + std::to_string(i) + (i % 4 == 0 ? "" : "." + std::string(i % 60 + 1, 'x')) +
           (i % 9 == 0 ? "." + std::string(60, 'y') : "") + ".example";
  };
  std::vector<std::string> byAge;  // file names, oldest write first
  const auto write = [&](int i) {
    const std::string name = nameOf(i);
    handler_.AddCachedRecords(server_, connection_, name, 16, *Entry(name));
    const std::string file = TclDnsFileHandler::GetCacheFileName(name, 16);
    std::erase(byAge, file);
    byAge.push_back(file);
  };
  const auto newest = [&] {
    std::vector<std::string> kept(
        byAge.end() - static_cast<std::ptrdiff_t>(std::min(kBound, byAge.size())), byAge.end());
    std::sort(kept.begin(), kept.end());
    return kept;
  };
  for (int i = 0; i < 2500; ++i) {
    write(i);
    if (i % 5 == 0 && i >= 300) {
      write(i - 300);  // still kept: it becomes the newest
    }
  }
  EXPECT_EQ(Files(), newest());
  EXPECT_EQ(handler_.CacheEntryCount(), kBound);
  EXPECT_EQ(handler_.CacheBytes(), FolderBytes());
  for (const char* foreign : {"foreign-1", "foreign-2.entry", "foreign-3.txt.old"}) {
    TclStringList lines;
    TclDnsCachePersister().Save(*Entry(foreign), lines);
    const std::string path = folder_ / (std::string("Cached/") + foreign);
    WriteTextLinesAtomically(path, lines);
    SetAge(path, 1000);
  }
  handler_.SweepCache();
  EXPECT_EQ(Files(), newest());
  EXPECT_EQ(handler_.CacheEntryCount(), kBound);
  EXPECT_EQ(handler_.CacheBytes(), FolderBytes());
  for (int i = 2500; i < 2510; ++i) {
    write(i);
  }
  EXPECT_EQ(Files(), newest());
  EXPECT_EQ(handler_.CacheBytes(), FolderBytes());
}

// The sweep learns the files it did not write (an earlier run's), removes the expired and
// the damaged ones, keeps the rest within the bounds by age, and forgets files removed by
// someone else. Hidden temporary files are not touched.
TEST_F(CacheBoundsTest, TheSweepLearnsTheFolderAndRemovesExpiredFiles) {
  Plant(0, 300, 3600);  // expired an hour ago... less 300 s
  Plant(1, 300, 10);    // valid
  Plant(2, 7200, 3600);
  Plant(3, 7200, 3500);
  Plant(4, 7200, 3400);
  testing::WriteFile(folder_ / "Cached/TXT_damaged.txt", "TXT\r\ndamaged\r\n9\r\n");
  testing::WriteFile(folder_ / "Cached/.hidden-temporary", "half");
  server_.SetMaxCacheTTL(-1);  // every entry written with this expires at once
  Add(5);
  server_.SetMaxCacheTTL(800000);
  Add(6);
  handler_.SetCacheLimits({4, 1'000'000});  // applies from the next write or sweep
  EXPECT_EQ(handler_.CacheEntryCount(), 2u);

  handler_.SweepCache();
  // Left: 1, 2, 3, 4, 6 less the oldest of them (2) for the bound of 4.
  const std::vector<std::string> kept = {".hidden-temporary", FileOf(1), FileOf(3), FileOf(4),
                                         FileOf(6)};
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  EXPECT_EQ(handler_.CacheEntryCount(), 4u);
  EXPECT_EQ(handler_.CacheBytes(), FolderBytes() - 4);  // the temporary file is not counted
  EXPECT_TRUE(Cached(1));
  EXPECT_FALSE(Cached(5));
  EXPECT_EQ(handler_.DamagedCacheFiles(), 1u);  // reported as a lookup would

  // Removed and changed by someone else: the next sweep forgets it, or reads it again.
  std::filesystem::remove(folder_ / ("Cached/" + FileOf(3)));
  SetAge(folder_ / ("Cached/" + FileOf(4)), 8000);
  handler_.SweepCache();
  EXPECT_EQ(handler_.CacheEntryCount(), 2u);
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_TRUE(Cached(1));
  EXPECT_TRUE(Cached(6));
}

// The background sweep on its own thread, while lookups and writes go on: expired files
// go, the bound holds and the counts end equal to the folder.
TEST_F(CacheBoundsTest, TheBackgroundSweepRunsBesideLookupsAndWrites) {
  handler_.SetCacheLimits({50, 1'000'000});
  Plant(1000, 60, 3600);
  handler_.StartCacheSweep(std::chrono::milliseconds(2));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int n = t * 1000 + i % 90;
        auto entry = Entry(Name(n), 300, "t" + std::to_string(i));
        handler_.AddCachedRecords(server_, connection_, Name(n), 16, *entry);
        std::unique_ptr<TclDnsCacheEntry> found;
        handler_.GetCachedRecords(server_, connection_, Name(t * 1000 + (i + 45) % 90), 16, found);
        if (found && found->Answers().Count() != 1) {
          failed = true;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(folder_ / ("Cached/" + FileOf(1000))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  handler_.StopCacheSweep();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(std::filesystem::exists(folder_ / ("Cached/" + FileOf(1000))));
  EXPECT_LE(handler_.CacheEntryCount(), 50u);
  handler_.SweepCache();
  EXPECT_LE(handler_.CacheEntryCount(), 50u);
  EXPECT_EQ(handler_.CacheEntryCount(), Files().size());
  EXPECT_EQ(handler_.CacheBytes(), FolderBytes());
}

}  // namespace
}  // namespace varnel
