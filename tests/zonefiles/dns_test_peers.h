#pragma once
// Loopback DNS peers for the server tests: a client that asks one question and a fake
// upstream server that answers from a callback. Both use only 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "tests/common/free_port.h"

namespace varnel::testing {

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A UDP socket bound to 127.0.0.1 on a port the system picks.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind a loopback socket");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int Fd() const { return fd_; }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

using varnel::FreeUdpPort;

// The wire form of a query whose name is given as raw labels (a label may hold any byte,
// dots included).
inline TclByteArray RawQuery(const std::vector<std::string>& labels, int recordType, int id) {
  TclByteArray bytes = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& label : labels) {
    bytes.push_back(static_cast<uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
  }
  bytes.push_back(0);
  bytes.push_back(static_cast<uint8_t>(recordType >> 8));
  bytes.push_back(static_cast<uint8_t>(recordType));
  bytes.push_back(0);
  bytes.push_back(1);
  return bytes;
}

// The labels of a dotted name.
inline std::vector<std::string> Labels(const std::string& name) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

struct DnsReply {
  int responseCode = -1;
  std::unique_ptr<TclDnsMessage> message;
  std::vector<uint8_t> bytes;  // the datagram as it came
};

// Sends one query to 127.0.0.1:port and waits up to `timeoutMs` for the reply; no reply
// gives std::nullopt.
inline std::optional<DnsReply> AskRaw(int port, const TclByteArray& query, int timeoutMs = 10000) {
  LoopbackSocket socket;
  sockaddr_in server = Loopback(port);
  ::sendto(socket.Fd(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server),
           sizeof server);
  pollfd wait{socket.Fd(), POLLIN, 0};
  if (::poll(&wait, 1, timeoutMs) != 1) {
    return std::nullopt;
  }
  uint8_t buffer[65536];
  ssize_t size = ::recv(socket.Fd(), buffer, sizeof buffer, 0);
  if (size < 12) {
    return std::nullopt;
  }
  DnsReply reply;
  reply.bytes.assign(buffer, buffer + size);
  reply.message = std::make_unique<TclDnsMessage>();
  try {
    reply.message->Parse(buffer, static_cast<size_t>(size));
  } catch (const EclDnsError&) {
    // A response code other than 0 is raised after the whole message was read.
  }
  reply.responseCode = reply.message->Header().ResponseCode();
  return reply;
}

inline std::optional<DnsReply> Ask(int port, const std::string& name, int recordType) {
  return AskRaw(port, RawQuery(Labels(name), recordType, 0x4242));
}

// A fake upstream name server on 127.0.0.1: every query is answered by `answer`, which fills
// the response (its header already holds the query's ID and question).
class FakeUpstream {
 public:
  using Answer = std::function<void(const TclDnsMessage& query, TclDnsMessage& response)>;

  explicit FakeUpstream(Answer answer) : answer_(std::move(answer)) {
    if (::pipe(stop_) != 0) {
      throw std::runtime_error("pipe");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeUpstream() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // "127.0.0.1#port", the form RootNameServers takes.
  std::string Address() const { return "127.0.0.1#" + std::to_string(socket_.Port()); }
  int Queries() const { return queries_.load(); }

 private:
  void Serve() {
    for (;;) {
      pollfd waits[2] = {{socket_.Fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 || (waits[1].revents & POLLIN) != 0) {
        return;
      }
      uint8_t buffer[8192];
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      ssize_t size = ::recvfrom(socket_.Fd(), buffer, sizeof buffer, 0,
                                reinterpret_cast<sockaddr*>(&peer), &length);
      if (size <= 0) {
        continue;
      }
      TclDnsMessage query;
      try {
        query.Parse(buffer, static_cast<size_t>(size));
      } catch (const EclDnsError&) {
        continue;
      }
      ++queries_;
      TclDnsMessage response;
      response.Header().SetID(query.Header().ID());
      response.Header().SetIsQuery(false);
      response.Header().SetIsRecursionDesired(query.Header().IsRecursionDesired());
      response.Header().SetIsRecursionAvailable(true);
      response.Queries().Assign(query.Queries());
      answer_(query, response);
      TclByteArray out;
      response.Build(out);
      ::sendto(socket_.Fd(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }

  Answer answer_;
  LoopbackSocket socket_;
  int stop_[2] = {-1, -1};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace varnel::testing
