#pragma once
// Helpers of the DNS server tests: a UDP client on loopback, scripted upstream servers, an
// in-memory zone and cache store wired to the server's events, and record rendering.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server.h"
#include "tests/common/free_port.h"

namespace varnel::test {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 that talks to one server port.
class UdpClient {
 public:
  explicit UdpClient(int serverPort);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void Send(const TclByteArray& datagram);
  // The next datagram, or nothing after the time-out.
  std::optional<TclByteArray> Receive(std::chrono::milliseconds timeOut = 10s);
  int LocalPort() const;

 private:
  int fd_ = -1;
  int serverPort_;
};

// A query message of one question.
TclByteArray BuildQuery(const std::string& name, int recordType, int id = 0x1234,
                        bool recursionDesired = true);
// Parses, keeping a message whose RCODE is not 0 (the parser raises after a full parse).
void ParseKeepingRcode(const TclByteArray& datagram, TclDnsMessage& message);
// A message parsed from a datagram, whatever its RCODE.
struct ParsedMessage : TclDnsMessage {
  explicit ParsedMessage(const TclByteArray& datagram) { ParseKeepingRcode(datagram, *this); }
};

// "name TYPE data" of a record, e.g. "www.example.test A 10.0.0.80".
std::string RecordText(const TclDnsRecord& record);
std::vector<std::string> SectionText(const TclDnsRecordList& records);

std::unique_ptr<TclDnsRecord> A(const std::string& name, const std::string& address,
                                uint32_t ttl = 3600);
std::unique_ptr<TclDnsRecord> NS(const std::string& name, const std::string& host,
                                 uint32_t ttl = 3600);
std::unique_ptr<TclDnsRecord> CNAME(const std::string& name, const std::string& target,
                                    uint32_t ttl = 3600);
std::unique_ptr<TclDnsRecord> SOA(const std::string& name, const std::string& primary,
                                  uint32_t ttl = 3600);
std::unique_ptr<TclDnsRecord> MX(const std::string& name, int preference, const std::string& host,
                                 uint32_t ttl = 3600);
std::unique_ptr<TclDnsRecord> TXT(const std::string& name, const std::string& text,
                                  uint32_t ttl = 3600);
std::unique_ptr<TclDnsRecord> PTR(const std::string& name, const std::string& target,
                                  uint32_t ttl = 3600);

// A scripted DNS server on 127.0.0.1 (an ephemeral port). The script gets each parsed query
// and fills the reply (whose ID and question are already the query's); returning false
// leaves the query unanswered.
class FakeUpstream {
 public:
  using Script = std::function<bool(const TclDnsMessage& query, TclDnsMessage& reply)>;
  explicit FakeUpstream(Script script);
  // Bound to address:port instead (raises std::runtime_error when the bind fails).
  FakeUpstream(Script script, const std::string& address, int port);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  // "127.0.0.1#port", the upstream entry form with a port.
  std::string Entry() const;
  int QueryCount() const { return queryCount_.load(); }
  // The last query received (raw bytes).
  TclByteArray LastQuery() const;

 private:
  void Serve();

  Script script_;
  int fd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::string address_ = "127.0.0.1";
  std::atomic<int> queryCount_{0};
  mutable std::mutex mutex_;
  TclByteArray lastQuery_;
  std::thread thread_;
};

// A FakeUpstream on port 53 of a random address in 127.228.0.0 to 127.254.255.255, where
// referrals reach it (they always go to port 53); another address is tried when one is taken.
std::unique_ptr<FakeUpstream> FakeUpstreamOnPort53(FakeUpstream::Script script);

// Handed zones and a cache kept in memory behind the server's events, with a log of the
// events they saw. Thread-safe.
class MemoryStore {
 public:
  // Adds a record to the zone file named zoneName.
  void AddZoneRecord(const std::string& zoneName, std::unique_ptr<TclDnsRecord> record);
  // Stores a cache entry as the add event would, created secondsAgo seconds ago.
  void PutCacheEntry(const std::string& name, int recordType,
                     std::vector<std::unique_ptr<TclDnsRecord>> answers,
                     std::vector<std::unique_ptr<TclDnsRecord>> authority = {},
                     std::vector<std::unique_ptr<TclDnsRecord>> additional = {},
                     double secondsAgo = 0);
  bool HasCacheEntry(const std::string& name, int recordType) const;
  // Answers of the stored entry rendered as text.
  std::vector<std::string> CachedAnswers(const std::string& name, int recordType) const;
  std::vector<std::string> CachedAuthority(const std::string& name, int recordType) const;

  void Attach(TclDnsServer& server);

  std::vector<std::string> HandedLookups() const;
  int GetCacheCount() const;
  int AddCount() const;
  int DeleteCount() const;
  void ClearLog();

 private:
  struct StoredEntry {
    TclDateTime createdOn = 0;
    TclDnsRecordList answers, authority, additional;
  };
  using Key = std::pair<std::string, int>;
  static Key MakeKey(const std::string& name, int recordType);

  mutable std::mutex mutex_;
  std::map<std::string, TclDnsRecordList> zones_;
  std::map<Key, StoredEntry> cache_;
  std::vector<std::string> handedLookups_;
  int getCacheCount_ = 0;
  int addCount_ = 0;
  int deleteCount_ = 0;
};

// A port on 127.0.0.1 that is free at the moment.
using varnel::FreeUdpPort;
// Starts the server on 127.0.0.1 at a free port (retrying when another test took it first).
void StartOnLoopback(TclDnsServer& server);

// Runs /usr/bin/python3 with dnspython: asks 127.0.0.1:port for name/type without EDNS and
// returns dnspython's text form of the response ("" when no reply came).
std::string AskWithDnsPython(int port, const std::string& name, const std::string& type);
// Runs kdig against 127.0.0.1:port and returns its output.
std::string AskWithKdig(int port, const std::string& name, const std::string& type);

// Runs a shell command line and returns what it wrote to standard output.
std::string RunCommand(const std::string& command);

// A reply connection without a socket or a sender: keeps the last response written to it, so
// a test can hand datagrams straight to the server's datagram step.
class CaptureConnection : public TclUdpUserConnection {
 public:
  bool WriteData(const TclByteArray& data) override {
    last = data;
    return true;
  }
  TclByteArray last;
};

}  // namespace varnel::test
