#pragma once
// TclDnsServer: the UDP and TCP server that answers DNS queries through its record events,
// with EDNS(0), the response size cut, the error path, who is answered and the UDP response
// rate limit.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnsserver/dns_server_error.h"
#include "dnsserver/server_statistics.h"
#include "transport/cancel_signal.h"
#include "transport/udp_server.h"

namespace varnel {

class TclDnsServer;
class TclDnsCommandList;
class TclDnsCacheEntry;
class TclDnsMessage;
class TclDnsRecordList;
class TclDnsResolutionPool;
class TclClientAccess;
class TclDnsRateLimiter;
class TclUdpExchangeLoop;
struct TclDnsFirstExchange;
class TclDnsCommandInfo;

// Identical UDP responses per second to one client network past which the rest go truncated
// and empty (see SetResponseRateLimit).
inline constexpr int kDefaultResponseRateLimit = 20;
// The AllowedClients item that stands for loopback and the machine's directly connected
// networks.
inline constexpr const char* kLocalClients = "local";

// Events of the DNS server. Each fires on the thread that handles the query, concurrently with
// other queries, so handlers that share storage synchronise themselves. The sender is the
// server; the connection is the query's reply connection (PeerIP/PeerPort give the client).

// A datagram parsed into a query, before any check.
using TclDnsQueryEvent = std::function<void(TclDnsServer& sender, TclUdpUserConnection& connection,
                                            const TclDnsMessage& query)>;
// The response datagram was handed to the connection.
using TclDnsResponseEvent =
    std::function<void(TclDnsServer& sender, TclUdpUserConnection& connection,
                       const TclDnsMessage& query, const TclDnsMessage& response)>;
// Handed (zone) records of a name: the handler appends them to records.
using TclDnsRecordsEvent =
    std::function<void(TclDnsServer& sender, TclUdpUserConnection& connection,
                       const std::string& name, TclDnsRecordList& records)>;
// The cache entry of a name and type: the handler may set cacheEntry (empty on entry); the
// server owns what it hands over.
using TclDnsCacheEvent = std::function<void(TclDnsServer& sender, TclUdpUserConnection& connection,
                                            const std::string& name, int32_t recordType,
                                            std::unique_ptr<TclDnsCacheEntry>& cacheEntry)>;
// A new cache entry offered for storage; lent for the call, the handler copies what it keeps.
using TclDnsAddCacheEvent =
    std::function<void(TclDnsServer& sender, TclUdpUserConnection& connection,
                       const std::string& name, int32_t recordType, TclDnsCacheEntry& cacheEntry)>;
// The cache entry of a name and type was found expired.
using TclDnsDeleteCacheEvent =
    std::function<void(TclDnsServer& sender, TclUdpUserConnection& connection,
                       const std::string& name, int32_t recordType)>;
// Before the upstream servers are asked: a handler that fills response and sets handled
// (false on entry) replaces the upstream query.
using TclDnsResolveRecordsEvent = std::function<void(
    TclDnsServer& sender, TclUdpUserConnection& connection, const std::string& name,
    int32_t recordType, TclDnsMessage& response, bool& handled)>;

// The DNS server: a UDP server that answers every query datagram with one response, from
// handed zones, from the cache or from upstream servers, all reached through its events.
// TCP is on (TcpEnabled): each message over TCP goes through the same pipeline and events, and
// its response is never cut to 512 bytes.
//
// Questions answered from zones or cache are answered on the receiver thread that read them (or,
// over TCP, on the TCP listener thread). A question that must be resolved upstream is handed to the
// server's own bounded set of resolver threads (with a bounded queue), and its response leaves when
// the resolution ends; so upstream waits never hold the threads that answer from zones and cache.
//
// EDNS(0): a query with one OPT record (root owner, version 0) gets one of ours last in the
// response (version 0, payload 1232, DO clear, no options), and its UDP response may take the
// payload size it advertises, counted as at least 512 and at most 1232 bytes; past that it
// goes with TC, the whole entries that fit and our OPT record, its counts those of what it
// holds (without OPT the cut stays as it was: the first 512 bytes, full counts). A query with an
// EDNS version above 0 gets "bad version" (16); with more than one OPT record or one not owned by
// the root, "Format error". A query without OPT is answered as before.
//
// Exposure: only the clients AllowedClients names are answered (by default loopback and the
// machine's directly connected networks); every other query gets "Refused" with its question,
// over UDP and TCP, and fires no OnReceiveQuery. Over UDP, more than ResponseRateLimit identical
// responses per second to one /24 or /56 go out with TC set and no records, so a real client
// asks again over TCP while a forged source gets nothing larger than its question.
//
// A datagram that is itself a response (QR set) is never answered, and a failure after the
// response datagram has left (in OnSendResponse or OnWritePacket) is reported, never answered a
// second time.
// Every other query with a whole header gets a response when it fails with a DNS response
// code: "Format error" without a question when none could be read (or none was asked). Any
// other failure of such a query (a handler's exception, a resolver thread that could not
// start) is answered with "Server failure" and reported through OnServerError.
//
// The stop ends the resolutions in progress at once, wherever they wait upstream, and drops the
// misses still waiting for a resolver thread: neither is answered (the listening socket and the
// TCP connections close with the stop). StopAndWait returns once every thread of the server,
// resolver threads included, has ended, so no event fires after it; the handlers' objects need
// to outlive only that. Set the events before Start.
class TclDnsServer : public TclUdpServer {
 public:
  TclDnsServer();
  ~TclDnsServer() override;

