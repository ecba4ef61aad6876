#pragma once
// In-memory mirrors of the handed-zone folder and the cache folder, exactly as fresh as the
// files: before each lookup the folder's change notifications are drained (without blocking)
// and what they name is forgotten, so the lookup reads it again. Where notifications cannot
// be had, each lookup compares the file's identity (inode, size, nanosecond modification
// time) with what was read. Files are read lazily: one not yet looked up is not in memory.
//
// Lookups take a shared lock; draining takes a short lock of its own (one non-blocking read,
// shared by lookups that wait for it); reading a file takes no lock at all.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_record_list.h"
#include "dnsserver/dns_cache_entry.h"
#include "zonefiles/internal/cache_store.h"
#include "zonefiles/internal/folder_watch.h"
#include "zonefiles/line_syntax.h"

namespace varnel {
class TclFileReplacement;
}

namespace varnel::internal {

class TclFolderMirror {
 public:
  TclFolderMirror();
  virtual ~TclFolderMirror();
  TclFolderMirror(const TclFolderMirror&) = delete;
  TclFolderMirror& operator=(const TclFolderMirror&) = delete;

  std::string Folder() const;
  // Forgets everything and watches the new folder.
  void SetFolder(const std::string& folder);
  // As if notifications had been lost: everything is read again.
  void SimulateOverflow();
  // Checks each file's identity on every lookup instead of draining notifications, as where
  // none can be had.
  void DisableNotifications();

 protected:
  // Brings the mirror up to date with the folder for a message with that arrival mark (see
  // TclUdpUserConnection::ArrivalMark; 0: unknown); the mode tells how lookups find files.
  // A poll of the notifications that began after the message arrived already covers it.
  TclFolderWatch::Mode Refresh(uint64_t arrivalMark);
  // Applies changes; called with lock_ held exclusively.
  virtual void Apply(const TclFolderWatch::Changes& changes, TclFolderWatch::Mode mode) = 0;

  // Looks file names up as views of the caller's text.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  mutable std::shared_mutex lock_;  // the mirror's content and folder_
  std::string folder_;
  uint64_t nextVersion_ = 0;  // under lock_ held exclusively
  std::mutex pollMutex_;      // one Poll at a time; held while the cache renames a file in

 private:
  std::unique_ptr<TclFolderWatch> watch_;  // under pollMutex_
  TclFolderWatch::Mode mode_ = TclFolderWatch::Mode::kNoFolder;
  std::atomic<uint64_t> pollRequests_{0};
  uint64_t pollsServed_ = 0;  // under pollMutex_
  // The arrival mark taken before the last poll that left the folder watched, 0 when it
  // did not (or a change of folder or watch came after it).
  std::atomic<uint64_t> polledAfter_{0};
};

// The handed zones: the names of the folder's "*.txt" files and, once looked up, each zone
// file's records.
class TclZoneMirror : public TclFolderMirror {
 public:
  // As TclDnsZoneManager::Load of the handed folder: when the zone has a file, `records` are
  // replaced by its records, shared (see TclDnsRecordList); a file that breaks the format gives the
  // records before the bad line and then "Server failure"; without a file, `records` stay as they
  // are. `arrivalMark`: that of the message asking (see Refresh).
  void Load(const std::string& zoneName, TclDnsRecordList& records, uint64_t arrivalMark = 0);

  struct Zone;

 protected:
  void Apply(const TclFolderWatch::Changes& changes, TclFolderWatch::Mode mode) override;

 private:
  struct Slot {
    std::vector<std::string> spellings;  // the folder's names with this folded name
    uint64_t version = 0;
    bool resolved = false;
    std::shared_ptr<const Zone> zone;  // when resolved: the file's records, or none
  };
  std::shared_ptr<const Zone> Watched(std::string_view fileName);
  std::shared_ptr<const Zone> Checked(const std::string& zoneName, const std::string& fileName);
  void Rescan();
  // Apply's changes to slots_.
  void ApplyToSlots(const TclFolderWatch::Changes& changes, TclFolderWatch::Mode mode);
  // The filter of the folded file names held (see present_): false when `fileName` is surely
  // not among them.
  bool MayHold(std::string_view fileName) const;
  // The same by the length of the file name alone, before the name is written.
  bool MayHoldLength(size_t length) const;
  static uint64_t LengthBit(size_t length);
  void AddToFilter(std::string_view fileName);
  // Makes the filter that of slots_ again; with lock_ held exclusively.
  void RebuildFilter();

