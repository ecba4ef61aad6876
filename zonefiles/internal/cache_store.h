#pragma once
// The cache mirror's entries in compact form. Each cache file is one place in the store's blocks
// holding the question, the file's identity and the answer records packed as bytes (the fields the
// record objects hold, no text to parse again); its file name is not stored but follows from the
// question. The authority and additional sections are packed the same way and interned: the
// sections shared by many entries (a zone's NS records and their glue) are stored once and
// counted. Entries sit in an open-addressing table keyed by file name.
//
// Not thread-safe: the mirror's lock guards it. Unpack only reads, so lookups may unpack
// under a shared lock; everything that changes the store needs the lock exclusively.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dnsserver/dns_cache_entry.h"

namespace varnel::internal {

// What tells one version of a file from another.
struct TclFileIdentity {
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modifiedNs = 0;
  static TclFileIdentity Of(const struct stat& info);
  bool operator==(const TclFileIdentity& other) const = default;
};

class TclCacheStore {
 public:
  struct Entry;

  TclCacheStore() = default;
  ~TclCacheStore();
  TclCacheStore(const TclCacheStore&) = delete;
  TclCacheStore& operator=(const TclCacheStore&) = delete;

  // The entry of the file, or nullptr.
  Entry* Find(std::string_view fileName) const;
  // Keeps `entry` as the file's content, replacing what was kept. `ownRenames` counts the
  // notifications of the caller's own renames of the file still to come. False, keeping
  // nothing for the file, when the entry has no packed form (a record of a type without
  // fields of its own here) or `fileName` is not the name that follows from its question.
  bool Insert(std::string_view fileName, const TclDnsCacheEntry& entry,
              const TclFileIdentity& identity, uint32_t ownRenames);
  void Erase(std::string_view fileName);
  // Forgets every entry and gives back the table's memory.
  void Clear();

  size_t Size() const { return count_; }
  // Interned pairs of authority and additional sections.
  size_t SetCount() const { return sets_.size(); }

  // A new entry with the kept records; CreatedOn is the file's modification time.
  static std::unique_ptr<TclDnsCacheEntry> Unpack(const Entry& entry);
  static TclFileIdentity IdentityOf(const Entry& entry);
  static uint32_t OwnRenames(const Entry& entry);
  // Counts one notification of our own rename as seen; false when none was still expected.
  static bool TakeOwnRename(Entry& entry);

 private:
  struct Set;
  static uint32_t Hash(std::string_view fileName);
  // True when `fileName` is the cache file name of the entry's question.
  static bool Matches(const Entry& entry, std::string_view fileName);
  size_t Slot(std::string_view fileName, uint32_t hash) const;
  void Grow();
  Set* Intern(const std::string& bytes);
  void Release(Set* set);
  void Free(Entry* entry);

  // The entries' memory: blocks carved in steps of 8 bytes, with a list of the freed places
  // of each size, so that entries lie packed together rather than among the allocations of
  // the threads that wrote them.
  class Pool {
   public:
    Pool() = default;
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    void* Allocate(size_t bytes);
    void Free(void* memory, size_t bytes);
    // Gives every block back; everything allocated must have been freed.
    void Clear();

   private:
    static constexpr size_t kBlockBytes = 65536;
    static constexpr size_t kLargest = 1024;  // larger entries come from operator new
    std::vector<char*> blocks_;
    size_t blockUsed_ = kBlockBytes;  // of the last block
    void* freed_[kLargest / 8 + 1] = {};
  };
  static size_t BytesOf(const Entry& entry);

  Pool pool_;
  // A power of two long, at most four fifths used. Each slot holds an entry's address with
  // the top 16 bits of its hash above it, so that a probe passes other entries without
  // reading them; 0 is an empty slot.
  std::vector<uintptr_t> slots_;
  size_t count_ = 0;
  std::unordered_map<std::string_view, Set*> sets_;  // by the set's own bytes
};

}  // namespace varnel::internal