  // The properties may be changed while the server runs; each query reads them afresh.

  // Longest time in seconds that a cache entry is used, whatever its records' TTLs.
  int32_t MaxCacheTTL() const { return maxCacheTTL_.load(); }
  void SetMaxCacheTTL(int32_t value) { maxCacheTTL_.store(value); }
  // Deepest referral level that the resolver client still asks.
  int32_t MaxRecursiveQueries() const { return maxRecursiveQueries_.load(); }
  void SetMaxRecursiveQueries(int32_t value) { maxRecursiveQueries_.store(value); }
  // Recursion offered: RA in every response, and misses resolved through the upstream servers.
  bool UseRecursiveQueries() const { return useRecursiveQueries_.load(); }
  void SetUseRecursiveQueries(bool value) { useRecursiveQueries_.store(value); }
  // Answers may come from the cache and from upstream servers.
  bool UseCaching() const { return useCaching_.load(); }
  void SetUseCaching(bool value) { useCaching_.store(value); }
  // Upstream servers asked in turn: host names or addresses, optionally "address#port".
  std::vector<std::string> RootNameServers() const;
  void SetRootNameServers(const std::vector<std::string>& value);

  // Threads that resolve misses upstream (at least 1; default 32) and the number of misses
  // that may wait for one (at least 1; default 1024); a miss beyond that is answered at once
  // with "Server failure".
  int ResolverThreadCount() const { return resolverThreadCount_.load(); }
  void SetResolverThreadCount(int value);
  int ResolverQueueSize() const { return resolverQueueSize_.load(); }
  void SetResolverQueueSize(int value);
  // Misses dropped unanswered because they waited longer than 2 s for a resolver thread (the
  // client has given up or asked again by then). Reported through OnServerError as an
  // overload report (EclUdpServerError kUdpServerDatagramsDropped) at most once a second.
  uint64_t ResolverDroppedCount() const;
  // Raised by the stop; the upstream exchanges of the resolutions watch it.
  const TclCancelSignal& ResolutionStopSignal() const { return resolutionStop_; }

  // The clients answered: networks ("10.0.0.0/8", "2001:db8::/32", or one address) and the
  // word "local" for loopback and the networks of the machine's interfaces (read again when
  // they change, see TclClientAccess); default {"local"}. Throws std::invalid_argument naming
  // an item that is neither, or when the list names nothing.
  std::vector<std::string> AllowedClients() const;
  void SetAllowedClients(const std::vector<std::string>& value);
  // The networks answered, as text for the event log.
  std::string AllowedClientsText() const;
  // Queries answered "Refused" because their client is not among AllowedClients.
  uint64_t RefusedClientCount() const { return refusedClientCount_.load(); }

  // Identical responses per second to one client network over UDP before the rest go
  // truncated and empty; 0 turns the limit off. Loopback clients are not limited unless
  // RateLimitsLoopback (their source cannot be forged from outside the machine).
  int ResponseRateLimit() const { return responseRateLimit_.load(); }
  void SetResponseRateLimit(int value) { responseRateLimit_.store(value < 0 ? 0 : value); }
  bool RateLimitsLoopback() const { return rateLimitsLoopback_.load(); }
  void SetRateLimitsLoopback(bool value) { rateLimitsLoopback_.store(value); }
  // Responses sent truncated and empty by the rate limit.
  uint64_t RateLimitedCount() const { return rateLimitedCount_.load(); }

  // The counters of what the server received and answered since it was created; the commands
  // count their answers' sources and upstream resolutions here.
  TclDnsServerStatistics& Statistics() { return statistics_; }
  const TclDnsServerStatistics& Statistics() const { return statistics_; }

  // The per-type command objects, owned by the server; RegisterCommands fills the list at its
  // first use (or at Start).
  const TclDnsCommandList& Commands() const {
    EnsureCommands();
    return *commands_;
  }

