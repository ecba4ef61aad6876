#pragma once
// The reply connection of one message received over TCP.

#include <memory>

#include "transport/udp_user_connection.h"

namespace varnel {

class TclTcpStream;

// Created by the server for each message read from a TCP connection and passed to
// DoReadPacket, like the reply connection of a datagram. PeerIP/PeerPort give the TCP client.
// WriteData frames the reply with its two-byte length and queues it on the TCP connection,
// from any thread, also after the receiving call has returned; replies of pipelined messages
// so go out as each is ready. Once the server has stopped, WriteData raises EclSocketError
// EBADF and touches nothing of the server; once the client has gone (or a bound closed the
// connection), the reply is dropped without OnWritePacket. A connection released without a
// reply (a message not answered, or its answer given up) tells the TCP connection that this
// message waits for nothing any more.
class TclTcpUserConnection : public TclUdpUserConnection {
 public:
  ~TclTcpUserConnection() override;
  // Attaches the connection to the server and the TCP connection the message came on.
  void OpenStream(TclUdpServer& owner, std::shared_ptr<TclTcpStream> stream);
  bool IsOpen() const override { return stream_ != nullptr; }
  bool IsStream() const override { return true; }

  // Sends data whole (up to 65535 bytes; EMSGSIZE beyond) as one framed message, then fires
  // the server's OnWritePacket (a failure of that handler is reported through OnServerError)
  // and returns true; nothing is sent for empty data.
  bool WriteData(const TclByteArray& data) override;

 private:
  std::shared_ptr<TclTcpStream> stream_;
  bool replied_ = false;
};

}  // namespace varnel
