#include "transport/udp_listen_connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/socket_error.h"
#include "transport/internal/socket_util.h"
#include "transport/udp_server.h"
#include "transport/udp_server_error.h"
#include "transport/udp_user_connection.h"

namespace varnel {

namespace {

// Receive times taken by the kernel as datagrams arrive (reported with
// SOF_TIMESTAMPING_SOFTWARE added).
constexpr int kTakeTimes = SOF_TIMESTAMPING_RX_SOFTWARE;

}  // namespace

using namespace transport_internal;

TclUdpListenConnection::~TclUdpListenConnection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void TclUdpListenConnection::Open(const std::string& localBinding, int port, int queueLength) {
  if (port < 1 || port > 65535) {
    throw EclSocketError("Invalid port number", kSocketInvalidPort);
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  // Empty text is the any-address of the default family, IPv4.
  if (!ParseAddress(localBinding.empty() ? "0.0.0.0" : localBinding, port, address, length)) {
    throw EclSocketError("Invalid host address", kSocketInvalidHostAddress);
  }
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  // The kernel's receive time tells how long a datagram has waited in the queue: taken for
  // every datagram as it arrives, reported only while a reader asks (SetWantsTimes).
  if (rc == 0) {
    const int flags = kTakeTimes;
    rc = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  }
  if (rc == 0) {
    // The receive buffer is the queue. A small datagram takes about 830 bytes of it (the
    // kernel doubles the value set). Beyond the system's maximum only a privileged process
    // may go; otherwise the maximum is used.
    const int bytes = static_cast<int>(
        std::min<int64_t>(static_cast<int64_t>(std::max(queueLength, 1)) * 416, 1 << 30));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      rc = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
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
  std::lock_guard timesLock(timesLock_);
  timesWanted_ = 0;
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

void TclUdpListenConnection::SetWantsTimes(TclUdpReceiveBatch& batch, bool want) {
  std::lock_guard lock(timesLock_);
  const int before = timesWanted_;
  timesWanted_ += want ? 1 : -1;
  batch.wantsTimes_ = want;
  if ((before == 0) != (timesWanted_ == 0)) {
    // A failed switch leaves datagrams without their time, which are then taken as fresh.
    const int flags = timesWanted_ > 0 ? kTakeTimes | SOF_TIMESTAMPING_SOFTWARE : kTakeTimes;
    (void)setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  }
}

int TclUdpListenConnection::ReceiveBatch(TclUdpReceiveBatch& batch, int capacity, bool wantTimes) {
  const int count = std::min(capacity, batch.Capacity());
  if (wantTimes != batch.wantsTimes_) {
    SetWantsTimes(batch, wantTimes);
  }
  // The packet info of every datagram is needed where the socket has the any-address.
  batch.Prepare(count, wantTimes || anyAddress_);
  // Blocking readers of one socket are woken one per datagram, not all at once.
  const int received =
      ::recvmmsg(fd_, batch.headers_.data(), static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  batch.dirty_ = std::min(count, std::max(received, 0) + 1);
  if (received < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    ThrowSystemError(errno);
  }
  return received;
}

uint64_t TclUdpListenConnection::KernelDropCount() const {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

void TclUdpListenConnection::ShutdownReceive() {
  // Unconnected, the socket reports ENOTCONN but still ends every wait for data.
  ::shutdown(fd_, SHUT_RD);
}

TclUdpReceiveBatch::TclUdpReceiveBatch(int capacity, int datagramSize)
    : headSize_(std::min(static_cast<size_t>(datagramSize), kHeadSize)),
      tailSize_(static_cast<size_t>(datagramSize) - headSize_),
      // Default-initialised: pages the kernel never writes to stay untouched.
      heads_(new uint8_t[static_cast<size_t>(capacity) * headSize_]),
      tails_(tailSize_ > 0 ? new uint8_t[static_cast<size_t>(capacity) * tailSize_] : nullptr),
      headers_(static_cast<size_t>(capacity)),
      vectors_(2 * static_cast<size_t>(capacity)),
      senders_(static_cast<size_t>(capacity)),
      controls_(static_cast<size_t>(capacity)) {
  for (size_t i = 0; i < headers_.size(); ++i) {
    vectors_[2 * i] = {heads_.get() + i * headSize_, headSize_};
    vectors_[2 * i + 1] = {tails_ ? tails_.get() + i * tailSize_ : nullptr, tailSize_};
  }
}

void TclUdpReceiveBatch::CopyBytes(int i, TclByteArray& data) const {
  const size_t length = Length(i);
  const uint8_t* head = heads_.get() + static_cast<size_t>(i) * headSize_;
  const size_t inHead = std::min(length, headSize_);
  data.assign(head, head + inHead);
  if (length > inHead) {
    const uint8_t* tail = tails_.get() + static_cast<size_t>(i) * tailSize_;
    data.insert(data.end(), tail, tail + (length - inHead));
  }
}

void TclUdpReceiveBatch::Prepare(int count, bool control) {
  // The kernel writes the lengths and flags only of the slots it fills (and of the one it
  // failed on): reset those, and set up slots used for the first time in full. A change of
  // whether the slots get control data resets every slot set up.
  if (control != control_) {
    control_ = control;
    dirty_ = prepared_;
  }
  for (; prepared_ < count; ++prepared_) {
    msghdr& header = headers_[prepared_].msg_hdr;
    header.msg_name = &senders_[prepared_];
    header.msg_iov = &vectors_[2 * static_cast<size_t>(prepared_)];
    header.msg_iovlen = tailSize_ > 0 ? 2 : 1;
    header.msg_control = controls_[prepared_].data();
    Reset(prepared_);
  }
  for (int i = 0; i < dirty_; ++i) {
    Reset(i);
  }
  dirty_ = 0;
}

void TclUdpReceiveBatch::Reset(int i) {
  msghdr& header = headers_[i].msg_hdr;
  header.msg_namelen = sizeof senders_[i];
  // Without room for control data the kernel copies none (and sets MSG_CTRUNC).
  header.msg_controllen = control_ ? kControlSize : 0;
  header.msg_flags = 0;
  headers_[i].msg_len = 0;
}

void TclUdpReceiveBatch::ReadPeer(int i, TclUdpPeer& peer) const {
  const msghdr& header = headers_[i].msg_hdr;
  std::memcpy(&peer.address, &senders_[i], header.msg_namelen);
  peer.addressLength = header.msg_namelen;
  peer.localAddress.ss_family = AF_UNSPEC;
  peer.interfaceIndex = 0;
  auto* message = const_cast<msghdr*>(&header);
  for (cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr;
       control = CMSG_NXTHDR(message, control)) {
    if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(control), sizeof info);
      auto* local = reinterpret_cast<sockaddr_in*>(&peer.localAddress);
      *local = {};
      local->sin_family = AF_INET;
      // The local address the datagram arrived at, not the header's destination: for a
      // datagram sent to a broadcast address those differ, and a reply can leave only from
      // the local one.
      local->sin_addr = info.ipi_spec_dst;
      peer.interfaceIndex = info.ipi_ifindex;
    } else if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(control), sizeof info);
      auto* local = reinterpret_cast<sockaddr_in6*>(&peer.localAddress);
      *local = {};
      local->sin6_family = AF_INET6;
      local->sin6_addr = info.ipi6_addr;
      peer.interfaceIndex = static_cast<int>(info.ipi6_ifindex);
    }
  }
}

bool TclUdpReceiveBatch::ReceivedAt(int i, timespec& time) const {
  auto* message = const_cast<msghdr*>(&headers_[i].msg_hdr);
  for (cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr;
       control = CMSG_NXTHDR(message, control)) {
    if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPING) {
      // Three times: the software one first, then two of network cards.
      std::memcpy(&time, CMSG_DATA(control), sizeof time);
      return time.tv_sec != 0 || time.tv_nsec != 0;
    }
  }
  return false;
}

size_t TclUdpListenConnection::WriteSourceControl(const TclUdpPeer& peer, char* control) const {
  if (!anyAddress_) {
    return 0;
  }
  if (peer.localAddress.ss_family == AF_INET) {
    auto* header = reinterpret_cast<cmsghdr*>(control);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&peer.localAddress)->sin_addr;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return CMSG_SPACE(sizeof(in_pktinfo));
  }
  if (peer.localAddress.ss_family == AF_INET6) {
    auto* header = reinterpret_cast<cmsghdr*>(control);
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
    return CMSG_SPACE(sizeof(in6_pktinfo));
  }
  return 0;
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
  if (const size_t length = WriteSourceControl(peer, control); length > 0) {
    message.msg_control = control;
    message.msg_controllen = length;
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

int TclUdpListenConnection::SendBatchLocked(TclUdpSendBatch& batch, int first, int end) {
  for (int i = first; i < end; ++i) {
    TclUdpSendBatch::Entry& entry = batch.entries_[i];
    const TclUdpPeer& peer = entry.connection->Peer();
    msghdr& message = batch.headers_[i].msg_hdr;
    batch.vectors_[i] = {entry.data.data(), entry.length};
    message.msg_name = const_cast<sockaddr_storage*>(&peer.address);
    message.msg_namelen = peer.addressLength;
    message.msg_iov = &batch.vectors_[i];
    message.msg_iovlen = 1;
    const size_t control = WriteSourceControl(peer, batch.controls_[i].bytes);
    message.msg_control = control > 0 ? batch.controls_[i].bytes : nullptr;
    message.msg_controllen = control;
    message.msg_flags = 0;
  }
  const int sent = ::sendmmsg(fd_, batch.headers_.data() + first,
                              static_cast<unsigned>(end - first), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) {
    return sent;
  }
  // No datagram left: the call failed on the first (sendmmsg reports an error only then).
  return sent < 0 ? -errno : -EAGAIN;
}

namespace {

thread_local TclUdpSendBatch* currentSendBatch = nullptr;
thread_local TclUdpDeferredReplies* currentDeferredReplies = nullptr;

}  // namespace

TclUdpDeferredReplies::~TclUdpDeferredReplies() {
  Flush();
}

TclUdpDeferredReplies* TclUdpDeferredReplies::Current() noexcept {
  return currentDeferredReplies;
}

void TclUdpDeferredReplies::SetCurrent(TclUdpDeferredReplies* replies) noexcept {
  currentDeferredReplies = replies;
}

void TclUdpDeferredReplies::Add(TclUdpUserConnection& connection,
                                std::shared_ptr<TclUdpUserConnection> keep,
                                const TclByteArray& data, size_t length, int timeOut) {
  if (socket_ != connection.socket_) {
    Flush();
    batch_.reset();
    socket_ = connection.socket_;
    owner_ = connection.owner_;
    batch_ = std::make_unique<TclUdpSendBatch>(*owner_, *socket_);
  } else if (batch_->Full()) {
    Flush();
  }
  batch_->Add(connection, std::move(keep), data, length, timeOut);
}

void TclUdpDeferredReplies::Flush() noexcept {
  if (!batch_ || batch_->Count() == 0) {
    return;
  }
  int unsent = 0;
  {
    // Held open while the replies leave; a stop closes it only after.
    auto lock = socket_->LockForWrite();
    if (socket_->IsOpenLocked()) {
      owner_->SendReplies(*batch_);
    } else {
      unsent = batch_->Count();
      batch_->Clear();
    }
  }
  for (int i = 0; i < unsent; ++i) {
    owner_->ReportError(SystemError(EBADF));
  }
}

TclUdpSendBatch::TclUdpSendBatch(TclUdpServer& owner, const TclUdpListenConnection& socket)
    : owner_(owner),
      socket_(socket),
      entries_(kCapacity),
      headers_(kCapacity),
      vectors_(kCapacity),
      controls_(kCapacity) {}

TclUdpSendBatch* TclUdpSendBatch::Current() noexcept {
  return currentSendBatch;
}

void TclUdpSendBatch::SetCurrent(TclUdpSendBatch* batch) noexcept {
  currentSendBatch = batch;
}

void TclUdpSendBatch::Add(TclUdpUserConnection& connection,
                          std::shared_ptr<TclUdpUserConnection> keep, const TclByteArray& data,
                          size_t length, int timeOut) {
  Entry& entry = entries_[count_];
  entry.data.assign(data.begin(), data.end());
  entry.connection = &connection;
  entry.keep = std::move(keep);
  entry.length = length;
  entry.timeOut = timeOut;
  ++count_;
}

void TclUdpSendBatch::Clear() noexcept {
  for (int i = 0; i < count_; ++i) {
    entries_[i].connection = nullptr;
    entries_[i].keep.reset();
  }
  count_ = 0;
}

void TclUdpSendBatch::Lend(std::shared_ptr<TclUdpUserConnection> connection) {
  connection->lentBy_.store(this, std::memory_order_relaxed);
  lent_.push_back(std::move(connection));
}

std::shared_ptr<TclUdpUserConnection> TclUdpSendBatch::TakeSpare() {
  if (spare_.empty()) {
    return nullptr;
  }
  std::shared_ptr<TclUdpUserConnection> connection = std::move(spare_.back());
  spare_.pop_back();
  return connection;
}

void TclUdpSendBatch::TakeBackLent() noexcept {
  for (auto& connection : lent_) {
    connection->lentBy_.store(nullptr, std::memory_order_relaxed);
    // A copy's count increment reads the count's latest value and acquires what the other
    // holders did before they let go: seen alone with the copy, nobody else holds it, and
    // their last use of it happened before this thread's reuse.
    const std::shared_ptr<TclUdpUserConnection> probe = connection;
    if (probe.use_count() == 2 && spare_.size() < static_cast<size_t>(kCapacity)) {
      spare_.push_back(std::move(connection));
    }
  }
  lent_.clear();
}

}  // namespace varnel
