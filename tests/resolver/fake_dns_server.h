#pragma once
// Scripted DNS servers for the resolver tests: a real UDP socket on a loopback address, a
// thread that answers each datagram through a test-supplied script, and a small wire encoder
// that is independent of the dnsmessage library.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::test {

using Bytes = std::vector<uint8_t>;

// Wire form of a dotted name, uncompressed.
Bytes EncodeName(const std::string& name);

// One resource record in wire form.
struct WireRecord {
  std::string name;
  uint16_t type = 1;
  uint16_t recordClass = 1;
  uint32_t ttl = 300;
  Bytes rdata;
};
WireRecord ARecord(const std::string& name, const std::string& address);
WireRecord AAAARecord(const std::string& name, const std::string& address);
WireRecord NSRecord(const std::string& name, const std::string& host);
WireRecord CNAMERecord(const std::string& name, const std::string& target);
WireRecord PTRRecord(const std::string& name, const std::string& target);
WireRecord MXRecord(const std::string& name, uint16_t preference, const std::string& host);
WireRecord TXTRecord(const std::string& name, const std::string& text);
WireRecord SOARecord(const std::string& name);

// A query as the fake server saw it (one question read, names as sent).
struct Request {
  Bytes raw;
  uint16_t id = 0;
  uint16_t flags = 0;
  int questionCount = 0;
  std::string qname;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  uint16_t sourcePort = 0;
  std::string serverAddress;  // the fake server's own address
};
Request ParseRequest(const Bytes& raw);

// A reply to script; starts as the echo of a request (ID and question copied).
struct Reply {
  uint16_t id = 0;
  uint16_t flags = 0x8180;  // QR, RD, RA
  bool hasQuestion = true;
  std::string qname;
  uint16_t qtype = 1;
  uint16_t qclass = 1;
  std::vector<WireRecord> answers;
  std::vector<WireRecord> authority;
  std::vector<WireRecord> additional;

  static Reply To(const Request& request);
  Reply& RCode(int code) {
    flags = static_cast<uint16_t>((flags & ~0x000F) | code);
    return *this;
  }
  Bytes Encode() const;
};

// One datagram the script sends back; `fromOtherPort` sends it from a second socket on the
// same address but another port.
struct Outgoing {
  Bytes bytes;
  bool fromOtherPort = false;
};

class FakeDnsServer {
 public:
  using Script = std::function<std::vector<Outgoing>(const Request&)>;

  // Binds `address`:`port` (0: an ephemeral port). Throws std::system_error on failure.
  FakeDnsServer(const std::string& address, uint16_t port, Script script);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  // The upstream entry form "address#port".
  std::string Entry() const { return address_ + "#" + std::to_string(port_); }

  std::vector<Request> Requests() const;
  int RequestCount() const;

  // Also listens for TCP on the same address and port. Each connection gets one framed
  // query; the script's messages go back framed, then the connection closes (no messages:
  // closed without a reply). Without this the TCP port is closed and connecting is refused.
  using TcpScript = std::function<std::vector<Bytes>(const Request&)>;
  void ServeTcp(TcpScript script);
  std::vector<Request> TcpRequests() const;

 private:
  void Run();
  void RunTcp();

  std::string address_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int otherFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  Script script_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
  int tcpFd_ = -1;
  TcpScript tcpScript_;
  std::vector<Request> tcpRequests_;
  std::thread tcpThread_;
};

// The OPT record of a request (RFC 6891), when it has one in its additional section.
struct OptRecord {
  std::string owner;
  uint16_t payloadSize = 0;
  uint8_t extendedCode = 0;
  uint8_t version = 0;
  uint16_t flags = 0;
  Bytes options;
};
// The requests's OPT records, in order (none when it carries no EDNS).
std::vector<OptRecord> FindOptRecords(const Bytes& raw);
// An OPT record for a reply: `extendedCode` is the upper eight bits of the response code.
WireRecord OptWireRecord(uint16_t payloadSize = 1232, uint8_t extendedCode = 0);

// Starts a server on port 53 of a random address in 127.0.0.0/8 (referral targets are always
// asked on port 53). Returns nullptr when port 53 cannot be bound (not root).
std::unique_ptr<FakeDnsServer> StartOnPort53(FakeDnsServer::Script script);

// A script that answers every question with `reply` built by `make`.
FakeDnsServer::Script Answer(std::function<Reply(const Request&)> make);
// A script that never answers.
FakeDnsServer::Script Silent();

}  // namespace varnel::test
