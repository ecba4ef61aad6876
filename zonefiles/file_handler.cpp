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
#include "zonefiles/internal/folder_mirror.h"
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

TclDnsFileHandler::TclDnsFileHandler()
    : zones_(std::make_unique<internal::TclZoneMirror>()),
      cache_(std::make_unique<internal::TclCacheMirror>()) {
  zones_->SetFolder("Handed");
  cache_->SetFolder("Cached");
}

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
  return zones_->Folder();
}

void TclDnsFileHandler::SetHandedZonesPath(const std::string& value) {
  zones_->SetFolder(value);
}

std::string TclDnsFileHandler::CachedZonesPath() const {
  return cache_->Folder();
}

void TclDnsFileHandler::SetCachedZonesPath(const std::string& value) {
  cache_->SetFolder(value);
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
  std::string fileName = RecordTypeToText(recordType);
  fileName += '_';
  TclDnsZoneManager::AppendZoneFileName(name, fileName);
  return fileName;
}

namespace {

bool EqualsIgnoringAsciiCase(const std::string& left, const std::string& right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return fold(a) == fold(b);
         });
}

}  // namespace

void TclDnsFileHandler::GetHandedRecords(TclDnsServer& /*sender*/,
                                         TclUdpUserConnection& /*connection*/,
                                         const std::string& name, TclDnsRecordList& records) {
  zones_->Load(name, records);
}

void TclDnsFileHandler::GetCachedRecords(TclDnsServer& /*sender*/,
                                         TclUdpUserConnection& /*connection*/,
                                         const std::string& name, int32_t recordType,
                                         std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
  const std::string fileName = GetCacheFileName(name, recordType);
  if (TclDnsZoneManager::IsFileNameTooLong(fileName)) {
    return;
  }
  bool damaged = false;
  std::unique_ptr<TclDnsCacheEntry> entry = cache_->Get(fileName, damaged);
  if (damaged) {
    ReportDamaged(fileName);
  }
  // Names that differ only in letter case share a file and a cache entry; names that only
  // share a file name (a._b and a_.b) do not.
  if (entry && entry->RecordType() == recordType && EqualsIgnoringAsciiCase(entry->Name(), name)) {
    cacheEntry = std::move(entry);
  }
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

  const std::string fileName = GetCacheFileName(name, recordType);
  if (TclDnsZoneManager::IsFileNameTooLong(fileName)) {
    return;
  }
  const std::string folder = cache_->Folder();
  // A file that stands where the folder should be is no folder either: it cannot be
  // created there.
  struct stat info {};
  if (!folder.empty() && !(PathExists(folder, info) && S_ISDIR(info.st_mode))) {
    if (::mkdir(folder.c_str(), 0777) != 0 &&
        !(errno == EEXIST && PathExists(folder, info) && S_ISDIR(info.st_mode))) {
      throw EclDnsServerError(DnsErrorServerFailure);
    }
  }
  // Written to a temporary file of its own without any lock, and not flushed: a cache file
  // can always be fetched again, and one torn by a power cut reads as a miss. Only the
  // rename that replaces the cache file is done under the mirror's lock.
  try {
    TclFileReplacement replacement(TclDnsZoneManager::JoinPath(folder, fileName), lines,
                                   TclFileReplacement::Durability::kNoFlush);
    cache_->Commit(fileName, replacement);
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
  const std::string fileName = GetCacheFileName(name, recordType);
  if (!TclDnsZoneManager::IsFileNameTooLong(fileName)) {
    cache_->Remove(fileName);
  }
}

void TclDnsFileHandler::ReportDamaged(const std::string& fileName) {
  damagedCacheFiles_.fetch_add(1);
  uint64_t removed = 0;
  {
    std::lock_guard lock(reportLock_);
    ++damagedUnreported_;
    auto now = std::chrono::steady_clock::now();
    if (lastReport_ != std::chrono::steady_clock::time_point{} &&
        now - lastReport_ < std::chrono::minutes(1)) {
      return;
    }
    lastReport_ = now;
    removed = damagedUnreported_;
    damagedUnreported_ = 0;
  }
  if (onDamagedCacheFile_) {
    onDamagedCacheFile_(*this, fileName, removed);
  }
}

}  // namespace varnel
