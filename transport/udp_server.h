#pragma once
// A UDP datagram server: one listening socket read by a listener thread, every datagram
// processed on a worker of a TclThreadPool. Knows datagrams, not DNS.
//
// Threads: Start/Stop are called by the owner. The listener thread waits (poll) on the socket
// and a stop descriptor, reads each datagram with its sender and queues it in the pool; it
// never waits for a worker. OnStart, OnStop and listener errors fire on the listener;
// OnCreateConnection, OnReadPacket, OnWritePacket and processing errors on the worker of the
// datagram. Nothing is locked while DoReadPacket runs: datagrams are processed in parallel.
// Set properties and events before Start.
//
// Overload: the pool's queue is bounded by count (MaxQueueLength) and age (MaxQueueAge, about
// the time a client waits for an answer); dropped datagrams are counted and reported through
// OnServerError (EclUdpServerError -298) at most once a second.
//
// Subclasses: override DoReadPacket to process a datagram and CreateDefaultConnection to
// supply the reply connection. A subclass whose DoReadPacket uses the subclass's own members
// must call StopAndWait() first thing in its destructor, so that no worker still runs when
// those members go away (the base destructor waits too, but only after they are gone).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/byte_array.h"
#include "transport/thread_pool.h"
#include "transport/udp_peer.h"
#include "transport/udp_server_error.h"
#include "transport/udp_user_connection.h"

namespace varnel {

class TclUdpServer;
class TclUdpListenConnection;

using TclUdpServerNotifyEvent = std::function<void(TclUdpServer& sender)>;
using TclUdpServerErrorEvent = std::function<void(TclUdpServer& sender, const std::exception& e)>;
// The handler may store a connection of its own (a TclUdpUserConnection subclass) in
// `connection`; left empty, the server calls CreateDefaultConnection.
using TclUdpCreateConnectionEvent =
    std::function<void(TclUdpServer& sender, std::unique_ptr<TclUdpUserConnection>& connection)>;
using TclUdpConnectionDataEvent = std::function<void(
    TclUdpServer& sender, TclUdpUserConnection& connection, const TclByteArray& data)>;

class TclUdpServer {
 public:
  TclUdpServer();
  // Stops the server and waits for its listener and workers to end.
  virtual ~TclUdpServer();
  TclUdpServer(const TclUdpServer&) = delete;
  TclUdpServer& operator=(const TclUdpServer&) = delete;

  // Port to listen on, 1..65535 at Start (default 0).
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  // Receive buffer size and reply size limit in bytes (default 8192); at least 1 at Start.
  int DatagramSize() const { return datagramSize_; }
  void SetDatagramSize(int value) { datagramSize_ = value; }
  // The pool's thread counts (2..64; other values are ignored). Defaults 1 and 5.
  int MinThreadCount() const { return pool_.MinThreadCount(); }
  void SetMinThreadCount(int value) { pool_.SetMinThreadCount(value); }
  int MaxThreadCount() const { return pool_.MaxThreadCount(); }
  void SetMaxThreadCount(int value) { pool_.SetMaxThreadCount(value); }
  // The pool's queue bounds (defaults 1000 datagrams, 2000 ms).
  int MaxQueueLength() const { return pool_.MaxQueueLength(); }
  void SetMaxQueueLength(int value) { pool_.SetMaxQueueLength(value); }
  int MaxQueueAge() const { return pool_.MaxQueueAge(); }
  void SetMaxQueueAge(int milliseconds) { pool_.SetMaxQueueAge(milliseconds); }
  // Pacing rate of the listener and of every reply connection; 0 means none.
  int BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int value) { bitsPerSec_ = value; }
  // Local address to bind as text: empty or "0.0.0.0" all IPv4 interfaces, "::" all IPv6 (and
  // IPv4-mapped) ones.
  const std::string& LocalBinding() const { return localBinding_; }
  void SetLocalBinding(const std::string& value) { localBinding_ = value; }

  // True from Start until the listener has stopped the pool after Stop.
  bool Active() const { return active_.load(std::memory_order_acquire); }
  // The port actually bound while active (0 otherwise).
  int BoundPort() const { return boundPort_.load(std::memory_order_acquire); }
  // The worker pool (for its counters).
  const TclThreadPool& WorkerThreadPool() const { return pool_; }

