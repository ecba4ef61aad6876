#include "dnsserver/dns_command.h"

#include <algorithm>
#include <chrono>
#include <typeinfo>
#include <utility>

#include "dnsmessage/dns_message.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "platform/socket_error.h"
#include "resolver/dns_query.h"

namespace varnel {

namespace {

// The query that goes upstream: the client's header flags and its question, nothing else
// (records we do not speak, such as an EDNS OPT record, would go out rebuilt as garbage).
std::unique_ptr<TclDnsMessage> UpstreamQuery(const TclDnsMessage& query) {
  auto upstream = std::make_unique<TclDnsMessage>();
  upstream->Header().Assign(query.Header());
  upstream->Queries().Add(query.Queries().Items(0).Clone());
  return upstream;
}

// The record as an object of its type's class, or nullptr. Every record class sets its own
// type code, so the class is looked at only for records of that code, and a record of
// exactly that class needs no dynamic_cast.
template <typename Record>
const Record* As(const TclDnsRecord& record, int recordType) {
  if (record.RecordType() != recordType) {
    return nullptr;
  }
  if (typeid(record) == typeid(Record)) {
    return static_cast<const Record*>(&record);
  }
  return dynamic_cast<const Record*>(&record);
}

// The list a lookup gathers handed records in: one of those each thread keeps with their
// storage between its queries, taken in turn by the lookups an alias nests (deeper ones get a
// list of their own). Emptied when the lookup ends, so no thread holds on to a zone.
class HandedRecordsList {
 public:
  HandedRecordsList() : list_(depth < kKept ? &kept[depth] : &own_) { ++depth; }
  ~HandedRecordsList() {
    list_->Clear();
    --depth;
  }
  HandedRecordsList(const HandedRecordsList&) = delete;
  HandedRecordsList& operator=(const HandedRecordsList&) = delete;
  TclDnsRecordList& operator*() const { return *list_; }

