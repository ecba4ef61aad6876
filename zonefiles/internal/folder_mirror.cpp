#include "zonefiles/internal/folder_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/record_persister_factory.h"
#include "zonefiles/text_file.h"
#include "zonefiles/zone_manager.h"

namespace varnel::internal {

using Mode = TclFolderWatch::Mode;

namespace {

bool IsZoneFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.size() >= 4 &&
         ::strcasecmp(name.c_str() + name.size() - 4, ".txt") == 0;
}

enum class ReadResult { kRead, kMissing, kNotRegular, kFailed };

// Reads a whole regular file. Non-blocking, so a FIFO put in place of a file cannot hang
// the reader; only regular files are read.
ReadResult ReadRegularFile(const std::string& path, std::string& bytes, struct stat& info,
                           int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return error == ENOENT || error == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailed;
  }
  if (::fstat(fd, &info) != 0) {
    error = errno;
    ::close(fd);
    return ReadResult::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadResult::kNotRegular;
  }
  bytes.clear();
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = errno;
      ::close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::kRead;
}

[[noreturn]] void ThrowReadError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "Cannot read file \"" + path + "\"");
}

}  // namespace

// ---------------------------------------------------------------------------------------

TclFolderMirror::TclFolderMirror() : watch_(std::make_unique<TclFolderWatch>(std::string())) {}

TclFolderMirror::~TclFolderMirror() = default;

std::string TclFolderMirror::Folder() const {
  std::shared_lock lock(lock_);
  return folder_;
}

void TclFolderMirror::SetFolder(const std::string& folder) {
  std::lock_guard poll(pollMutex_);
  polledAfter_.store(0, std::memory_order_release);
  std::unique_lock lock(lock_);
  folder_ = folder;
  watch_ = std::make_unique<TclFolderWatch>(folder);
  mode_ = Mode::kNoFolder;
  TclFolderWatch::Changes everything;
  everything.everything = true;
  Apply(everything, mode_);
}

void TclFolderMirror::SimulateOverflow() {
  std::lock_guard poll(pollMutex_);
  polledAfter_.store(0, std::memory_order_release);
  watch_->SimulateOverflow();
}

void TclFolderMirror::DisableNotifications() {
  std::lock_guard poll(pollMutex_);
  polledAfter_.store(0, std::memory_order_release);
  watch_->Disable();
}

TclFolderWatch::Mode TclFolderMirror::Refresh(uint64_t arrivalMark) {
  // The notifications of every change made before the message was sent were queued before it
  // arrived; a poll whose mark is higher read the queue later, and its changes are applied.
  // The datagrams of one receive thus cost one read of the queue, not one per lookup.
  if (arrivalMark != 0 && polledAfter_.load(std::memory_order_acquire) > arrivalMark) {
    return Mode::kWatching;
  }
  // A poll that starts after this request was made covers it: a caller that finds one done
  // while it waited for the lock needs no read of its own.
  const uint64_t ticket = pollRequests_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::lock_guard poll(pollMutex_);
  if (pollsServed_ >= ticket) {
    return mode_;
  }
  const uint64_t covered = pollRequests_.load(std::memory_order_acquire);
  const uint64_t mark = TclUdpUserConnection::TakeArrivalMark();
  TclFolderWatch::Changes changes;
  Mode mode = watch_->Poll(changes);
  if (changes.everything || !changes.names.empty() || mode != mode_) {
    std::unique_lock lock(lock_);
    Apply(changes, mode);
  }
  mode_ = mode;
  pollsServed_ = covered;
  polledAfter_.store(mode == Mode::kWatching ? mark : 0, std::memory_order_release);
  return mode;
}

// ---------------------------------------------------------------------------------------

struct TclZoneMirror::Zone {
  // Handed out shared, never changed: an answer holds the zone, not copies of its records.
  std::vector<const TclDnsRecord*> records;
  std::vector<std::unique_ptr<const TclDnsRecord>> owned;  // the same records
  TclDnsRecordIndex index;   // of records: an answer looks up the names it needs
  bool broken = false;       // a line broke the format after these records
  std::string path;          // the file read
  TclFileIdentity identity;  // of the file read
  bool throughLink = false;  // read through a symbolic link, whose target the watch misses
};

