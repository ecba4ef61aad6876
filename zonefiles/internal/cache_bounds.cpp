#include "zonefiles/internal/cache_bounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

#include "dnsserver/dns_cache_entry.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/internal/folder_mirror.h"
#include "zonefiles/text_file.h"
#include "zonefiles/zone_manager.h"

namespace varnel::internal {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// An entry counts as expired a little after its last valid moment, so the pass never takes
// a file that a lookup would still answer from.
constexpr int64_t kExpiryGraceNs = kNanosecondsPerSecond;
// The background pass lists the folder at its first run and then at every tenth: listing
// and reading the status of 100000 files costs a few seconds of processor time.
constexpr uint64_t kPassesPerListing = 10;
// Files the pass handles per hold of the ledger's lock.
constexpr size_t kChunk = 256;
// The expiry of a file that cannot be read or loaded: long past.
constexpr int64_t kDamaged = std::numeric_limits<int64_t>::min();
// What reading the expiry of a file removed since it was listed gives.
constexpr int64_t kGone = kDamaged + 1;

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// Cache files are the folder's visible regular files; temporary files start with a dot.
bool IsCacheFileName(const char* name) {
  return name[0] != '\0' && name[0] != '.';
}

// The expiry of the cache file at `path` when it is still the version written at
// `writtenNs`; kDamaged for a file that cannot be read or loaded (a lookup would remove it
// too); kGone for a file no longer there. False when the file was replaced since it was
// listed, or cannot be opened for another reason.
bool ReadExpiry(const std::string& path, int64_t writtenNs, int32_t maxCacheTTL,
                int64_t& expiresNs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    expiresNs = kGone;
    return errno == ENOENT;
  }
  struct stat info {};
  std::string bytes;
  bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (whole && Nanoseconds(info.st_mtim) != writtenNs) {
    ::close(fd);
    return false;
  }
  char buffer[8192];
  while (whole) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      whole = false;
    }
  }
  ::close(fd);
  expiresNs = kDamaged;
  if (!whole || bytes.empty() || (bytes.back() != '\n' && bytes.back() != '\r')) {
    return true;
  }
  try {
    const auto entry = TclDnsCachePersister().Load(DecodeTextLines(bytes));
    expiresNs =
        writtenNs + TclCacheBounds::LifeSeconds(*entry, maxCacheTTL) * kNanosecondsPerSecond;
  } catch (const std::exception&) {
    expiresNs = kDamaged;
  }
  return true;
}

}  // namespace

TclCacheBounds::TclCacheBounds(TclCacheMirror& mirror) : mirror_(mirror) {}

TclCacheBounds::~TclCacheBounds() {
  StopSweeping();
}

TclDnsCacheLimits TclCacheBounds::Limits() const {
  std::lock_guard lock(lock_);
  return limits_;
}

void TclCacheBounds::SetLimits(const TclDnsCacheLimits& limits) {
  std::lock_guard lock(lock_);
  limits_ = limits;
}

int64_t TclCacheBounds::LifeSeconds(const TclDnsCacheEntry& entry, int32_t maxCacheTTL) {
  int64_t life = maxCacheTTL;
  for (const TclDnsRecordList* records :
       {&entry.Answers(), &entry.NameServers(), &entry.AdditionalRecords()}) {
    for (const TclDnsRecord& record : *records) {
      life = std::min<int64_t>(life, record.TTL());
    }
  }
  return life;
}

void TclCacheBounds::Commit(const std::string& fileName, TclFileReplacement& replacement,
                            int64_t lifeSeconds) {
  File file;
  file.writtenNs = Nanoseconds(replacement.Written().st_mtim);
  file.expiresNs = file.writtenNs + lifeSeconds * kNanosecondsPerSecond;
  file.bytes = static_cast<uint64_t>(replacement.Written().st_size);
  file.expiryKnown = true;
  bool over = false;
  {
    // Renamed in and recorded under one lock, so that the ledger holds the files' versions
    // in the order they replaced each other.
    std::lock_guard lock(lock_);
    mirror_.Commit(fileName, replacement);
    file.pass = pass_;
    file.sequence = ++sequence_;
    RecordLocked(fileName, file);
    over = OverLocked(limits_);
  }
  if (over) {
    Evict();
  }
}

void TclCacheBounds::Reset() {
  std::lock_guard lock(lock_);
  files_.clear();
  oldest_.clear();
  leavingEntries_ = 0;
  leavingBytes_ = 0;
  ++generation_;
  entries_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
}

