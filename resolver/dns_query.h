#pragma once
// TclDnsQuery: the resolver client. Sends one DNS query to a name server, waits for the
// matching reply and, when asked to, follows referrals level by level.
//
// Every exchange uses a fresh socket on a random local port, connected to the server, and a
// fresh random message identifier; a datagram counts as the reply only when its identifier
// and question match the query (RFC 5452), or when it carries the identifier, no question and
// an error code (RFC 1035 lets error replies omit the question). Anything else is dropped and
// the wait goes on.
//
// Queries carry an OPT record of the resolver's own (EDNS version 0, UDP payload 1232, DO
// clear; RFC 6891), so most answers arrive whole over UDP. A server that answers it with
// FORMERR, NOTIMP or BADVERS is asked once more without it. A reply with TC set is never
// used: the same query, identifier included, goes to the same server over TCP (RFC 7766),
// and when that fails the server has failed. The server's own OPT record never reaches the
// response message.
//
// One resolution has an overall deadline of kResolutionTimeOuts times TimeOut, from the first
// Resolve of the client (or the last Clear or StartResolution): every exchange, referral,
// name-server lookup and upstream entry tried through this client shares it. The server
// engine uses one client per resolution, so its whole list of upstream entries is bounded.
//
// A raised cancel signal (CancelSignal, see transport/cancel_signal.h) ends the resolution
// at once, wherever it waits, with EclOperationCancelled: no further server or referral is
// tried.
//
// An upstream entry in `Server` may carry a port as "address#port" (for example
// "127.0.0.1#5353"); without it the port is `Port` (53). Servers reached through a referral
// are always asked on `Port`.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "platform/socket_error.h"
#include "resolver/host_list.h"
#include "transport/udp_client.h"

namespace varnel {

// The resolution's overall deadline has passed (code -1, as the time-out error). Unlike the
// other failures of one name server it is not swallowed while the name servers of a referral
// are tried: the whole resolution ends.
class EclResolutionTimeout : public EclSocketError {
 public:
  EclResolutionTimeout() : EclSocketError("The resolution ran out of time", -1) {}
};

// Raised by a client limited to a first exchange made elsewhere (SetFirstExchange with
// `only`) where the resolution needs another exchange. No EclSocketError: it ends the
// resolution wherever it stands, with nothing counted as a failure.
class EclExchangeNeedsWait : public std::exception {
 public:
  const char* what() const noexcept override { return "The resolution needs another exchange"; }
};

// The first exchange of a resolution, made outside the client (a loop that waits for the
// replies of many resolutions at once) and then handed to the client that resolves on.
struct TclDnsFirstExchange {
  std::string server;                              // the upstream entry asked, as in Server
  std::string address;                             // its address literal
  int port = 0;                                    // and port
  TclByteArray request;                            // the datagram sent, identifier included
  int bufferSize = 0;                              // the longest reply taken
  std::chrono::steady_clock::time_point started;   // the resolution's start
  std::chrono::steady_clock::time_point deadline;  // the end of the wait for the reply
  TclByteArray reply;                              // the reply, once it came
  std::exception_ptr failure;                      // or why the wait ended without one
  // The same request without our OPT record (its identifier is set when it is sent).
  TclByteArray plain;
  // The message `request` was built from, when its maker keeps it: a client resolving this
  // very message (the same object) takes the requests above instead of building them again.
  std::shared_ptr<const TclDnsMessage> query;
};

// Where the operating system lists its DNS servers.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Question type of ResolveAddress.
enum class TclAddressKind { A, AAAA };

class TclDnsQuery : public TclUdpClient {
 public:
  // How deeply lookups of name-server hosts that came without glue may nest inside one
  // resolution; a lookup beyond it counts as a failed NS record.
  static constexpr int kMaxNameServerLookupDepth = 3;
  // Exchanges that one Resolve call may make, its name-server lookups included. Referrals that
  // name many hosts without glue would otherwise multiply the exchanges at every nesting
  // level; an exchange beyond the budget fails like an unreachable name server.
  static constexpr int kMaxExchangesPerResolve = 64;
  // A resolution's overall deadline, in multiples of TimeOut.
  static constexpr int kResolutionTimeOuts = 3;