namespace {

// The zone of one file: each line a record, up to a line that breaks the format.
std::shared_ptr<const TclZoneMirror::Zone> ParseZone(const std::string& path,
                                                     const std::string& bytes,
                                                     const struct stat& info) {
  auto zone = std::make_shared<TclZoneMirror::Zone>();
  zone->path = path;
  zone->identity = TclFileIdentity::Of(info);
  struct stat link {};
  zone->throughLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  TclDnsRecordPersisterFactory factory;
  for (const std::string& line : DecodeTextLines(bytes)) {
    try {
      std::unique_ptr<TclDnsRecord> record = factory.LoadRecord(line);
      // Never changed again: each answer copies its wire form.
      record->Freeze();
      zone->records.push_back(record.get());
      zone->owned.push_back(std::move(record));
    } catch (const EclDnsServerError&) {
      zone->broken = true;
      break;
    }
  }
  zone->index = TclDnsRecordIndex(zone->records);
  return zone;
}

// Reads the zone file at `path`: none when there is no regular file there.
std::shared_ptr<const TclZoneMirror::Zone> ReadZone(const std::string& path) {
  std::string bytes;
  struct stat info {};
  int error = 0;
  switch (ReadRegularFile(path, bytes, info, error)) {
    case ReadResult::kRead:
      return ParseZone(path, bytes, info);
    case ReadResult::kFailed:
      ThrowReadError(error, path);
    default:
      return nullptr;
  }
}

bool IsCurrent(const TclZoneMirror::Zone& zone) {
  struct stat info {};
  return ::stat(zone.path.c_str(), &info) == 0 && TclFileIdentity::Of(info) == zone.identity;
}

}  // namespace

void TclZoneMirror::Load(const std::string& zoneName, TclDnsRecordList& records,
                         uint64_t arrivalMark) {
  // Looked up once for every suffix of every question: most have no file, which the length
  // of their file name nearly always tells; the file name is built on the stack only past
  // that, and a heap string only where a file is read.
  const size_t length = TclDnsZoneManager::ZoneFileNameLength(zoneName);
  if (length == 0) {
    return;
  }
  char buffer[TclDnsZoneManager::kFileNameBufferSize];
  std::string_view fileName;
  std::shared_ptr<const Zone> zone;
  switch (Refresh(arrivalMark)) {
    case Mode::kNoFolder:
      return;
    case Mode::kWatching:
      if (!MayHoldLength(length)) {
        return;
      }
      fileName = TclDnsZoneManager::WriteZoneFileName(zoneName, buffer, 0);
      if (!MayHold(fileName)) {
        return;
      }
      zone = Watched(fileName);
      break;
    case Mode::kUnwatchable:
      fileName = TclDnsZoneManager::WriteZoneFileName(zoneName, buffer, 0);
      zone = Checked(zoneName, std::string(fileName));
      break;
  }
  if (!zone) {
    return;
  }
  records.Clear();
  records.AddShared(zone, zone->records, &zone->index);
  if (zone->broken) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
}

namespace {

constexpr size_t kFilterBits = 64;

}  // namespace

uint64_t TclZoneMirror::LengthBit(size_t length) {
  return uint64_t{1} << std::min<size_t>(length, kFilterBits - 1);
}

bool TclZoneMirror::MayHoldLength(size_t length) const {
  return (lengths_.load(std::memory_order_acquire) & LengthBit(length)) != 0;
}

bool TclZoneMirror::MayHold(std::string_view fileName) const {
  const size_t bit = NameHash()(fileName) % (kFilterWords * kFilterBits);
  return (present_[bit / kFilterBits].load(std::memory_order_acquire) &
          (uint64_t{1} << (bit % kFilterBits))) != 0;
}

void TclZoneMirror::AddToFilter(std::string_view fileName) {
  const size_t bit = NameHash()(fileName) % (kFilterWords * kFilterBits);
  present_[bit / kFilterBits].fetch_or(uint64_t{1} << (bit % kFilterBits),
                                       std::memory_order_release);
  lengths_.fetch_or(LengthBit(fileName.size()), std::memory_order_release);
}

void TclZoneMirror::RebuildFilter() {
  std::array<uint64_t, kFilterWords> words{};
  uint64_t lengths = 0;
  for (const auto& [fileName, slot] : slots_) {
    const size_t bit = NameHash()(fileName) % (kFilterWords * kFilterBits);
    words[bit / kFilterBits] |= uint64_t{1} << (bit % kFilterBits);
    lengths |= LengthBit(fileName.size());
  }
  for (size_t i = 0; i < kFilterWords; ++i) {
    present_[i].store(words[i], std::memory_order_release);
  }
  lengths_.store(lengths, std::memory_order_release);
}

