#pragma once
// The listening socket of a TclUdpServer. Shared (std::shared_ptr) between the listener and
// every reply connection, so that a reply may be written after the worker call that received
// the query; after Close, writes fail with EBADF instead of touching a reused descriptor.
// Internal to transport/.

#include <chrono>
#include <shared_mutex>
#include <string>

#include "transport/byte_array.h"
#include "transport/udp_peer.h"

namespace varnel {

class TclUdpListenConnection {
 public:
  TclUdpListenConnection() = default;
  ~TclUdpListenConnection();
  TclUdpListenConnection(const TclUdpListenConnection&) = delete;
  TclUdpListenConnection& operator=(const TclUdpListenConnection&) = delete;

  // Binds a datagram socket (without address reuse) to localBinding:port. Empty text and
  // "0.0.0.0" bind the IPv4 any-address, "::" the IPv6 one. Raises EclSocketError: -1
  // "Invalid port number" outside 1..65535, -2 "Invalid host address", errno otherwise.
  void Open(const std::string& localBinding, int port);
  // Closes the socket; waits for writes in progress.
  void Close();
  int Handle() const { return fd_; }
  int LocalPort() const;

  // One non-blocking receive of at most batchSize bytes. Returns false when no datagram was
  // waiting. A longer datagram is consumed and raises EMSGSIZE.
  bool ReadData(int batchSize, TclByteArray& buffer, TclByteArray& data, TclUdpPeer& peer);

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
