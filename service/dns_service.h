#pragma once
// TDNSService: the service program's main object. It owns the DNS server, the zone and cache
// file handler, the two database connections (settings "varnel.dll", query log "query.db"),
// the query log buffer and the export timer, and runs the start and stop sequences.
//
// Threads: ServiceStart and ServiceStop run on the thread that controls the service; the
// export timer on a thread of its own; DnsServerReceiveQuery on the server's workers.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/program_names.h"
#include "service/debug_log.h"
#include "service/query_log.h"

namespace varnel {

class TclDnsServer;
class TclDnsFileHandler;
class TclDnsMessage;
class TclUdpUserConnection;
class SqliteDatabase;
class IntervalTimer;

inline constexpr const char* kServerStoppedMessage = "Server stoppped.";
inline constexpr const char* kExportErrorMessage = "[Error]: DNS Records can not save to database!";
// The event log source of errors that escape the export timer is the program file's name;
// kServerProgramFile stands in when that name cannot be read. The zone folders are
// kHandedZonesFolder and kCachedZonesFolder, relative to the program directory.
// How long a statement on either database waits for another program's lock (a report, the
// manager's delete, a sqlite3 shell) before it fails.
inline constexpr std::chrono::milliseconds kDatabaseBusyTimeout{5000};

class TDNSService {
 public:
  // Creates the components for the program directory `programDirectory` (the directory of the
  // program file); the export timer starts counting here.
  explicit TDNSService(std::string programDirectory,
                       std::chrono::milliseconds exportInterval = std::chrono::seconds(60),
                       std::chrono::milliseconds busyTimeout = kDatabaseBusyTimeout);
  // Stops the server and the timer.
  ~TDNSService();
  TDNSService(const TDNSService&) = delete;
  TDNSService& operator=(const TDNSService&) = delete;

  // The start sequence: the program directory becomes the current directory, both databases
  // are opened (created when missing; "query.db" switched to write-ahead logging when it can
  // be), the six settings go into the server and the cache bounds into the file handler,
  // "Zones" is created and the server started. Throws on the first failing step; later steps
  // do not run. Once the server runs, the cache sweep starts, the rows an earlier stop could
  // not write are read back into the buffer, and the event log gets one line saying where
  // and how the service serves.
  void ServiceStart();
  // The stop sequence: stops the server and waits for its listener and workers, ends the
  // cache sweep, exports the buffered rows, closes both databases, writes "Server
  // stoppped." to the debug log and one line to the event log.
  // Rows the export could not write are kept in "querylog-pending.txt" beside the file
  // "query.db" leads to (the event log says how many). Throws on a failing step.
  void ServiceStop();

  // The statistics (service/statistics.h), asked for with SIGUSR1: each line goes to the
  // event log, and all of them replace the statistics file (platform/program_dir.h), which
  // the manager shows. A file that cannot be written is reported in the event log. Does
  // nothing before the start.
  void WriteStatistics();

  // Appends one line to "debuglog.txt" in the program directory.
  void PutLogMessage(const std::string& message);
  // Reads a setting from the settings database; "-1" when missing or unreadable.
  std::string get_val_from_config(const std::string& key);

  // The server's receive-query event: buffers one row per single-question query when query
  // logging is on. Never throws.
  void DnsServerReceiveQuery(TclDnsServer& sender, TclUdpUserConnection& connection,
                             const TclDnsMessage& query);
  // The export of the buffered rows (timer tick and stop). Does nothing while the query
  // database is closed (before the start and after the stop).
  void ExportDBTimer();

  TclDnsServer& DnsServer() { return *dnsServer_; }
  TclDnsFileHandler& DnsFileHandler() { return *dnsFileHandler_; }
  const QueryLogBuffer& MemData() const { return memData_; }
  bool SaveToDB() const { return saveToDB_.load(std::memory_order_acquire); }
  const std::string& ProgramDirectory() const { return programDirectory_; }

 private:
  void ExportLocked();
  void KeepUnwrittenRowsLocked();
  void RestorePendingRows();
  // "querylog-pending.txt" in the folder of the file "query.db" leads to once links are
  // followed: in the package the program directory is read-only and "query.db" a link into
  // the service's state folder. The program directory while that file cannot be resolved.
  std::string PendingRowsPath() const;

  std::string programDirectory_;
  std::chrono::milliseconds busyTimeout_;
  DebugLog debugLog_;
  std::unique_ptr<TclDnsServer> dnsServer_;
  std::unique_ptr<TclDnsFileHandler> dnsFileHandler_;
  // Guards the two connections against the timer's export; held by every export, so no
  // export runs while the stop keeps rows or the start restores them.
  std::mutex databaseMutex_;
  std::unique_ptr<SqliteDatabase> qCon_;
  std::unique_ptr<SqliteDatabase> configCon_;
  QueryLogBuffer memData_;
  std::atomic<bool> saveToDB_{false};
  // When the server started; the statistics count from then. Set by the start on the
  // controlling thread, read by WriteStatistics on the same thread.
  std::optional<std::chrono::system_clock::time_point> startedAt_;
  std::chrono::steady_clock::time_point startedAtSteady_;
  std::unique_ptr<IntervalTimer> exportDB_;  // last: stopped first
};

}  // namespace varnel