std::shared_ptr<const TclZoneMirror::Zone> TclZoneMirror::Watched(std::string_view fileName) {
  uint64_t version = 0;
  std::vector<std::string> candidates;
  std::string folder;
  {
    std::shared_lock lock(lock_);
    auto slot = slots_.find(fileName);
    if (slot == slots_.end()) {
      return nullptr;
    }
    if (slot->second.resolved &&
        (!slot->second.zone || !slot->second.zone->throughLink || IsCurrent(*slot->second.zone))) {
      return slot->second.zone;
    }
    version = slot->second.version;
    folder = folder_;
    // The name as looked up when the folder holds it; else its smallest spelling.
    const auto& spellings = slot->second.spellings;
    if (std::find(spellings.begin(), spellings.end(), fileName) != spellings.end()) {
      candidates.emplace_back(fileName);
    }
    const std::string& smallest = *std::min_element(spellings.begin(), spellings.end());
    if (smallest != fileName) {
      candidates.push_back(smallest);
    }
  }
  std::shared_ptr<const Zone> zone;
  for (const std::string& candidate : candidates) {
    zone = ReadZone(TclDnsZoneManager::JoinPath(folder, candidate));
    if (zone) {
      break;
    }
  }
  // Kept only when no change to the name was applied while the file was read.
  std::unique_lock lock(lock_);
  auto slot = slots_.find(fileName);
  if (slot != slots_.end() && slot->second.version == version) {
    slot->second.resolved = true;
    slot->second.zone = zone;
  }
  return zone;
}

std::shared_ptr<const TclZoneMirror::Zone> TclZoneMirror::Checked(const std::string& zoneName,
                                                                  const std::string& fileName) {
  TclDnsZoneManager manager;
  manager.SetZonePath(Folder());
  const std::string path = manager.ZoneFilePath(zoneName);
  if (path.empty()) {
    return nullptr;
  }
  {
    std::shared_lock lock(lock_);
    auto slot = slots_.find(fileName);
    if (slot != slots_.end() && slot->second.zone && slot->second.zone->path == path &&
        IsCurrent(*slot->second.zone)) {
      return slot->second.zone;
    }
  }
  std::shared_ptr<const Zone> zone = ReadZone(path);
  std::unique_lock lock(lock_);
  if (zone) {
    Slot& slot = slots_[fileName];
    slot.zone = zone;
    slot.resolved = true;
    AddToFilter(fileName);
  } else {
    slots_.erase(fileName);
  }
  return zone;
}

void TclZoneMirror::Rescan() {
  DIR* folder = ::opendir(folder_.empty() ? "." : folder_.c_str());
  if (folder == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (IsZoneFileName(name)) {
      Slot& slot = slots_[LowerAscii(name)];
      slot.spellings.push_back(std::move(name));
      slot.version = ++nextVersion_;
    }
  }
  ::closedir(folder);
}

void TclZoneMirror::Apply(const TclFolderWatch::Changes& changes, Mode mode) {
  try {
    ApplyToSlots(changes, mode);
  } catch (...) {
    RebuildFilter();
    throw;
  }
  RebuildFilter();
}

void TclZoneMirror::ApplyToSlots(const TclFolderWatch::Changes& changes, Mode mode) {
  if (changes.everything || mode != Mode::kWatching) {
    slots_.clear();
    if (mode == Mode::kWatching) {
      Rescan();
    }
  }
  if (mode != Mode::kWatching) {
    return;
  }
  for (const std::string& name : changes.names) {
    if (!IsZoneFileName(name)) {
      continue;
    }
    // The folder as it is now tells whether the name is there; later notifications about it
    // come after this look.
    struct stat info {};
    const bool exists = ::lstat(TclDnsZoneManager::JoinPath(folder_, name).c_str(), &info) == 0;
    const std::string folded = LowerAscii(name);
    Slot& slot = slots_[folded];
    auto spelling = std::find(slot.spellings.begin(), slot.spellings.end(), name);
    if (exists && spelling == slot.spellings.end()) {
      slot.spellings.push_back(name);
    } else if (!exists && spelling != slot.spellings.end()) {
      slot.spellings.erase(spelling);
    }
    if (slot.spellings.empty()) {
      slots_.erase(folded);
      continue;
    }
    slot.resolved = false;
    slot.zone.reset();
    slot.version = ++nextVersion_;
  }
}

// ---------------------------------------------------------------------------------------

