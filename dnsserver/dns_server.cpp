#include "dnsserver/dns_server.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "dnsmessage/dns_message.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_command_list.h"
#include "dnsserver/internal/client_access.h"
#include "dnsserver/internal/rate_limiter.h"
#include "dnsserver/internal/resolution_pool.h"
#include "resolver/dns_query.h"
#include "transport/udp_exchange_loop.h"

namespace varnel {

namespace {

constexpr int kDnsPort = 53;
// Forwarded misses waiting in the reply loop at most (each holds a socket); the resolver
// slots bound them first.
constexpr size_t kMaxForwardsWaiting = 1024;
// Reply loops at most: one per CPU the process may run on, as the receiver threads.
constexpr int kMaxReplyLoops = 8;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxUdpResponse = 512;
// A message over TCP carries its length in two bytes.
constexpr size_t kMaxStreamResponse = 65535;
// The TC bit of the flags word (0x0200), in the wire form's third byte.
constexpr size_t kFlagsHighByte = 2;
constexpr uint8_t kTruncatedBit = 0x02;
// EDNS (RFC 6891): the UDP payload size we advertise, which is also the most a response over
// UDP may take whatever the client advertises; the wire size of our OPT record (root owner,
// fixed fields, no options); the extended response code "bad version".
constexpr int kEdnsPayloadSize = 1232;
constexpr size_t kOptRecordSize = 11;
constexpr int kDnsErrorBadVersion = 16;

// QueryOpt past its quick test.
const TclDnsOptRecord* FindQueryOpt(const TclDnsMessage& query) {
  const TclDnsOptRecord* found = nullptr;
  for (const TclDnsRecord& record : query.AdditionalRecords()) {
    if (record.RecordType() == DnsTypeOPT) {
      if (found != nullptr || !record.Name().empty()) {
        return nullptr;
      }
      found = dynamic_cast<const TclDnsOptRecord*>(&record);
    }
  }
  return found;
}

// The query's OPT record when it holds exactly one, owned by the root, in the additional
// section; the response then carries one of ours. Otherwise none. Most queries hold no
// additional record at all, and for them this is one test.
inline const TclDnsOptRecord* QueryOpt(const TclDnsMessage& query) {
  return query.AdditionalRecords().Count() == 0 ? nullptr : FindQueryOpt(query);
}

// Raises "Format error" for more than one OPT record, one outside the additional section or
// one not owned by the root, and "bad version" for an EDNS version above 0.
void CheckEdnsRecords(const TclDnsMessage& query) {
  int count = 0;
  for (const TclDnsRecordList* section : {&query.Answers(), &query.NameServers()}) {
    for (const TclDnsRecord& record : *section) {
      if (record.RecordType() == DnsTypeOPT) {
        throw EclDnsServerError(DnsErrorFormat);
      }
    }
  }
  for (const TclDnsRecord& record : query.AdditionalRecords()) {
    if (record.RecordType() == DnsTypeOPT) {
      if (++count > 1 || !record.Name().empty()) {
        throw EclDnsServerError(DnsErrorFormat);
      }
      const auto* opt = dynamic_cast<const TclDnsOptRecord*>(&record);
      if (opt != nullptr && opt->Version() > 0) {
        throw EclDnsServerError(kDnsErrorBadVersion);
      }
    }
  }
}

// CheckEdnsRecords for a query that holds records besides its question.
inline void CheckEdns(const TclDnsMessage& query) {
  if (query.Answers().Count() != 0 || query.NameServers().Count() != 0 ||
      query.AdditionalRecords().Count() != 0) {
    CheckEdnsRecords(query);
  }
}

// True when the response's last record is an OPT record (ours, put there by AddResponseOpt).
bool EndsWithOpt(const TclDnsMessage& response) {
  const TclDnsRecordList& additional = response.AdditionalRecords();
  return additional.Count() > 0 &&
         additional.Items(additional.Count() - 1).RecordType() == DnsTypeOPT;
}

// Puts our OPT record last in the response's additional section (replacing one put there
// before): version 0, payload 1232, DO clear, no options, and the upper bits of the response
// code.
void AppendResponseOpt(TclDnsMessage& response) {
  TclDnsRecordList& additional = response.AdditionalRecords();
  if (EndsWithOpt(response)) {
    additional.Delete(additional.Count() - 1);
  }
  auto opt = std::make_unique<TclDnsOptRecord>();
  opt->SetUdpPayloadSize(kEdnsPayloadSize);
  opt->SetFields(response.Header().ResponseCode(), 0);
  additional.Add(std::move(opt));
}

// AppendResponseOpt when the query carried an OPT record.
inline void AddResponseOpt(const TclDnsMessage& query, TclDnsMessage& response) {
  if (QueryOpt(query) != nullptr) {
    AppendResponseOpt(response);
  }
}

uint16_t Read16(const TclByteArray& stream, size_t index) {
  return static_cast<uint16_t>(stream[index] << 8 | stream[index + 1]);
}

void Write16(TclByteArray& stream, size_t index, int value) {
  stream[index] = static_cast<uint8_t>(value >> 8);
  stream[index + 1] = static_cast<uint8_t>(value);
}

// Cuts a built response that ends with our OPT record to at most `limit` bytes: the whole
// entries that fit before the OPT record, then the OPT record, with counts of what is kept.
// A client that reads EDNS finds the OPT record and TC, and asks again over TCP. The names
// were written in full (no compression pointers), so each entry's end is found by walking.
void CutKeepingOpt(TclByteArray& stream, size_t limit) {
  const size_t optStart = stream.size() - kOptRecordSize;
  const size_t room = limit - kOptRecordSize;
  constexpr size_t kCountsAt = 4;
  constexpr int kSections = 4;  // question, answer, authority, additional
  int totals[kSections];
  for (int section = 0; section < kSections; ++section) {
    totals[section] = Read16(stream, kCountsAt + 2 * static_cast<size_t>(section));
  }
  --totals[kSections - 1];  // the OPT record itself
  int kept[kSections] = {};
  size_t keptEnd = kHeaderSize;
  size_t index = kHeaderSize;
  bool full = false;
  for (int section = 0; section < kSections && !full; ++section) {
    for (int i = 0; i < totals[section]; ++i) {
      while (index < optStart && stream[index] != 0) {
        index += 1 + stream[index];
      }
      index += 1 + 4;  // the name's zero byte, type and class
      if (section > 0 && index + 6 <= optStart) {
        index += 6 + Read16(stream, index + 4);  // TTL, RDLENGTH and RDATA
      }
      if (index > room || index > optStart) {
        full = true;
        break;
      }
      keptEnd = index;
      ++kept[section];
    }
  }
  std::copy(stream.begin() + static_cast<std::ptrdiff_t>(optStart), stream.end(),
            stream.begin() + static_cast<std::ptrdiff_t>(keptEnd));
  stream.resize(keptEnd + kOptRecordSize);
  ++kept[kSections - 1];
  for (int section = 0; section < kSections; ++section) {
    Write16(stream, kCountsAt + 2 * static_cast<size_t>(section), kept[section]);
  }
}

// Builds the message into `stream`; false when a record cannot be encoded (nothing built).
bool TryBuild(TclDnsMessage& message, TclByteArray& stream) {
  try {
    message.Build(stream);
    return true;
  } catch (const EclDnsError&) {
    return false;
  }
}

// The message objects of this thread kept between its datagrams, emptied but with the
// storage of their sections: an answer from zones or the cache then allocates no message. A
// message handed on to a resolver thread is not given back, and a new one takes its place.
struct SpareMessages {
  std::unique_ptr<TclDnsMessage> query;
  std::unique_ptr<TclDnsMessage> response;
};
thread_local SpareMessages spareMessages;

std::unique_ptr<TclDnsMessage> TakeSpare(std::unique_ptr<TclDnsMessage>& spare) {
  return spare ? std::move(spare) : std::make_unique<TclDnsMessage>();
}

// Gives the datagram step's messages back to the thread's spares when it ends.
class SpareReturn {
 public:
  SpareReturn(std::unique_ptr<TclDnsMessage>& query, std::unique_ptr<TclDnsMessage>& response)
      : query_(query), response_(response) {}
  ~SpareReturn() {
    Return(query_, spareMessages.query);
    Return(response_, spareMessages.response);
  }
  SpareReturn(const SpareReturn&) = delete;
  SpareReturn& operator=(const SpareReturn&) = delete;

