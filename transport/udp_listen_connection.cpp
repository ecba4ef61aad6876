#include "transport/udp_listen_connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/socket_error.h"
#include "transport/internal/socket_util.h"
#include "transport/udp_server_error.h"

namespace varnel {

using namespace transport_internal;

TclUdpListenConnection::~TclUdpListenConnection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void TclUdpListenConnection::Open(const std::string& localBinding, int port) {
  if (port < 1 || port > 65535) {
    throw EclSocketError("Invalid port number", kSocketInvalidPort);
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  // Empty text is the any-address of the default family, IPv4.
  if (!ParseAddress(localBinding.empty() ? "0.0.0.0" : localBinding, port, address, length)) {
    throw EclSocketError("Invalid host address", kSocketInvalidHostAddress);
  }
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ThrowSystemError(errno);
  }
  anyAddress_ = IsAnyAddress(address);
  // Bound to the any-address, learn the local address of every datagram so that its reply
  // leaves from that address. No address reuse: a port in use must fail the start.
  const int on = 1;
  int rc = 0;
  if (anyAddress_) {
    rc = address.ss_family == AF_INET6
             ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
             : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  if (rc == 0) {
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    ThrowSystemError(error);
  }
  std::unique_lock lock(mutex_);
  fd_ = fd;
}

void TclUdpListenConnection::Close() {
  std::unique_lock lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int TclUdpListenConnection::LocalPort() const {
  return SocketLocalPort(fd_);
}

bool TclUdpListenConnection::ReadData(int batchSize, TclByteArray& buffer, TclByteArray& data,
                                      TclUdpPeer& peer) {
  if (batchSize < 1) {
    throw EclSocketError("Invalid Batch Size", kSocketInvalidBatchSize);
  }
  buffer.resize(static_cast<size_t>(batchSize));
  iovec vector{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = &peer.address;
  message.msg_namelen = sizeof peer.address;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = ::recvmsg(fd_, &message, MSG_DONTWAIT);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return false;
    }
    ThrowSystemError(errno);
  }
  if (message.msg_flags & MSG_TRUNC) {
    // Longer than the buffer: the rest is lost, so the datagram is refused whole.
    ThrowSystemError(EMSGSIZE);
  }
  peer.addressLength = message.msg_namelen;
  peer.localAddress = {};
  peer.interfaceIndex = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      auto* local = reinterpret_cast<sockaddr_in*>(&peer.localAddress);
      local->sin_family = AF_INET;
      local->sin_addr = info.ipi_addr;
      peer.interfaceIndex = info.ipi_ifindex;
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      auto* local = reinterpret_cast<sockaddr_in6*>(&peer.localAddress);
      local->sin6_family = AF_INET6;
      local->sin6_addr = info.ipi6_addr;
      peer.interfaceIndex = static_cast<int>(info.ipi6_ifindex);
    }
  }
  data.assign(buffer.begin(), buffer.begin() + received);
  return true;
}

void TclUdpListenConnection::SendLocked(const TclUdpPeer& peer, const uint8_t* bytes, size_t count,
                                        std::chrono::steady_clock::time_point deadline) {
  iovec vector{const_cast<uint8_t*>(bytes), count};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&peer.address);
  message.msg_namelen = peer.addressLength;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  if (anyAddress_ && peer.localAddress.ss_family == AF_INET) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&peer.localAddress)->sin_addr;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  } else if (anyAddress_ && peer.localAddress.ss_family == AF_INET6) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&peer.localAddress)->sin6_addr;
    // The interface matters for link-local addresses; elsewhere routing picks it.
    if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) {
      info.ipi6_ifindex = static_cast<unsigned>(peer.interfaceIndex);
    }
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  for (;;) {
    if (::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ThrowSystemError(errno);
    }
    pollfd ready{fd_, POLLOUT, 0};
    const int rc = ::poll(&ready, 1, RemainingMilliseconds(deadline));
    if (rc == 0) {
      ThrowTimeout();
    }
    if (rc < 0 && errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
}

}  // namespace varnel
