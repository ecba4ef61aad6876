#pragma once
// A UDP datagram server: one listening socket, read and answered by a few receiver threads.
// Knows datagrams, not DNS.
//
// Threads: Start/Stop are called by the owner. A listener thread opens the socket, fires
// OnStart, starts the receivers and then only sleeps until Stop (waking at most once a second
// under load to report drops); at stop it waits for the receivers, closes the socket and fires
// OnStop. Each of the R receiver threads reads waiting datagrams in batches (recvmmsg; the
// kernel wakes one blocked reader per arriving datagram, so idle receivers do not stampede)
// and processes each datagram of its batch itself: OnCreateConnection, DoReadPacket
// (OnReadPacket), OnWritePacket and processing errors fire on the receiver that read the
// datagram. There is no hand-off between threads per datagram, which was the largest cost of
// a datagram. Nothing is locked while DoReadPacket runs: up to R datagrams are processed in
// parallel, so a slow handler holds up only the datagrams its own receiver has already read
// in the same batch, and the others are read by the other receivers. The replies a receiver
// writes while it processes a batch are queued and leave together (sendmmsg) when the batch
// ends, also when the server stops meanwhile; OnWritePacket fires for each after it left
// (see TclUdpUserConnection::WriteData). Replies written on other threads leave at once, but
// for those of a thread with deferred replies (a reply loop's, see TclUdpDeferredReplies).
// R = max(MinThreadCount, min(MaxThreadCount, CPUs the process may run on)), read at Start:
// more receivers than CPUs would only add wake-ups and switches between them.
// Set properties and events before Start.
//
// Overload: the kernel's receive buffer is the queue; it is sized for about MaxQueueLength
// small datagrams, and what the kernel drops when it is full is counted (DroppedFullCount). A
// datagram that has waited in the queue longer than MaxQueueAge (about the time a client
// waits for an answer; from the kernel's receive time to one clock reading per batch, taken
// before its first datagram is processed) is dropped unprocessed
// (DroppedExpiredCount). Drops are reported through OnServerError (EclUdpServerError -298)
// at most once a second.
//
// TCP (TcpEnabled, off by default): a TclTcpListener on the same address and port is opened
// with the socket (a port taken for TCP fails the start like a taken UDP port: EADDRINUSE)
// and closed with it, every connection with it. Each whole message read from a connection
// goes to DoReadPacket on the listener's one event-loop thread, with a TclTcpUserConnection
// whose WriteData frames the reply and queues it on that connection (from any thread); the
// datagram-only OnCreateConnection and pacing do not apply. Bounds: TcpSettings.
//
// Subclasses: override DoReadPacket to process a datagram and CreateDefaultConnection to
// supply the reply connection. A subclass whose DoReadPacket uses the subclass's own members
// must call StopAndWait() first thing in its destructor, so that no receiver still runs when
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
#include <vector>

#include "platform/byte_array.h"
#include "transport/tcp_listener.h"
#include "transport/udp_peer.h"
#include "transport/udp_server_error.h"
#include "transport/udp_user_connection.h"

namespace varnel {

class TclUdpServer;
class TclUdpListenConnection;
class TclUdpReceiveBatch;
class TclUdpSendBatch;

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
  // Stops the server and waits for its listener and receivers to end.
  virtual ~TclUdpServer();
  TclUdpServer(const TclUdpServer&) = delete;
  TclUdpServer& operator=(const TclUdpServer&) = delete;

