#pragma once
// Gives a DNS server its handed zones and its cache as files: attached to a server, it
// serves the server's four record events (handed records, get/add/delete cached records)
// from one zone file per zone in HandedZonesPath and one cache file per question (name and
// type) in CachedZonesPath. Nothing is kept in memory between calls, so files changed on
// disk count from the next query. All file work goes through one lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zonefiles/zone_manager.h"

namespace varnel {

class TclDnsServer;
class TclDnsCacheEntry;
class TclDnsRecordList;
class TclUdpUserConnection;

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
  // last-write time; without a file, `cacheEntry` is left alone.
  void GetCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                        const std::string& name, int32_t recordType,
                        std::unique_ptr<TclDnsCacheEntry>& cacheEntry);
  // Writes the entry to its cache file (creating the cache folder, only its last level).
  // An entry that the file format cannot hold faithfully (a record without a persister, a
  // field with a double quote, CR, LF or NUL, a name too long for a file) is not stored.
  void AddCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                        const std::string& name, int32_t recordType, TclDnsCacheEntry& cacheEntry);
  // Deletes the cache file when there is one; a failed deletion is not reported.
  void DeleteCachedRecords(TclDnsServer& sender, TclUdpUserConnection& connection,
                           const std::string& name, int32_t recordType);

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

  // The cache file's path, or empty when its name is too long to exist. Call under the lock.
  std::string CacheFilePath(const std::string& name, int32_t recordType) const;

  std::atomic<TclDnsServer*> server_{nullptr};
  ServerLink* link_ = nullptr;  // the link this handler is listed in; under the links' lock
  mutable std::mutex accessor_;
  std::string handedZonesPath_ = "Handed";
  std::string cachedZonesPath_ = "Cached";
  TclDnsZoneManager zoneManager_;
};

}  // namespace varnel
