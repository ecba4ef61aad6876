#pragma once
// Gives a DNS server its handed zones and its cache as files: attached to a server, it
// serves the server's four record events (handed records, get/add/delete cached records)
// from one zone file per zone in HandedZonesPath and one cache file per question (name and
// type) in CachedZonesPath. Both folders are mirrored in memory, exactly as fresh as the
// files (see internal/folder_mirror.h): a file changed on disk counts from the next query,
// and zone and cache answers open no file once read. Cache files are written through,
// without a flush; a damaged one counts as a miss and is removed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
}  // namespace internal

// Damaged cache files were removed: `fileName` is the latest, `removed` how many since the
// last report.
using TclDnsDamagedCacheEvent =
    std::function<void(TclDnsFileHandler& sender, const std::string& fileName, uint64_t removed)>;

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
  TclDnsServer* Server() const { return server_.load(); }
  void SetServer(TclDnsServer* value);

  std::string HandedZonesPath() const;
  void SetHandedZonesPath(const std::string& value);
  std::string CachedZonesPath() const;
  void SetCachedZonesPath(const std::string& value);

  // A zone manager with a list of its own, for the host's use; the handlers do not use it.
  TclDnsZoneManager& ZoneManager() { return zoneManager_; }

  // The cache file name of a question: type name, "_", the zone file name of the name
  // (the MX answer of a.b is MX_a_b.txt).
  static std::string GetCacheFileName(const std::string& name, int32_t recordType);

  // The four event handlers (the connection is not used).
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
  void AddCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                        const std::string& name, int32_t recordType, TclDnsCacheEntry& cacheEntry);
  // Deletes the cache file when there is one; a failed deletion is not reported.
  void DeleteCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                           const std::string& name, int32_t recordType);

  // Damaged or unreadable cache files removed since the handler was created.
  uint64_t DamagedCacheFiles() const { return damagedCacheFiles_.load(); }
  // Fired on the worker thread of the lookup that found a damaged cache file, at most once
  // a minute (the files found between two reports are counted in the next). Set it before
  // the server starts.
  const TclDnsDamagedCacheEvent& OnDamagedCacheFile() const { return onDamagedCacheFile_; }
  void SetOnDamagedCacheFile(TclDnsDamagedCacheEvent value) {
    onDamagedCacheFile_ = std::move(value);
  }

 protected:
  // Sets the four events of the server to unassigned.
  virtual void ClearServerEvents();
  // Points the four events of the server to this handler.
  virtual void AssignServerEvents();

 private:
  // Shared by the events that handlers install in one server: when the server drops them
  // (destroyed, or the events cleared), the link goes and tells its handlers.
  struct ServerLink;
  struct HandedThunk;
  struct GetCacheThunk;
  struct AddCacheThunk;
  struct DeleteCacheThunk;

  void ReportDamaged(const std::string& fileName);

  std::atomic<TclDnsServer*> server_{nullptr};
  ServerLink* link_ = nullptr;  // the link this handler is listed in; under the links' lock
  std::unique_ptr<internal::TclZoneMirror> zones_;
  std::unique_ptr<internal::TclCacheMirror> cache_;
  TclDnsZoneManager zoneManager_;
  std::atomic<uint64_t> damagedCacheFiles_{0};
  TclDnsDamagedCacheEvent onDamagedCacheFile_;
  std::mutex reportLock_;
  uint64_t damagedUnreported_ = 0;                      // under reportLock_
  std::chrono::steady_clock::time_point lastReport_{};  // under reportLock_
};

}  // namespace varnel
