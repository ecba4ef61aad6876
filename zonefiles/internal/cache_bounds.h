#pragma once
// Keeps the cache folder within a number of files and of bytes, and clears it of expired
// files. A ledger holds each cache file's size, write time and expiry: files this handler
// writes are recorded as they are renamed in; the others (left by an earlier run, written by
// another handler) are learned by a background pass that lists the folder, reads the files
// whose expiry it does not know, removes the expired ones and forgets those gone.
//
// A write that takes the cache over a bound removes the files written longest ago until it
// is within the bound again; the oldest 1/64 of the files are found in one search and taken
// by the writes that follow. Lookups never wait for the ledger; writes wait only for a short lock
// (the search for the oldest files, the background pass's steps, one file's removal at a time).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zonefiles/cache_limits.h"

namespace varnel {
class TclFileReplacement;
class TclDnsCacheEntry;
}  // namespace varnel

namespace varnel::internal {

class TclCacheMirror;

class TclCacheBounds {
 public:
  explicit TclCacheBounds(TclCacheMirror& mirror);
  // Stops the background pass (a pass in progress ends at its next file).
  ~TclCacheBounds();
  TclCacheBounds(const TclCacheBounds&) = delete;
  TclCacheBounds& operator=(const TclCacheBounds&) = delete;

  TclDnsCacheLimits Limits() const;
  // Takes effect at the next write or pass.
  void SetLimits(const TclDnsCacheLimits& limits);
  // The longest an entry lives, whatever its TTLs (the server's MaxCacheTTL): used for the
  // files whose expiry the pass reads.
  void SetMaxCacheTTL(int32_t seconds) { maxCacheTTL_.store(seconds, std::memory_order_relaxed); }

  // Called on the sweep's thread with the name of each damaged file the sweep removed. Set
  // it before the sweep starts.
  void SetOnDamaged(std::function<void(const std::string& fileName)> value) {
    onDamaged_ = std::move(value);
  }

  // Renames the written file in (through the mirror, which is given `lines` when the caller
  // has them, see TclCacheMirror::Commit), records it with the seconds its entry lives, and
  // removes the oldest files when the cache is over a bound.
  void Commit(const std::string& fileName, TclFileReplacement& replacement, int64_t lifeSeconds,
              const std::vector<std::string>* lines = nullptr);
  // The folder changed: everything recorded is forgotten; the next pass learns it again.
  void Reset();

  // The files recorded and their bytes (content, not disk blocks).
  uint64_t Entries() const { return entries_.load(std::memory_order_relaxed); }
  uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // One background pass, on the calling thread: learns the folder's files (when asked),
  // removes the expired and damaged ones, and keeps the bounds.
  void Sweep(bool learnFolder = true);
  // Runs a pass at once and then every `interval` on a thread of its own, at the lowest
  // priority, learning the folder at the first pass and at every tenth; a second call
  // changes the interval from the next wait on.
  void StartSweeping(std::chrono::milliseconds interval);
  void StopSweeping();

  // The seconds an entry lives: the smallest TTL of its records, at most maxCacheTTL.
  static int64_t LifeSeconds(const TclDnsCacheEntry& entry, int32_t maxCacheTTL);

 private:
  // What the name pool offset of an empty slot holds.
  static constexpr uint32_t kNoName = 0xFFFFFFFF;
  // A file's record: 24 bytes, its name kept in the ledger's name pool. Times are the file's
  // modification time in nanoseconds; the expiry is that plus the entry's life in seconds.
  struct File {
    int64_t writtenNs = 0;
    uint32_t nameAt = kNoName;  // where the name sits in the pool
    int32_t lifeSeconds = 0;
    uint64_t bytes : 36 = 0;
    // The order of this handler's writes, counted modulo 2^16 (0 for files found): compared
    // only between files of one modification time tick, written close together.
    uint64_t sequence : 16 = 0;
    // The low bits of the name's hash: a probe passes the records of other names without
    // reading their names in the pool.
    uint64_t tag : 8 = 0;
    uint64_t seen : 1 = 0;  // listed by the pass running, or written since it began
    uint64_t expiryKnown : 1 = 0;
    uint64_t damaged : 1 = 0;  // known to be unreadable
    uint64_t leaving : 1 = 0;  // chosen for removal by a writer over a bound
    bool Used() const { return nameAt != kNoName; }
  };
  static_assert(sizeof(File) == 24);

