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
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/byte_array.h"
#include "transport/udp_peer.h"

namespace varnel {

class TclUdpServer;
class TclUdpUserConnection;
class TclUdpListenConnection;

// One receiver thread's buffers for reading up to Capacity() datagrams with one call. Reused
// from batch to batch: nothing is allocated per datagram. Each slot's first bytes lie in one
// dense block, where most datagrams fit whole, and the rest of the datagram size in a block
// of their own that only longer datagrams touch: a batch touches few pages, however large the
// datagram size.
class TclUdpReceiveBatch {
 public:
  TclUdpReceiveBatch(int capacity, int datagramSize);

  int Capacity() const { return static_cast<int>(headers_.size()); }
  // What the last ReceiveBatch read into slot i.
  void CopyBytes(int i, TclByteArray& data) const;
  size_t Length(int i) const { return headers_[i].msg_len; }
  // Longer than the datagram size: the rest was lost.
  bool Truncated(int i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The sender and the local address the datagram arrived at.
  void ReadPeer(int i, TclUdpPeer& peer) const;
  // When the kernel queued the datagram (CLOCK_REALTIME); false when not known (also for a
  // slot read without its time).
  bool ReceivedAt(int i, timespec& time) const;

 private:
  friend class TclUdpListenConnection;
  static constexpr size_t kControlSize = 128;  // packet info and time stamps
  void Prepare(int count, bool control);
  void Reset(int i);

  static constexpr size_t kHeadSize = 512;
  size_t headSize_;  // bytes of each slot in heads_
  size_t tailSize_;  // the rest of the datagram size, in tails_
  // capacity * headSize_ and capacity * tailSize_ bytes, touched only where written
  std::unique_ptr<uint8_t[]> heads_;
  std::unique_ptr<uint8_t[]> tails_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;  // two per slot: head and tail
  std::vector<sockaddr_storage> senders_;
  std::vector<std::array<char, kControlSize>> controls_;
  int prepared_ = 0;     // slots set up in full
  int dirty_ = 0;        // slots the last receive may have written to
  bool control_ = true;  // whether the slots get a control buffer
  // Whether this batch's reader counts among those that want receive times reported.
  bool wantsTimes_ = false;
};

// The replies one receiver thread writes while it processes a received batch, sent together
// (sendmmsg) when the batch ends or the queue is full. Reused from batch to batch: once warm,
// nothing is allocated per reply.
class TclUdpSendBatch {
 public:
  // Replies queued at most; a reply beyond them first sends the queued ones.
  static constexpr int kCapacity = 64;

  TclUdpSendBatch(TclUdpServer& owner, const TclUdpListenConnection& socket);

  // The queue of the calling thread's batch in progress (null elsewhere).
  static TclUdpSendBatch* Current() noexcept;
  static void SetCurrent(TclUdpSendBatch* batch) noexcept;

  TclUdpServer& Owner() const { return owner_; }
  const TclUdpListenConnection* Socket() const { return &socket_; }
  int Count() const { return count_; }
  bool Full() const { return count_ == kCapacity; }
  // Queues data for connection's peer, of which the first `length` bytes leave; a send that
  // finds the socket full waits up to timeOut ms. `keep` holds the connection until then
  // (empty for a connection that this batch holds anyway).
  void Add(TclUdpUserConnection& connection, std::shared_ptr<TclUdpUserConnection> keep,
           const TclByteArray& data, size_t length, int timeOut);
  // The default connections lent to this batch's datagrams: each is held until the batch's
  // replies have left, then kept for later datagrams if nobody else holds it.
  void Lend(std::shared_ptr<TclUdpUserConnection> connection);
  std::shared_ptr<TclUdpUserConnection> TakeSpare();
  void TakeBackLent() noexcept;
  TclUdpUserConnection& Connection(int i) const { return *entries_[i].connection; }
  const TclByteArray& Data(int i) const { return entries_[i].data; }
  size_t Length(int i) const { return entries_[i].length; }
  int TimeOut(int i) const { return entries_[i].timeOut; }
  // Empties the queue: releases the connections, keeps the buffers.
  void Clear() noexcept;

 private:
  friend class TclUdpListenConnection;
  static constexpr size_t kControlSize = 64;  // the reply's source address
  struct Entry {
    TclUdpUserConnection* connection = nullptr;
    std::shared_ptr<TclUdpUserConnection> keep;
    TclByteArray data;
    size_t length = 0;
    int timeOut = 0;
  };