 private:
  static void Return(std::unique_ptr<TclDnsMessage>& message,
                     std::unique_ptr<TclDnsMessage>& spare) {
    if (message && !spare) {
      message->Reset();
      spare = std::move(message);
    }
  }

  std::unique_ptr<TclDnsMessage>& query_;
  std::unique_ptr<TclDnsMessage>& response_;
};

// The buffer the responses of this thread are built in, kept between its datagrams.
thread_local TclByteArray spareStream;

// What a miss carries from its receive to its response: its command, the connection to answer
// on, both messages, and the first upstream exchange once the reply loop made it.
struct MissState {
  TclDnsCommandInfo& command;
  std::shared_ptr<TclUdpUserConnection> connection;
  std::unique_ptr<TclDnsMessage> query;
  std::unique_ptr<TclDnsMessage> response;
  std::unique_ptr<TclDnsFirstExchange> first;

  // Gives the messages back to the caller.
  void TakeMessages(std::unique_ptr<TclDnsMessage>& takenQuery,
                    std::unique_ptr<TclDnsMessage>& takenResponse) {
    takenQuery = std::move(query);
    takenResponse = std::move(response);
  }
};

}  // namespace

// A question whose answer must come from upstream servers, with everything its response needs
// once the resolution ends on a resolver thread; with the first exchange when the reply loop
// made it.
class TclDnsServer::PendingQuery : public TclDnsResolutionJob {
 public:
  PendingQuery(TclDnsServer& server, TclDnsCommandInfo& command,
               std::shared_ptr<TclUdpUserConnection> connection,
               std::unique_ptr<TclDnsMessage> query, std::unique_ptr<TclDnsMessage> response,
               std::unique_ptr<TclDnsFirstExchange> first = nullptr)
      : server_(server),
        miss_{command, std::move(connection), std::move(query), std::move(response),
              std::move(first)} {}
  PendingQuery(TclDnsServer& server, MissState miss) : server_(server), miss_(std::move(miss)) {}