void TclCacheBounds::RecordLocked(const std::string& name, const File& file) {
  auto [it, added] = files_.try_emplace(name, file);
  if (added) {
    entries_.fetch_add(1, std::memory_order_relaxed);
  } else {
    StopLeavingLocked(it->second);
    bytes_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    it->second = file;
  }
  bytes_.fetch_add(file.bytes, std::memory_order_relaxed);
}

void TclCacheBounds::StopLeavingLocked(File& file) {
  if (file.leaving) {
    file.leaving = false;
    --leavingEntries_;
    leavingBytes_ -= file.bytes;
  }
}

void TclCacheBounds::ForgetLocked(std::unordered_map<std::string, File>::iterator file) {
  StopLeavingLocked(file->second);
  entries_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(file->second.bytes, std::memory_order_relaxed);
  files_.erase(file);
}

bool TclCacheBounds::OverLocked(const TclDnsCacheLimits& limits) const {
  return files_.size() - leavingEntries_ > limits.maxEntries ||
         bytes_.load(std::memory_order_relaxed) - leavingBytes_ > limits.maxBytes;
}

bool TclCacheBounds::RemoveVersion(const Victim& victim) {
  std::lock_guard lock(lock_);
  auto file = files_.find(victim.name);
  if (file == files_.end() || file->second.writtenNs != victim.writtenNs) {
    return false;  // gone, or written again since it was chosen
  }
  mirror_.Remove(victim.name);
  ForgetLocked(file);
  return true;
}

void TclCacheBounds::Evict(const std::atomic<bool>* cancel) {
  while (cancel == nullptr || !cancel->load(std::memory_order_relaxed)) {
    Victim victim;
    {
      std::lock_guard lock(lock_);
      if (!OverLocked(limits_) || !NextVictimLocked(victim)) {
        return;
      }
    }
    // One removal per hold of the lock: writes go on in between.
    RemoveVersion(victim);
  }
}

bool TclCacheBounds::NextVictimLocked(Victim& victim) {
  for (bool refilled = false;;) {
    if (oldest_.empty()) {
      if (refilled) {
        return false;
      }
      RefillOldestLocked();
      refilled = true;
      continue;
    }
    victim = std::move(oldest_.front());
    oldest_.pop_front();
    auto file = files_.find(victim.name);
    // Still the version chosen, and not taken by another writer.
    if (file != files_.end() && file->second.writtenNs == victim.writtenNs &&
        !file->second.leaving) {
      file->second.leaving = true;
      ++leavingEntries_;
      leavingBytes_ += file->second.bytes;
      return true;
    }
  }
}

void TclCacheBounds::RefillOldestLocked() {
  // Oldest first by write time; file times tick coarsely, so this handler's writes of one
  // tick go in the order they were made. Sorting every file once serves the next 1/64 of
  // them: each write over a bound then removes only what it takes to be under it again.
  std::vector<const std::pair<const std::string, File>*> byAge;
  byAge.reserve(files_.size());
  for (const auto& file : files_) {
    if (!file.second.leaving) {
      byAge.push_back(&file);
    }
  }
  const size_t count = std::min(byAge.size(), std::max<size_t>(64, byAge.size() / 64));
  const auto older = [](const auto* a, const auto* b) {
    return std::pair(a->second.writtenNs, a->second.sequence) <
           std::pair(b->second.writtenNs, b->second.sequence);
  };
  std::partial_sort(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(count), byAge.end(),
                    older);
  for (size_t i = 0; i < count; ++i) {
    oldest_.push_back({byAge[i]->first, byAge[i]->second.writtenNs});
  }
}

void TclCacheBounds::Sweep(bool learnFolder) {
  std::lock_guard sweep(sweepLock_);
  if (learnFolder && !LearnFolder()) {
    return;  // the folder changed meanwhile
  }
  RemoveExpired();
  Evict(&cancel_);
}