namespace {

// A new entry from a cache file's lines; CreatedOn is the file's modification time. None
// when the lines break the format.
std::unique_ptr<TclDnsCacheEntry> ParseCacheLines(const TclStringList& lines,
                                                  const TclFileIdentity& identity) {
  std::unique_ptr<TclDnsCacheEntry> entry;
  try {
    entry = TclDnsCachePersister().Load(lines);
  } catch (const EclDnsServerError&) {
    return nullptr;
  }
  entry->SetCreatedOn(DateTimeFromSystemTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(identity.modifiedNs)))));
  return entry;
}

// Every cache file this program writes ends with a line break; one that does not was cut
// short (a power cut after an unflushed write).
bool IsWhole(const std::string& text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// A name a lookup may ask for: cache file names end in ".txt" and never start with a dot
// (unnamed files being written show up as "#" and their inode, temporary ones start with a
// dot).
bool IsCacheFileName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.ends_with(".txt");
}

}  // namespace

std::unique_ptr<TclDnsCacheEntry> TclCacheMirror::Get(std::string_view fileNameView, bool& damaged,
                                                      uint64_t arrivalMark) {
  damaged = false;
  const Mode mode = Refresh(arrivalMark);
  if (mode == Mode::kNoFolder) {
    return nullptr;
  }
  if (mode == Mode::kWatching) {
    // A kept file, the answer of nearly every lookup: no text is built for it.
    std::shared_lock lock(lock_);
    if (const TclCacheStore::Entry* file = files_.Find(fileNameView)) {
      return TclCacheStore::Unpack(*file);
    }
    // Nearly every miss: the folder's listing says there is no such file.
    if (listed_ && unkept_.find(fileNameView) == unkept_.end()) {
      return nullptr;
    }
  }
  const std::string fileName(fileNameView);
  std::string path;
  uint64_t loading = 0;
  {
    std::shared_lock lock(lock_);
    if (mode == Mode::kWatching) {
      if (const TclCacheStore::Entry* file = files_.Find(fileName)) {
        return TclCacheStore::Unpack(*file);
      }
      if (loading_.find(fileName) == loading_.end()) {
        loading = 1;  // a mark goes in below
      }
    }
    path = TclDnsZoneManager::JoinPath(folder_, fileName);
  }
  if (mode == Mode::kUnwatchable) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      std::unique_lock lock(lock_);
      files_.Erase(fileName);
      return nullptr;
    }
    std::shared_lock lock(lock_);
    const TclCacheStore::Entry* file = files_.Find(fileName);
    if (file != nullptr && TclCacheStore::IdentityOf(*file) == TclFileIdentity::Of(info)) {
      return TclCacheStore::Unpack(*file);
    }
  } else if (loading != 0) {
    std::unique_lock lock(lock_);
    if (const TclCacheStore::Entry* file = files_.Find(fileName)) {
      return TclCacheStore::Unpack(*file);
    }
    auto [mark, added] = loading_.try_emplace(fileName);
    if (added) {
      mark->second = loading = ++nextVersion_;
    } else {
      loading = 0;  // another lookup is reading it
    }
  }

  std::string bytes;
  struct stat info {};
  int error = 0;
  filesRead_.fetch_add(1, std::memory_order_relaxed);
  ReadResult result = ReadRegularFile(path, bytes, info, error);
  std::unique_ptr<TclDnsCacheEntry> entry;
  if (result == ReadResult::kRead && IsWhole(bytes)) {
    entry = ParseCacheLines(DecodeTextLines(bytes), TclFileIdentity::Of(info));
  }
  if (result == ReadResult::kFailed || (result == ReadResult::kRead && !entry)) {
    // Removed only while it is still the file that was read: a new one renamed in
    // meanwhile stays.
    struct stat now {};
    if (result == ReadResult::kFailed ||
        (::lstat(path.c_str(), &now) == 0 && now.st_ino == info.st_ino)) {
      ::unlink(path.c_str());
    }
    damaged = true;
  }
  std::unique_lock lock(lock_);
  if (mode == Mode::kUnwatchable) {
    if (entry) {
      files_.Insert(fileName, *entry, TclFileIdentity::Of(info), 0);
    } else {
      files_.Erase(fileName);
    }
  } else if (loading != 0) {
    auto mark = loading_.find(fileName);
    if (mark != loading_.end() && mark->second == loading) {
      loading_.erase(mark);
      // No change to the name was applied since the mark: what was read is what is there.
      if (entry ? files_.Insert(fileName, *entry, TclFileIdentity::Of(info), 0)
                : result == ReadResult::kMissing) {
        unkept_.erase(fileName);
      }
    }
  }
  return entry;
}

