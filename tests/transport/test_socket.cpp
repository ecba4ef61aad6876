/*
 * Supplies the UDP peer and small synchronisation helpers for transport tests. MakeAddress parses
 * a numeric IPv4 address, or failing that an IPv6 one, into a sockaddr_storage and reports its
 * length. TestSocket uses it both to bind its own socket and to address each SendTo. Receive and
 * HasWaiting both poll the descriptor, but only Receive takes a datagram. Gate lets test threads
 * count arrivals and block under one mutex and condition variable, and Open releases every waiter.
 */
#include "test_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace varnel::test {
namespace {

sockaddr_storage MakeAddress(const std::string& text, int port, socklen_t& length) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // IPv4 text is tried first. Only text it rejects is tried as IPv6, and anything that neither
  // accepts throws.
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("bad test address " + text);
  }
  return address;
}

}  // namespace

TestSocket::TestSocket(const std::string& address, int port) {
  socklen_t length = 0;
  const sockaddr_storage local = MakeAddress(address, port, length);
  fd_ = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
    const std::string error = std::strerror(errno);
    if (fd_ >= 0) {
      ::close(fd_);
    }
    throw std::runtime_error("test socket: " + error);
  }
  // Reading the bound address back gives the port the system picked when port 0 was asked for.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

TestSocket::~TestSocket() {
  ::close(fd_);
}

void TestSocket::SendTo(const std::string& address, int port, const Bytes& data) {
  socklen_t length = 0;
  const sockaddr_storage peer = MakeAddress(address, port, length);
  // Any result other than the full size throws, including -1.
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               length) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error(std::string("test send: ") + std::strerror(errno));
  }
}

bool TestSocket::HasWaiting(std::chrono::milliseconds wait) const {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

std::optional<Datagram> TestSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  Datagram datagram;
  // 65536 bytes holds any UDP payload. The vector is cut back to the received size below.
  datagram.data.resize(65536);
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t received = ::recvfrom(fd_, datagram.data.data(), datagram.data.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received < 0) {
    return std::nullopt;
  }
  datagram.data.resize(static_cast<size_t>(received));
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    datagram.fromPort = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<sockaddr_in*>(&from);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    datagram.fromPort = ntohs(v4->sin_port);
  }
  datagram.fromIP = text;
  return datagram;
}

// Binding ::1 on an ephemeral port is the probe. The socket is closed again when probe leaves
// scope.
bool HaveIPv6Loopback() {
  try {
    TestSocket probe("::1", 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

void Gate::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::Pass(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The arrival is counted and announced before waiting, so WaitForArrivals sees it even if the
  // gate never opens. Once Open has run, every later Pass returns true at once. With a zero
  // timeout, Pass only counts the arrival and returns whether the gate is open.
  ++arrived_;
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [this] { return open_; });
}

int Gate::Arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

bool Gate::WaitForArrivals(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Both waits share changed_, so Open also wakes this one, which then checks the count again.
  return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
}

}  // namespace varnel::test
