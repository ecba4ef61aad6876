#pragma once
// Gives a DNS server its handed zones and its cache as files: attached to a server, it
// serves the server's four record events (handed records, get/add/delete cached records)
// from one zone file per zone in HandedZonesPath and one cache file per question (name and
// type) in CachedZonesPath. Both folders are mirrored in memory, exactly as fresh as the
// files (see internal/folder_mirror.h): a file changed on disk counts from the next query,
// and zone and cache answers open no file once read. Cache files are written through,
// without a flush; a damaged one counts as a miss and is removed. The cache folder is kept
// within CacheLimits (the files written longest ago go first) and, while the cache sweep
// runs, cleared of expired files in the background.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zonefiles/cache_limits.h"
#include "zonefiles/zone_manager.h"

namespace varnel {

class TclDnsServer;
class TclDnsCacheEntry;
class TclDnsRecordList;
class TclUdpUserConnection;
class TclDnsFileHandler;

namespace internal {
class TclZoneMirror;
class TclCacheMirror;
class TclCacheBounds;
}  // namespace internal

// Damaged cache files were removed: `fileName` is the latest, `removed` how many since the
// last report.
using TclDnsDamagedCacheEvent =
    std::function<void(TclDnsFileHandler& sender, const std::string& fileName, uint64_t removed)>;

// Cache files could not be written (a full disk, a read-only or missing folder): `fileName`
// is the latest, `reason` why it failed, `failed` how many writes failed since the last
// report. Those answers were sent but not cached.
using TclDnsCacheWriteFailedEvent =
    std::function<void(TclDnsFileHandler& sender, const std::string& fileName,
                       const std::string& reason, uint64_t failed)>;

class TclDnsFileHandler {
 public:
  // Folders "Handed" and "Cached", no server.
  TclDnsFileHandler();
  // Detaches from the server first, so no event of the server reaches a destroyed handler.
  // Stop the server before destroying a handler that it may still be calling.
  virtual ~TclDnsFileHandler();
  TclDnsFileHandler(const TclDnsFileHandler&) = delete;
  TclDnsFileHandler& operator=(const TclDnsFileHandler&) = delete;

  // The attached server (not owned). Setting another server clears the four events of the
  // old one and points the new one's events to this handler; nullptr detaches. The handler
  // notices when the server is destroyed, or when its four events are cleared or replaced by
  // someone else (another handler detaching, for example), and then forgets the server.
  TclDnsServer* Server() const;
  void SetServer(TclDnsServer* value);

  std::string HandedZonesPath() const;
  void SetHandedZonesPath(const std::string& value);
  std::string CachedZonesPath() const;
  void SetCachedZonesPath(const std::string& value);

  // The bounds of the cache folder; a write that takes the cache over one removes the files
  // written longest ago.
  TclDnsCacheLimits CacheLimits() const;
  void SetCacheLimits(const TclDnsCacheLimits& value);
  // The cache files known and the bytes of their content: those written by this handler
  // and those the sweep found.
  uint64_t CacheEntryCount() const;
  uint64_t CacheBytes() const;
  // Sweeps the cache folder at once and then every `interval` on a low-priority thread of
  // its own: learns the files there, removes the expired ones, and keeps the folder within
  // its bounds. Stopped by StopCacheSweep or the destructor.
  void StartCacheSweep(std::chrono::milliseconds interval = std::chrono::minutes(1));
  void StopCacheSweep();
  // One sweep, on the calling thread.
  void SweepCache();

  // A zone manager with a list of its own, for the host's use; the handlers do not use it.
  TclDnsZoneManager& ZoneManager() { return zoneManager_; }

  // The cache file name of a question: type name, "_", the zone file name of the name
  // (the MX answer of a.b is MX_a_b.txt).
  static std::string GetCacheFileName(const std::string& name, int32_t recordType);

