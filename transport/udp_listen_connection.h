#pragma once
// The listening socket of a TclUdpServer. Shared (std::shared_ptr) between the listener and
// every reply connection, so that a reply may be written after the receiver call that received
// the query; after Close, writes fail with EBADF instead of touching a reused descriptor.
// Internal to transport/.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/byte_array.h"
#include "transport/udp_peer.h"

namespace varnel {

// One receiver thread's buffers for reading up to Capacity() datagrams with one call. Reused
// from batch to batch: nothing is allocated per datagram.
class TclUdpReceiveBatch {
 public:
  TclUdpReceiveBatch(int capacity, int datagramSize);

  int Capacity() const { return static_cast<int>(headers_.size()); }
  // What the last ReceiveBatch read into slot i.
  const uint8_t* Bytes(int i) const { return buffer_.get() + static_cast<size_t>(i) * size_; }
  size_t Length(int i) const { return headers_[i].msg_len; }
  // Longer than the datagram size: the rest was lost.
  bool Truncated(int i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The sender and the local address the datagram arrived at.
  void ReadPeer(int i, TclUdpPeer& peer) const;
  // When the kernel queued the datagram (CLOCK_REALTIME); false when not known.
  bool ReceivedAt(int i, timespec& time) const;

 private:
  friend class TclUdpListenConnection;
  static constexpr size_t kControlSize = 128;  // packet info and time stamp
  void Prepare(int count);
  void Reset(int i);

  size_t size_;
  std::unique_ptr<uint8_t[]> buffer_;  // capacity * size bytes, touched only where written
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> senders_;
  std::vector<std::array<char, kControlSize>> controls_;
  int prepared_ = 0;  // slots set up in full
  int dirty_ = 0;     // slots the last receive may have written to
};

class TclUdpListenConnection {
 public:
  TclUdpListenConnection() = default;
  ~TclUdpListenConnection();
  TclUdpListenConnection(const TclUdpListenConnection&) = delete;
  TclUdpListenConnection& operator=(const TclUdpListenConnection&) = delete;

  // Binds a blocking datagram socket (without address reuse) to localBinding:port, with
  // kernel receive time stamps on and a receive buffer for about queueLength small
  // datagrams. Empty text and "0.0.0.0" bind the IPv4 any-address, "::" the IPv6 one. Raises
  // EclSocketError: -1 "Invalid port number" outside 1..65535, -2 "Invalid host address",
  // errno otherwise.
  void Open(const std::string& localBinding, int port, int queueLength);
  // Makes every blocked and later ReceiveBatch return at once; sending still works.
  void ShutdownReceive();
  // Closes the socket; waits for writes in progress.
  void Close();
  int Handle() const { return fd_; }
  int LocalPort() const;
  // Datagrams the kernel has dropped on this socket because its receive buffer was full.
  uint64_t KernelDropCount() const;

  // Waits for at least one datagram and reads as many as are waiting, up to the batch's
  // capacity. Returns how many; 0 after ShutdownReceive or an interruption. Raises errno.
  int ReceiveBatch(TclUdpReceiveBatch& batch, int capacity);

  // Locks the socket open for a write; check IsOpenLocked() under it.
  std::shared_lock<std::shared_mutex> LockForWrite() { return std::shared_lock(mutex_); }
  bool IsOpenLocked() const { return fd_ >= 0; }
  // Sends one datagram to peer from the address it wrote to, waiting for the socket to
  // become writable until deadline. Call with LockForWrite held.
  void SendLocked(const TclUdpPeer& peer, const uint8_t* bytes, size_t count,
                  std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_mutex mutex_;  // writers share it; Close takes it alone
  int fd_ = -1;
  bool anyAddress_ = false;
};

}  // namespace varnel
