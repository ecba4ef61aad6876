// While the cache folder is watched, the cache mirror knows which files it holds: a lookup of
// a name without a file opens nothing, and a file put there by any means (written, renamed or
// linked in, by hand or through the mirror) is found by the very next lookup, also after lost
// notifications and in a folder with more files than the listing keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "dnsmessage/dns_records.h"
#include "test_support.h"
#include "zonefiles/internal/folder_mirror.h"
#include "zonefiles/text_file.h"

namespace varnel {
namespace {

using internal::TclCacheMirror;
using testing::TempFolder;
namespace fs = std::filesystem;

// More files than the listing keeps names of.
constexpr int kManyFiles = 5000;

// The cache file of an A question for `name` answered with `address`.
std::string CacheText(const std::string& name, const std::string& address) {
  return "A\r\n" + name + "\r\n1\r\n" + name + " A 300 " + address + "\r\n0\r\n0\r\n";
}

// The file name of `name`'s A question (names here hold letters, digits and dots only).
std::string FileName(std::string name) {
  for (char& c : name) {
    c = c == '.' ? '_' : c;
  }
  return "A_" + name + ".txt";
}

class CacheListingTest : public ::testing::Test {
 protected:
  CacheListingTest() {
    fs::create_directories(cached_);
    fs::create_directories(outside_);
    cache_.SetFolder(cached_);
  }

  // The address the mirror answers for `name`, or "miss".
  std::string Cached(const std::string& name) {
    bool damaged = false;
    auto entry = cache_.Get(FileName(name), damaged);
    return entry ? static_cast<const TclDnsARecord&>(entry->Answers().Items(0)).IPAddress()
                 : "miss";
  }
  // A miss for a name without a file, with no file opened for it.
  void ExpectMissUnread(const std::string& name) {
    const uint64_t reads = cache_.FilesRead();
    EXPECT_EQ(Cached(name), "miss") << name;
    EXPECT_EQ(cache_.FilesRead(), reads) << name << " was opened";
  }
  void Write(const std::string& folder, const std::string& fileName, const std::string& name,
             const std::string& address) {
    testing::WriteFile(folder + "/" + fileName, CacheText(name, address));
  }
  void Commit(const std::string& fileName, const std::string& name, const std::string& address) {
    TclStringList lines = DecodeTextLines(CacheText(name, address));
    TclFileReplacement replacement(cached_ + "/" + fileName, lines,
                                   TclFileReplacement::Durability::kNoFlush);
    cache_.Commit(fileName, replacement, &lines);
  }