  // The four event handlers (the connection gives only the arrival mark of the message).
  //
  // Loads the zone file of `name` into `records`; without one, `records` stay as they are.
  void GetHandedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                        const std::string& name, TclDnsRecordList& records);
  // Sets `cacheEntry` to a new entry read from the cache file, its CreatedOn the file's
  // last-write time; without a file, `cacheEntry` is left alone. A file that holds another
  // question (another name or type sharing the file name, as a._b and a_.b do) is a miss;
  // a damaged or unreadable one is a miss too, and is removed.
  void GetCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                        const std::string& name, int32_t recordType,
                        std::unique_ptr<TclDnsCacheEntry>& cacheEntry);
  // Writes the entry to its cache file (creating the cache folder, only its last level),
  // replacing the file at once without a flush: a file torn by a power cut reads as a miss.
  // An entry that the file format cannot hold faithfully (a record without a persister, a
  // field with a double quote, CR, LF or NUL, a name too long for a file) is not stored.
  // A write that fails (full disk, a folder that cannot be created or written) stores
  // nothing, throws nothing and is reported through OnCacheWriteFailed: the client still
  // gets its answer.
  void AddCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                        const std::string& name, int32_t recordType, TclDnsCacheEntry& cacheEntry);
  // Deletes the cache file when there is one; a failed deletion is not reported.
  void DeleteCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                           const std::string& name, int32_t recordType);

  // Damaged or unreadable cache files removed since the handler was created.
  uint64_t DamagedCacheFiles() const { return damagedCacheFiles_.load(); }
  // Fired on the thread of the lookup or the sweep that found a damaged cache file, at most
  // once a minute (the files found between two reports are counted in the next). Set it before
  // the server starts.
  const TclDnsDamagedCacheEvent& OnDamagedCacheFile() const { return onDamagedCacheFile_; }
  void SetOnDamagedCacheFile(TclDnsDamagedCacheEvent value) {
    onDamagedCacheFile_ = std::move(value);
  }

  // Cache writes that failed since the handler was created.
  uint64_t FailedCacheWrites() const { return failedCacheWrites_.load(); }
  // Fired on the thread of the write that failed, at most once a minute (the failures
  // between two reports are counted in the next). Set it before the server starts.
  const TclDnsCacheWriteFailedEvent& OnCacheWriteFailed() const { return onCacheWriteFailed_; }
  void SetOnCacheWriteFailed(TclDnsCacheWriteFailedEvent value) {
    onCacheWriteFailed_ = std::move(value);
  }

 protected:
  // Sets the four events of the server to unassigned.
  virtual void ClearServerEvents(TclDnsServer& server);
  // Points the four events of the server to this handler, each holding a new attachment
  // token that becomes this handler's.
  virtual void AssignServerEvents(TclDnsServer& server);

 private:
  // The lifetime token of the four events a handler installs in a server; see SetServer.
  struct Attachment;

  // Counts events to report and says, at most once a minute, how many to report now.
  class ReportThrottle {
   public:
    // The count to report now (this one and those held back), or 0 to hold it back.
    uint64_t Add();

   private:
    std::mutex lock_;
    uint64_t unreported_ = 0;                       // under lock_
    std::chrono::steady_clock::time_point last_{};  // under lock_
  };

  void ReportDamaged(const std::string& fileName);
  void ReportWriteFailed(const std::string& fileName, const std::string& reason);
  // Makes the cache folder where there is none; false (reported for `fileName`) when it
  // cannot be made.
  bool CreateFolder(const std::string& folder, const std::string& fileName);

  // The token of this handler's events: alive exactly while the server holds one of them.
  mutable std::mutex attachmentLock_;
  std::weak_ptr<const Attachment> attachment_;  // under attachmentLock_
  std::unique_ptr<internal::TclZoneMirror> zones_;
  std::unique_ptr<internal::TclCacheMirror> cache_;
  std::unique_ptr<internal::TclCacheBounds> bounds_;  // after cache_: destroyed before it
  TclDnsZoneManager zoneManager_;
  std::atomic<uint64_t> damagedCacheFiles_{0};
  TclDnsDamagedCacheEvent onDamagedCacheFile_;
  ReportThrottle damagedReports_;
  std::atomic<uint64_t> failedCacheWrites_{0};
  TclDnsCacheWriteFailedEvent onCacheWriteFailed_;
  ReportThrottle writeFailedReports_;
};

}  // namespace varnel