  // Port to listen on, 1..65535 at Start (default 0).
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  // Receive buffer size and reply size limit in bytes (default 8192); at least 1 at Start.
  int DatagramSize() const { return datagramSize_; }
  void SetDatagramSize(int value) { datagramSize_ = value; }
  // Bounds of the receiver thread count R (see above); the setters keep values within 2..64
  // and ignore any other value. Defaults 1 and 5.
  int MinThreadCount() const { return minThreadCount_.load(); }
  void SetMinThreadCount(int value);
  int MaxThreadCount() const { return maxThreadCount_.load(); }
  void SetMaxThreadCount(int value);
  // Queue bounds (defaults 1000 datagrams, 2000 ms); values below 1 are ignored.
  int MaxQueueLength() const { return maxQueueLength_.load(); }
  void SetMaxQueueLength(int value);
  int MaxQueueAge() const { return maxQueueAge_.load(); }
  void SetMaxQueueAge(int milliseconds);
  // Pacing rate of the listener and of every reply connection; 0 means none.
  int BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int value) { bitsPerSec_ = value; }
  // Local address to bind as text: empty or "0.0.0.0" all IPv4 interfaces, "::" all IPv6 (and
  // IPv4-mapped) ones.
  const std::string& LocalBinding() const { return localBinding_; }
  void SetLocalBinding(const std::string& value) { localBinding_ = value; }

  // A TCP listener beside the datagram socket (default off), and its bounds; read at Start.
  bool TcpEnabled() const { return tcpEnabled_; }
  void SetTcpEnabled(bool value) { tcpEnabled_ = value; }
  const TclTcpListenerSettings& TcpSettings() const { return tcpSettings_; }
  void SetTcpSettings(const TclTcpListenerSettings& value) { tcpSettings_ = value; }
  // Open TCP connections (0 while stopped or without TCP).
  int TcpConnectionCount() const { return tcp_->ConnectionCount(); }

  // True from Start until the listener has stopped the receivers after Stop.
  bool Active() const { return active_.load(std::memory_order_acquire); }
  // The port actually bound while active (0 otherwise).
  int BoundPort() const { return boundPort_.load(std::memory_order_acquire); }
  // Receiver threads of the running server (0 while stopped).
  int ReceiverThreadCount() const { return receiverCount_.load(std::memory_order_acquire); }
  // Datagrams dropped because the queue was full / because they waited longer than
  // MaxQueueAge, since the server was created. The full count is learnt from the kernel when
  // drops are reported, so it may lag by up to about two seconds.
  uint64_t DroppedFullCount() const { return droppedFull_.load(std::memory_order_relaxed); }
  uint64_t DroppedExpiredCount() const { return droppedExpired_.load(std::memory_order_relaxed); }

  // Starts the listener; returns once it listens. Raises EclUdpServerError: -300 "The server
  // is already started"; -1 "Invalid port number"; -2 "Invalid host address"; -4 "Invalid
  // Batch Size"; errno with strerror text for socket or bind failures (EADDRINUSE when the
  // port is taken); -299 for an unknown failure. Every start failure is also reported through
  // OnServerError first. A failed Start leaves the server stopped and restartable.
  void Start();
  // Asks the listener to stop and returns at once. The listener then stops the receivers
  // (running datagrams finish; datagrams read but not yet processed, and those still in the
  // queue, are dropped), closes the socket, turns Active false and fires OnStop. Safe from
  // any thread, also from a receiver or an event handler.
  void Stop();
  // Stop, then wait until the listener has ended. Not from a receiver or listener event.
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
  // Runs on a receiver for one datagram that arrived on `socket` from `peer`: creates the
  // reply connection toward the sender (with the receive's arrival mark) and calls
  // DoReadPacket. Exceptions go to DoServerError.
  virtual void ProcessDatagram(const std::shared_ptr<TclUdpListenConnection>& socket,
                               const TclUdpPeer& peer, const TclByteArray& data,
                               uint64_t arrivalMark);
  // Runs on the TCP event loop for one whole message read from `stream`: creates its reply
  // connection and calls DoReadPacket. Exceptions go to DoServerError.
  virtual void ProcessStreamMessage(const std::shared_ptr<TclTcpStream>& stream,
                                    const TclByteArray& data);
  virtual void DoServerError(const std::exception& e);
  virtual void DoCreateConnection(std::unique_ptr<TclUdpUserConnection>& connection);
  // Fires OnReadPacket. Overridden to process the datagram.
  virtual void DoReadPacket(TclUdpUserConnection& connection, const TclByteArray& data);
  virtual void DoWritePacket(TclUdpUserConnection& connection, const TclByteArray& data);
  virtual void DoStart();
  virtual void DoStop();
  // Called on the listener thread at the end of every run that started, also one that
  // failed: after the receivers and the TCP loop have ended and the socket is closed, before
  // OnStop. A subclass ends there the threads it started for the run, so that StopAndWait
  // returns only when they are gone.
  virtual void DoRunEnded();
  // Returns the reply connection when OnCreateConnection supplies none.
  virtual std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() = 0;

 private:
  friend class TclUdpUserConnection;
  friend class TclTcpUserConnection;
  friend class TclUdpDeferredReplies;

  // What the receivers of one run read once, at Start.
  struct RunSettings {
    int datagramSize = 0;
    int bitsPerSec = 0;
    int maxQueueAge = 0;
    int receivers = 1;
  };

  void ListenerBody();
  void FailStart(const std::exception* e);
  // Starts the receivers, sleeps until Stop, stops the receivers.
  void RunReceivers(const std::shared_ptr<TclUdpListenConnection>& socket,
                    const RunSettings& settings);
  void ReceiverBody(const std::shared_ptr<TclUdpListenConnection>& socket,
                    const RunSettings& settings);
  // Processes the datagrams of one receive; the replies written meanwhile on this thread
  // are queued in `replies` and sent when the batch ends.
  void ProcessBatch(const std::shared_ptr<TclUdpListenConnection>& socket,
                    const RunSettings& settings, const TclUdpReceiveBatch& batch, int count,
                    TclUdpSendBatch& replies, TclByteArray& data, TclUdpPeer& peer,
                    uint64_t arrivalMark);
  // Sends the queued replies and fires OnWritePacket for each that left, in order; a reply
  // that cannot be sent is reported (as WriteData would raise it) and the others still go.
  void SendReplies(TclUdpSendBatch& replies) noexcept;
  // Receives one datagram when the pause after the previous receive of any receiver has
  // passed; false when the server stops meanwhile.
  bool ReceivePaced(const std::shared_ptr<TclUdpListenConnection>& socket,
                    const RunSettings& settings, TclUdpReceiveBatch& batch, int& count);
  void StopReceivers(const std::shared_ptr<TclUdpListenConnection>& socket);
  // Fires OnWritePacket for a reply that has left: a failure of the handler is reported, not
  // raised, so that no caller takes the reply for unsent and answers a second time.
  void FireWritePacket(TclUdpUserConnection& connection, const TclByteArray& data) noexcept;
  // Called by a receiver that read datagrams: wakes the listener to watch the drop counter.
  void NoteTraffic();
  void ReportError(const std::exception& e) noexcept;
  // Reports new drops if a second has passed since the last report; returns the ms until a
  // pending report is due (-1 when none is pending).
  int ReportDrops(int maxQueueAge);
  void JoinListener();

  int port_ = 0;
  int datagramSize_ = 8192;
  int bitsPerSec_ = 0;
  std::string localBinding_;
  bool tcpEnabled_ = false;
  TclTcpListenerSettings tcpSettings_;
  std::unique_ptr<TclTcpListener> tcp_;  // opened and closed by the listener thread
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
  std::atomic<bool> stopRequested_{false};
  int wakeFd_ = -1;  // eventfd that wakes the listener: Stop, or the first traffic after a lull
  std::thread listener_;

  std::atomic<int> minThreadCount_{1};
  std::atomic<int> maxThreadCount_{5};
  std::atomic<int> maxQueueLength_{1000};
  std::atomic<int> maxQueueAge_{2000};

  // Receivers of the running server.
  std::vector<std::thread> receivers_;
  std::atomic<int> receiverCount_{0};
  std::atomic<bool> receiversStop_{false};
  // Set by a receiver that read datagrams while the listener was not watching the kernel's
  // drop counter; the listener clears it each time it looks.
  std::atomic<bool> trafficSeen_{false};
  std::atomic<bool> listenerWatching_{false};  // the listener reads the counter each second
  std::mutex pacingMutex_;                     // held by the paced receive; guards nextReceiveAt_
  std::condition_variable pacingSignal_;       // ends pauses at stop
  std::chrono::steady_clock::time_point nextReceiveAt_{};

  // Written by the listener: drops of earlier runs plus the kernel's count of this run.
  std::atomic<uint64_t> droppedFull_{0};
  uint64_t fullBeforeRun_ = 0;
  std::atomic<uint64_t> droppedExpired_{0};
  std::mutex dropMutex_;       // guards the overload report
  uint64_t fullReported_ = 0;  // drops already reported, by kind
  uint64_t expiredReported_ = 0;
  std::chrono::steady_clock::time_point lastDropReport_{};
};

}  // namespace varnel
