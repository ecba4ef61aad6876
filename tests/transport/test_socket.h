#pragma once
// A plain UDP socket for tests: the far side of the server and client under test.

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/free_port.h"

namespace varnel::test {

using Bytes = std::vector<uint8_t>;

struct Datagram {
  Bytes data;
  std::string fromIP;
  int fromPort = 0;
};

class TestSocket {
 public:
  // Binds to address:port (port 0: an ephemeral one). family AF_INET or AF_INET6.
  explicit TestSocket(const std::string& address = "127.0.0.1", int port = 0);
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  int Port() const { return port_; }
  void SendTo(const std::string& address, int port, const Bytes& data);
  // Waits up to timeout for one datagram.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when a datagram waits to be received, or arrives within `wait` (nothing is taken).
  bool HasWaiting(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
using varnel::FreeUdpPort;
// True when ::1 can be bound (IPv6 available).
bool HaveIPv6Loopback();
Bytes ToBytes(const std::string& text);

// Waits up to timeout for predicate, checking every few milliseconds; returns its last value.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return predicate();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate that blocks threads until opened, and counts those that arrived at it.
class Gate {
 public:
  void Open();
  // Arrives and waits up to timeout for the gate to open; false on time-out.
  bool Pass(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int Arrived() const;
  // Waits until at least count threads have arrived.
  bool WaitForArrivals(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace varnel::test