bool TclCacheBounds::LearnFolder() {
  uint64_t pass = 0;
  uint64_t generation = 0;
  std::string folder;
  {
    std::lock_guard lock(lock_);
    pass = ++pass_;
    generation = generation_;
    folder = mirror_.Folder();
  }
  struct Listed {
    std::string name;
    int64_t writtenNs;
    uint64_t bytes;
    bool readExpiry;
  };
  std::vector<Listed> listed;
  if (DIR* handle = ::opendir(folder.empty() ? "." : folder.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      if (Cancelled()) {
        ::closedir(handle);
        return false;
      }
      struct stat info {};
      if (IsCacheFileName(entry->d_name) &&
          ::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode)) {
        listed.push_back(
            {entry->d_name, Nanoseconds(info.st_mtim), static_cast<uint64_t>(info.st_size), false});
      }
    }
    ::closedir(handle);
  }

  // What the listing found goes into the ledger, except the files written since it began.
  for (size_t start = 0; start < listed.size(); start += kChunk) {
    std::lock_guard lock(lock_);
    if (generation_ != generation || Cancelled()) {
      return false;
    }
    for (size_t i = start; i < std::min(listed.size(), start + kChunk); ++i) {
      Listed& seen = listed[i];
      auto file = files_.find(seen.name);
      if (file != files_.end() && file->second.pass == pass) {
        continue;
      }
      if (file != files_.end() && file->second.writtenNs == seen.writtenNs &&
          file->second.bytes == seen.bytes) {
        file->second.pass = pass;
        seen.readExpiry = !file->second.expiryKnown;
        continue;
      }
      File unknown;
      unknown.writtenNs = seen.writtenNs;
      unknown.bytes = seen.bytes;
      unknown.pass = pass;
      RecordLocked(seen.name, unknown);
      seen.readExpiry = true;
      oldest_.clear();  // it may be older than those chosen
    }
  }
  // Files recorded before the listing began that it did not find are gone.
  {
    std::lock_guard lock(lock_);
    if (generation_ != generation) {
      return false;
    }
    for (auto file = files_.begin(); file != files_.end();) {
      if (file->second.pass != pass) {
        ForgetLocked(file++);
      } else {
        ++file;
      }
    }
  }

  // The expiry of the files not written here, read without any lock.
  const int32_t maxCacheTTL = maxCacheTTL_.load(std::memory_order_relaxed);
  std::vector<std::pair<const Listed*, int64_t>> read;
  auto keepRead = [&] {
    std::lock_guard lock(lock_);
    if (generation_ != generation) {
      return false;
    }
    for (const auto& [seen, expiresNs] : read) {
      auto file = files_.find(seen->name);
      if (file == files_.end() || file->second.writtenNs != seen->writtenNs) {
        continue;  // written again since it was listed
      }
      if (expiresNs == kGone) {
        ForgetLocked(file);  // removed since it was listed (by a write over a bound, say)
      } else {
        file->second.expiresNs = expiresNs;
        file->second.expiryKnown = true;
      }
    }
    read.clear();
    return true;
  };
  for (const Listed& seen : listed) {
    if (Cancelled()) {
      return false;
    }
    int64_t expiresNs = 0;
    if (seen.readExpiry && ReadExpiry(TclDnsZoneManager::JoinPath(folder, seen.name),
                                      seen.writtenNs, maxCacheTTL, expiresNs)) {
      read.emplace_back(&seen, expiresNs);
      if (read.size() >= kChunk && !keepRead()) {
        return false;
      }
    }
  }
  return keepRead();
}

void TclCacheBounds::RemoveExpired() {
  // Expired and damaged files go; the damaged ones are reported.
  std::vector<std::pair<Victim, bool>> expired;
  {
    std::lock_guard lock(lock_);
    const int64_t now = NowNs();
    for (const auto& [name, file] : files_) {
      if (file.expiryKnown &&
          (file.expiresNs == kDamaged || now > file.expiresNs + kExpiryGraceNs)) {
        expired.push_back({{name, file.writtenNs}, file.expiresNs == kDamaged});
      }
    }
  }
  for (const auto& [victim, damaged] : expired) {
    if (Cancelled()) {
      return;
    }
    if (RemoveVersion(victim) && damaged && onDamaged_) {
      onDamaged_(victim.name);
    }
  }
}

void TclCacheBounds::StartSweeping(std::chrono::milliseconds interval) {
  std::lock_guard lock(threadLock_);
  interval_ = interval;
  if (thread_.joinable()) {
    wake_.notify_all();
    return;
  }
  stopping_ = false;
  thread_ = std::thread([this] { SweepLoop(); });
}

void TclCacheBounds::StopSweeping() {
  std::thread thread;
  {
    std::lock_guard lock(threadLock_);
    stopping_ = true;
    cancel_.store(true, std::memory_order_relaxed);
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
  cancel_.store(false, std::memory_order_relaxed);  // a pass asked for later runs whole
}

void TclCacheBounds::SweepLoop() {
  // The lowest priority: the pass yields to the threads that answer. Its holds of the
  // ledger's lock are short, so a write never waits long for it.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::unique_lock lock(threadLock_);
  for (uint64_t pass = 0; !stopping_; ++pass) {
    lock.unlock();
    try {
      Sweep(pass % kPassesPerListing == 0);
    } catch (const std::exception&) {
      // A pass that fails (memory) is tried again at the next interval.
    }
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace varnel::internal
