#pragma once
// A TCP listener for messages framed by a two-byte length in network byte order (the framing of
// DNS over TCP). Knows framed messages, not DNS. Internal to transport/: TclUdpServer runs one
// beside its datagram socket, on the same address and port.
//
// Threads: one event-loop thread (epoll) accepts connections, reads them and calls the message
// handler for each whole message, in the order the messages arrived on each connection. A
// reply may be sent at once from the handler or later from any other thread (TclTcpStream::
// SendLocked): it is written straight to the socket when the socket takes it, and what it does
// not take waits in the connection's output queue, which the loop writes when the socket is
// writable again. Several messages on one connection may so be answered in any order. A
// client that ends its sending (half-close) still gets the answers due, then the connection
// closes.
//
// Bounds (TclTcpListenerSettings): at most maxConnections open connections (when full, the one
// idle longest is closed for a new one); a connection without a byte either way for
// idleTimeout ms is closed (answerTimeout while a message still waits for its answer); a
// message must arrive whole within messageTimeout ms of its first byte; a connection holds at
// most one message of input beyond what was already read, and at most maxQueuedOutput bytes
// of output: a client that does not read its answers is closed. A client that sends nothing,
// or a byte a second, so holds one connection for a few seconds and nothing else.
//
// Stop closes the listening socket and every connection. A stream kept by a later reply sees
// itself closed (IsOpenLocked false, ListenerStopped true) and touches nothing of the listener.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/byte_array.h"
#include "transport/internal/tcp_framing.h"
#include "transport/udp_peer.h"

namespace varnel {

struct TclTcpListenerSettings {
  int maxConnections = 150;
  int idleTimeout = 10000;    // ms
  int answerTimeout = 30000;  // ms, idle time allowed while a message waits for its answer
  int messageTimeout = 5000;  // ms
  size_t maxQueuedOutput = 256 * 1024;  // bytes per connection
};

class TclTcpLoopCore;

// One accepted connection. Held by a std::shared_ptr by the listener while open and by
// whoever keeps it for a later reply.
class TclTcpStream {
 public:
  TclTcpStream(std::shared_ptr<TclTcpLoopCore> core, int fd, uint64_t id, const TclUdpPeer& peer,
               size_t maxQueuedOutput);
  ~TclTcpStream();
  TclTcpStream(const TclTcpStream&) = delete;
  TclTcpStream& operator=(const TclTcpStream&) = delete;

  // The client.
  const TclUdpPeer& Peer() const { return peer_; }

  // Holds the connection open (the listener closes it only under this lock).
  std::unique_lock<std::mutex> LockForWrite() { return std::unique_lock(mutex_); }
  bool IsOpenLocked() const { return fd_ >= 0 && !failed_; }
  // True once the listener has stopped (rather than the client or a bound ending the
  // connection).
  bool ListenerStopped() const;
  // Queues one message framed with its length (count at most 65535) and writes what the socket
  // takes at once. A client that lets more than the output bound pile up is disconnected.
  // Call with LockForWrite held and the stream open.
  void SendLocked(const uint8_t* bytes, size_t count);
  // One message handed to the handler will get no reply (from any thread, without the lock):
  // the connection waits for one answer less, so an idle or half-closed client is not held
  // for it.
  void Unawait();

 private:
  friend class TclTcpListener;

  // Writes queued output; false when the connection failed. With mutex_ held.
  bool FlushLocked();
  // Asks epoll for writability while output waits. With mutex_ held.
  void WatchLocked(bool wantWrite);
  // Ends the connection from a sender's thread: the loop then sees it hang up and closes it.
  void FailLocked();
  // Closes the socket (the loop's thread only).
  void Close();
  void Touch();

  std::shared_ptr<TclTcpLoopCore> core_;
  const uint64_t id_;
  const TclUdpPeer peer_;
  const size_t maxQueuedOutput_;

  std::mutex mutex_;
  int fd_;
  bool failed_ = false;
  bool watchingWrite_ = false;
  bool readClosed_ = false;
  std::vector<uint8_t> output_;
  size_t outputSent_ = 0;  // bytes of output_ already written

  // Loop thread only.
  transport_internal::TclFrameReader input_;
  std::chrono::steady_clock::time_point messageStarted_{};
  // Either side.
  std::atomic<int64_t> lastActivity_{0};  // steady clock, ns
  std::atomic<int> awaitingAnswers_{0};   // messages handed to the handler minus those settled
};

using TclTcpMessageHandler =
    std::function<void(const std::shared_ptr<TclTcpStream>& stream, const TclByteArray& message)>;
using TclTcpErrorHandler = std::function<void(const std::exception& e)>;

class TclTcpListener {
 public:
  TclTcpListener() = default;
  ~TclTcpListener();
  TclTcpListener(const TclTcpListener&) = delete;
  TclTcpListener& operator=(const TclTcpListener&) = delete;

  // Binds and listens on localBinding:port (address forms and errors as
  // TclUdpListenConnection::Open; EADDRINUSE when the port is taken for TCP).
  void Open(const std::string& localBinding, int port);
  // Starts the event loop over the opened socket.
  void Start(const TclTcpListenerSettings& settings, TclTcpMessageHandler onMessage,
             TclTcpErrorHandler onError);
  // Ends the loop, closes every connection and the listening socket; waits for the loop
  // (not from the handler). The listener may then be opened again.
  void Stop();
  int ConnectionCount() const { return connectionCount_.load(std::memory_order_relaxed); }

 private:
  void LoopBody();
  void AcceptWaiting();
  void ReadFrom(const std::shared_ptr<TclTcpStream>& stream);
  void WriteTo(const std::shared_ptr<TclTcpStream>& stream);
  // Hands each whole message in the stream's input to the handler.
  void Dispatch(const std::shared_ptr<TclTcpStream>& stream);
  // Closes connections past their time limits.
  void Sweep();
  void CloseStream(uint64_t id);
  // Makes room for one more connection by closing the one idle longest.
  void CloseIdlest();
  void ReportError(const std::exception& e) noexcept;

  int listenFd_ = -1;
  std::shared_ptr<TclTcpLoopCore> core_;
  TclTcpListenerSettings settings_;
  TclTcpMessageHandler onMessage_;
  TclTcpErrorHandler onError_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  // Loop thread only.
  std::unordered_map<uint64_t, std::shared_ptr<TclTcpStream>> streams_;
  uint64_t nextId_ = 0;
  std::vector<uint8_t> scratch_;
  std::atomic<int> connectionCount_{0};
};

}  // namespace varnel