  const TclDnsQueryEvent& OnReceiveQuery() const { return onReceiveQuery_; }
  void SetOnReceiveQuery(TclDnsQueryEvent value) { onReceiveQuery_ = std::move(value); }
  const TclDnsResponseEvent& OnSendResponse() const { return onSendResponse_; }
  void SetOnSendResponse(TclDnsResponseEvent value) { onSendResponse_ = std::move(value); }
  const TclDnsRecordsEvent& OnGetHandedRecords() const { return onGetHandedRecords_; }
  void SetOnGetHandedRecords(TclDnsRecordsEvent value) { onGetHandedRecords_ = std::move(value); }
  const TclDnsCacheEvent& OnGetCachedRecords() const { return onGetCachedRecords_; }
  void SetOnGetCachedRecords(TclDnsCacheEvent value) { onGetCachedRecords_ = std::move(value); }
  const TclDnsDeleteCacheEvent& OnDeleteCachedRecords() const { return onDeleteCachedRecords_; }
  void SetOnDeleteCachedRecords(TclDnsDeleteCacheEvent value) {
    onDeleteCachedRecords_ = std::move(value);
  }
  const TclDnsAddCacheEvent& OnAddCachedRecords() const { return onAddCachedRecords_; }
  void SetOnAddCachedRecords(TclDnsAddCacheEvent value) { onAddCachedRecords_ = std::move(value); }
  const TclDnsResolveRecordsEvent& OnResolveCachedRecords() const {
    return onResolveCachedRecords_;
  }
  void SetOnResolveCachedRecords(TclDnsResolveRecordsEvent value) {
    onResolveCachedRecords_ = std::move(value);
  }

  // The thirteen root name servers, letters A to M.
  static std::vector<std::string> DefaultRootNameServers();

  // The handler of one datagram (called on a receiver thread): answers it, and reports through
  // OnServerError the failures it does not answer with their own response code.
  void ProcessQuery(TclUdpUserConnection& connection, const TclByteArray& source);

