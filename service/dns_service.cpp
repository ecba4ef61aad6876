#include "service/dns_service.h"

#include <unistd.h>

#include <filesystem>

#include "dnsmessage/dns_message.h"
#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_record_list.h"
#include "dnsserver/dns_server.h"
#include "platform/event_log.h"
#include "platform/program_dir.h"
#include "platform/service_state.h"
#include "platform/settings.h"
#include "platform/sqlite_db.h"
#include "service/interval_timer.h"
#include "service/statistics.h"
#include "transport/udp_server_error.h"
#include "transport/udp_user_connection.h"
#include "zonefiles/file_handler.h"

namespace varnel {

namespace {

constexpr int kMaxWorkerThreads = 25;

// The event log source of errors that escape the export timer: the program file's name.
std::string ProgramFileName() {
  try {
    const std::string path = ProgramPath();
    return path.substr(path.rfind('/') + 1);
  } catch (const std::exception&) {
    return kServerProgramFile;
  }
}

// The protocols the server answers on.
std::string ProtocolsText(const TclDnsServer& server) {
  return server.TcpEnabled() ? "UDP and TCP" : "UDP";
}

// The address and port the server is bound to, for the event log.
std::string ListeningText(const TclDnsServer& server) {
  const std::string& binding = server.LocalBinding();
  const std::string address = binding.empty() || binding == "0.0.0.0" ? "all IPv4 addresses"
                              : binding == "::"                       ? "all addresses"
                                                                      : binding;
  const int port = server.BoundPort() != 0 ? server.BoundPort() : server.Port();
  return address + " port " + std::to_string(port);
}

std::string OnOff(bool value) {
  return value ? "on" : "off";
}

// The clients setting: a server list text; a missing value answers the local networks.
std::vector<std::string> AllowedClientsOf(const std::string& text) {
  if (text == kMissingConfigValue)
    return {kLocalClients};
  return SplitServerList(text);
}

// The rate limit setting: a whole number of responses per second, 0 for none; a missing
// value gives the default.
int RateLimitOf(const std::string& text) {
  if (text == kMissingConfigValue)
    return kDefaultResponseRateLimit;
  const int rate = ConfigTextToPort(text);
  if (rate < 0)
    throw ConfigConversionError("'" + text + "' is not a valid rate for " + kRateLimitKey);
  return rate;
}

std::string RateLimitText(int rate) {
  return rate == 0 ? "off" : std::to_string(rate) + " per second";
}

}  // namespace

TDNSService::TDNSService(std::string programDirectory, std::chrono::milliseconds exportInterval,
                         std::chrono::milliseconds busyTimeout)
    : programDirectory_(std::move(programDirectory)),
      busyTimeout_(busyTimeout),
      debugLog_(programDirectory_ + "/" + kDebugLogFile),
      dnsServer_(std::make_unique<TclDnsServer>()),
      dnsFileHandler_(std::make_unique<TclDnsFileHandler>()) {
  dnsServer_->SetMaxThreadCount(kMaxWorkerThreads);
  dnsServer_->SetOnReceiveQuery(
      [this](TclDnsServer& sender, TclUdpUserConnection& connection, const TclDnsMessage& query) {
        DnsServerReceiveQuery(sender, connection, query);
      });
  // Overload drop counts (reported at most once a second) go to the event log, never to the
  // debug log. Failures of single queries are not logged: a client could flood the log.
  dnsServer_->SetOnServerError([](TclUdpServer&, const std::exception& e) {
    const auto* error = dynamic_cast<const EclUdpServerError*>(&e);
    if (error && error->ErrorCode() == kUdpServerDatagramsDropped)
      WriteEventLogError(e.what());
  });
  // The cache folder is the service's own: a damaged file is removed and answered as a miss;
  // the handler reports it at most once a minute.
  dnsFileHandler_->SetOnDamagedCacheFile(
      [](TclDnsFileHandler&, const std::string& fileName, uint64_t removed) {
        WriteEventLogError("Removed " + std::to_string(removed) +
                           " damaged cache file(s), the latest " + fileName);
      });
  // A cache file that cannot be written (full disk, read-only folder) leaves its answer
  // uncached; the handler reports it at most once a minute.
  dnsFileHandler_->SetOnCacheWriteFailed([](TclDnsFileHandler&, const std::string& fileName,
                                            const std::string& reason, uint64_t failed) {
    WriteEventLogError("Could not write " + std::to_string(failed) +
                       " cache file(s); their answers were sent but not cached. The latest, " +
                       fileName + ": " + reason);
  });
  dnsFileHandler_->SetServer(dnsServer_.get());
  exportDB_ = std::make_unique<IntervalTimer>(
      exportInterval, [this] { ExportDBTimer(); },
      [source = ProgramFileName()](const std::exception& e) {
        WriteEventLogError(e.what(), source);
      });
}

TDNSService::~TDNSService() {
  // The server first: its receivers may still ask the timer for an early export.
  dnsServer_->StopAndWait();
  exportDB_.reset();
  // The handler detaches from the server before the server goes away.
  dnsFileHandler_.reset();
}

void TDNSService::ServiceStart() {
  // Work in the program directory: the relative zone folders resolve against it.
  if (::chdir(programDirectory_.c_str()) != 0) {
    // Reported by nothing: the later steps fail on their own if it matters.
  }
  // Open the query log and the settings database, each created when missing.
  {
    std::lock_guard<std::mutex> lock(databaseMutex_);
    qCon_.reset();
    // Used only under databaseMutex_: SQLite need not lock it again for every call.
    qCon_ = std::make_unique<SqliteDatabase>(programDirectory_ + "/" + kQueryDatabaseFile, false,
                                             SqliteDatabase::Threading::kOneThreadAtATime);
    qCon_->SetBusyTimeout(static_cast<int>(busyTimeout_.count()));
    // Readers of the query log (the manager's reports, a sqlite3 shell) then never hold up
    // the export. A database another program holds at this moment keeps its journal mode and
    // works as before; the next start tries again.
    try {
      qCon_->UseWriteAheadLog();
    } catch (const SqliteError&) {
    }
    configCon_.reset();
    configCon_ = std::make_unique<SqliteDatabase>(programDirectory_ + "/" + kSettingsDatabaseFile);
    configCon_->SetBusyTimeout(static_cast<int>(busyTimeout_.count()));
  }
  // Read the settings: query logging, upstream servers, caching, recursion, address, port,
  // the clients answered and the response rate limit.
  saveToDB_.store(ConfigTextToBool(get_val_from_config(kSaveToDbKey)), std::memory_order_release);
  dnsServer_->SetRootNameServers(SplitServerList(get_val_from_config(kDnsServersKey)));
  dnsServer_->SetUseCaching(ConfigTextToBool(get_val_from_config(kUseCachingKey)));
  dnsServer_->SetUseRecursiveQueries(ConfigTextToBool(get_val_from_config(kUseRecursiveKey)));
  dnsServer_->SetLocalBinding(get_val_from_config(kBindAddressKey));
  dnsServer_->SetPort(ConfigTextToPort(get_val_from_config(kPortNumberKey)));
  try {
    dnsServer_->SetAllowedClients(AllowedClientsOf(get_val_from_config(kAllowedClientsKey)));
  } catch (const std::invalid_argument& e) {
    throw ConfigConversionError(std::string(e.what()) + " in " + kAllowedClientsKey);
  }
  dnsServer_->SetResponseRateLimit(RateLimitOf(get_val_from_config(kRateLimitKey)));
  // The cache folder's bounds; a value missing or not a positive number keeps the default.
  TclDnsCacheLimits limits;
  limits.maxEntries =
      ConfigTextToBound(get_val_from_config(kCacheMaxEntriesKey), limits.maxEntries);
  limits.maxBytes = ConfigTextToBound(get_val_from_config(kCacheMaxBytesKey), limits.maxBytes);
  dnsFileHandler_->SetCacheLimits(limits);
  // Point the file handler at the handed and cached zone folders, relative to the program
  // directory.
  const std::string handed = kHandedZonesFolder;
  const std::string cached = kCachedZonesFolder;
  dnsFileHandler_->SetHandedZonesPath(handed);
  dnsFileHandler_->SetCachedZonesPath(cached);
  // Create the folder that holds both ("Zones"); a failure is ignored here.
  for (const auto& path : {handed, cached}) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  }
  // Start serving, read back the query rows the last stop could not write, and say so in the
  // event log.
  dnsServer_->Start();
  // Learn what the cache folder holds, then keep it clear of expired files, every minute.
  dnsFileHandler_->StartCacheSweep();
  startedAt_ = std::chrono::system_clock::now();
  startedAtSteady_ = std::chrono::steady_clock::now();
  RestorePendingRows();
  std::string upstream;
  for (const std::string& server : dnsServer_->RootNameServers())
    upstream += (upstream.empty() ? "" : ", ") + server;
  WriteEventLogInfo(
      "Serving DNS on " + ListeningText(*dnsServer_) + " over " + ProtocolsText(*dnsServer_) +
      "; upstream servers: " + (upstream.empty() ? "none" : upstream) + " (recursive queries " +
      OnOff(dnsServer_->UseRecursiveQueries()) + ", caching " + OnOff(dnsServer_->UseCaching()) +
      "); handed zones " + programDirectory_ + "/" + handed + ", cached zones " +
      programDirectory_ + "/" + cached + " (at most " + std::to_string(limits.maxEntries) +
      " files, " + std::to_string(limits.maxBytes) + " bytes); query logging " + OnOff(SaveToDB()) +
      "; answering " + dnsServer_->AllowedClientsText() + "; response rate limit " +
      RateLimitText(dnsServer_->ResponseRateLimit()));
}