  // Gives the messages back when the job was not taken.
  void TakeMessages(std::unique_ptr<TclDnsMessage>& query,
                    std::unique_ptr<TclDnsMessage>& response) {
    miss_.TakeMessages(query, response);
  }
  void PutMessages(std::unique_ptr<TclDnsMessage>& query,
                   std::unique_ptr<TclDnsMessage>& response) {
    miss_.query = std::move(query);
    miss_.response = std::move(response);
  }
  // Not yet under way: its first exchange may still be made by the reply loop.
  bool IsFresh() const { return !miss_.first; }
  TclDnsCommandInfo& Command() const { return miss_.command; }
  const std::shared_ptr<TclUdpUserConnection>& Connection() const { return miss_.connection; }
  TclDnsMessage* Query() const { return miss_.query.get(); }
  TclDnsMessage* Response() const { return miss_.response.get(); }

  void Run() noexcept override {
    bool sent = false;
    try {
      miss_.command.ExecuteUpstream(*miss_.connection, *miss_.query, *miss_.response,
                                    miss_.first.get(), false);
      server_.SendResponseNoting(*miss_.connection, *miss_.query, *miss_.response, sent);
    } catch (const EclOperationCancelled&) {
      // The server stops: the resolution is cut short and goes unanswered, like the misses
      // still waiting for a thread (the socket closes with the stop).
    } catch (...) {
      server_.AnswerFailure(*miss_.connection, miss_.query.get(), miss_.response.get(), !sent,
                            std::current_exception());
    }
  }

 private:
  TclDnsServer& server_;
  MissState miss_;
};

// A miss whose first upstream exchange waits in the reply loop. It holds a resolver slot of
// the pool from the send until it is answered or handed to a resolver thread.
class TclDnsServer::ForwardedQuery : public TclUdpExchange {
 public:
  ForwardedQuery(TclDnsServer& server, TclDnsCommandInfo& command,
                 std::shared_ptr<TclUdpUserConnection> connection,
                 std::unique_ptr<TclDnsMessage> query, std::unique_ptr<TclDnsMessage> response,
                 std::unique_ptr<TclDnsFirstExchange> first)
      : server_(server),
        miss_{command, std::move(connection), std::move(query), std::move(response),
              std::move(first)} {}
  // A miss dropped unanswered (the stop) gives its slot back.
  ~ForwardedQuery() override {
    if (holdsSlot_) {
      server_.resolutionPool_->ReturnSlot();
    }
  }
  ForwardedQuery(const ForwardedQuery&) = delete;
  ForwardedQuery& operator=(const ForwardedQuery&) = delete;

  const TclDnsFirstExchange& First() const { return *miss_.first; }
  void SetHoldsSlot(bool value) { holdsSlot_ = value; }
  // Gives the messages back when the loop did not take the exchange.
  void TakeMessages(std::unique_ptr<TclDnsMessage>& query,
                    std::unique_ptr<TclDnsMessage>& response) {
    miss_.TakeMessages(query, response);
  }

  bool IsReply(const uint8_t* data, size_t size) const override {
    return TclDnsQuery::IsReplyTo(miss_.first->request, data, size);
  }

