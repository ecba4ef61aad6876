#include "zonefiles/internal/cache_bounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <stdexcept>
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
// The life read from a file that cannot be read or loaded.
constexpr int64_t kDamaged = std::numeric_limits<int64_t>::min();
// What reading the life of a file removed since it was listed gives.
constexpr int64_t kGone = kDamaged + 1;
// A record holds a file's size in 36 bits (64 GiB) and an entry's life in 32.
constexpr uint64_t kMaxRecordedBytes = (uint64_t{1} << 36) - 1;
constexpr uint32_t kSequenceMask = (uint32_t{1} << 16) - 1;

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

uint64_t RecordedBytes(off_t size) {
  return std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(size, 0)), kMaxRecordedBytes);
}

int32_t RecordedLife(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Cache files are the folder's visible regular files; temporary files start with a dot.
bool IsCacheFileName(const char* name) {
  return name[0] != '\0' && name[0] != '.';
}

// The seconds the entry of the cache file at `path` lives, when it is still the version
// written at `writtenNs`; kDamaged for a file that cannot be read or loaded (a lookup would
// remove it too); kGone for a file no longer there. False when the file was replaced since
// it was listed, or cannot be opened for another reason.
bool ReadLife(const std::string& path, int64_t writtenNs, int32_t maxCacheTTL,
              int64_t& lifeSeconds) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    lifeSeconds = kGone;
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
  lifeSeconds = kDamaged;
  if (!whole || bytes.empty() || (bytes.back() != '\n' && bytes.back() != '\r')) {
    return true;
  }
  try {
    const auto entry = TclDnsCachePersister().Load(DecodeTextLines(bytes));
    lifeSeconds = TclCacheBounds::LifeSeconds(*entry, maxCacheTTL);
  } catch (const std::exception&) {
    lifeSeconds = kDamaged;
  }
  return true;
}

}  // namespace

// --- the table of records -----------------------------------------------------------------

// Cache file names end in ".txt", which the pool leaves out. A key with a stem shorter than
// kLongKey bytes is kept as one byte (its length, plus 0x80 when ".txt" was left out) and the
// stem; a longer one as 0xFF, two bytes of length and the whole name.
constexpr size_t kLongKey = 0x7F;
constexpr std::string_view kSuffix = ".txt";

TclCacheBounds::Table::Key TclCacheBounds::Table::KeyOf(std::string_view name) {
  if (name.ends_with(kSuffix) && name.size() - kSuffix.size() < kLongKey) {
    return {name.substr(0, name.size() - kSuffix.size()), true};
  }
  return {name, false};
}

TclCacheBounds::Table::Key TclCacheBounds::Table::Kept(const File& file) const {
  const auto* at = reinterpret_cast<const uint8_t*>(names_.data() + file.nameAt);
  if (at[0] != 0xFF) {
    return {{reinterpret_cast<const char*>(at + 1), static_cast<size_t>(at[0] & 0x7F)},
            at[0] >= 0x80};
  }
  return {{reinterpret_cast<const char*>(at + 3), at[1] | (static_cast<size_t>(at[2]) << 8)},
          false};
}

size_t TclCacheBounds::Table::KeptBytes(const Key& key) {
  return (key.stem.size() < kLongKey ? 1 : 3) + key.stem.size();
}

uint64_t TclCacheBounds::Table::HashOf(const Key& key) {
  return std::hash<std::string_view>{}(key.stem) ^ (key.txt ? 0x9E3779B97F4A7C15 : 0);
}

std::string TclCacheBounds::Table::Name(const File& file) const {
  const Key key = Kept(file);
  std::string name(key.stem);
  if (key.txt) {
    name += kSuffix;
  }
  return name;
}

TclCacheBounds::File* TclCacheBounds::Table::Find(std::string_view name) {
  const Key key = KeyOf(name);
  return Find(key, HashOf(key));
}

TclCacheBounds::File* TclCacheBounds::Table::Find(const Key& key, uint64_t hash) {
  if (slots_.empty()) {
    return nullptr;
  }
  const size_t mask = slots_.size() - 1;
  const uint8_t tag = TagOf(hash);
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    File& file = slots_[i];
    if (!file.Used()) {
      return nullptr;
    }
    if (file.tag == tag && Kept(file) == key) {
      return &file;
    }
  }
}