  // The records by file name: an open-addressing table (linear probing from the top bits of
  // the name's hash, erasing by shifting back, at most 4/5 full) and a pool of the names,
  // each its length and its bytes but for the ".txt" they end in. The pool is compacted as it
  // grows, so it holds at most a quarter as many bytes again as the names it keeps. A record's
  // address holds until the next insertion or erasure.
  class Table {
   public:
    File* Find(std::string_view name);
    // The record of `name`, added zeroed (but for its name) when there was none.
    std::pair<File*, bool> Insert(std::string_view name);
    void Erase(File* file);
    void Clear();
    std::string Name(const File& file) const;
    size_t Size() const { return count_; }
    // Every record; Erase during the walk is allowed (a record may be visited twice then).
    template <typename Visit>
    void ForEach(Visit&& visit) {
      for (size_t i = 0; i < slots_.size();) {
        File* file = &slots_[i];
        const size_t before = count_;
        if (file->Used()) {
          visit(file);
        }
        if (count_ == before) {
          ++i;  // else a record shifted back into slot i
        }
      }
    }

   private:
    // A name as the pool keeps it.
    struct Key {
      std::string_view stem;
      bool txt = false;  // ".txt" follows the stem
      bool operator==(const Key& other) const = default;
    };
    static Key KeyOf(std::string_view name);
    Key Kept(const File& file) const;
    static size_t KeptBytes(const Key& key);
    static uint64_t HashOf(const Key& key);
    // The slot a probe for the key starts at, and the tag of its records.
    size_t Home(const Key& key) const { return Home(HashOf(key)); }
    size_t Home(uint64_t hash) const { return static_cast<size_t>(hash >> (64 - bits_)); }
    static uint8_t TagOf(uint64_t hash) { return static_cast<uint8_t>(hash); }
    File* Find(const Key& key, uint64_t hash);
    void Grow();
    // Appends the key to the pool, compacting it first when full.
    uint32_t AddKey(const Key& key);

    std::vector<File> slots_;  // a power of two long (2^bits_), or empty
    unsigned bits_ = 0;
    size_t count_ = 0;
    std::vector<char> names_;
    size_t garbage_ = 0;  // bytes of the pool held by names no longer recorded
  };
  struct Victim {
    std::string name;
    int64_t writtenNs = 0;
  };

  // Under lock_.
  void RecordLocked(const std::string& name, const File& file);
  void ForgetLocked(File* file);
  // The file no longer counts among those a writer is removing.
  void StopLeavingLocked(File& file);
  bool OverLocked(const TclDnsCacheLimits& limits) const;
  // Removes the file, when it is still the version written at `writtenNs`, and forgets it;
  // false when it was not.
  bool RemoveVersion(const Victim& victim);
  // Lists the folder into the ledger, forgets the files gone and reads the expiry of those
  // not written here; false when the folder was changed meanwhile.
  bool LearnFolder();
  void RemoveExpired();
  // Removes the oldest files until the cache is within its bounds, or `cancel` is set.
  // Writers over a bound at the same time share the work: the file one of them chose counts
  // as gone for the others.
  void Evict(const std::atomic<bool>* cancel = nullptr);
  // The background pass is asked to end: a pass in progress stops at its next file.
  bool Cancelled() const { return cancel_.load(std::memory_order_relaxed); }
  // Marks the oldest file not yet chosen as leaving; false when there is none.
  bool NextVictimLocked(Victim& victim);
  // Queues the oldest 1/64 of the files (at least 64) in oldest_.
  void RefillOldestLocked();
  void SweepLoop();

  TclCacheMirror& mirror_;
  mutable std::mutex lock_;
  Table files_;                  // under lock_
  TclDnsCacheLimits limits_;     // under lock_
  uint64_t generation_ = 0;      // under lock_: counts Reset calls
  uint32_t sequence_ = 0;        // under lock_: writes recorded, modulo 2^16 (never 0)
  std::deque<Victim> oldest_;    // under lock_: the next files to remove
  uint64_t leavingEntries_ = 0;  // under lock_: the files marked leaving
  uint64_t leavingBytes_ = 0;    // under lock_: and their bytes
  std::atomic<uint64_t> entries_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int32_t> maxCacheTTL_{800000};
  std::function<void(const std::string& fileName)> onDamaged_;

  std::mutex sweepLock_;  // the pass's own steps: one pass at a time
  std::mutex threadLock_;
  std::condition_variable wake_;
  std::chrono::milliseconds interval_{0};  // under threadLock_
  bool stopping_ = false;                  // under threadLock_
  std::atomic<bool> cancel_{false};        // set with stopping_, read without the lock
  std::thread thread_;
};

}  // namespace varnel::internal