  void Finished(TclByteArray reply, std::exception_ptr failure) noexcept override {
    miss_.first->reply = std::move(reply);
    miss_.first->failure = std::move(failure);
    if (!miss_.first->failure && Settle()) {
      // Answered: the slot goes on to the next miss waiting for one.
      holdsSlot_ = false;
      server_.PassSlot();
      return;
    }
    // A failure, or a reply that needs more exchanges (another server, EDNS off, TCP,
    // referrals): a resolver thread goes on from this exchange, in this miss's slot.
    std::unique_ptr<TclDnsResolutionJob> job =
        std::make_unique<PendingQuery>(server_, std::move(miss_));
    holdsSlot_ = false;
    try {
      if (server_.resolutionPool_->Resume(job)) {
        return;
      }
      // The server stops: dropped unanswered, as the misses still queued.
    } catch (...) {
      auto& pending = static_cast<PendingQuery&>(*job);
      server_.AnswerFailure(*pending.Connection(), pending.Query(), pending.Response(), true,
                            std::current_exception());
    }
  }

 private:
  // Answers from the first exchange's reply when that alone settles the question (or fails
  // it for good); false when the resolution needs more.
  bool Settle() noexcept {
    bool sent = false;
    try {
      if (!miss_.command.ExecuteUpstream(*miss_.connection, *miss_.query, *miss_.response,
                                         miss_.first.get(), true)) {
        return false;
      }
      server_.SendResponseNoting(*miss_.connection, *miss_.query, *miss_.response, sent);
    } catch (...) {
      server_.AnswerFailure(*miss_.connection, miss_.query.get(), miss_.response.get(), !sent,
                            std::current_exception());
    }
    return true;
  }

  TclDnsServer& server_;
  MissState miss_;
  bool holdsSlot_ = false;
};

TclDnsServer::TclDnsServer()
    : commands_(std::make_unique<TclDnsCommandList>(*this)),
      rootNameServers_(DefaultRootNameServers()),
      resolutionPool_(std::make_unique<TclDnsResolutionPool>()),
      replyLoops_(ReplyLoopCount()),
      rateLimiter_(std::make_unique<TclDnsRateLimiter>()) {
  for (auto& loop : replyLoops_) {
    loop = std::make_unique<TclUdpExchangeLoop>(kMaxForwardsWaiting);
  }
  SetAllowedClients({kLocalClients});
  SetPort(kDnsPort);
  SetTcpEnabled(true);
  resolutionPool_->SetOnDropped([this](uint64_t count) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Overload: %llu queries dropped after waiting longer than %lld ms for a "
                  "resolver thread",
                  static_cast<unsigned long long>(count),
                  static_cast<long long>(TclDnsResolutionPool::MaxQueueAge.count()));
    ReportServerError(EclUdpServerError(text, kUdpServerDatagramsDropped));
  });
}

TclDnsServer::~TclDnsServer() {
  // No worker may still run a query, and no resolution, when the commands go away.
  StopAndWait();
  StopReplyLoops();
  resolutionPool_->Stop();
}

std::vector<std::string> TclDnsServer::RootNameServers() const {
  std::lock_guard lock(rootNameServersMutex_);
  return rootNameServers_;
}

void TclDnsServer::SetRootNameServers(const std::vector<std::string>& value) {
  std::lock_guard lock(rootNameServersMutex_);
  rootNameServers_ = value;
}

std::vector<std::string> TclDnsServer::AllowedClients() const {
  std::lock_guard lock(accessMutex_);
  return allowedClients_;
}

void TclDnsServer::SetAllowedClients(const std::vector<std::string>& value) {
  auto access = std::make_unique<TclClientAccess>(value);
  std::lock_guard lock(accessMutex_);
  accessLists_.push_back(std::move(access));
  access_.store(accessLists_.back().get(), std::memory_order_release);
  allowedClients_ = value;
}

std::string TclDnsServer::AllowedClientsText() const {
  return access_.load(std::memory_order_acquire)->Text();
}

void TclDnsServer::SetResolverThreadCount(int value) {
  if (value >= 1) {
    resolverThreadCount_ = value;
  }
}

uint64_t TclDnsServer::ResolverDroppedCount() const {
  return resolutionPool_->DroppedExpiredCount();
}

void TclDnsServer::SetResolverQueueSize(int value) {
  if (value >= 1) {
    resolverQueueSize_ = value;
  }
}

std::vector<std::string> TclDnsServer::DefaultRootNameServers() {
  return {"a.root-servers.net", "b.root-servers.net", "c.root-servers.net", "d.root-servers.net",
          "e.root-servers.net", "f.root-servers.net", "g.root-servers.net", "h.root-servers.net",
          "i.root-servers.net", "j.root-servers.net", "k.root-servers.net", "l.root-servers.net",
          "m.root-servers.net"};
}

