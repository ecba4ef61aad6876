#pragma once
// TclDnsQuery: the resolver client. Sends one DNS query to a name server over UDP, waits for
// the matching reply and, when asked to, follows referrals level by level.
//
// Every exchange uses a fresh socket on a random local port, connected to the server, and a
// fresh random message identifier; a datagram counts as the reply only when its identifier
// and question match the query (RFC 5452). Anything else is dropped and the wait goes on.
//
// An upstream entry in `Server` may carry a port as "address#port" (for example
// "127.0.0.1#5353"); without it the port is `Port` (53). Servers reached through a referral
// are always asked on `Port`.

#include <memory>
#include <string>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "resolver/host_list.h"
#include "transport/udp_client.h"

namespace varnel {

// Where the operating system lists its DNS servers.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// Question type of ResolveAddress.
enum class TclAddressKind { A, AAAA };

class TclDnsQuery : public TclUdpClient {
 public:
  // How deeply lookups of name-server hosts that came without glue may nest inside one
  // resolution; a lookup beyond it counts as a failed NS record.
  static constexpr int kMaxNameServerLookupDepth = 3;
  // Exchanges that one resolution may make, its name-server lookups included. Referrals that
  // name many hosts without glue would otherwise multiply the exchanges at every nesting
  // level; an exchange beyond the budget fails like an unreachable name server.
  static constexpr int kMaxExchangesPerResolve = 64;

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
  TclDnsMessage& Query() { return *query_; }
  TclDnsMessage& Response() { return *response_; }
  TclMailServerList& MailServers() { return mailServers_; }
  TclHostList& Hosts() { return hosts_; }
  TclHostList& HostsIPv6() { return hostsIPv6_; }
  const std::vector<std::string>& NameServers() const { return nameServers_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }

  // Sends `query` (which stays unchanged) and fills `response` with the reply, following
  // referrals and autodetecting a server. Throws EclSocketError or a descendant: the
  // time-out error (code -1), a socket or host-name failure, EclDnsError for a reply whose
  // response code is not 0 (after `response` was filled) or for malformed reply data.
  void Resolve(const TclDnsMessage& query, TclDnsMessage& response);
  // Resolve(Query(), Response()).
  void Resolve();

  // Clears Query and Response (new identifiers) and empties the result lists.
  void Clear();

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
  // One exchange with `Server`: send, wait for the matching reply, parse it.
  virtual void SendAndReceive(const TclDnsMessage& query, TclDnsMessage& response);
  // Asks `server` for the A or AAAA record of `host` through Resolve; `Server` is `server`
  // again afterwards.
  void ResolveAddress(const std::string& host, const std::string& server, TclDnsMessage& query,
                      TclDnsMessage& response, TclAddressKind kind);

  // Reverse names: d.c.b.a.in-addr.arpa, and the nibbles of an IPv6 address in ip6.arpa.
  static std::string GetIPv4ArpaName(const std::string& ipAddress);
  static std::string GetIPv6ArpaName(const std::string& ipAddress);

 private:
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
  int exchanges_ = 0;    // exchanges made by the resolution in progress
};

}  // namespace varnel
