#include "service/dns_service.h"

#include <unistd.h>

#include <filesystem>

#include "dnsmessage/dns_message.h"
#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server.h"
#include "platform/event_log.h"
#include "platform/program_dir.h"
#include "platform/settings.h"
#include "platform/sqlite_db.h"
#include "service/interval_timer.h"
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
    return kProgramFileName;
  }
}

}  // namespace

TDNSService::TDNSService(std::string programDirectory, std::chrono::milliseconds exportInterval)
    : programDirectory_(std::move(programDirectory)),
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
  dnsFileHandler_->SetServer(dnsServer_.get());
  exportDB_ = std::make_unique<IntervalTimer>(
      exportInterval, [this] { ExportDBTimer(); },
      [source = ProgramFileName()](const std::exception& e) {
        WriteEventLogError(e.what(), source);
      });
}

TDNSService::~TDNSService() {
  exportDB_.reset();
  dnsServer_->StopAndWait();
  // The handler detaches from the server before the server goes away.
  dnsFileHandler_.reset();
}

void TDNSService::ServiceStart() {
  // 1. The program directory is the current directory; the zone paths resolve against it.
  if (::chdir(programDirectory_.c_str()) != 0) {
    // Reported by nothing: the later steps fail on their own if it matters.
  }
  // 2, 3. Both databases, created when missing.
  {
    std::lock_guard<std::mutex> lock(databaseMutex_);
    qCon_.reset();
    qCon_ = std::make_unique<SqliteDatabase>(programDirectory_ + "/" + kQueryDatabaseFile);
    configCon_.reset();
    configCon_ = std::make_unique<SqliteDatabase>(programDirectory_ + "/" + kSettingsDatabaseFile);
  }
  // 4. The query buffer exists from construction.
  // 5-10. The settings.
  saveToDB_.store(ConfigTextToBool(get_val_from_config(kSaveToDbKey)), std::memory_order_release);
  dnsServer_->SetRootNameServers(SplitServerList(get_val_from_config(kDnsServersKey)));
  dnsServer_->SetUseCaching(ConfigTextToBool(get_val_from_config(kUseCachingKey)));
  dnsServer_->SetUseRecursiveQueries(ConfigTextToBool(get_val_from_config(kUseRecursiveKey)));
  dnsServer_->SetLocalBinding(get_val_from_config(kBindAddressKey));
  dnsServer_->SetPort(ConfigTextToPort(get_val_from_config(kPortNumberKey)));
  // 11. Relative zone folders, under the program directory.
  const std::string handed = std::string("Zones") + "/" + "Handed";
  const std::string cached = std::string("Zones") + "/" + "Cached";
  dnsFileHandler_->SetHandedZonesPath(handed);
  dnsFileHandler_->SetCachedZonesPath(cached);
  // 12. The folder holding each path's last element ("Zones"); failures are ignored.
  for (const auto& path : {handed, cached}) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  }
  // 13.
  dnsServer_->Start();
}

void TDNSService::ServiceStop() {
  // 1. Stop taking datagrams, and let the queries in progress finish, so that their rows are
  // buffered before the last export.
  dnsServer_->StopAndWait();
  // 2.
  ExportDBTimer();
  // 3.
  {
    std::lock_guard<std::mutex> lock(databaseMutex_);
    qCon_.reset();
    configCon_.reset();
  }
  // 4.
  PutLogMessage(kServerStoppedMessage);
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
    memData_.Append(std::time(nullptr), connection.PeerIP(),
                    RecordTypeToText(question.RecordType()), question.Name());
  } catch (...) {
    // A row that cannot be buffered is dropped; the query goes on unaffected.
  }
}

void TDNSService::ExportDBTimer() {
  std::lock_guard<std::mutex> lock(databaseMutex_);
  if (!qCon_)
    return;
  // Reported before the export, which throws while the database stays locked.
  if (const uint64_t dropped = memData_.TakeDroppedCount(); dropped > 0) {
    WriteEventLogError("Query log buffer full: " + std::to_string(dropped) + " query rows dropped");
  }
  memData_.Export(*qCon_, [this] { PutLogMessage(kExportErrorMessage); });
}

}  // namespace varnel