void TclDnsServer::RegisterCommandsOnce() const {
  std::call_once(commandsOnce_, [this] {
    // The list is the server's own state; registering fills it once, at its first use, where
    // the virtual call reaches an override (in the constructor it would not).
    const_cast<TclDnsServer*>(this)->RegisterCommands();
    commandsRegistered_.store(true, std::memory_order_release);
  });
}

void TclDnsServer::RegisterCommands() {
  commands_->Add(std::make_unique<TclDnsACommandInfo>());
  commands_->Add(std::make_unique<TclDnsNSCommandInfo>());
  commands_->Add(std::make_unique<TclDnsCNAMECommandInfo>());
  commands_->Add(std::make_unique<TclDnsSOACommandInfo>());
  commands_->Add(std::make_unique<TclDnsPTRCommandInfo>());
  commands_->Add(std::make_unique<TclDnsMXCommandInfo>());
  commands_->Add(std::make_unique<TclDnsTXTCommandInfo>());
}

void TclDnsServer::DoReadPacket(TclUdpUserConnection& connection, const TclByteArray& data) {
  TclUdpServer::DoReadPacket(connection, data);
  ProcessQuery(connection, data);
}

std::unique_ptr<TclUdpUserConnection> TclDnsServer::CreateDefaultConnection() {
  return std::make_unique<TclUdpUserConnection>();
}

void TclDnsServer::DoStart() {
  EnsureCommands();
  TclUdpServer::DoStart();
}

void TclDnsServer::DoRunEnded() {
  // The socket and the TCP connections are closed: no answer could leave any more. The
  // resolutions in progress end their upstream waits at once, the misses still queued are
  // dropped, and every resolver thread is joined, so that no event fires after the stop.
  resolutionStop_.Raise();
  StopReplyLoops();
  resolutionPool_->Stop();
  resolutionStop_.Reset();
  TclUdpServer::DoRunEnded();
}

void TclDnsServer::ProcessQuery(TclUdpUserConnection& connection, const TclByteArray& source) {
  EnsureCommands();
  std::unique_ptr<TclDnsMessage> query = TakeSpare(spareMessages.query);
  std::unique_ptr<TclDnsMessage> response = TakeSpare(spareMessages.response);
  const SpareReturn spareReturn(query, response);
  // Set once the response datagram has left: a failure after that (in OnSendResponse) is
  // reported, never answered with a second datagram.
  bool sent = false;
  try {
    try {
      query->Parse(source);
    } catch (...) {
      statistics_.CountUnreadableQuery(connection.IsStream());
      throw;
    }
    statistics_.CountQuery(connection.IsStream(), query->Queries().Count() > 0
                                                      ? query->Queries().Items(0).RecordType()
                                                      : -1);
    if (!access_.load(std::memory_order_acquire)->Allows(connection.Peer().address)) {
      if (!query->Header().IsQuery()) {
        return;
      }
      // Refused before any event: a client outside fills no query log and reaches no zone,
      // cache or upstream server. Answered here rather than by throwing, so that a flood of
      // refused queries costs no exception each; a failure while sending the refusal counts
      // as after the send (reported, never answered again).
      refusedClientCount_.fetch_add(1, std::memory_order_relaxed);
      sent = true;
      SendErrorResponse(connection, *query, *response, DnsErrorRefused);
      return;
    }
    DoReceiveQuery(connection, *query);
    if (!query->Header().IsQuery()) {
      // A response (QR set) is never answered: two servers that answer each other's
      // responses would send datagrams back and forth without end, started by one forged
      // datagram.
      return;
    }
    CheckEdns(*query);
    CheckQuery(*query);
    TclDnsCommandInfo* command = commands_->CommandByCode(query->Queries().Items(0).RecordType());
    if (command == nullptr) {
      throw EclDnsServerError(DnsErrorNotImplemented);
    }
    InitResponse(*query, *response);
    if (command->ExecuteLocal(connection, *query, *response) ==
        TclDnsLocalResult::ResolveUpstream) {
      // The upstream wait runs in the reply loop or on a resolver thread, which sends the
      // response when it ends.
      if (ForwardAtOnce(connection, *command, query, response) ||
          QueueResolution(connection, *command, query, response)) {
        return;
      }
      // Every resolver thread is busy and the queue is full: refuse this miss at once.
      throw EclDnsServerError(DnsErrorServerFailure);
    }
    SendResponseNoting(connection, *query, *response, sent);
  } catch (...) {
    // Without a whole header there is nothing to answer to, and a response (QR set) is never
    // answered (see above).
    const bool answerable =
        !sent && source.size() >= kHeaderSize && query && response && query->Header().IsQuery();
    AnswerFailure(connection, query.get(), response.get(), answerable, std::current_exception());
  }
}