  std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> slots_;  // by folded file name
  // A bit for each value of the low bits of a file name's hash, set while some folded file
  // name in slots_ has it: most questions ask for names that have no zone file (every suffix
  // but the zone's own, every cached name), and learn it here without taking the lock. Read
  // without the lock; rebuilt under it a word at a time, so the bit of a name that stays
  // stays set throughout.
  static constexpr size_t kFilterWords = 16;
  std::array<std::atomic<uint64_t>, kFilterWords> present_{};
  // A bit for each length of a folded file name held (63 for all longer ones), kept as
  // present_ is: the suffixes of most questions have file names of lengths no zone file has.
  std::atomic<uint64_t> lengths_{0};
};

// The cache: each cache file looked up or written, as its records in compact form and its
// identity. An entry written through Commit stays kept: the notification of that rename is
// recognized as our own (one expected, and the file there still has the identity written).
class TclCacheMirror : public TclFolderMirror {
 public:
  // A new entry read from the cache file `fileName`, its CreatedOn the file's modification
  // time; none when there is no such file. A file that cannot be read, is torn (not ended by
  // a line break) or breaks the format is removed and counts as none, with `damaged` set.
  // `arrivalMark`: that of the message asking (see Refresh).
  std::unique_ptr<TclDnsCacheEntry> Get(std::string_view fileName, bool& damaged,
                                        uint64_t arrivalMark = 0);
  // Renames the written file over the cache file and keeps its content, with no
  // notification drained in between (one drained then would make the mirror miss a change
  // that came right after the rename). `lines`, when given, are the lines the file was written
  // from, which read back as they are (none holds CR, LF or NUL, the first starts with no
  // byte-order mark): the content is then not decoded again.
  void Commit(const std::string& fileName, TclFileReplacement& replacement,
              const TclStringList* lines = nullptr);
  // Deletes the cache file, if any (a failure is ignored), and forgets it.
  void Remove(const std::string& fileName);

  size_t FileCount() const;
  // Record sets kept once for all the entries that share them.
  size_t SharedSetCount() const;
  // Cache files read so far (tests and benchmarks count them).
  uint64_t FilesRead() const { return filesRead_.load(std::memory_order_relaxed); }

 protected:
  void Apply(const TclFolderWatch::Changes& changes, TclFolderWatch::Mode mode) override;

 private:
  // Lists the folder's cache files into unkept_ (files_ is empty), when it is watched: with
  // lock_ held exclusively.
  void ListFolder(TclFolderWatch::Mode mode);
  // The folder holds a file `fileName` that files_ does not keep (`present`), or no longer
  // holds one; with lock_ held exclusively.
  void NoteUnkept(std::string_view fileName, bool present) noexcept;
  // The listing is no longer known: lookups open the files they do not keep.
  void Unlist() noexcept;

  TclCacheStore files_;
  // Files being read by a lookup, each with its mark; a change applied meanwhile removes
  // the mark, and then what was read is used for that lookup only.
  std::unordered_map<std::string, uint64_t> loading_;
  // While listed_, every cache file of the folder is kept in files_ or named in unkept_, so
  // a lookup of a name in neither finds no file without opening it. Set by the listing taken
  // where the folder begins to be watched (and after lost notifications) when it finds at
  // most kMaxUnkept files, kept by the notifications applied since, each telling whether its
  // name is there after it; more files than that not kept in files_ end it.
  static constexpr size_t kMaxUnkept = 4096;
  bool listed_ = false;
  std::unordered_set<std::string, NameHash, std::equal_to<>> unkept_;
  std::atomic<uint64_t> filesRead_{0};
};

}  // namespace varnel::internal
