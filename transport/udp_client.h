#pragma once
// A datagram client for single exchanges with one remote host and port.
//
// Each Open creates a fresh socket on a random ephemeral local port and connects it to the
// server's address and port, so the kernel delivers only datagrams from that peer. Time-outs
// run from the start of each operation; ReceivePacket with a deadline lets a caller keep
// waiting, discarding unwanted datagrams, until one overall deadline.
// A client belongs to one thread at a time.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/byte_array.h"

namespace varnel {

class TclUdpClient;
class TclCancelSignal;

using TclClientNotifyEvent = std::function<void(TclUdpClient& sender)>;
// Fired with the datagram's bytes after a send or receive.
using TclUdpPacketEvent = std::function<void(TclUdpClient& sender, const TclByteArray& data)>;

class TclUdpClient {
 public:
  using Clock = std::chrono::steady_clock;

  TclUdpClient() = default;
  virtual ~TclUdpClient();
  TclUdpClient(const TclUdpClient&) = delete;
  TclUdpClient& operator=(const TclUdpClient&) = delete;

  // Setters store a differing value and call Changed; an equal value changes nothing.
  // Server, Port and LocalBinding take effect at the next Open, the others at once.
  const std::string& Server() const { return server_; }
  void SetServer(const std::string& value);
  // Defaults to GetDefaultPort() until set.
  int Port() const { return port_ ? *port_ : GetDefaultPort(); }
  void SetPort(int value);
  // Receive buffer and largest datagram sent, in bytes (default 8192).
  int DatagramSize() const { return datagramSize_; }
  void SetDatagramSize(int value);
  // Milliseconds a send or receive may wait, from its start (default 5000).
  int TimeOut() const { return timeOut_; }
  void SetTimeOut(int value);
  // Pacing: after a send or receive of an n-byte buffer, pause n * 8000 / BitsPerSec ms.
  int BitsPerSec() const { return bitsPerSec_; }
  void SetBitsPerSec(int value);
  // Local address to bind (blank: any).
  const std::string& LocalBinding() const { return localBinding_; }
  void SetLocalBinding(const std::string& value);
  // A signal that ends every wait of the client (the host name lookup, a send on a full
  // socket, a receive) with EclOperationCancelled once raised; none by default. Borrowed: it
  // must outlive the client's waits.
  const TclCancelSignal* CancelSignal() const { return cancelSignal_; }
  void SetCancelSignal(const TclCancelSignal* value) { cancelSignal_ = value; }

  void SetOnChanged(TclClientNotifyEvent handler) { onChanged_ = std::move(handler); }
  const TclClientNotifyEvent& OnChanged() const { return onChanged_; }
  void SetOnSendPacket(TclUdpPacketEvent handler) { onSendPacket_ = std::move(handler); }
  const TclUdpPacketEvent& OnSendPacket() const { return onSendPacket_; }
  void SetOnReceivePacket(TclUdpPacketEvent handler) { onReceivePacket_ = std::move(handler); }
  const TclUdpPacketEvent& OnReceivePacket() const { return onReceivePacket_; }

  // OpenConnection(Server(), Port()).
  void Open();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The local port of the open socket (0 when closed).
  int LocalPort() const;
  // The peer address the open socket is connected to, as text.
  const std::string& PeerIP() const { return peerIP_; }

  // Sends data as one datagram, at most DatagramSize bytes of it.
  void SendPacket(const TclByteArray& data);
  // Sends from `position` on (at most DatagramSize bytes) and advances `position` past them.
  void SendPacket(const TclByteArray& data, int& position);
  // Waits at most TimeOut ms for one datagram and appends its bytes to data.
  void ReceivePacket(TclByteArray& data);
  // The same, waiting until `deadline` instead.
  void ReceivePacket(TclByteArray& data, Clock::time_point deadline);
  // The same with a receive buffer of `bufferSize` bytes instead of DatagramSize, for a
  // caller that told its peer how large a datagram it takes.
  void ReceivePacket(TclByteArray& data, Clock::time_point deadline, int bufferSize);
  // Text forms (8-bit characters unchanged).
  void SendPacket(const std::string& text);
  std::string ReceivePacket();

  // Failures raise EclSocketError: -1 "Timeout error occured"; -4 "Invalid Batch Size" when
  // DatagramSize < 1; -1 "Invalid port number" outside 1..65535; -2 "Invalid host address"
  // for a LocalBinding that is no address; ENOTSOCK when not open; EMSGSIZE for a datagram
  // longer than DatagramSize; errno (strerror text) for other socket failures, including
  // ECONNREFUSED when the peer's port is closed; -6 "Host name lookup failed: " and
  // getaddrinfo's reason for a host name that does not resolve (errno when the lookup itself
  // failed in the system); -7 "Operation cancelled" (EclOperationCancelled) once the cancel
  // signal is raised. A failed send or receive leaves the client open.

 protected:
  // Resolves server (an address literal is used as is; a host name is looked up, waiting at
  // most TimeOut ms) and opens a connected socket to it and port.
  virtual void OpenConnection(const std::string& server, int port);
  // The same, with the host name lookup bounded by `deadline` instead of TimeOut.
  void OpenConnectionUntil(const std::string& server, int port, Clock::time_point deadline);
  virtual int GetDefaultPort() const = 0;
  virtual void Changed();
  virtual void DoReceivePacket(const TclByteArray& data);
  virtual void DoSendPacket(const TclByteArray& data);

 private:
  void CheckReady(int bufferSize) const;
  void Pace(int64_t bytes) const;

  std::string server_;
  std::optional<int> port_;
  int datagramSize_ = 8192;
  int timeOut_ = 5000;
  int bitsPerSec_ = 0;
  std::string localBinding_;
  const TclCancelSignal* cancelSignal_ = nullptr;
  TclClientNotifyEvent onChanged_;
  TclUdpPacketEvent onSendPacket_, onReceivePacket_;
  int fd_ = -1;
  std::string peerIP_;
};

}  // namespace varnel
