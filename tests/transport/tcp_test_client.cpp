/*
 * Drives the server side of a test over TCP on the loopback address. The constructor connects,
 * SendMessage puts a two-byte big-endian length in front of each payload through Frame, and
 * ReceiveMessage pulls bytes into buffer_ until one whole frame is there. Fill is the only reader:
 * it appends to buffer_ and sets closed_ once recv reports end of stream or an error, and after
 * that no call reads again. Bytes beyond a returned frame stay in buffer_ for the next call, and
 * WaitClosed throws away whatever arrives before the close.
 */
#include "tcp_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnel::test {

TcpTestClient::TcpTestClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is turned into text before close runs, because close could overwrite it.
    const std::string error = std::strerror(errno);
    if (fd_ >= 0) {
      ::close(fd_);
    }
    throw std::runtime_error("tcp test client: " + error);
  }
}

TcpTestClient::~TcpTestClient() {
  ::close(fd_);
}

int TcpTestClient::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void TcpTestClient::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may accept only part of the bytes, so the loop carries on from the offset. MSG_NOSIGNAL
    // makes a write to a peer that has gone fail with an error instead of raising a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      throw std::runtime_error(std::string("tcp test client send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> TcpTestClient::Frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> framed(2 + message.size());
  // The length is big-endian: a 300-byte message gets 0x01 0x2C in front of it.
  framed[0] = static_cast<uint8_t>(message.size() >> 8);
  framed[1] = static_cast<uint8_t>(message.size() & 0xFF);
  std::copy(message.begin(), message.end(), framed.begin() + 2);
  return framed;
}

void TcpTestClient::SendMessage(const std::vector<uint8_t>& message) {
  SendRaw(Frame(message));
}

bool TcpTestClient::Fill(size_t count, std::chrono::steady_clock::time_point deadline) {
  uint8_t chunk[65536];
  while (buffer_.size() < count && !closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd wait{fd_, POLLIN, 0};
    // A poll time-out or error goes back to the deadline check at the top of the loop.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
  return buffer_.size() >= count;
}

std::optional<std::vector<uint8_t>> TcpTestClient::ReceiveMessage(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Fill(2, deadline)) {
    return std::nullopt;
  }
  // Header and body share one deadline, so together they use up the timeout. On failure, any
  // partial bytes stay buffered.
  const size_t length = static_cast<size_t>(buffer_[0]) << 8 | buffer_[1];
  if (!Fill(2 + length, deadline)) {
    return std::nullopt;
  }
  const auto end = buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(length);
  std::vector<uint8_t> message(buffer_.begin() + 2, end);
  buffer_.erase(buffer_.begin(), end);
  return message;
}

bool TcpTestClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // Asking for one byte more than is held returns as soon as anything arrives. It returns false
    // once the peer closes or the deadline passes.
    if (Fill(buffer_.size() + 1, deadline)) {
      buffer_.clear();  // what still came before the close is not asked for
      continue;
    }
    if (!closed_) {
      return false;
    }
  }
  return true;
}

}  // namespace varnel::test