  TclDnsQuery();
  ~TclDnsQuery() override;

  // RD flag put into the queries this class builds itself (default true).
  bool IsRecursiveDesired() const { return isRecursiveDesired_; }
  void SetIsRecursiveDesired(bool value) { isRecursiveDesired_ = value; }
  // Follow referrals (default false).
  bool UseRecursiveQueries() const { return useRecursiveQueries_; }
  void SetUseRecursiveQueries(bool value) { useRecursiveQueries_ = value; }
  // Deepest referral level still asked (default 4, so at most five servers in a chain).
  int MaxRecursiveQueries() const { return maxRecursiveQueries_; }
  void SetMaxRecursiveQueries(int value) { maxRecursiveQueries_ = value; }
  // Try the system's DNS servers when `Server` is empty (default true).
  bool AutodetectServer() const { return autodetectServer_; }
  void SetAutodetectServer(bool value) { autodetectServer_ = value; }
  // The server that autodetection last found working.
  const std::string& DnsServer() const { return dnsServer_; }
  void SetDnsServer(const std::string& value) { dnsServer_ = value; }
  // The file that autodetection reads the system's servers from (default /etc/resolv.conf).
  const std::string& ResolvConfPath() const { return resolvConfPath_; }
  void SetResolvConfPath(const std::string& value) { resolvConfPath_ = value; }

  // Messages and results of the convenience lookups.
  // Made at their first use: a client that resolves the caller's messages makes none.
  TclDnsMessage& Query();
  TclDnsMessage& Response();
  TclMailServerList& MailServers() { return mailServers_; }
  TclHostList& Hosts() { return hosts_; }
  TclHostList& HostsIPv6() { return hostsIPv6_; }
  const std::vector<std::string>& NameServers() const { return nameServers_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }

  // Sends `query` (which stays unchanged) and fills `response` with the reply, following
  // referrals and autodetecting a server. Throws EclSocketError or a descendant: the
  // time-out error (code -1), a socket or host-name failure, EclDnsError for a reply whose
  // response code is not 0 (after `response` was filled) or for malformed reply data,
  // EclSocketError with the DNS response code for an error reply without question (nothing
  // parsed: the server failed), EclResolutionTimeout when the overall deadline has passed.
  void Resolve(const TclDnsMessage& query, TclDnsMessage& response);
  // Resolve(Query(), Response()).
  void Resolve();

  // Clears Query and Response (new identifiers), empties the result lists and ends the
  // resolution in progress: the next Resolve starts a new deadline.
  void Clear();
  // Starts a new resolution now: its deadline is kResolutionTimeOuts x TimeOut from now.
  void StartResolution();
  // The deadline of the resolution in progress; none before the first Resolve.
  std::optional<Clock::time_point> ResolutionDeadline() const { return resolutionDeadline_; }

  // Prepares the first exchange that Resolve of `query` at `Server` (an entry with an address
  // literal), started now, would make: its request with a fresh identifier, the longest
  // reply it takes, the wait's deadline (and the request without our OPT record, in
  // first.plain). False when `Server` names a host, which Resolve would look up first.
  bool PrepareFirstExchange(const TclDnsMessage& query, TclDnsFirstExchange& first) const;
  // The next Resolve counts its deadline from first.started and takes `first`'s reply (or
  // failure) as its first exchange, where that goes to the same server with the same
  // request, instead of making it. With `only`, any further exchange raises
  // EclExchangeNeedsWait instead of waiting. `first` is borrowed until Resolve returns.
  void SetFirstExchange(const TclDnsFirstExchange* first, bool only);
  // Whether the datagram answers `request`: the same identifier and question, or the
  // identifier with no question and an error code.
  static bool IsReplyTo(const TclByteArray& request, const uint8_t* reply, size_t replySize);