bool TclDnsServer::ForwardAtOnce(TclUdpUserConnection& connection, TclDnsCommandInfo& command,
                                 std::unique_ptr<TclDnsMessage>& query,
                                 std::unique_ptr<TclDnsMessage>& response) {
  if (!resolutionPool_->TryTakeSlot(resolverThreadCount_)) {
    return false;
  }
  bool forwarded = false;
  try {
    forwarded = ForwardInSlot(connection.shared_from_this(), command, query, response);
  } catch (...) {
    resolutionPool_->ReturnSlot();
    throw;
  }
  if (!forwarded) {
    resolutionPool_->ReturnSlot();
  }
  return forwarded;
}

bool TclDnsServer::ForwardInSlot(const std::shared_ptr<TclUdpUserConnection>& connection,
                                 TclDnsCommandInfo& command, std::unique_ptr<TclDnsMessage>& query,
                                 std::unique_ptr<TclDnsMessage>& response) {
  auto first = std::make_unique<TclDnsFirstExchange>();
  if (!command.PrepareFirstExchange(*query, *first)) {
    return false;
  }
  auto forwarded = std::make_unique<ForwardedQuery>(*this, command, connection, std::move(query),
                                                    std::move(response), std::move(first));
  forwarded->SetHoldsSlot(true);
  const TclDnsFirstExchange& exchange = forwarded->First();
  std::unique_ptr<TclUdpExchange> waiting = std::move(forwarded);
  // Once taken, the exchange may end on the loop's thread at any moment: nothing of it is
  // touched here after Start.
  // The loops take the misses in turn, so that their answers spread over the cores; a miss
  // that a loop's thread forwards (the slot of one it answered) stays with that loop, whose
  // pass sends it with the others it forwards.
  TclUdpExchangeLoop* current = TclUdpExchangeLoop::Current();
  if (current == nullptr ||
      std::none_of(replyLoops_.begin(), replyLoops_.end(),
                   [current](const std::unique_ptr<TclUdpExchangeLoop>& loop) {
                     return loop.get() == current;
                   })) {
    current =
        replyLoops_[nextReplyLoop_.fetch_add(1, std::memory_order_relaxed) % replyLoops_.size()]
            .get();
  }
  TclUdpExchangeLoop& loop = *current;
  if (loop.Start(exchange.address, exchange.port, exchange.request, exchange.bufferSize,
                 exchange.deadline, waiting)) {
    return true;
  }
  auto& untaken = static_cast<ForwardedQuery&>(*waiting);
  untaken.SetHoldsSlot(false);  // the slot stays with the caller
  untaken.TakeMessages(query, response);
  return false;
}

size_t TclDnsServer::ReplyLoopCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<size_t>(std::clamp(count, 1, kMaxReplyLoops));
}

void TclDnsServer::StopReplyLoops() {
  for (auto& loop : replyLoops_) {
    loop->Stop();
  }
}

void TclDnsServer::PassSlot() noexcept {
  std::unique_ptr<TclDnsResolutionJob> job = resolutionPool_->PassSlot();
  if (!job) {
    return;
  }
  auto& pending = static_cast<PendingQuery&>(*job);
  if (pending.IsFresh()) {
    std::unique_ptr<TclDnsMessage> query;
    std::unique_ptr<TclDnsMessage> response;
    pending.TakeMessages(query, response);
    try {
      if (ForwardInSlot(pending.Connection(), pending.Command(), query, response)) {
        return;
      }
    } catch (...) {
      // Not forwarded (no memory): a resolver thread takes it.
    }
    pending.PutMessages(query, response);
  }
  try {
    if (resolutionPool_->Resume(job)) {
      return;
    }
    // The server stops: dropped unanswered, as the misses still queued.
  } catch (...) {
    AnswerFailure(*pending.Connection(), pending.Query(), pending.Response(), true,
                  std::current_exception());
  }
}

bool TclDnsServer::QueueResolution(TclUdpUserConnection& connection, TclDnsCommandInfo& command,
                                   std::unique_ptr<TclDnsMessage>& query,
                                   std::unique_ptr<TclDnsMessage>& response) {
  std::unique_ptr<TclDnsResolutionJob> pending = std::make_unique<PendingQuery>(
      *this, command, connection.shared_from_this(), std::move(query), std::move(response));
  bool queued = false;
  try {
    queued = resolutionPool_->TryQueue(pending, resolverThreadCount_, resolverQueueSize_);
  } catch (...) {
    // No resolver thread could be started: the messages come back for the answer.
    if (pending) {
      static_cast<PendingQuery&>(*pending).TakeMessages(query, response);
    }
    throw;
  }
  if (queued) {
    return true;
  }
  statistics_.CountResolverQueueFull();
  static_cast<PendingQuery&>(*pending).TakeMessages(query, response);
  return false;
}

