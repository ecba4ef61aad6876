/*
 * Talks to one server over a connected, non-blocking datagram socket. OpenConnectionUntil turns
 * the server name into an address, on a detached thread when it is not a literal address, and
 * binds and connects the socket. The send and receive calls then move one datagram at a time,
 * waiting for the socket until a deadline taken from timeOut_, sleeping for pacing afterwards, and
 * firing the send or receive callback. Each property setter fires the change callback only when
 * the value actually changes.
 */
#include "transport/udp_client.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/socket_error.h"
#include "transport/cancel_signal.h"
#include "transport/internal/socket_util.h"
#include "transport/udp_server_error.h"

namespace varnel {

using namespace transport_internal;

namespace {

// A host name lookup that may outlive the caller's wait: getaddrinfo cannot be cancelled, so
// it runs on a thread of its own that owns its share of this state.
struct HostLookup {
  // Written by the lookup thread and read by the waiting caller, both under mutex; the shared_ptr
  // keeps it alive for whichever side ends last, even after the caller has given up on a timeout
  // or cancel.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int result = 0;
  int systemError = 0;
  sockaddr_storage address{};
};

// How often a host name lookup's wait looks at the cancel signal.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(20);

// Resolves host within deadline, preferring an IPv4 address. A raised `cancel` ends the wait
// (the lookup itself runs on and ends on its own).
void ResolveHost(const std::string& host, int port, std::chrono::steady_clock::time_point deadline,
                 const TclCancelSignal* cancel, sockaddr_storage& address, socklen_t& length) {
  // A literal address needs no lookup thread.
  if (ParseAddress(host, port, address, length)) {
    return;
  }
  auto lookup = std::make_shared<HostLookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // Saved at once because EAI_SYSTEM reports its reason only through errno, which later calls
    // may change.
    const int systemError = errno;
    std::lock_guard lock(lookup->mutex);
    lookup->result = result;
    lookup->systemError = systemError;
    if (result == 0) {
      const addrinfo* chosen = list;
      // Takes the first IPv4 entry, or else the first entry of any family.
      for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
          chosen = entry;
          break;
        }
      }
      std::memcpy(&lookup->address, chosen->ai_addr, chosen->ai_addrlen);
      ::freeaddrinfo(list);
    }
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();

  // With a cancel signal the wait wakes every 20 ms to check it. Example: with the deadline 150 ms
  // away, the loop waits at most 20 ms per turn. Without a signal it sleeps until the deadline,
  // and the next turn throws the timeout.
  std::unique_lock lock(lookup->mutex);
  while (!lookup->finished) {
    if (cancel != nullptr) {
      cancel->Check();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ThrowTimeout();
    }
    const auto until =
        cancel != nullptr ? std::min(deadline, now + kCancelCheckInterval) : deadline;
    lookup->done.wait_until(lock, until, [&] { return lookup->finished; });
  }
  if (lookup->result == EAI_SYSTEM) {
    ThrowSystemError(lookup->systemError);
  }
  if (lookup->result != 0) {
    // getaddrinfo's codes are small negative numbers that would read as the socket layer's
    // own codes (-2 "Invalid host address", -4 "Invalid Batch Size"): one code of its own,
    // the reason in the text.
    throw EclSocketError(
        std::string(kSocketHostLookupFailedText) + ": " + gai_strerror(lookup->result),
        kSocketHostLookupFailed);
  }
  address = lookup->address;
  // getaddrinfo was given no service, so the port is filled in here for the chosen family.
  length = AddressLength(address.ss_family);
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
  }
}

}  // namespace

TclUdpClient::~TclUdpClient() {
  Close();
}

void TclUdpClient::SetServer(const std::string& value) {
  if (value != server_) {
    server_ = value;
    Changed();
  }
}

void TclUdpClient::SetPort(int value) {
  if (value != Port()) {
    port_ = value;
    Changed();
  }
}

void TclUdpClient::SetDatagramSize(int value) {
  if (value != datagramSize_) {
    datagramSize_ = value;
    Changed();
  }
}

void TclUdpClient::SetTimeOut(int value) {
  if (value != timeOut_) {
    timeOut_ = value;
    Changed();
  }
}

void TclUdpClient::SetBitsPerSec(int value) {
  if (value != bitsPerSec_) {
    bitsPerSec_ = value;
    Changed();
  }
}

void TclUdpClient::SetLocalBinding(const std::string& value) {
  if (value != localBinding_) {
    localBinding_ = value;
    Changed();
  }
}

void TclUdpClient::Open() {
  OpenConnection(Server(), Port());
}

void TclUdpClient::OpenConnection(const std::string& server, int port) {
  OpenConnectionUntil(server, port, Clock::now() + std::chrono::milliseconds(timeOut_));
}