  // Appends the system's DNS servers (the "nameserver" lines of `resolvConfPath`, in file
  // order) to `list`, skipping servers it already holds (letter case ignored). A missing or
  // unreadable file adds nothing.
  static void GetDerIdez(std::vector<std::string>& list,
                         const std::string& resolvConfPath = kResolvConfPath);

  // Convenience lookups. Each starts with Clear, asks one question and fills the result
  // lists; returned objects belong to those lists (nullptr when there is none).
  TclHostInfo* ResolveIP(const std::string& host);
  TclHostInfo* ResolveIPv6(const std::string& host);
  TclHostInfo* ResolveHost(const std::string& ipAddress);
  TclMailServerInfo* ResolveMX(const std::string& email);
  std::string ResolveNS(const std::string& host);
  std::string ResolveTXT(const std::string& host);
  std::string ResolveCName(const std::string& host);

 protected:
  int GetDefaultPort() const override;

  void InternalResolve(const TclDnsMessage& query, TclDnsMessage& response);
  void ChaseReferrals(const TclDnsMessage& query, TclDnsMessage& response, int level);
  // One exchange with `Server`: send with OPT (again without it when the server refuses
  // EDNS), wait for the matching reply (over TCP when it came truncated), parse it without
  // the server's OPT record.
  virtual void SendAndReceive(const TclDnsMessage& query, TclDnsMessage& response);
  // Asks `server` for the A or AAAA record of `host` through Resolve; `Server` is `server`
  // again afterwards.
  void ResolveAddress(const std::string& host, const std::string& server, TclDnsMessage& query,
                      TclDnsMessage& response, TclAddressKind kind);

  // Reverse names: d.c.b.a.in-addr.arpa, and the nibbles of an IPv6 address in ip6.arpa.
  static std::string GetIPv4ArpaName(const std::string& ipAddress);
  static std::string GetIPv6ArpaName(const std::string& ipAddress);

 private:
  // Sends `request` over UDP with a new random identifier and returns the reply, asked again
  // over TCP when it came truncated. `bufferSize` bounds the UDP reply.
  TclByteArray Exchange(TclByteArray& request, int bufferSize);
  // The first exchange set for this request, if any: taken once.
  const TclDnsFirstExchange* TakeFirstExchange(const TclByteArray& request);
  // The requests SendAndReceive sends: without and with our OPT record.
  static void BuildRequests(const TclDnsMessage& query, TclByteArray& plain, TclByteArray& request);
  TclByteArray ExchangeOverTcp(const TclByteArray& request, const std::string& address, int port);
  // TimeOut from now, but not past the resolution's deadline.
  Clock::time_point ExchangeDeadline() const;
  // Raises EclResolutionTimeout once the resolution's deadline has passed.
  void CheckResolutionTime() const;
  void FillHosts(const TclDnsRecordList& records);
  void FillNameServers(const TclDnsRecordList& records);
  void FillAliases();
  void StartLookup(int recordType, const std::string& name);

  std::unique_ptr<TclDnsMessage> query_;
  std::unique_ptr<TclDnsMessage> response_;
  TclMailServerList mailServers_;
  std::vector<std::string> nameServers_;
  TclHostList hosts_;
  bool isRecursiveDesired_ = true;
  std::vector<std::string> aliases_;
  int maxRecursiveQueries_ = 4;
  bool useRecursiveQueries_ = false;
  bool autodetectServer_ = true;
  std::string dnsServer_;
  TclHostList hostsIPv6_;
  std::string resolvConfPath_ = kResolvConfPath;
  int lookupDepth_ = 0;  // nesting of glue-less name-server lookups in progress
  int exchanges_ = 0;    // exchanges made by the Resolve call in progress
  std::optional<Clock::time_point> resolutionDeadline_;
  const TclDnsFirstExchange* firstExchange_ = nullptr;  // borrowed, until taken
  bool firstExchangeOnly_ = false;
};

}  // namespace varnel
