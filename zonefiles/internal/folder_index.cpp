#include "zonefiles/internal/folder_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>

#include "dnsmessage/dns_types.h"

namespace varnel {

namespace {

// A listing taken this long after the folder last changed stays valid until it changes again.
constexpr int64_t kSettledNanoseconds = 2'000'000'000;
// Folders remembered at most (the handler uses one).
constexpr size_t kMaxFolders = 16;

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct Listing {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified = 0;
  bool settled = false;
  // Folded name -> the smallest spelling in the folder.
  std::unordered_map<std::string, std::string> names;
};

std::mutex listingsLock;
std::map<std::string, Listing> listings;

bool ReadListing(const std::string& folder, const struct stat& info, Listing& listing) {
  DIR* handle = ::opendir(folder.empty() ? "." : folder.c_str());
  if (handle == nullptr) {
    return false;
  }
  listing = Listing();
  listing.device = info.st_dev;
  listing.inode = info.st_ino;
  listing.modified = Nanoseconds(info.st_mtim);
  while (const dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    auto [it, added] = listing.names.emplace(LowerAscii(name), name);
    if (!added && name < it->second) {
      it->second = name;
    }
  }
  ::closedir(handle);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  listing.settled = Nanoseconds(now) - listing.modified >= kSettledNanoseconds;
  return true;
}

}  // namespace

std::optional<std::string> FindFileIgnoringCase(const std::string& folder,
                                                const std::string& fileName) {
  struct stat info {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  std::lock_guard lock(listingsLock);
  auto found = listings.find(folder);
  bool current = found != listings.end() && found->second.settled &&
                 found->second.device == info.st_dev && found->second.inode == info.st_ino &&
                 found->second.modified == Nanoseconds(info.st_mtim);
  if (!current) {
    Listing listing;
    if (!ReadListing(folder, info, listing)) {
      return std::nullopt;
    }
    if (found == listings.end() && listings.size() >= kMaxFolders) {
      listings.clear();
    }
    found = listings.insert_or_assign(folder, std::move(listing)).first;
  }
  auto name = found->second.names.find(LowerAscii(fileName));
  if (name == found->second.names.end()) {
    return std::nullopt;
  }
  return name->second;
}

}  // namespace varnel