 private:
  static constexpr int kKept = 4;
  static thread_local TclDnsRecordList kept[kKept];
  static thread_local int depth;
  TclDnsRecordList own_;
  TclDnsRecordList* list_;
};

thread_local TclDnsRecordList HandedRecordsList::kept[HandedRecordsList::kKept];
thread_local int HandedRecordsList::depth = 0;

}  // namespace

TclDnsCommandInfo::TclDnsCommandInfo(int32_t code) : code_(code) {}

TclDnsCommandInfo::~TclDnsCommandInfo() = default;

TclDnsServer& TclDnsCommandInfo::OwningServer() const {
  if (server_ == nullptr) {
    throw std::logic_error("The command is not bound to a server");
  }
  return *server_;
}

void TclDnsCommandInfo::Execute(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                TclDnsMessage& response) {
  if (ExecuteLocal(connection, query, response) == TclDnsLocalResult::ResolveUpstream) {
    ExecuteUpstream(connection, query, response);
  }
}

TclDnsLocalResult TclDnsCommandInfo::ExecuteLocal(TclUdpUserConnection& connection,
                                                  const TclDnsMessage& query,
                                                  TclDnsMessage& response) {
  if (ProcessHandedRecords(connection, query.Queries().Items(0).Name(), response)) {
    OwningServer().Statistics().CountAnswer(TclDnsAnswerSource::Zone);
    return TclDnsLocalResult::Answered;
  }
  switch (LookUpCache(connection, query, response)) {
    case CacheLookup::Found:
      return TclDnsLocalResult::Answered;
    case CacheLookup::Miss:
      return TclDnsLocalResult::ResolveUpstream;
    case CacheLookup::NotFound:
      break;
  }
  ClearResponse(response);
  throw EclDnsServerError(DnsErrorNoSuchName);
}

void TclDnsCommandInfo::ExecuteUpstream(TclUdpUserConnection& connection,
                                        const TclDnsMessage& query, TclDnsMessage& response) {
  ExecuteUpstream(connection, query, response, nullptr, false);
}

bool TclDnsCommandInfo::ExecuteUpstream(TclUdpUserConnection& connection,
                                        const TclDnsMessage& query, TclDnsMessage& response,
                                        const TclDnsFirstExchange* first, bool only) {
  bool settled = true;
  if (!ResolveAndCache(connection, query, response, first, only, settled)) {
    if (!settled) {
      return false;
    }
    ClearResponse(response);
    throw EclDnsServerError(DnsErrorNoSuchName);
  }
  return true;
}

bool TclDnsCommandInfo::PrepareFirstExchange(const TclDnsMessage& query,
                                             TclDnsFirstExchange& first) {
  TclDnsServer& server = OwningServer();
  // A resolve handler, or a subclass that may override DoResolveCachedRecords, is asked on a
  // resolver thread first, as before: the reply loop is for the plain server only.
  if (!server.UseRecursiveQueries() || server.OnResolveCachedRecords() ||
      typeid(server) != typeid(TclDnsServer)) {
    return false;
  }
  const std::vector<std::string> upstreamServers = server.RootNameServers();
  if (upstreamServers.empty()) {
    return false;
  }
  try {
    TclDnsQuery client;
    client.SetServer(upstreamServers.front());
    // Kept with the exchange: the resolution goes on with this message and its requests.
    std::shared_ptr<const TclDnsMessage> upstream = UpstreamQuery(query);
    if (!client.PrepareFirstExchange(*upstream, first)) {
      return false;
    }
    first.query = std::move(upstream);
    return true;
  } catch (const std::exception&) {
    return false;  // the resolver thread meets the same failure and answers it
  }
}

bool TclDnsCommandInfo::ProcessHandedRecords(TclUdpUserConnection& connection,
                                             const std::string& name, TclDnsMessage& response) {
  std::vector<std::string> visitedNames;
  return ProcessHandedRecords(connection, name, response, visitedNames);
}

bool TclDnsCommandInfo::ProcessHandedRecords(TclUdpUserConnection& connection,
                                             const std::string& name, TclDnsMessage& response,
                                             std::vector<std::string>& visitedNames) {
  ClearResponse(response);
  const HandedRecordsList list;
  TclDnsRecordList& records = *list;
  // The name itself, then each shorter suffix, never the root.
  std::string suffix;
  size_t suffixStart = 0;
  bool zoneFound = false;
  while (true) {
    records.Clear();
    OwningServer().DoGetHandedRecords(connection, suffixStart == 0 ? name : suffix, records);
    if (records.Count() > 0) {
      zoneFound = true;
      break;
    }
    const size_t dot = NextDot(name, suffixStart);
    if (dot + 1 >= name.size()) {
      break;
    }
    suffixStart = dot + 1;
    suffix.assign(name, suffixStart);
  }
  if (!zoneFound) {
    return false;
  }

  const TclDnsRecord* soa = records.ItemByType(DnsTypeSOA);
  response.Header().SetIsAuthoritativeAnswer(soa != nullptr);
  if (soa != nullptr) {
    bool result = false;
    // The records of the asked name, in file order (by the zone's index where the list has
    // one).
    for (const TclDnsRecord& record : records.WithName(name)) {
      if (record.RecordType() == code_) {
        response.Answers().AddCopy(records, record);
        result = true;
        continue;
      }
      const auto* alias = As<TclDnsCNAMERecord>(record, DnsTypeCNAME);
      if (alias == nullptr) {
        continue;
      }
      // The names of the chain so far, this one included, are only gathered once an alias
      // is followed.
      visitedNames.push_back(LowerAscii(name));
      const std::string target = LowerAscii(alias->PrimaryName());
      if (std::find(visitedNames.begin(), visitedNames.end(), target) != visitedNames.end()) {
        // An alias loop ends like an alias leading outside every handed zone.
        ClearResponse(response);
        return false;
      }
      result = ProcessHandedRecords(connection, alias->PrimaryName(), response, visitedNames);
      if (response.Answers().Count() > 0) {
        response.Answers().Insert(0, alias->Clone());
      }
      return result;
    }
    if (result) {
      AddExtraRecords(records, response);
    } else {
      response.NameServers().AddCopy(records, *soa);
    }
  } else {
    AddAuthorityRecords(records, response);
  }
  return response.Answers().Count() > 0 || response.NameServers().Count() > 0;
}

bool TclDnsCommandInfo::ProcessCachedRecords(TclUdpUserConnection& connection,
                                             const TclDnsMessage& query, TclDnsMessage& response) {
  switch (LookUpCache(connection, query, response)) {
    case CacheLookup::Found:
      return true;
    case CacheLookup::NotFound:
      return false;
    case CacheLookup::Miss:
      break;
  }
  return ResolveAndCache(connection, query, response);
}

TclDnsCommandInfo::CacheLookup TclDnsCommandInfo::LookUpCache(TclUdpUserConnection& connection,
                                                              const TclDnsMessage& query,
                                                              TclDnsMessage& response) {
  TclDnsServer& server = OwningServer();
  const TclDnsRecord& question = query.Queries().Items(0);
  response.Header().SetIsAuthoritativeAnswer(false);
  ClearResponse(response);
  if (!server.UseCaching()) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  std::unique_ptr<TclDnsCacheEntry> cacheEntry;
  server.DoGetCachedRecords(connection, question.Name(), question.RecordType(), cacheEntry);
  if (cacheEntry && cacheEntry->IsExpired(server.MaxCacheTTL())) {
    server.DoDeleteCachedRecords(connection, question.Name(), question.RecordType());
    cacheEntry.reset();
  }
  if (cacheEntry) {
    // The entry is this step's: its records move, not copied, and the emptied entry is kept
    // for the thread's next cache answer.
    MoveCacheEntry(*cacheEntry, response);
    TclDnsCacheEntry::Recycle(std::move(cacheEntry));
    server.Statistics().CountAnswer(TclDnsAnswerSource::Cache);
    return CacheLookup::Found;
  }
  return server.UseRecursiveQueries() ? CacheLookup::Miss : CacheLookup::NotFound;
}

bool TclDnsCommandInfo::ResolveAndCache(TclUdpUserConnection& connection,
                                        const TclDnsMessage& query, TclDnsMessage& response) {
  bool settled = true;
  return ResolveAndCache(connection, query, response, nullptr, false, settled);
}

bool TclDnsCommandInfo::ResolveAndCache(TclUdpUserConnection& connection,
                                        const TclDnsMessage& query, TclDnsMessage& response,
                                        const TclDnsFirstExchange* first, bool only,
                                        bool& settled) {
  const TclDnsRecord& question = query.Queries().Items(0);
  response.Header().SetIsAuthoritativeAnswer(false);
  ClearResponse(response);
  std::unique_ptr<TclDnsMessage> upstream = ResolveRecursive(connection, query, first, only);
  if (only && !upstream) {
    settled = false;
    return false;
  }
  if (!upstream || (upstream->Answers().Count() == 0 && upstream->NameServers().Count() == 0)) {
    return false;
  }
  // A record that parses need not build again (a TXT record with an empty string does not).
  // Cached, such an entry would fail every answer until it expired: the reply is refused
  // unless it builds, and nothing of it is kept.
  TclByteArray rebuilt;
  try {
    upstream->Build(rebuilt);
  } catch (const EclDnsError&) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  // The entry is loaded from the upstream message, which is freed right after: the records
  // move into it, and after the add event (whose handler copies what it keeps) on into the
  // response.
  auto cacheEntry = std::make_unique<TclDnsCacheEntry>();
  cacheEntry->SetName(question.Name());
  cacheEntry->SetRecordType(question.RecordType());
  cacheEntry->Answers() = std::move(upstream->Answers());
  cacheEntry->NameServers() = std::move(upstream->NameServers());
  cacheEntry->AdditionalRecords() = std::move(upstream->AdditionalRecords());
  OwningServer().DoAddCachedRecords(connection, question.Name(), question.RecordType(),
                                    *cacheEntry);
  MoveCacheEntry(*cacheEntry, response);
  OwningServer().Statistics().CountAnswer(TclDnsAnswerSource::Upstream);
  return true;
}

std::unique_ptr<TclDnsMessage> TclDnsCommandInfo::ResolveRecursive(TclUdpUserConnection& connection,
                                                                   const TclDnsMessage& query) {
  return ResolveRecursive(connection, query, nullptr, false);
}

std::unique_ptr<TclDnsMessage> TclDnsCommandInfo::ResolveRecursive(TclUdpUserConnection& connection,
                                                                   const TclDnsMessage& query,
                                                                   const TclDnsFirstExchange* first,
                                                                   bool only) {
  TclDnsServer& server = OwningServer();
  if (!server.UseRecursiveQueries()) {
    return nullptr;
  }
  const TclDnsRecord& question = query.Queries().Items(0);
  auto result = std::make_unique<TclDnsMessage>();
  // A first exchange made elsewhere was prepared only where no handler resolves.
  if (first == nullptr) {
    bool handled = false;
    server.DoResolveCachedRecords(connection, question.Name(), question.RecordType(), *result,
                                  handled);
    if (handled) {
      return result;
    }
  }
  // The message the first exchange was built from, where there is one: the same question.
  std::unique_ptr<TclDnsMessage> built;
  const TclDnsMessage& upstreamQuery =
      first != nullptr && first->query ? *first->query : *(built = UpstreamQuery(query));
  TclDnsQuery client;
  client.SetMaxRecursiveQueries(server.MaxRecursiveQueries());
  // The stop ends the exchanges wherever they wait.
  client.SetCancelSignal(&server.ResolutionStopSignal());
  client.SetFirstExchange(first, only);
  TclDnsServerStatistics& statistics = server.Statistics();
  if (only) {
    // The first server's reply alone, as the loop below would take it; anything else is left
    // to the run that may wait, which counts it.
    client.SetServer(first->server);
    client.SetUseRecursiveQueries(true);
    client.SetAutodetectServer(false);
    try {
      client.Resolve(upstreamQuery, *result);
    } catch (...) {
      return nullptr;
    }
    statistics.CountUpstreamResolution(true, std::chrono::steady_clock::now() - first->started);
    return result;
  }
  // Whether some upstream server gave a definite answer: a reply, or "No such name". When
  // every server failed (no reply, unreachable, or another error code), the client must
  // hear "Server failure", not that the name does not exist: a client that hears "No such
  // name" gives up instead of asking its next resolver.
  const std::vector<std::string> upstreamServers = server.RootNameServers();
  // Read once per upstream resolution, never for answers from zones or the cache.
  const auto started = first != nullptr ? first->started : std::chrono::steady_clock::now();
  bool answered = false;
  for (const std::string& upstreamServer : upstreamServers) {
    client.SetServer(upstreamServer);
    client.SetUseRecursiveQueries(true);
    client.SetAutodetectServer(false);
    try {
      client.Resolve(upstreamQuery, *result);
      answered = true;
      break;
    } catch (const EclDnsError& error) {
      // A parsed reply with an error code: kept in result; ask the next server.
      if (error.ErrorCode() == DnsErrorNoSuchName) {
        answered = true;
      } else {
        statistics.CountUpstreamServerFailure();
      }
    } catch (const EclResolutionTimeout&) {
      // The resolution's time is up: the next servers would fail at once as well.
      statistics.CountUpstreamServerFailure();
      break;
    } catch (const EclOperationCancelled&) {
      throw;  // the server stops: no further server is asked
    } catch (const EclSocketError&) {
      // This server failed (no reply or unreachable): ask the next one.
      statistics.CountUpstreamServerFailure();
    }
  }
  if (!upstreamServers.empty()) {
    statistics.CountUpstreamResolution(answered, std::chrono::steady_clock::now() - started);
  }
  if (!answered && !upstreamServers.empty()) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  return result;
}

void TclDnsCommandInfo::AddGlueRecord(const std::string& name, const TclDnsRecordList& records,
                                      TclDnsMessage& response) {
  if (const TclDnsRecord* glue = records.FindItem(name, DnsTypeA)) {
    response.AdditionalRecords().AddCopy(records, *glue);
  }
}

void TclDnsCommandInfo::ClearResponse(TclDnsMessage& response) {
  response.Answers().Clear();
  response.NameServers().Clear();
  response.AdditionalRecords().Clear();
}

void TclDnsCommandInfo::AssignCacheEntry(const TclDnsCacheEntry& cacheEntry,
                                         TclDnsMessage& response) {
  response.Answers().Assign(cacheEntry.Answers());
  response.NameServers().Assign(cacheEntry.NameServers());
  response.AdditionalRecords().Assign(cacheEntry.AdditionalRecords());
}

void TclDnsCommandInfo::MoveCacheEntry(TclDnsCacheEntry& cacheEntry, TclDnsMessage& response) {
  // Swapped: the entry gets the response's lists, emptied before, with their storage.
  std::swap(response.Answers(), cacheEntry.Answers());
  std::swap(response.NameServers(), cacheEntry.NameServers());
  std::swap(response.AdditionalRecords(), cacheEntry.AdditionalRecords());
}

void TclDnsCommandInfo::AddAuthorityRecords(const TclDnsRecordList& records,
                                            TclDnsMessage& response) {
  for (const TclDnsRecord& record : records.WithType(DnsTypeNS)) {
    if (const auto* ns = As<TclDnsNSRecord>(record, DnsTypeNS)) {
      response.NameServers().AddCopy(records, *ns);
      AddGlueRecord(ns->NameServer(), records, response);
    }
  }
}

TclDnsACommandInfo::TclDnsACommandInfo() : TclDnsCommandInfo(DnsTypeA) {}

void TclDnsACommandInfo::AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) {
  AddAuthorityRecords(records, response);
}