void TclDnsServer::AnswerFailure(TclUdpUserConnection& connection, const TclDnsMessage* query,
                                 TclDnsMessage* response, bool answerable,
                                 const std::exception_ptr& failure) noexcept {
  bool hasResponseCode = false;
  int responseCode = 0;
  try {
    std::rethrow_exception(failure);
  } catch (const EclDnsError& e) {
    hasResponseCode = true;
    responseCode = e.ErrorCode();
  } catch (const EclDnsServerError& e) {
    hasResponseCode = true;
    responseCode = e.ErrorCode();
  } catch (...) {
  }
  std::exception_ptr reported = failure;
  if (answerable && hasResponseCode) {
    try {
      SendErrorResponse(connection, *query, *response, responseCode);
      return;
    } catch (...) {
      // The answer itself failed (the socket closed, or a handler after it left): reported,
      // never answered a second time.
      reported = std::current_exception();
    }
  } else if (answerable) {
    // Any other failure (a handler's exception, a resolver thread that could not start): the
    // client still hears "Server failure", and the failure is reported all the same.
    SendServerFailureQuietly(connection, *query, *response);
  }
  try {
    std::rethrow_exception(reported);
  } catch (const std::exception& e) {
    ReportServerError(e);
  } catch (...) {
    ReportServerError(std::runtime_error("Unknown error while answering a query"));
  }
}

void TclDnsServer::CheckQuery(const TclDnsMessage& query) const {
  if (query.Queries().Count() != 1) {
    throw EclDnsServerError(DnsErrorFormat);
  }
  if (query.Queries().Items(0).RecordClass() != rcInternet) {
    throw EclDnsServerError(DnsErrorFormat);
  }
}

void TclDnsServer::InitResponse(const TclDnsMessage& query, TclDnsMessage& response) const {
  TclDnsMessageHeader& header = response.Header();
  header.SetID(query.Header().ID());
  header.SetIsQuery(false);
  header.SetOpCode(query.Header().OpCode());
  header.SetIsRecursionDesired(query.Header().IsRecursionDesired());
  header.SetIsRecursionAvailable(useRecursiveQueries_);
  // A query whose question could not be read gets a response without one.
  if (response.Queries().Count() == 0 && query.Queries().Count() > 0) {
    response.Queries().Add(response.CopyQuestion(query.Queries().Items(0)));
  }
}

void TclDnsServer::SendResponse(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                TclDnsMessage& response) {
  bool sent = false;
  SendResponseNoting(connection, query, response, sent);
}

void TclDnsServer::SendResponseNoting(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                      TclDnsMessage& response, bool& sent) {
  AddResponseOpt(query, response);
  // The thread's buffer, unless a handler of this thread's response is building one.
  TclByteArray stream = std::move(spareStream);
  stream.clear();
  response.Build(stream);
  SendBuilt(connection, query, response, stream, sent);
  spareStream = std::move(stream);
}

size_t TclDnsServer::ResponseSizeLimit(const TclUdpUserConnection& connection,
                                       const TclDnsMessage& query) {
  // Over TCP the response goes whole; only what exceeds a TCP message is cut.
  if (connection.IsStream()) {
    return kMaxStreamResponse;
  }
  // Over UDP: 512 bytes, or the payload size the query's OPT record advertises, counted as
  // at least 512 and at most our own 1232.
  const TclDnsOptRecord* opt = QueryOpt(query);
  if (opt == nullptr) {
    return kMaxUdpResponse;
  }
  return static_cast<size_t>(
      std::clamp(opt->UdpPayloadSize(), static_cast<int>(kMaxUdpResponse), kEdnsPayloadSize));
}

void TclDnsServer::SendBuilt(TclUdpUserConnection& connection, const TclDnsMessage& query,
                             TclDnsMessage& response, TclByteArray& stream, bool& sent) {
  if (OverRateLimit(connection, response)) {
    // Header and question only, with TC, so a real client asks again over TCP; our OPT record
    // as in any other response.
    response.Answers().Clear();
    response.NameServers().Clear();
    response.AdditionalRecords().Clear();
    response.Header().SetIsTruncated(true);
    AddResponseOpt(query, response);
    stream.clear();
    response.Build(stream);
  }
  const size_t limit = ResponseSizeLimit(connection, query);
  if (stream.size() > limit) {
    // The response built with TC set: the TC bit is the only byte that differs, so it is set
    // in the bytes already built. Without EDNS: its first bytes, the counts keeping the full
    // numbers, the cut falling inside an entry where it falls. With EDNS our OPT record must
    // stay in a form the client can read, so whole entries only, counted as kept.
    response.Header().SetIsTruncated(true);
    stream[kFlagsHighByte] |= kTruncatedBit;
    if (EndsWithOpt(response)) {
      CutKeepingOpt(stream, limit);
    } else {
      stream.resize(limit);
    }
  }
  // Counted before it leaves, so a client that has its answer finds it counted.
  statistics_.CountResponse(response.Header().ResponseCode());
  connection.WriteData(stream);
  sent = true;
  DoSendResponse(connection, query, response);
}