std::pair<TclCacheBounds::File*, bool> TclCacheBounds::Table::Insert(std::string_view name) {
  const Key key = KeyOf(name);
  const uint64_t hash = HashOf(key);
  if (File* file = Find(key, hash)) {
    return {file, false};
  }
  if ((count_ + 1) * 5 > slots_.size() * 4) {
    Grow();
  }
  const uint32_t nameAt = AddKey(key);
  const size_t mask = slots_.size() - 1;
  size_t i = Home(hash);
  while (slots_[i].Used()) {
    i = (i + 1) & mask;
  }
  File& file = slots_[i];
  file = File{};
  file.nameAt = nameAt;
  file.tag = TagOf(hash);
  ++count_;
  return {&file, true};
}

void TclCacheBounds::Table::Erase(File* file) {
  garbage_ += KeptBytes(Kept(*file));
  const size_t mask = slots_.size() - 1;
  // Shifts the records after the hole back, each as far as its home slot allows.
  auto hole = static_cast<size_t>(file - slots_.data());
  for (size_t j = (hole + 1) & mask; slots_[j].Used(); j = (j + 1) & mask) {
    const size_t home = Home(Kept(slots_[j]));
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = File{};
  --count_;
  if (count_ == 0) {
    Clear();
  }
}

void TclCacheBounds::Table::Clear() {
  std::vector<File>().swap(slots_);
  std::vector<char>().swap(names_);
  bits_ = 0;
  count_ = 0;
  garbage_ = 0;
}

void TclCacheBounds::Table::Grow() {
  std::vector<File> old(std::max<size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  bits_ = static_cast<unsigned>(std::countr_zero(slots_.size()));
  const size_t mask = slots_.size() - 1;
  for (const File& file : old) {
    if (file.Used()) {
      size_t i = Home(Kept(file));
      while (slots_[i].Used()) {
        i = (i + 1) & mask;
      }
      slots_[i] = file;
    }
  }
}

uint32_t TclCacheBounds::Table::AddKey(const Key& key) {
  if (key.stem.size() > 0xFFFF) {
    throw std::length_error("cache file name too long");
  }
  const size_t need = KeptBytes(key);
  if (names_.size() + need > names_.capacity()) {
    // Compacted into a pool with room for a quarter as many bytes again as it keeps.
    const size_t live = names_.size() - garbage_;
    std::vector<char> pool;
    pool.reserve(std::max<size_t>(4096, (live + need) / 4 * 5));
    for (File& file : slots_) {
      if (file.Used()) {
        const char* at = names_.data() + file.nameAt;
        const size_t bytes = KeptBytes(Kept(file));
        file.nameAt = static_cast<uint32_t>(pool.size());
        pool.insert(pool.end(), at, at + bytes);
      }
    }
    names_.swap(pool);
    garbage_ = 0;
  }
  if (names_.size() + need >= kNoName) {
    throw std::length_error("too many cache file names");
  }
  const auto at = static_cast<uint32_t>(names_.size());
  if (key.stem.size() < kLongKey) {
    names_.push_back(static_cast<char>(key.stem.size() | (key.txt ? 0x80 : 0)));
  } else {
    names_.push_back(static_cast<char>(0xFF));
    names_.push_back(static_cast<char>(key.stem.size() & 0xFF));
    names_.push_back(static_cast<char>(key.stem.size() >> 8));
  }
  names_.insert(names_.end(), key.stem.begin(), key.stem.end());
  return at;
}

// --- the bounds ---------------------------------------------------------------------------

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
                            int64_t lifeSeconds, const std::vector<std::string>* lines) {
  File file;
  file.writtenNs = Nanoseconds(replacement.Written().st_mtim);
  file.lifeSeconds = RecordedLife(lifeSeconds);
  file.bytes = RecordedBytes(replacement.Written().st_size);
  file.expiryKnown = 1;
  bool over = false;
  {
    // Renamed in and recorded under one lock, so that the ledger holds the files' versions
    // in the order they replaced each other.
    std::lock_guard lock(lock_);
    mirror_.Commit(fileName, replacement, lines);
    file.seen = 1;
    sequence_ = (sequence_ + 1) & kSequenceMask;
    if (sequence_ == 0) {
      sequence_ = 1;  // 0 is that of the files found
    }
    file.sequence = sequence_;
    RecordLocked(fileName, file);
    over = OverLocked(limits_);
  }
  if (over) {
    Evict();
  }
}

void TclCacheBounds::Reset() {
  std::lock_guard lock(lock_);
  files_.Clear();
  oldest_.clear();
  leavingEntries_ = 0;
  leavingBytes_ = 0;
  ++generation_;
  entries_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
}

void TclCacheBounds::RecordLocked(const std::string& name, const File& file) {
  auto [kept, added] = files_.Insert(name);
  if (added) {
    entries_.fetch_add(1, std::memory_order_relaxed);
  } else {
    StopLeavingLocked(*kept);
    bytes_.fetch_sub(kept->bytes, std::memory_order_relaxed);
  }
  const uint32_t nameAt = kept->nameAt;
  const auto tag = kept->tag;
  *kept = file;
  kept->nameAt = nameAt;
  kept->tag = tag;
  bytes_.fetch_add(file.bytes, std::memory_order_relaxed);
}

void TclCacheBounds::StopLeavingLocked(File& file) {
  if (file.leaving) {
    file.leaving = 0;
    --leavingEntries_;
    leavingBytes_ -= file.bytes;
  }
}

void TclCacheBounds::ForgetLocked(File* file) {
  StopLeavingLocked(*file);
  entries_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(file->bytes, std::memory_order_relaxed);
  files_.Erase(file);
}

bool TclCacheBounds::OverLocked(const TclDnsCacheLimits& limits) const {
  return files_.Size() - leavingEntries_ > limits.maxEntries ||
         bytes_.load(std::memory_order_relaxed) - leavingBytes_ > limits.maxBytes;
}

bool TclCacheBounds::RemoveVersion(const Victim& victim) {
  std::lock_guard lock(lock_);
  File* file = files_.Find(victim.name);
  if (file == nullptr || file->writtenNs != victim.writtenNs) {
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
    File* file = files_.Find(victim.name);
    // Still the version chosen, and not taken by another writer.
    if (file != nullptr && file->writtenNs == victim.writtenNs && !file->leaving) {
      file->leaving = 1;
      ++leavingEntries_;
      leavingBytes_ += file->bytes;
      return true;
    }
  }
}

void TclCacheBounds::RefillOldestLocked() {
  // Oldest first by write time; file times tick coarsely, so this handler's writes of one
  // tick go in the order they were made. Sorting every file once serves the next 1/64 of
  // them: each write over a bound then removes only what it takes to be under it again.
  std::vector<const File*> byAge;
  byAge.reserve(files_.Size());
  files_.ForEach([&](const File* file) {
    if (!file->leaving) {
      byAge.push_back(file);
    }
  });
  const size_t count = std::min(byAge.size(), std::max<size_t>(64, byAge.size() / 64));
  // Files found (sequence 0) before this handler's writes of the same tick; the writes of one
  // tick are close together, so their counter's difference tells their order across a wrap.
  const auto older = [](const File* a, const File* b) {
    if (a->writtenNs != b->writtenNs) {
      return a->writtenNs < b->writtenNs;
    }
    if (a->sequence == 0 || b->sequence == 0) {
      return a->sequence == 0 && b->sequence != 0;
    }
    const auto difference = static_cast<uint32_t>(a->sequence - b->sequence) << 16;
    return static_cast<int32_t>(difference) < 0;
  };
  std::partial_sort(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(count), byAge.end(),
                    older);
  for (size_t i = 0; i < count; ++i) {
    oldest_.push_back({files_.Name(*byAge[i]), byAge[i]->writtenNs});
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
  uint64_t generation = 0;
  std::string folder;
  {
    // From here on a file is seen when the listing finds it or it is written.
    std::lock_guard lock(lock_);
    files_.ForEach([](File* file) { file->seen = 0; });
    generation = generation_;
    folder = mirror_.Folder();
  }
  const int32_t maxCacheTTL = maxCacheTTL_.load(std::memory_order_relaxed);
  struct Listed {
    std::string name;
    int64_t writtenNs;
    uint64_t bytes;
    bool readExpiry;
  };
  // The listing is taken in steps of kChunk files, so that a large folder never lies in
  // memory twice (once listed, once in the ledger).
  std::vector<Listed> listed;
  listed.reserve(kChunk);
  std::vector<std::pair<const Listed*, int64_t>> read;
  // What the listing found goes into the ledger, except the files written since it began;
  // then the expiry of the files not written here is read without any lock.
  auto learnListed = [&] {
    {
      std::lock_guard lock(lock_);
      if (generation_ != generation || Cancelled()) {
        return false;
      }
      for (Listed& seen : listed) {
        File* file = files_.Find(seen.name);
        if (file != nullptr && file->seen) {
          continue;
        }
        if (file != nullptr && file->writtenNs == seen.writtenNs && file->bytes == seen.bytes) {
          file->seen = 1;
          seen.readExpiry = !file->expiryKnown;
          continue;
        }
        File unknown;
        unknown.writtenNs = seen.writtenNs;
        unknown.bytes = seen.bytes;
        unknown.seen = 1;
        RecordLocked(seen.name, unknown);
        seen.readExpiry = true;
        oldest_.clear();  // it may be older than those chosen
      }
    }
    read.clear();
    for (const Listed& seen : listed) {
      if (Cancelled()) {
        return false;
      }
      int64_t lifeSeconds = 0;
      if (seen.readExpiry && ReadLife(TclDnsZoneManager::JoinPath(folder, seen.name),
                                      seen.writtenNs, maxCacheTTL, lifeSeconds)) {
        read.emplace_back(&seen, lifeSeconds);
      }
    }
    std::lock_guard lock(lock_);
    if (generation_ != generation) {
      return false;
    }
    for (const auto& [seen, lifeSeconds] : read) {
      File* file = files_.Find(seen->name);
      if (file == nullptr || file->writtenNs != seen->writtenNs) {
        continue;  // written again since it was listed
      }
      if (lifeSeconds == kGone) {
        ForgetLocked(file);  // removed since it was listed (by a write over a bound, say)
      } else {
        file->damaged = lifeSeconds == kDamaged ? 1 : 0;
        file->lifeSeconds = lifeSeconds == kDamaged ? 0 : RecordedLife(lifeSeconds);
        file->expiryKnown = 1;
      }
    }
    listed.clear();
    return true;
  };
  if (DIR* handle = ::opendir(folder.empty() ? "." : folder.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      struct stat info {};
      if (IsCacheFileName(entry->d_name) &&
          ::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode)) {
        listed.push_back(
            {entry->d_name, Nanoseconds(info.st_mtim), RecordedBytes(info.st_size), false});
      }
      if ((listed.size() >= kChunk && !learnListed()) || Cancelled()) {
        ::closedir(handle);
        return false;
      }
    }
    ::closedir(handle);
  }
  if (!learnListed()) {
    return false;
  }

  // Files recorded before the listing began that it did not find are gone.
  std::lock_guard lock(lock_);
  if (generation_ != generation) {
    return false;
  }
  files_.ForEach([&](File* file) {
    if (!file->seen) {
      ForgetLocked(file);
    }
  });
  return true;
}

void TclCacheBounds::RemoveExpired() {
  // Expired and damaged files go; the damaged ones are reported.
  std::vector<std::pair<Victim, bool>> expired;
  {
    std::lock_guard lock(lock_);
    const int64_t now = NowNs();
    files_.ForEach([&](const File* file) {
      const int64_t expiresNs = file->writtenNs + file->lifeSeconds * kNanosecondsPerSecond;
      if (file->expiryKnown && (file->damaged || now > expiresNs + kExpiryGraceNs)) {
        expired.push_back({{files_.Name(*file), file->writtenNs}, file->damaged != 0});
      }
    });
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