TclDnsNSCommandInfo::TclDnsNSCommandInfo() : TclDnsCommandInfo(DnsTypeNS) {}

void TclDnsNSCommandInfo::AddExtraRecords(const TclDnsRecordList& records,
                                          TclDnsMessage& response) {
  for (const TclDnsRecord& record : records.WithType(DnsTypeNS)) {
    if (const auto* ns = As<TclDnsNSRecord>(record, DnsTypeNS)) {
      AddGlueRecord(ns->NameServer(), records, response);
    }
  }
}

TclDnsCNAMECommandInfo::TclDnsCNAMECommandInfo() : TclDnsCommandInfo(DnsTypeCNAME) {}

void TclDnsCNAMECommandInfo::AddExtraRecords(const TclDnsRecordList& records,
                                             TclDnsMessage& response) {
  // The answers are walked by index: the authority step adds to other sections only.
  const TclDnsRecordList& answers = response.Answers();
  for (int i = 0; i < answers.Count(); ++i) {
    const auto* alias = As<TclDnsCNAMERecord>(answers.Items(i), DnsTypeCNAME);
    if (alias != nullptr && records.ItemByName(alias->PrimaryName()) != nullptr) {
      AddAuthorityRecords(records, response);
    }
  }
}

TclDnsSOACommandInfo::TclDnsSOACommandInfo() : TclDnsCommandInfo(DnsTypeSOA) {}

