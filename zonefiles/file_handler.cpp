#include "zonefiles/file_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "dnsserver/dns_server_error.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/text_file.h"

namespace varnel {

namespace {

bool PathExists(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

// Guards every link's handler list and every handler's link_.
std::mutex& LinksLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

struct TclDnsFileHandler::ServerLink {
  ServerLink() = default;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;
  // The server no longer holds any event of a handler: every handler listed forgets it.
  ~ServerLink() {
    std::lock_guard lock(LinksLock());
    for (TclDnsFileHandler* handler : handlers) {
      handler->server_.store(nullptr);
      handler->link_ = nullptr;
    }
  }

  std::vector<TclDnsFileHandler*> handlers;
};

struct TclDnsFileHandler::HandedThunk {
  TclDnsFileHandler* handler;
  std::shared_ptr<ServerLink> link;
  void operator()(TclDnsServer& sender, TclUdpUserConnection& connection, const std::string& name,
                  TclDnsRecordList& records) const {
    handler->GetHandedRecords(sender, connection, name, records);
  }
};

struct TclDnsFileHandler::GetCacheThunk {
  TclDnsFileHandler* handler;
  std::shared_ptr<ServerLink> link;
  void operator()(TclDnsServer& sender, TclUdpUserConnection& connection, const std::string& name,
                  int32_t recordType, std::unique_ptr<TclDnsCacheEntry>& cacheEntry) const {
    handler->GetCachedRecords(sender, connection, name, recordType, cacheEntry);
  }
};

struct TclDnsFileHandler::AddCacheThunk {
  TclDnsFileHandler* handler;
  std::shared_ptr<ServerLink> link;
  void operator()(TclDnsServer& sender, TclUdpUserConnection& connection, const std::string& name,
                  int32_t recordType, TclDnsCacheEntry& cacheEntry) const {
    handler->AddCachedRecords(sender, connection, name, recordType, cacheEntry);
  }
};

struct TclDnsFileHandler::DeleteCacheThunk {
  TclDnsFileHandler* handler;
  std::shared_ptr<ServerLink> link;
  void operator()(TclDnsServer& sender, TclUdpUserConnection& connection, const std::string& name,
                  int32_t recordType) const {
    handler->DeleteCachedRecords(sender, connection, name, recordType);
  }
};

TclDnsFileHandler::TclDnsFileHandler() = default;

TclDnsFileHandler::~TclDnsFileHandler() {
  SetServer(nullptr);
}

void TclDnsFileHandler::SetServer(TclDnsServer* value) {
  if (value == server_.load()) {
    return;
  }
  if (server_.load() != nullptr) {
    ClearServerEvents();
    server_.store(nullptr);
  }
  if (value != nullptr) {
    server_.store(value);
    AssignServerEvents();
  }
}

std::string TclDnsFileHandler::HandedZonesPath() const {
  std::lock_guard lock(accessor_);
  return handedZonesPath_;
}

void TclDnsFileHandler::SetHandedZonesPath(const std::string& value) {
  std::lock_guard lock(accessor_);
  handedZonesPath_ = value;
}

std::string TclDnsFileHandler::CachedZonesPath() const {
  std::lock_guard lock(accessor_);
  return cachedZonesPath_;
}

void TclDnsFileHandler::SetCachedZonesPath(const std::string& value) {
  std::lock_guard lock(accessor_);
  cachedZonesPath_ = value;
}

void TclDnsFileHandler::ClearServerEvents() {
  TclDnsServer* server = server_.load();
  if (server == nullptr) {
    return;
  }
  {
    std::lock_guard lock(LinksLock());
    if (link_ != nullptr) {
      auto& handlers = link_->handlers;
      handlers.erase(std::remove(handlers.begin(), handlers.end(), this), handlers.end());
      link_ = nullptr;
    }
  }
  // Dropping the events drops their link, which tells any other handler listed in it.
  server->SetOnGetHandedRecords(nullptr);
  server->SetOnGetCachedRecords(nullptr);
  server->SetOnAddCachedRecords(nullptr);
  server->SetOnDeleteCachedRecords(nullptr);
}

void TclDnsFileHandler::AssignServerEvents() {
  TclDnsServer* server = server_.load();
  if (server == nullptr) {
    return;
  }
  // Handlers attached to one server share the link of the events they installed, so that
  // each of them learns when the server drops those events.
  std::shared_ptr<ServerLink> link;
  if (const auto* current = server->OnGetHandedRecords().target<HandedThunk>()) {
    link = current->link;
  } else {
    link = std::make_shared<ServerLink>();
  }
  {
    std::lock_guard lock(LinksLock());
    if (link_ != link.get()) {
      link->handlers.push_back(this);
      link_ = link.get();
    }
  }
  server->SetOnGetHandedRecords(HandedThunk{this, link});
  server->SetOnGetCachedRecords(GetCacheThunk{this, link});
  server->SetOnAddCachedRecords(AddCacheThunk{this, link});
  server->SetOnDeleteCachedRecords(DeleteCacheThunk{this, link});
}

std::string TclDnsFileHandler::GetCacheFileName(const std::string& name, int32_t recordType) {
  return RecordTypeToText(recordType) + "_" + TclDnsZoneManager::GetZoneFileName(name);
}

std::string TclDnsFileHandler::CacheFilePath(const std::string& name, int32_t recordType) const {
  std::string fileName = GetCacheFileName(name, recordType);
  if (TclDnsZoneManager::IsFileNameTooLong(fileName)) {
    return std::string();
  }
  return TclDnsZoneManager::JoinPath(cachedZonesPath_, fileName);
}

void TclDnsFileHandler::GetHandedRecords(TclDnsServer& /*sender*/,
                                         TclUdpUserConnection& /*connection*/,
                                         const std::string& name, TclDnsRecordList& records) {
  TclDnsZoneManager zoneManager(records);
  std::lock_guard lock(accessor_);
  zoneManager.SetZonePath(handedZonesPath_);
  zoneManager.Load(name);
}

void TclDnsFileHandler::GetCachedRecords(TclDnsServer& /*sender*/,
                                         TclUdpUserConnection& /*connection*/,
                                         const std::string& name, int32_t recordType,
                                         std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
  std::lock_guard lock(accessor_);
  std::string path = CacheFilePath(name, recordType);
  struct stat info {};
  // Only a regular file is a cache file: a folder or a FIFO of that name is no entry (a FIFO
  // would block the read, and every lookup with it, behind the lock).
  if (path.empty() || !PathExists(path, info) || !S_ISREG(info.st_mode)) {
    return;
  }
  TclStringList lines = ReadTextLines(path);
  std::unique_ptr<TclDnsCacheEntry> entry = TclDnsCachePersister().Load(lines);
  if (::stat(path.c_str(), &info) == 0) {
    auto lastWrite = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    entry->SetCreatedOn(DateTimeFromSystemTime(lastWrite));
  } else {
    entry->SetCreatedOn(DateTimeNow());
  }
  cacheEntry = std::move(entry);
}

void TclDnsFileHandler::AddCachedRecords(TclDnsServer& /*sender*/,
                                         TclUdpUserConnection& /*connection*/,
                                         const std::string& name, int32_t recordType,
                                         TclDnsCacheEntry& cacheEntry) {
  // Checked before any file is touched: a file that would not load back would fail every
  // later lookup of this question, so such an entry is answered but not stored.
  TclDnsCachePersister persister;
  if (!persister.CanSave(cacheEntry)) {
    return;
  }
  TclStringList lines;
  persister.Save(cacheEntry, lines);

  std::string path;
  {
    std::lock_guard lock(accessor_);
    path = CacheFilePath(name, recordType);
    if (path.empty()) {
      return;
    }
    // A file that stands where the folder should be is no folder either: it cannot be
    // created there.
    struct stat info {};
    if (!cachedZonesPath_.empty() &&
        !(PathExists(cachedZonesPath_, info) && S_ISDIR(info.st_mode))) {
      if (::mkdir(cachedZonesPath_.c_str(), 0777) != 0 &&
          !(errno == EEXIST && PathExists(cachedZonesPath_, info) && S_ISDIR(info.st_mode))) {
        throw EclDnsServerError(DnsErrorServerFailure);
      }
    }
  }
  // The new content goes to a temporary file of its own, which no other call touches, so it
  // is written and flushed to disk without holding the lock; only the rename that replaces
  // the cache file is done under it.
  try {
    TclFileReplacement replacement(path, lines);
    std::lock_guard lock(accessor_);
    replacement.Commit();
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::filename_too_long) {
      return;  // the path as a whole is longer than the system allows: not stored
    }
    throw;
  }
}

void TclDnsFileHandler::DeleteCachedRecords(TclDnsServer& /*sender*/,
                                            TclUdpUserConnection& /*connection*/,
                                            const std::string& name, int32_t recordType) {
  std::lock_guard lock(accessor_);
  std::string path = CacheFilePath(name, recordType);
  if (!path.empty()) {
    ::unlink(path.c_str());
  }
}

}  // namespace varnel
