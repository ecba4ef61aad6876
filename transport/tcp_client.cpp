/*
 * Implements the framed stream client on a nonblocking socket. Open connects and waits for the
 * connect to finish; SendMessage writes the two-byte length and the body in one buffer;
 * ReceiveMessage reads the length and then the body through ReadExactly. Every wait goes through
 * WaitForSocket with the caller's deadline and the borrowed cancel signal, so one deadline bounds
 * all partial sends and reads of an operation. fd_ is the only socket state: Open closes any
 * earlier connection first, and Close can be called any number of times.
 */
#include "transport/tcp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_error.h"
#include "transport/internal/socket_util.h"
#include "transport/udp_server_error.h"

namespace varnel {

using namespace transport_internal;

TclTcpClient::~TclTcpClient() {
  Close();
}

void TclTcpClient::Open(const std::string& address, int port, Clock::time_point deadline,
                        const std::string& localBinding) {
  // Closing first keeps a reopen from leaking the old descriptor and leaves the client closed when
  // anything below fails.
  Close();
  if (port < 1 || port > 65535) {
    throw EclSocketError("Invalid port number", kSocketInvalidPort);
  }
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  if (!ParseAddress(Trim(address), port, peer, peerLength)) {
    throw EclSocketError("Invalid host address", kSocketInvalidHostAddress);
  }
  sockaddr_storage local{};
  socklen_t localLength = 0;
  const std::string binding = Trim(localBinding);
  // A blank binding skips bind; port 0 in the parsed binding lets the kernel pick the local port.
  if (!binding.empty() && !ParseAddress(binding, 0, local, localLength)) {
    throw EclSocketError("Invalid host address", kSocketInvalidHostAddress);
  }
  // The socket's family follows the peer, so a local binding of the other family fails in bind
  // with the system's error.
  const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ThrowSystemError(errno);
  }
  // Stored before bind so that Close releases the descriptor on any later failure.
  fd_ = fd;
  if (!binding.empty() && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
    // errno is saved before Close, whose close call may overwrite it.
    const int error = errno;
    Close();
    ThrowSystemError(error);
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), peerLength) != 0) {
    const int error = errno;
    // On a nonblocking socket EINPROGRESS is the usual answer, and after EINTR the connection also
    // goes on in the background, so both wait for writability.
    if (error != EINPROGRESS && error != EINTR) {
      Close();
      ThrowSystemError(error);
    }
    try {
      WaitForSocket(fd_, POLLOUT, deadline, cancelSignal_);
    } catch (...) {
      Close();
      throw;
    }
    int result = 0;
    socklen_t resultLength = sizeof result;
    // Once writable, SO_ERROR holds the connect result (ECONNREFUSED, for example); if getsockopt
    // itself fails, its own errno is reported.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &result, &resultLength) != 0) {
      result = errno;
    }
    if (result != 0) {
      Close();
      ThrowSystemError(result);
    }
  }
}

void TclTcpClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int TclTcpClient::LocalPort() const {
  return SocketLocalPort(fd_);
}

// A body of 300 bytes gets the prefix 0x01 0x2C (256 + 44); sizes over 65535 fail before anything
// is sent.
void TclTcpClient::SendMessage(const TclByteArray& message, Clock::time_point deadline) {
  if (fd_ < 0) {
    ThrowSystemError(ENOTSOCK);
  }
  if (message.size() > kMaxMessageSize) {
    ThrowSystemError(EMSGSIZE);
  }
  // Length and message in one buffer, so that a short message leaves in one segment.
  TclByteArray framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<uint8_t>(message.size() & 0xFF));
  framed.insert(framed.end(), message.begin(), message.end());
  size_t sent = 0;
  // A partial send advances sent; EAGAIN waits for writability until the deadline and EINTR just
  // retries. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
  while (sent < framed.size()) {
    const ssize_t written =
        ::send(fd_, framed.data() + sent, framed.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitForSocket(fd_, POLLOUT, deadline, cancelSignal_);
    } else if (errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
}

// A size of zero returns without a call; a recv of zero bytes is an orderly close by the peer.
void TclTcpClient::ReadExactly(uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    const ssize_t read = ::recv(fd_, data + got, size - got, MSG_DONTWAIT);
    if (read > 0) {
      got += static_cast<size_t>(read);
    } else if (read == 0) {
      throw EclSocketError(kSocketConnectionClosedText, kSocketConnectionClosed);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitForSocket(fd_, POLLIN, deadline, cancelSignal_);
    } else if (errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
}

// A failure while reading the prefix leaves message as it was; a zero length yields an empty
// message.
void TclTcpClient::ReceiveMessage(TclByteArray& message, Clock::time_point deadline,
                                  size_t maxSize) {
  if (fd_ < 0) {
    ThrowSystemError(ENOTSOCK);
  }
  uint8_t prefix[2] = {0, 0};
  ReadExactly(prefix, sizeof prefix, deadline);
  const size_t length = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
  // Checked before resize, so a peer cannot make the buffer grow beyond maxSize.
  if (length > maxSize) {
    ThrowSystemError(EMSGSIZE);
  }
  message.resize(length);
  try {
    ReadExactly(message.data(), length, deadline);
  } catch (...) {
    // A body that fails part way leaves message empty, never holding a partial body.
    message.clear();
    throw;
  }
}

}  // namespace varnel