  TempFolder folder_;
  const std::string cached_ = folder_ / "Cached";
  const std::string outside_ = folder_ / "Elsewhere";
  TclCacheMirror cache_;
};

// Each way a file comes to have a name in the folder, right before the next lookup; the
// lookup before it finds no file without opening one.
TEST_F(CacheListingTest, EveryWayAFileArrivesIsSeenByTheNextLookup) {
  struct Case {
    const char* how;
    std::function<void(const std::string& name, const std::string& address)> arrive;
  };
  const Case cases[] = {
      {"written in place",
       [&](const std::string& name, const std::string& address) {
         Write(cached_, FileName(name), name, address);
       }},
      {"renamed in from a hidden name",
       [&](const std::string& name, const std::string& address) {
         Write(cached_, ".partial", name, address);
         fs::rename(cached_ + "/.partial", cached_ + "/" + FileName(name));
       }},
      {"renamed in from another folder",
       [&](const std::string& name, const std::string& address) {
         Write(outside_, "file", name, address);
         fs::rename(outside_ + "/file", cached_ + "/" + FileName(name));
       }},
      {"linked in",
       [&](const std::string& name, const std::string& address) {
         Write(outside_, FileName(name), name, address);
         fs::create_hard_link(outside_ + "/" + FileName(name), cached_ + "/" + FileName(name));
       }},
      {"renamed from another cache file's name",
       [&](const std::string& name, const std::string& address) {
         Write(cached_, FileName("other." + name), name, address);
         fs::rename(cached_ + "/" + FileName("other." + name), cached_ + "/" + FileName(name));
       }},
      {"written through the mirror",
       [&](const std::string& name, const std::string& address) {
         Commit(FileName(name), name, address);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "h" + std::to_string(++n) + ".example.test";
    const std::string address = "10.0.9." + std::to_string(n);
    ExpectMissUnread(name);
    c.arrive(name, address);
    EXPECT_EQ(Cached(name), address) << c.how;
    // Removed by hand, and back again.
    fs::remove(cached_ + "/" + FileName(name));
    ExpectMissUnread(name);
    c.arrive(name, address + "0");
    EXPECT_EQ(Cached(name), address + "0") << c.how << ", again";
    ExpectMissUnread("other." + name);
  }
  // A file renamed away is gone from its old name.
  fs::rename(cached_ + "/" + FileName("h1.example.test"), cached_ + "/" + FileName("moved.test"));
  ExpectMissUnread("h1.example.test");
  auto entry = [&] {
    bool damaged = false;
    return cache_.Get(FileName("moved.test"), damaged);
  }();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Name(), "h1.example.test");
}

// Files there before the folder was watched, and files whose notifications were lost, are
// found through the folder's listing.
TEST_F(CacheListingTest, FilesThereBeforeTheWatchOrBehindLostNotifications) {
  Write(cached_, FileName("before.test"), "before.test", "10.0.10.1");
  TclCacheMirror fresh;
  fresh.SetFolder(cached_);
  bool damaged = false;
  EXPECT_NE(fresh.Get(FileName("before.test"), damaged), nullptr);
  EXPECT_EQ(Cached("before.test"), "10.0.10.1");
  ExpectMissUnread("absent.test");

  Write(cached_, FileName("lost.test"), "lost.test", "10.0.10.2");
  cache_.SimulateOverflow();  // its notification is thrown away
  Write(cached_, FileName("after.test"), "after.test", "10.0.10.3");
  EXPECT_EQ(Cached("lost.test"), "10.0.10.2");
  EXPECT_EQ(Cached("after.test"), "10.0.10.3");
  EXPECT_EQ(Cached("before.test"), "10.0.10.1");
  ExpectMissUnread("absent.test");
  fs::remove(cached_ + "/" + FileName("lost.test"));
  cache_.SimulateOverflow();
  EXPECT_EQ(Cached("lost.test"), "miss");
  EXPECT_EQ(Cached("after.test"), "10.0.10.3");
}

// Files the mirror cannot keep (one holding another question than its name says) are read
// for every lookup and never taken for missing.
TEST_F(CacheListingTest, FilesTheMirrorDoesNotKeepAreReadEveryTime) {
  Write(cached_, FileName("named.test"), "other.test", "10.0.11.1");
  Commit(FileName("written.test"), "another.test", "10.0.11.2");
  for (int lookup = 0; lookup < 3; ++lookup) {
    EXPECT_EQ(Cached("named.test"), "10.0.11.1") << lookup;
    EXPECT_EQ(Cached("written.test"), "10.0.11.2") << lookup;
    ExpectMissUnread("absent.test");
  }
}

// A folder with more files than the listing keeps: every file is still found (opened, as
// where nothing is listed), whether it was there at the start or arrived later.
TEST_F(CacheListingTest, MoreFilesThanTheListingKeeps) {
  auto name = [](int i) { return "n" + std::to_string(i) + ".test"; };
  ExpectMissUnread("absent.test");
  for (int i = 0; i < kManyFiles; ++i) {
    Write(cached_, FileName(name(i)), name(i), "10.0.12.1");
  }
  EXPECT_EQ(Cached("absent.test"), "miss");
  for (int i : {0, kManyFiles / 2, kManyFiles - 1}) {
    EXPECT_EQ(Cached(name(i)), "10.0.12.1") << i;
  }
  Write(cached_, FileName("late.test"), "late.test", "10.0.12.2");
  EXPECT_EQ(Cached("late.test"), "10.0.12.2");

  TclCacheMirror fresh;  // starts with them all there
  fresh.SetFolder(cached_);
  bool damaged = false;
  EXPECT_EQ(fresh.Get(FileName("absent.test"), damaged), nullptr);
  Write(cached_, FileName("later.test"), "later.test", "10.0.12.3");
  EXPECT_NE(fresh.Get(FileName("later.test"), damaged), nullptr);
  EXPECT_NE(fresh.Get(FileName(name(kManyFiles - 1)), damaged), nullptr);

  // Back under the bound: after lost notifications the folder is listed again.
  for (int i = 0; i < kManyFiles; ++i) {
    fs::remove(cached_ + "/" + FileName(name(i)));
  }
  cache_.SimulateOverflow();
  EXPECT_EQ(Cached("late.test"), "10.0.12.2");
  ExpectMissUnread(name(0));
  Write(cached_, FileName(name(0)), name(0), "10.0.12.4");
  EXPECT_EQ(Cached(name(0)), "10.0.12.4");
}

// Lookups on several threads while files are put in and removed by hand: a lookup that
// starts after a file was made finds it, one that starts after it was removed does not, also
// when other lookups of the same names found no file a moment before.
TEST_F(CacheListingTest, LookupsRacingFilesMadeAndRemovedByHand) {
  constexpr int kFiles = 300;
  auto name = [](int i) { return "r" + std::to_string(i) + ".test"; };
  std::atomic<int> made{-1};
  std::atomic<int> removed{-1};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  auto look = [&] {
    while (!done.load()) {
      const int last = made.load();
      const int gone = removed.load();
      // Made before the lookup began; unless it was removed before it ended, it is found.
      if (last >= 0 && Cached(name(last)) != "10.0.13.1" && removed.load() < last) {
        wrong.fetch_add(1);
      }
      if (gone >= 0 && Cached(name(gone)) != "miss") {
        wrong.fetch_add(1);
      }
      Cached(name(last + 1));  // may or may not be there yet
    }
  };
  std::thread lookups[] = {std::thread(look), std::thread(look)};
  for (int i = 0; i < kFiles; ++i) {
    // Renamed in whole: a lookup that read a file half written would remove it as damaged.
    Write(outside_, "file", name(i), "10.0.13.1");
    fs::rename(outside_ + "/file", cached_ + "/" + FileName(name(i)));
    made.store(i);
    if (i >= 5) {
      fs::remove(cached_ + "/" + FileName(name(i - 5)));
      removed.store(i - 5);
    }
    std::this_thread::yield();
  }
  done.store(true);
  for (std::thread& lookup : lookups) {
    lookup.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Cached(name(i)), i >= kFiles - 5 ? "10.0.13.1" : "miss") << i;
  }
}

}  // namespace
}  // namespace varnel
