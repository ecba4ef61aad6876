#pragma once
// The reply connection of one received datagram.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/byte_array.h"
#include "transport/udp_peer.h"

namespace varnel {

class TclUdpServer;
class TclUdpListenConnection;

// Created by the server for each datagram (through OnCreateConnection or
// CreateDefaultConnection) and passed to DoReadPacket. Replies leave through the server's
// listening socket, from the server's port and from the local address the query arrived at.
//
// Answering later, from another thread: the connection is held by a std::shared_ptr for the
// receiver call; keep it with `connection.shared_from_this()` (a std::shared_ptr: a plain
// connection that nobody holds any more after the datagram's replies have left may serve a
// later datagram) and call WriteData from any thread afterwards. WriteData is safe to call
// concurrently with the server's work. Once the server has stopped (its listening socket closed),
// WriteData raises EclSocketError with EBADF
// ("Bad file descriptor") and touches nothing of the server, so a kept connection may even
// outlive the server object.
class TclUdpUserConnection : public std::enable_shared_from_this<TclUdpUserConnection> {
 public:
  TclUdpUserConnection() = default;
  virtual ~TclUdpUserConnection() = default;
  TclUdpUserConnection(const TclUdpUserConnection&) = delete;
  TclUdpUserConnection& operator=(const TclUdpUserConnection&) = delete;

  // The datagram's sender (its address as text is formatted at the first call).
  const std::string& PeerIP() const;
  int PeerPort() const { return peerPort_; }
  const TclUdpPeer& Peer() const { return peer_; }

  // The message's place in the process-wide arrival order: a mark taken right after it was
  // read (0 when unknown; the datagrams of one receive share one mark). A step that takes a
  // mark with TakeArrivalMark before it looks at some state, and gets a higher one, looked
  // after the message arrived, so it saw every change made before the message was sent.
  uint64_t ArrivalMark() const { return arrivalMark_; }
  void SetArrivalMark(uint64_t value) { arrivalMark_ = value; }
  // The next mark of the arrival order (never 0); later calls get higher marks.
  static uint64_t TakeArrivalMark() noexcept;

  // The server that opened the connection (null before it is opened).
  TclUdpServer* Owner() const { return owner_; }
  // Largest datagram WriteData sends, in bytes (the server sets its DatagramSize).
  int BatchSize() const { return batchSize_; }
  void SetBatchSize(int value) { batchSize_ = value; }
  // Pacing: after each send of n bytes, pause n * 8000 / BitsPerSec ms; 0 means none.
  int BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int value) { bitsPerSec_ = value; }
  // Milliseconds a send may wait for the socket to become writable.
  int TimeOut() const { return timeOut_; }
  void SetTimeOut(int value) { timeOut_ = value; }

  // Attaches the connection to the server's listening socket and the datagram's sender.
  // Called by the server before DoReadPacket.
  void Open(TclUdpServer& owner, const std::shared_ptr<TclUdpListenConnection>& socket,
            const TclUdpPeer& peer);
  virtual bool IsOpen() const { return socket_ != nullptr; }
  // True for a connection over a stream (TCP), whose replies are never cut to a datagram's
  // size.
  virtual bool IsStream() const { return false; }

  // Sends data (at most BatchSize bytes of it) as one datagram to the sender; nothing is sent
  // for empty data. Then fires the server's OnWritePacket (a failure of that handler is
  // reported through the server's OnServerError: the datagram has left) and returns true. Raises
  // EclSocketError: -1 "Timeout error occured" when the socket stays full for TimeOut ms,
  // -4 "Invalid Batch Size" when BatchSize < 1, errno for other failures.
  // Called on one of the server's receiver threads while it processes the datagrams of one
  // receive (from DoReadPacket and the events it fires), without pacing: the reply is queued
  // and returns true at once; it leaves with the other replies of that receive when their
  // processing ends (one sendmmsg), and OnWritePacket fires then, in the order of the writes.
  // A failure of that send (time-out or errno as above) is reported through OnServerError
  // instead of raised; the other replies still go. The same holds on a reply loop's thread
  // (the replies it writes while it handles the upstream replies of one wait) for a
  // connection held by a std::shared_ptr.
  virtual bool WriteData(const TclByteArray& data);

 protected:
  // Sets the owner and the peer without a listening socket (for connections of other kinds).
  void SetOwnerAndPeer(TclUdpServer& owner, const TclUdpPeer& peer);

 private:
  friend class TclUdpServer;
  friend class TclUdpSendBatch;
  friend class TclUdpDeferredReplies;

  TclUdpServer* owner_ = nullptr;
  // The receiver's batch that lends this connection to its datagram and holds it until the
  // batch's replies have left (null when none); only that receiver sets it to its batch.
  std::atomic<const void*> lentBy_{nullptr};
  std::shared_ptr<TclUdpListenConnection> socket_;
  TclUdpPeer peer_;
  mutable std::string peerIP_;
  mutable std::atomic<int> peerIPState_{0};  // see PeerIP
  int peerPort_ = 0;
  uint64_t arrivalMark_ = 0;
  int batchSize_ = 8192;
  int bitsPerSec_ = 0;
  int timeOut_ = 5000;
  int createdTimeOut_ = 5000;  // TimeOut as created, set again when lent again
};

}  // namespace varnel