  TclUdpServer& owner_;
  const TclUdpListenConnection& socket_;
  std::vector<Entry> entries_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  struct alignas(cmsghdr) Control {
    char bytes[kControlSize];
  };
  std::vector<Control> controls_;
  int count_ = 0;
  std::vector<std::shared_ptr<TclUdpUserConnection>> lent_;
  std::vector<std::shared_ptr<TclUdpUserConnection>> spare_;
};

// The replies a thread that is not a receiver writes while it answers many queries in one
// pass (a reply loop taking the upstream replies of one wait), while this queue is current on
// it: WriteData queues each reply of a UDP connection held by a std::shared_ptr, and Flush
// sends them together (sendmmsg, one wake-up of the client for the pass), in the order
// written, firing OnWritePacket for each after it left. A reply to another listening socket
// first sends those queued for the one before. The servers of the queued replies must exist
// until the flush. Replies found with their socket closed at the flush are reported through
// their server's OnServerError (EBADF), as WriteData would raise it.
class TclUdpDeferredReplies {
 public:
  TclUdpDeferredReplies() = default;
  // Flushes.
  ~TclUdpDeferredReplies();
  TclUdpDeferredReplies(const TclUdpDeferredReplies&) = delete;
  TclUdpDeferredReplies& operator=(const TclUdpDeferredReplies&) = delete;

  // The queue current on the calling thread (null where none is).
  static TclUdpDeferredReplies* Current() noexcept;
  static void SetCurrent(TclUdpDeferredReplies* replies) noexcept;

  // Queues data for connection's peer (its first `length` bytes; a send that finds the
  // socket full waits up to timeOut ms); `keep` holds the connection until it left.
  void Add(TclUdpUserConnection& connection, std::shared_ptr<TclUdpUserConnection> keep,
           const TclByteArray& data, size_t length, int timeOut);
  // Sends what is queued.
  void Flush() noexcept;

 private:
  std::shared_ptr<TclUdpListenConnection> socket_;
  TclUdpServer* owner_ = nullptr;
  std::unique_ptr<TclUdpSendBatch> batch_;  // for socket_
};

class TclUdpListenConnection {
 public:
  TclUdpListenConnection() = default;
  ~TclUdpListenConnection();
  TclUdpListenConnection(const TclUdpListenConnection&) = delete;
  TclUdpListenConnection& operator=(const TclUdpListenConnection&) = delete;

  // Binds a blocking datagram socket (without address reuse) to localBinding:port, with
  // kernel receive time stamps taken (reported only while a reader wants them) and a receive
  // buffer for about queueLength small datagrams. Empty text and "0.0.0.0" bind the IPv4
  // any-address, "::" the IPv6 one. Raises EclSocketError: -1 "Invalid port number"
  // outside 1..65535, -2 "Invalid host address", errno otherwise.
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
  // With `wantTimes`, every datagram comes with the time it arrived; without, none needs to
  // (it may still come with it while another reader wants times). The kernel reports the
  // times to every reader of the socket or to none, and converting them costs for every
  // datagram, so they are reported only while at least one reader wants them.
  int ReceiveBatch(TclUdpReceiveBatch& batch, int capacity, bool wantTimes = true);

  // Locks the socket open for a write; check IsOpenLocked() under it.
  std::shared_lock<std::shared_mutex> LockForWrite() { return std::shared_lock(mutex_); }
  bool IsOpenLocked() const { return fd_ >= 0; }
  // Sends one datagram to peer from the address it wrote to, waiting for the socket to
  // become writable until deadline. Call with LockForWrite held.
  void SendLocked(const TclUdpPeer& peer, const uint8_t* bytes, size_t count,
                  std::chrono::steady_clock::time_point deadline);
  // Sends the queued replies first..end-1 (none of them empty) with one call, each from the
  // address its query arrived at, without waiting. Returns how many left (at least one), or
  // the negated errno of the failure of reply `first` (EAGAIN when the socket is full). Call
  // while the socket is known to stay open (LockForWrite held, or on a running receiver).
  int SendBatchLocked(TclUdpSendBatch& batch, int first, int end);

 private:
  // Writes the control message that makes a reply to peer leave from the address its query
  // arrived at (bound to the any-address only); returns its length, 0 when none is needed.
  size_t WriteSourceControl(const TclUdpPeer& peer, char* control) const;
  // Counts the batch's reader among those that want receive times, or no longer; the socket
  // reports them while any does.
  void SetWantsTimes(TclUdpReceiveBatch& batch, bool want);

  std::shared_mutex mutex_;  // writers share it; Close takes it alone
  int fd_ = -1;
  bool anyAddress_ = false;
  std::mutex timesLock_;  // around the count and the switch of the socket's reporting
  int timesWanted_ = 0;
};

}  // namespace varnel