void TclCacheMirror::Commit(const std::string& fileName, TclFileReplacement& replacement,
                            const TclStringList* lines) {
  // Parsed as a later read of the file would: what is kept is what the file says.
  const TclFileIdentity identity = TclFileIdentity::Of(replacement.Written());
  std::unique_ptr<TclDnsCacheEntry> entry =
      lines != nullptr ? ParseCacheLines(*lines, identity)
                       : ParseCacheLines(DecodeTextLines(replacement.Content()), identity);
  std::lock_guard poll(pollMutex_);
  replacement.Commit();
  std::unique_lock lock(lock_);
  loading_.erase(fileName);  // what a lookup reads meanwhile is older than this
  if (!entry) {
    files_.Erase(fileName);
    NoteUnkept(fileName, true);
    return;
  }
  // The notification of this rename is still to come, after those of earlier ones.
  const TclCacheStore::Entry* kept = files_.Find(fileName);
  if (files_.Insert(fileName, *entry, identity,
                    kept == nullptr ? 1 : TclCacheStore::OwnRenames(*kept) + 1)) {
    unkept_.erase(fileName);
  } else {
    NoteUnkept(fileName, true);
  }
}

void TclCacheMirror::Remove(const std::string& fileName) {
  std::string path = TclDnsZoneManager::JoinPath(Folder(), fileName);
  ::unlink(path.c_str());
  std::unique_lock lock(lock_);
  files_.Erase(fileName);
}

size_t TclCacheMirror::FileCount() const {
  std::shared_lock lock(lock_);
  return files_.Size();
}

size_t TclCacheMirror::SharedSetCount() const {
  std::shared_lock lock(lock_);
  return files_.SetCount();
}

void TclCacheMirror::Apply(const TclFolderWatch::Changes& changes, Mode mode) {
  if (changes.everything) {
    files_.Clear();
    loading_.clear();
    ListFolder(mode);
    return;
  }
  for (size_t i = 0; i < changes.names.size(); ++i) {
    const std::string& name = changes.names[i];
    if (name.empty() || name[0] == '.') {
      continue;
    }
    loading_.erase(name);
    if (TclCacheStore::Entry* file = files_.Find(name)) {
      // The rename of a file we wrote: kept while the file there is still the one written.
      // Any other change (an edit, a touch, a removal, a rename by someone else) drops it.
      if (changes.renamedIn[i] && TclCacheStore::TakeOwnRename(*file)) {
        struct stat info {};
        if (::stat(TclDnsZoneManager::JoinPath(folder_, name).c_str(), &info) == 0 &&
            TclFileIdentity::Of(info) == TclCacheStore::IdentityOf(*file)) {
          continue;
        }
      }
      files_.Erase(name);
    }
    // Notifications come in the order of the changes: the last one about a name tells
    // whether it is there.
    NoteUnkept(name, !changes.removed[i]);
  }
}

void TclCacheMirror::ListFolder(Mode mode) {
  Unlist();
  if (mode != Mode::kWatching) {
    return;
  }
  // Taken after the watch began: a file created or removed while the folder is read has its
  // notification applied after this.
  DIR* folder = ::opendir(folder_.empty() ? "." : folder_.c_str());
  if (folder == nullptr) {
    return;
  }
  try {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (!IsCacheFileName(name)) {
        continue;
      }
      if (unkept_.size() >= kMaxUnkept) {
        ::closedir(folder);
        Unlist();
        return;
      }
      unkept_.emplace(name);
    }
  } catch (...) {
    ::closedir(folder);
    Unlist();
    return;
  }
  ::closedir(folder);
  listed_ = true;
}

void TclCacheMirror::NoteUnkept(std::string_view fileName, bool present) noexcept {
  if (!listed_ || !IsCacheFileName(fileName)) {
    return;
  }
  auto known = unkept_.find(fileName);
  if (!present) {
    if (known != unkept_.end()) {
      unkept_.erase(known);
    }
    return;
  }
  if (known != unkept_.end()) {
    return;
  }
  if (unkept_.size() >= kMaxUnkept) {
    Unlist();
    return;
  }
  try {
    unkept_.emplace(fileName);
  } catch (...) {
    Unlist();  // not noted: the listing is no longer known
  }
}

void TclCacheMirror::Unlist() noexcept {
  listed_ = false;
  std::unordered_set<std::string, NameHash, std::equal_to<>>().swap(unkept_);
}

}  // namespace varnel::internal