void TclUdpClient::OpenConnectionUntil(const std::string& server, int port,
                                       Clock::time_point deadline) {
  // Closing first means any failure below leaves the client closed rather than still tied to the
  // old server.
  Close();
  if (port < 1 || port > 65535) {
    throw EclSocketError("Invalid port number", kSocketInvalidPort);
  }
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  ResolveHost(server, port, deadline, cancelSignal_, peer, peerLength);

  sockaddr_storage local{};
  socklen_t localLength = 0;
  const std::string binding = Trim(localBinding_);
  // A local binding may give only an address; port 0 leaves the choice of port to the kernel.
  if (!binding.empty() && !ParseAddress(binding, 0, local, localLength)) {
    throw EclSocketError("Invalid host address", kSocketInvalidHostAddress);
  }
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ThrowSystemError(errno);
  }
  // Port 0: the kernel picks a random ephemeral port. Connecting makes the kernel deliver
  // only datagrams from the server's address and port.
  if ((!binding.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    ThrowSystemError(error);
  }
  // fd_ is set only once binding and connecting have both succeeded.
  fd_ = fd;
  peerIP_ = AddressText(peer);
}

void TclUdpClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  peerIP_.clear();
}

int TclUdpClient::LocalPort() const {
  return SocketLocalPort(fd_);
}

// Shared by send and receive: ENOTSOCK when no connection is open, and an error for a buffer size
// below 1.
void TclUdpClient::CheckReady(int bufferSize) const {
  if (fd_ < 0) {
    ThrowSystemError(ENOTSOCK);
  }
  if (bufferSize < 1) {
    throw EclSocketError("Invalid Batch Size", kSocketInvalidBatchSize);
  }
}

void TclUdpClient::Pace(int64_t bytes) const {
  if (const int64_t pause = PacingMilliseconds(bytes, bitsPerSec_); pause > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

void TclUdpClient::SendPacket(const TclByteArray& data) {
  int position = 0;
  SendPacket(data, position);
}

void TclUdpClient::SendPacket(const TclByteArray& data, int& position) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeOut_);
  CheckReady(datagramSize_);
  // Sends at most datagramSize_ bytes from position, which is clamped into the data. Example: 1000
  // bytes with datagramSize_ 512 and position 0 sends bytes 0..511 and leaves position at 512; the
  // next call sends the remaining 488 and leaves position at 1000.
  const size_t start = std::min(static_cast<size_t>(std::max(position, 0)), data.size());
  const size_t count = std::min(data.size() - start, static_cast<size_t>(datagramSize_));
  for (;;) {
    if (::send(fd_, data.data() + start, count, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      break;
    }
    // Full send buffer: waits for writability until the deadline; an interrupted send is simply
    // retried.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitForSocket(fd_, POLLOUT, deadline, cancelSignal_);
    } else if (errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
  // Advanced only after a successful send, so a failed call can be repeated from the same
  // position.
  position = static_cast<int>(start + count);
  Pace(static_cast<int64_t>(count));
  DoSendPacket(data);
}

void TclUdpClient::ReceivePacket(TclByteArray& data) {
  ReceivePacket(data, Clock::now() + std::chrono::milliseconds(timeOut_));
}

void TclUdpClient::ReceivePacket(TclByteArray& data, Clock::time_point deadline) {
  ReceivePacket(data, deadline, datagramSize_);
}

void TclUdpClient::ReceivePacket(TclByteArray& data, Clock::time_point deadline, int bufferSize) {
  CheckReady(bufferSize);
  // The received datagram is appended after the existing contents. The vector grows by bufferSize
  // first and is cut back to its old size on every failure path.
  const size_t start = data.size();
  data.resize(start + static_cast<size_t>(bufferSize));
  for (;;) {
    try {
      WaitForSocket(fd_, POLLIN, deadline, cancelSignal_);
    } catch (...) {
      data.resize(start);
      throw;
    }
    // MSG_TRUNC makes recv return the datagram's real length, so a longer one is noticed.
    const ssize_t received =
        ::recv(fd_, data.data() + start, static_cast<size_t>(bufferSize), MSG_DONTWAIT | MSG_TRUNC);
    if (received >= 0) {
      // A datagram longer than the buffer was cut off, and the rest of it is gone. Example: a
      // 512-byte buffer and a 600-byte datagram give received 600, so EMSGSIZE is raised and
      // nothing is appended.
      if (received > bufferSize) {
        data.resize(start);
        ThrowSystemError(EMSGSIZE);
      }
      data.resize(start + static_cast<size_t>(received));
      break;
    }
    // EAGAIN after a readiness report sends the loop back to wait again; only other errors are
    // raised.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      data.resize(start);
      ThrowSystemError(error);
    }
  }
  // Pacing counts the whole buffer size, not the length actually received.
  Pace(bufferSize);
  DoReceivePacket(data);
}

void TclUdpClient::SendPacket(const std::string& text) {
  SendPacket(TclByteArray(text.begin(), text.end()));
}

std::string TclUdpClient::ReceivePacket() {
  TclByteArray data;
  ReceivePacket(data);
  return std::string(data.begin(), data.end());
}

// Each callback is optional; nothing is done when it is unset.
void TclUdpClient::Changed() {
  if (onChanged_) {
    onChanged_(*this);
  }
}

void TclUdpClient::DoReceivePacket(const TclByteArray& data) {
  if (onReceivePacket_) {
    onReceivePacket_(*this, data);
  }
}

void TclUdpClient::DoSendPacket(const TclByteArray& data) {
  if (onSendPacket_) {
    onSendPacket_(*this, data);
  }
}

}  // namespace varnel