void TDNSService::ServiceStop() {
  // Stop taking datagrams, and let the queries in progress finish, so that their rows are
  // buffered before the last export.
  dnsServer_->StopAndWait();
  // End the cache sweep.
  dnsFileHandler_->StopCacheSweep();
  {
    std::lock_guard<std::mutex> lock(databaseMutex_);
    // Export the buffered rows a last time; what cannot be written is kept for the next start,
    // also when the export fails as a whole.
    try {
      ExportLocked();
    } catch (...) {
      KeepUnwrittenRowsLocked();
      throw;
    }
    KeepUnwrittenRowsLocked();
    // Close both databases.
    qCon_.reset();
    configCon_.reset();
  }
  // Note the stop in the debug log and the event log.
  PutLogMessage(kServerStoppedMessage);
  WriteEventLogInfo("Stopped serving DNS on " + ListeningText(*dnsServer_) + ".");
}

void TDNSService::WriteStatistics() {
  if (!startedAt_)
    return;
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - startedAtSteady_);
  const std::vector<std::string> lines =
      StatisticsLines(CollectStatistics(*dnsServer_, *dnsFileHandler_), *startedAt_, uptime);
  std::string text;
  for (const std::string& line : lines) {
    WriteEventLogInfo(line);
    text += line + "\n";
  }
  const std::string path = StatisticsFilePath(programDirectory_);
  try {
    WriteFileAtomically(path, text, 0640);
  } catch (const std::exception& e) {
    WriteEventLogError("Cannot write the statistics file " + path + ": " + e.what());
  }
}