bool TclDnsServer::OverRateLimit(const TclUdpUserConnection& connection,
                                 const TclDnsMessage& response) {
  const int rate = responseRateLimit_.load(std::memory_order_relaxed);
  if (rate == 0 || connection.IsStream()) {
    return false;
  }
  const sockaddr_storage& client = connection.Peer().address;
  // A connection without a sender address (a caller in this process) has no network to limit.
  const TclClientAddress address(client);
  if (address.family == AF_UNSPEC ||
      (!rateLimitsLoopback_.load(std::memory_order_relaxed) && address.IsLoopback())) {
    return false;
  }
  if (!rateLimiter_->Limit(client, response, rate)) {
    return false;
  }
  rateLimitedCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TclDnsServer::SendErrorResponse(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                     TclDnsMessage& response, int errorCode) {
  InitResponse(query, response);
  // Malformed wire data (-1) is answered as "Format error".
  response.Header().SetResponseCode(errorCode == DnsErrorInvalidSize ? DnsErrorFormat : errorCode);
  AddResponseOpt(query, response);
  // The code always goes out: without the records when one of them cannot be encoded, and
  // without the question when even that cannot be written back.
  TclByteArray stream;
  if (!TryBuild(response, stream)) {
    response.Answers().Clear();
    response.NameServers().Clear();
    response.AdditionalRecords().Clear();
    AddResponseOpt(query, response);
    if (!TryBuild(response, stream)) {
      response.Queries().Clear();
      response.Build(stream);
    }
  }
  bool sent = false;
  SendBuilt(connection, query, response, stream, sent);
}

void TclDnsServer::SendServerFailureQuietly(TclUdpUserConnection& connection,
                                            const TclDnsMessage& query,
                                            TclDnsMessage& response) noexcept {
  try {
    // Whatever the failed step left in the sections is no answer.
    response.Answers().Clear();
    response.NameServers().Clear();
    response.AdditionalRecords().Clear();
    SendErrorResponse(connection, query, response, DnsErrorServerFailure);
  } catch (...) {
    // The failure that led here is the one reported.
  }
}

void TclDnsServer::ReportServerError(const std::exception& e) noexcept {
  try {
    DoServerError(e);
  } catch (...) {
    // A failing error handler has nowhere left to report to.
  }
}

void TclDnsServer::DoSendResponse(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                  const TclDnsMessage& response) {
  if (onSendResponse_) {
    onSendResponse_(*this, connection, query, response);
  }
}

void TclDnsServer::DoGetCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                      int32_t recordType,
                                      std::unique_ptr<TclDnsCacheEntry>& cacheEntry) {
  if (onGetCachedRecords_) {
    onGetCachedRecords_(*this, connection, name, recordType, cacheEntry);
  }
}

void TclDnsServer::DoGetHandedRecords(TclUdpUserConnection& connection, const std::string& name,
                                      TclDnsRecordList& records) {
  if (onGetHandedRecords_) {
    onGetHandedRecords_(*this, connection, name, records);
  }
}

void TclDnsServer::DoDeleteCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                         int32_t recordType) {
  if (onDeleteCachedRecords_) {
    onDeleteCachedRecords_(*this, connection, name, recordType);
  }
}

void TclDnsServer::DoAddCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                      int32_t recordType, TclDnsCacheEntry& cacheEntry) {
  if (onAddCachedRecords_) {
    onAddCachedRecords_(*this, connection, name, recordType, cacheEntry);
  }
}

void TclDnsServer::DoResolveCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                          int32_t recordType, TclDnsMessage& response,
                                          bool& handled) {
  if (onResolveCachedRecords_) {
    onResolveCachedRecords_(*this, connection, name, recordType, response, handled);
  }
}

void TclDnsServer::DoReceiveQuery(TclUdpUserConnection& connection, const TclDnsMessage& query) {
  if (onReceiveQuery_) {
    onReceiveQuery_(*this, connection, query);
  }
}

}  // namespace varnel