void TclDnsSOACommandInfo::AddExtraRecords(const TclDnsRecordList& records,
                                           TclDnsMessage& response) {
  for (const TclDnsRecord& record : std::as_const(response.Answers())) {
    if (const auto* soa = As<TclDnsSOARecord>(record, DnsTypeSOA)) {
      AddGlueRecord(soa->PrimaryNameServer(), records, response);
      return;
    }
  }
}

TclDnsPTRCommandInfo::TclDnsPTRCommandInfo() : TclDnsCommandInfo(DnsTypePTR) {}

void TclDnsPTRCommandInfo::AddExtraRecords(const TclDnsRecordList& records,
                                           TclDnsMessage& response) {
  AddAuthorityRecords(records, response);
}

TclDnsMXCommandInfo::TclDnsMXCommandInfo() : TclDnsCommandInfo(DnsTypeMX) {}

void TclDnsMXCommandInfo::AddExtraRecords(const TclDnsRecordList& records,
                                          TclDnsMessage& response) {
  const TclDnsRecordList& answers = response.Answers();
  for (int i = 0; i < answers.Count(); ++i) {
    if (const auto* mx = As<TclDnsMXRecord>(answers.Items(i), DnsTypeMX)) {
      AddGlueRecord(mx->MailServer(), records, response);
    }
  }
  AddAuthorityRecords(records, response);
}

TclDnsTXTCommandInfo::TclDnsTXTCommandInfo() : TclDnsCommandInfo(DnsTypeTXT) {}

void TclDnsTXTCommandInfo::AddExtraRecords(const TclDnsRecordList& records,
                                           TclDnsMessage& response) {
  AddAuthorityRecords(records, response);
}

}  // namespace varnel