void TDNSService::PutLogMessage(const std::string& message) {
  debugLog_.PutLogMessage(message);
}

std::string TDNSService::get_val_from_config(const std::string& key) {
  std::lock_guard<std::mutex> lock(databaseMutex_);
  if (!configCon_)
    return kMissingConfigValue;
  return varnel::get_val_from_config(*configCon_, key);
}

void TDNSService::DnsServerReceiveQuery(TclDnsServer&, TclUdpUserConnection& connection,
                                        const TclDnsMessage& query) {
  if (!SaveToDB())
    return;
  if (query.Queries().Count() != 1)
    return;
  try {
    const TclDnsRecord& question = query.Queries().Items(0);
    // The sender's address as bytes: the export formats it as connection.PeerIP() would.
    if (memData_.Append(std::time(nullptr), connection.Peer().address, question.RecordType(),
                        question.Name()) &&
        exportDB_) {
      exportDB_->RunSoon();
    }
  } catch (...) {
    // A row that cannot be buffered is dropped; the query goes on unaffected.
  }
}

void TDNSService::ExportDBTimer() {
  std::lock_guard<std::mutex> lock(databaseMutex_);
  ExportLocked();
}

void TDNSService::ExportLocked() {
  if (!qCon_)
    return;
  // Reported before the export, which throws while the database stays locked.
  if (const uint64_t dropped = memData_.TakeDroppedCount(); dropped > 0) {
    WriteEventLogError("Query log buffer full: " + std::to_string(dropped) + " query rows dropped");
  }
  memData_.Export(*qCon_, [this] { PutLogMessage(kExportErrorMessage); });
}

void TDNSService::KeepUnwrittenRowsLocked() {
  if (!qCon_)
    return;
  std::vector<QueryLogRow> rows = memData_.Rows();
  if (rows.empty())
    return;
  const size_t count = rows.size();
  const std::string path = PendingRowsPath();
  try {
    // Rows of a start that failed before it read them back come first.
    std::vector<QueryLogRow> kept = ReadPendingQueryRows(path).rows;
    kept.insert(kept.end(), rows.begin(), rows.end());
    WritePendingQueryRows(path, kept);
  } catch (const std::exception& e) {
    WriteEventLogError("Query log: " + std::to_string(count) +
                       " query rows could not be written to " + kQueryDatabaseFile +
                       " and are lost: " + e.what());
    return;
  }
  memData_.DropFront(count);
  WriteEventLogError("Query log: " + std::to_string(count) +
                     " query rows could not be written to " + kQueryDatabaseFile + "; kept in " +
                     kPendingQueryRowsFile + " for the next start");
}

std::string TDNSService::PendingRowsPath() const {
  return ResolvedFolderOf(programDirectory_ + "/" + kQueryDatabaseFile) + "/" +
         kPendingQueryRowsFile;
}

void TDNSService::RestorePendingRows() {
  const std::string path = PendingRowsPath();
  std::lock_guard<std::mutex> lock(databaseMutex_);
  PendingQueryRows pending;
  try {
    pending = ReadPendingQueryRows(path);
  } catch (const std::exception& e) {
    // Left in place for the administrator; the service runs on without those rows.
    WriteEventLogError(std::string("Query log: ") + e.what());
    return;
  }
  if (pending.rows.empty() && pending.damagedLines == 0 && ::access(path.c_str(), F_OK) != 0)
    return;
  // Removed before the rows count as buffered: a file that stayed would bring them back
  // again at the next start, as duplicates.
  if (::unlink(path.c_str()) != 0) {
    WriteEventLogError("Query log: cannot remove " + path + "; its rows stay there");
    return;
  }
  memData_.Restore(pending.rows);
  if (pending.damagedLines > 0) {
    WriteEventLogError("Query log: " + std::to_string(pending.damagedLines) + " damaged lines of " +
                       kPendingQueryRowsFile + " skipped");
  }
}

}  // namespace varnel