  // Starts the listener; returns once it listens. Raises EclUdpServerError: -300 "The server
  // is already started"; -1 "Invalid port number"; -2 "Invalid host address"; -4 "Invalid
  // Batch Size"; errno with strerror text for socket or bind failures (EADDRINUSE when the
  // port is taken); -299 for an unknown failure. Every start failure is also reported through
  // OnServerError first. A failed Start leaves the server stopped and restartable.
  void Start();
  // Asks the listener to stop and returns at once. The listener then stops the pool (running
  // datagrams finish, queued ones are dropped), closes the socket, turns Active false and
  // fires OnStop. Safe from any thread, also from a worker or an event handler.
  void Stop();
  // Stop, then wait until the listener has ended. Not from a worker or listener event.
  void StopAndWait();

  void SetOnStart(TclUdpServerNotifyEvent handler) { onStart_ = std::move(handler); }
  const TclUdpServerNotifyEvent& OnStart() const { return onStart_; }
  void SetOnStop(TclUdpServerNotifyEvent handler) { onStop_ = std::move(handler); }
  const TclUdpServerNotifyEvent& OnStop() const { return onStop_; }
  void SetOnServerError(TclUdpServerErrorEvent handler) { onServerError_ = std::move(handler); }
  const TclUdpServerErrorEvent& OnServerError() const { return onServerError_; }
  void SetOnCreateConnection(TclUdpCreateConnectionEvent handler) {
    onCreateConnection_ = std::move(handler);
  }
  const TclUdpCreateConnectionEvent& OnCreateConnection() const { return onCreateConnection_; }
  void SetOnReadPacket(TclUdpConnectionDataEvent handler) { onReadPacket_ = std::move(handler); }
  const TclUdpConnectionDataEvent& OnReadPacket() const { return onReadPacket_; }
  void SetOnWritePacket(TclUdpConnectionDataEvent handler) { onWritePacket_ = std::move(handler); }
  const TclUdpConnectionDataEvent& OnWritePacket() const { return onWritePacket_; }

 protected:
  // Runs on a worker for one datagram that arrived on `socket` from `peer`: creates the reply
  // connection toward the sender and calls DoReadPacket. Exceptions go to DoServerError.
  virtual void ProcessDatagram(const std::shared_ptr<TclUdpListenConnection>& socket,
                               const TclUdpPeer& peer, const TclByteArray& data);
  virtual void DoServerError(const std::exception& e);
  virtual void DoCreateConnection(std::unique_ptr<TclUdpUserConnection>& connection);
  // Fires OnReadPacket. Overridden to process the datagram.
  virtual void DoReadPacket(TclUdpUserConnection& connection, const TclByteArray& data);
  virtual void DoWritePacket(TclUdpUserConnection& connection, const TclByteArray& data);
  virtual void DoStart();
  virtual void DoStop();
  // Returns the reply connection when OnCreateConnection supplies none.
  virtual std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() = 0;

 private:
  friend class TclUdpUserConnection;
  friend class TclUdpServerWorkItem;

  void ListenerBody();
  void FailStart(const std::exception* e);
  void ListenLoop(const std::shared_ptr<TclUdpListenConnection>& socket);
  void ReadDatagram(const std::shared_ptr<TclUdpListenConnection>& socket, TclByteArray& buffer);
  bool PauseUnlessStopped(int64_t milliseconds);
  void ReportError(const std::exception& e) noexcept;
  // Reports new drops if a second has passed since the last report; returns the ms until a
  // pending report is due (-1 when none is pending).
  int ReportDrops();
  void JoinListener();

  int port_ = 0;
  int datagramSize_ = 8192;
  int bitsPerSec_ = 0;
  std::string localBinding_;
  TclUdpServerNotifyEvent onStart_, onStop_;
  TclUdpServerErrorEvent onServerError_;
  TclUdpCreateConnectionEvent onCreateConnection_;
  TclUdpConnectionDataEvent onReadPacket_, onWritePacket_;

  std::mutex controlMutex_;  // serializes Start, StopAndWait and destruction
  std::mutex stateMutex_;    // guards the start handshake and orders Stop against Start
  std::condition_variable startedSignal_;
  bool startReported_ = false;
  std::string startError_;
  int startErrorCode_ = 0;
  bool startFailed_ = false;
  std::atomic<bool> active_{false};
  std::atomic<int> boundPort_{0};
  int stopFd_ = -1;  // eventfd that Stop signals
  std::thread listener_;

  std::mutex dropMutex_;       // guards the overload report
  uint64_t fullReported_ = 0;  // drops already reported, by kind
  uint64_t expiredReported_ = 0;
  std::chrono::steady_clock::time_point lastDropReport_{};

  TclThreadPool pool_;  // the destructor joins the listener before members go away
};

}  // namespace varnel
