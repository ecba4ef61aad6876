#pragma once
// A stream client for single exchanges with one remote address and port: messages framed by a
// two-byte length in network order (RFC 1035 4.2.2, RFC 7766), as DNS carries them over TCP.
//
// It knows bytes, not DNS. Every operation waits at most until the deadline its caller gives,
// so several operations can share one time limit; a peer that sends one byte a second or an
// endless stream cannot hold the caller past it, and no buffer grows beyond the size bound of
// the message asked for. A client belongs to one thread at a time.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/byte_array.h"

namespace varnel {

class TclCancelSignal;

// The peer closed the connection before a whole message arrived.
inline constexpr int kSocketConnectionClosed = -5;
inline constexpr const char* kSocketConnectionClosedText = "Connection closed by the peer";

class TclTcpClient {
 public:
  using Clock = std::chrono::steady_clock;
  // The largest message the two-byte length can announce.
  static constexpr size_t kMaxMessageSize = 65535;

  TclTcpClient() = default;
  ~TclTcpClient();
  TclTcpClient(const TclTcpClient&) = delete;
  TclTcpClient& operator=(const TclTcpClient&) = delete;

  // Connects to `address` (an IPv4 or IPv6 literal) and `port` from a random local port, bound
  // to `localBinding` when that is not blank. Closes a connection that was open before.
  void Open(const std::string& address, int port, Clock::time_point deadline,
            const std::string& localBinding = {});
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The local port of the open connection (0 when closed).
  int LocalPort() const;
  // A signal that ends every wait of the client with EclOperationCancelled once raised; none
  // by default. Borrowed: it must outlive the client's waits.
  const TclCancelSignal* CancelSignal() const { return cancelSignal_; }
  void SetCancelSignal(const TclCancelSignal* value) { cancelSignal_ = value; }

  // Sends the two-byte length and then `message`.
  void SendMessage(const TclByteArray& message, Clock::time_point deadline);
  // Reads one framed message into `message` (its old content is replaced). A message longer
  // than `maxSize` fails before its body is read.
  void ReceiveMessage(TclByteArray& message, Clock::time_point deadline,
                      size_t maxSize = kMaxMessageSize);

  // Failures raise EclSocketError: -1 "Timeout error occured" when the deadline passes; -1
  // "Invalid port number" outside 1..65535; -2 "Invalid host address" for an address or
  // local binding that is no address literal; kSocketConnectionClosed when the peer closes
  // in the middle of a message or before one; EMSGSIZE for a message over the size bound;
  // ENOTSOCK when not open; errno (strerror text) for other socket failures, among them
  // ECONNREFUSED when nothing listens on the peer's port; -7 "Operation cancelled"
  // (EclOperationCancelled) once the cancel signal is raised. A failed operation leaves the
  // connection open; the caller closes it.

 private:
  void ReadExactly(uint8_t* data, size_t size, Clock::time_point deadline);

  int fd_ = -1;
  const TclCancelSignal* cancelSignal_ = nullptr;
};

}  // namespace varnel