  // Dispatchers of the events; the commands call them.
  virtual void DoSendResponse(TclUdpUserConnection& connection, const TclDnsMessage& query,
                              const TclDnsMessage& response);
  virtual void DoGetCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                  int32_t recordType,
                                  std::unique_ptr<TclDnsCacheEntry>& cacheEntry);
  virtual void DoGetHandedRecords(TclUdpUserConnection& connection, const std::string& name,
                                  TclDnsRecordList& records);
  virtual void DoDeleteCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                     int32_t recordType);
  virtual void DoAddCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                  int32_t recordType, TclDnsCacheEntry& cacheEntry);
  virtual void DoResolveCachedRecords(TclUdpUserConnection& connection, const std::string& name,
                                      int32_t recordType, TclDnsMessage& response, bool& handled);
  virtual void DoReceiveQuery(TclUdpUserConnection& connection, const TclDnsMessage& query);

 protected:
  // Adds the command objects to MutableCommands(); called once, at the first use of the
  // commands, so that an override runs.
  virtual void RegisterCommands();
  TclDnsCommandList& MutableCommands() { return *commands_; }
  void CheckQuery(const TclDnsMessage& query) const;
  void InitResponse(const TclDnsMessage& query, TclDnsMessage& response) const;
  void SendResponse(TclUdpUserConnection& connection, const TclDnsMessage& query,
                    TclDnsMessage& response);

  // The error path: the response header again, the code (-1 answered as 1), sent. When a
  // record cannot be encoded the response goes without the three record sections, and when
  // the question cannot be written back, without it too: the code itself always goes out.
  void SendErrorResponse(TclUdpUserConnection& connection, const TclDnsMessage& query,
                         TclDnsMessage& response, int errorCode);

  // Fires OnReadPacket, then ProcessQuery.
  void DoReadPacket(TclUdpUserConnection& connection, const TclByteArray& data) override;
  std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() override;
  // Registers the commands, then fires OnStart.
  void DoStart() override;
  // Ends the resolutions in progress (their upstream waits end at once), drops the misses
  // still waiting for a resolver thread, and joins every resolver thread.
  void DoRunEnded() override;

 private:
  class PendingQuery;
  class ForwardedQuery;

  // A miss whose first upstream exchange the reply loop can make: sent from this thread,
  // its reply awaited by the loop's thread, which answers it when that reply settles it and
  // hands it to a resolver thread otherwise. True when taken (the messages with it); false,
  // with the messages left, when the miss goes to a resolver thread as a whole.
  bool ForwardAtOnce(TclUdpUserConnection& connection, TclDnsCommandInfo& command,
                     std::unique_ptr<TclDnsMessage>& query,
                     std::unique_ptr<TclDnsMessage>& response);
  // Queues a miss for a resolver thread; false, with the messages given back, when every
  // thread is busy and the queue is full (counted). Throws, with the messages given back,
  // when no thread can start.
  bool QueueResolution(TclUdpUserConnection& connection, TclDnsCommandInfo& command,
                       std::unique_ptr<TclDnsMessage>& query,
                       std::unique_ptr<TclDnsMessage>& response);
  // The resolver slot of a forwarded miss that has ended goes on to the misses queued for a
  // thread: the first is forwarded in it (or runs on a resolver thread when it cannot be).
  void PassSlot() noexcept;
  static size_t ReplyLoopCount();
  void StopReplyLoops();
  // Sends the first exchange of a miss that holds a resolver slot; false, with the messages
  // left and the slot still held, when the reply loop cannot take it.
  bool ForwardInSlot(const std::shared_ptr<TclUdpUserConnection>& connection,
                     TclDnsCommandInfo& command, std::unique_ptr<TclDnsMessage>& query,
                     std::unique_ptr<TclDnsMessage>& response);

  void ReportServerError(const std::exception& e) noexcept;
  void EnsureCommands() const {
    if (!commandsRegistered_.load(std::memory_order_acquire)) {
      RegisterCommandsOnce();
    }
  }
  void RegisterCommandsOnce() const;
  // The one error path of a query, for the failure in flight (`failure`): while `answerable`
  // (the response has not left, the datagram had a whole header and was a query), a DNS
  // response code is answered with that code and any other failure with "Server failure";
  // every failure not answered with its code (and a failure of that answer) is reported.
  void AnswerFailure(TclUdpUserConnection& connection, const TclDnsMessage* query,
                     TclDnsMessage* response, bool answerable,
                     const std::exception_ptr& failure) noexcept;
  // After a failure without a DNS response code: "Server failure" with empty record sections;
  // a failure of that answer itself is dropped (the first failure is the one reported).
  void SendServerFailureQuietly(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                TclDnsMessage& response) noexcept;
  // The most bytes the response to `query` may take on `connection`: over UDP 512, or with
  // an OPT record the payload size it advertises, at least 512 and at most 1232.
  static size_t ResponseSizeLimit(const TclUdpUserConnection& connection,
                                  const TclDnsMessage& query);
  // SendResponse that sets sent once the datagram has been handed to the connection; our OPT
  // record goes into the response first when the query carried one.
  void SendResponseNoting(TclUdpUserConnection& connection, const TclDnsMessage& query,
                          TclDnsMessage& response, bool& sent);
  // Sends the built response, cut to ResponseSizeLimit with TC when longer (over TCP only past
  // 65535 bytes), and fires OnSendResponse.
  void SendBuilt(TclUdpUserConnection& connection, const TclDnsMessage& query,
                 TclDnsMessage& response, TclByteArray& stream, bool& sent);
  // True when the rate limit holds this UDP response back (counted in RateLimitedCount).
  bool OverRateLimit(const TclUdpUserConnection& connection, const TclDnsMessage& response);

  std::unique_ptr<TclDnsCommandList> commands_;
  mutable std::once_flag commandsOnce_;
  mutable std::atomic<bool> commandsRegistered_{false};
  std::atomic<int32_t> maxCacheTTL_{800000};
  std::atomic<int32_t> maxRecursiveQueries_{4};
  std::atomic<bool> useRecursiveQueries_{true};
  std::atomic<bool> useCaching_{true};
  mutable std::mutex rootNameServersMutex_;
  std::vector<std::string> rootNameServers_;
  std::atomic<int> resolverThreadCount_{32};
  std::atomic<int> resolverQueueSize_{1024};
  std::unique_ptr<TclDnsResolutionPool> resolutionPool_;
  // Wait for the replies of forwarded misses (one per CPU the process may run on, taken in
  // turn); their resolver slots are the pool's.
  std::vector<std::unique_ptr<TclUdpExchangeLoop>> replyLoops_;
  std::atomic<size_t> nextReplyLoop_{0};
  // The access list in use; every list set stays until destruction (readers take no lock).
  std::atomic<TclClientAccess*> access_{nullptr};
  mutable std::mutex accessMutex_;
  std::vector<std::unique_ptr<TclClientAccess>> accessLists_;
  std::vector<std::string> allowedClients_;
  std::atomic<uint64_t> refusedClientCount_{0};
  std::unique_ptr<TclDnsRateLimiter> rateLimiter_;
  std::atomic<int> responseRateLimit_{kDefaultResponseRateLimit};
  std::atomic<bool> rateLimitsLoopback_{false};
  std::atomic<uint64_t> rateLimitedCount_{0};
  TclCancelSignal resolutionStop_;
  TclDnsServerStatistics statistics_;

  TclDnsResponseEvent onSendResponse_;
  TclDnsCacheEvent onGetCachedRecords_;
  TclDnsRecordsEvent onGetHandedRecords_;
  TclDnsDeleteCacheEvent onDeleteCachedRecords_;
  TclDnsAddCacheEvent onAddCachedRecords_;
  TclDnsResolveRecordsEvent onResolveCachedRecords_;
  TclDnsQueryEvent onReceiveQuery_;
};

}  // namespace varnel
