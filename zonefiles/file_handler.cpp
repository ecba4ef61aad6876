#include "zonefiles/file_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/internal/cache_bounds.h"
#include "zonefiles/internal/folder_mirror.h"
#include "zonefiles/text_file.h"

namespace varnel {

namespace {

bool PathExists(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// Every event a handler installs holds this token; the handler watches it through a
// weak_ptr. The server holding any of the events keeps it alive, so the token dies, and the
// handler forgets the server, when the server is destroyed or all four events are cleared
// or replaced. A handler attaching to a server whose events another handler installed keeps
// the replaced events in its token: the first handler then stays attached (and detaching it
// clears the server's events) for as long as the second one's events are in place.
struct TclDnsFileHandler::Attachment {
  TclDnsServer* server = nullptr;
  TclDnsRecordsEvent replacedHanded;
  TclDnsCacheEvent replacedGetCache;
  TclDnsAddCacheEvent replacedAddCache;
  TclDnsDeleteCacheEvent replacedDeleteCache;
};

TclDnsFileHandler::TclDnsFileHandler()
    : zones_(std::make_unique<internal::TclZoneMirror>()),
      cache_(std::make_unique<internal::TclCacheMirror>()),
      bounds_(std::make_unique<internal::TclCacheBounds>(*cache_)) {
  zones_->SetFolder("Handed");
  cache_->SetFolder("Cached");
  bounds_->SetOnDamaged([this](const std::string& fileName) { ReportDamaged(fileName); });
}

TclDnsFileHandler::~TclDnsFileHandler() {
  SetServer(nullptr);
  bounds_->StopSweeping();
}

TclDnsServer* TclDnsFileHandler::Server() const {
  std::lock_guard lock(attachmentLock_);
  const std::shared_ptr<const Attachment> attachment = attachment_.lock();
  return attachment ? attachment->server : nullptr;
}

void TclDnsFileHandler::SetServer(TclDnsServer* value) {
  std::lock_guard lock(attachmentLock_);
  const std::shared_ptr<const Attachment> current = attachment_.lock();
  if (value == (current ? current->server : nullptr)) {
    return;
  }
  if (current) {
    ClearServerEvents(*current->server);
    attachment_.reset();
  }
  if (value != nullptr) {
    AssignServerEvents(*value);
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
  bounds_->Reset();
}

TclDnsCacheLimits TclDnsFileHandler::CacheLimits() const {
  return bounds_->Limits();
}

void TclDnsFileHandler::SetCacheLimits(const TclDnsCacheLimits& value) {
  bounds_->SetLimits(value);
}

uint64_t TclDnsFileHandler::CacheEntryCount() const {
  return bounds_->Entries();
}

uint64_t TclDnsFileHandler::CacheBytes() const {
  return bounds_->Bytes();
}

void TclDnsFileHandler::StartCacheSweep(std::chrono::milliseconds interval) {
  bounds_->StartSweeping(interval);
}

void TclDnsFileHandler::StopCacheSweep() {
  bounds_->StopSweeping();
}

void TclDnsFileHandler::SweepCache() {
  bounds_->Sweep();
}

void TclDnsFileHandler::ClearServerEvents(TclDnsServer& server) {
  server.SetOnGetHandedRecords(nullptr);
  server.SetOnGetCachedRecords(nullptr);
  server.SetOnAddCachedRecords(nullptr);
  server.SetOnDeleteCachedRecords(nullptr);
}

void TclDnsFileHandler::AssignServerEvents(TclDnsServer& server) {
  auto attachment = std::make_shared<Attachment>();
  attachment->server = &server;
  bounds_->SetMaxCacheTTL(server.MaxCacheTTL());
  attachment->replacedHanded = server.OnGetHandedRecords();
  attachment->replacedGetCache = server.OnGetCachedRecords();
  attachment->replacedAddCache = server.OnAddCachedRecords();
  attachment->replacedDeleteCache = server.OnDeleteCachedRecords();
  std::shared_ptr<const Attachment> token = attachment;
  server.SetOnGetHandedRecords([this, token](TclDnsServer& sender, TclUdpUserConnection& connection,
                                             const std::string& name, TclDnsRecordList& records) {
    GetHandedRecords(sender, connection, name, records);
  });
  server.SetOnGetCachedRecords([this, token](TclDnsServer& sender, TclUdpUserConnection& connection,
                                             const std::string& name, int32_t recordType,
                                             std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
    GetCachedRecords(sender, connection, name, recordType, cacheEntry);
  });
  server.SetOnAddCachedRecords([this, token](TclDnsServer& sender, TclUdpUserConnection& connection,
                                             const std::string& name, int32_t recordType,
                                             TclDnsCacheEntry& cacheEntry) {
    AddCachedRecords(sender, connection, name, recordType, cacheEntry);
  });
  server.SetOnDeleteCachedRecords([this, token](TclDnsServer& sender,
                                                TclUdpUserConnection& connection,
                                                const std::string& name, int32_t recordType) {
    DeleteCachedRecords(sender, connection, name, recordType);
  });
  attachment_ = token;
}

std::string TclDnsFileHandler::GetCacheFileName(const std::string& name, int32_t recordType) {
  std::string fileName = RecordTypeToText(recordType);
  fileName += '_';
  TclDnsZoneManager::AppendZoneFileName(name, fileName);
  return fileName;
}

void TclDnsFileHandler::GetHandedRecords(TclDnsServer& /*sender*/, TclUdpUserConnection& connection,
                                         const std::string& name, TclDnsRecordList& records) {
  zones_->Load(name, records, connection.ArrivalMark());
}

void TclDnsFileHandler::GetCachedRecords(TclDnsServer& /*sender*/, TclUdpUserConnection& connection,
                                         const std::string& name, int32_t recordType,
                                         std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
  // GetCacheFileName, built on the stack: a cache answer allocates no file name.
  char buffer[TclDnsZoneManager::kFileNameBufferSize];
  const std::string typeText = RecordTypeToText(recordType);
  std::copy(typeText.begin(), typeText.end(), buffer);
  buffer[typeText.size()] = '_';
  const std::string_view fileName =
      TclDnsZoneManager::WriteZoneFileName(name, buffer, typeText.size() + 1);
  if (fileName.empty()) {
    return;
  }
  bool damaged = false;
  std::unique_ptr<TclDnsCacheEntry> entry =
      cache_->Get(fileName, damaged, connection.ArrivalMark());
  if (damaged) {
    ReportDamaged(std::string(fileName));
  }
  // Names that differ only in letter case share a file and a cache entry; names that only
  // share a file name (a._b and a_.b) do not.
  if (entry && entry->RecordType() == recordType && SameDnsName(entry->Name(), name)) {
    cacheEntry = std::move(entry);
  }
}

void TclDnsFileHandler::AddCachedRecords(TclDnsServer& sender, TclUdpUserConnection& /*connection*/,
                                         const std::string& name, int32_t recordType,
                                         TclDnsCacheEntry& cacheEntry) {
  // Checked before any file is touched: a file that would not load back would fail every
  // later lookup of this question, so such an entry is answered but not stored.
  TclStringList lines;
  if (!TclDnsCachePersister().SaveIfLoadable(cacheEntry, lines)) {
    return;
  }

  const std::string fileName = GetCacheFileName(name, recordType);
  if (TclDnsZoneManager::IsFileNameTooLong(fileName)) {
    return;
  }
  const std::string folder = cache_->Folder();
  const std::string path = TclDnsZoneManager::JoinPath(folder, fileName);
  // Written to a temporary file of its own without any lock, and not flushed: a cache file
  // can always be fetched again, and one torn by a power cut reads as a miss. Only the
  // rename that replaces the cache file is done under the mirror's lock. The folder is
  // looked at only when the write finds none.
  for (bool folderChecked = false;; folderChecked = true) {
    try {
      TclFileReplacement replacement(path, lines, TclFileReplacement::Durability::kNoFlush);
      bounds_->SetMaxCacheTTL(sender.MaxCacheTTL());
      bounds_->Commit(fileName, replacement,
                      internal::TclCacheBounds::LifeSeconds(cacheEntry, sender.MaxCacheTTL()),
                      &lines);
      return;
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::filename_too_long) {
        return;  // the path as a whole is longer than the system allows: not stored
      }
      const bool noFolder = error.code() == std::errc::no_such_file_or_directory ||
                            error.code() == std::errc::not_a_directory;
      if (folderChecked || !noFolder || folder.empty()) {
        ReportWriteFailed(fileName, error.what());
        return;
      }
    }
    if (!CreateFolder(folder, fileName)) {
      return;
    }
  }
}

bool TclDnsFileHandler::CreateFolder(const std::string& folder, const std::string& fileName) {
  // A file that stands where the folder should be is no folder either: it cannot be
  // created there.
  struct stat info {};
  if (PathExists(folder, info) && S_ISDIR(info.st_mode)) {
    return true;
  }
  if (::mkdir(folder.c_str(), 0777) != 0 &&
      !(errno == EEXIST && PathExists(folder, info) && S_ISDIR(info.st_mode))) {
    ReportWriteFailed(fileName, "cannot create the folder \"" + folder +
                                    "\": " + std::generic_category().message(errno));
    return false;
  }
  return true;
}

void TclDnsFileHandler::DeleteCachedRecords(TclDnsServer& /*sender*/,
                                            TclUdpUserConnection& /*connection*/,
                                            const std::string& name, int32_t recordType) {
  const std::string fileName = GetCacheFileName(name, recordType);
  if (!TclDnsZoneManager::IsFileNameTooLong(fileName)) {
    cache_->Remove(fileName);
  }
}

uint64_t TclDnsFileHandler::ReportThrottle::Add() {
  std::lock_guard lock(lock_);
  ++unreported_;
  const auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::minutes(1)) {
    return 0;
  }
  last_ = now;
  return std::exchange(unreported_, 0);
}

void TclDnsFileHandler::ReportDamaged(const std::string& fileName) {
  damagedCacheFiles_.fetch_add(1);
  if (const uint64_t removed = damagedReports_.Add(); removed > 0 && onDamagedCacheFile_) {
    onDamagedCacheFile_(*this, fileName, removed);
  }
}

void TclDnsFileHandler::ReportWriteFailed(const std::string& fileName, const std::string& reason) {
  failedCacheWrites_.fetch_add(1);
  if (const uint64_t failed = writeFailedReports_.Add(); failed > 0 && onCacheWriteFailed_) {
    onCacheWriteFailed_(*this, fileName, reason, failed);
  }
}

}  // namespace varnel
