#pragma once
// A plain TCP client for tests: connects to 127.0.0.1 and sends and reads messages framed by a
// two-byte length.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace varnel::test {

class TcpTestClient {
 public:
  // Connects to 127.0.0.1:port (raises std::runtime_error when it cannot).
  explicit TcpTestClient(int port);
  ~TcpTestClient();
  TcpTestClient(const TcpTestClient&) = delete;
  TcpTestClient& operator=(const TcpTestClient&) = delete;

  int LocalPort() const;
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Frames the message with its length and sends it.
  void SendMessage(const std::vector<uint8_t>& message);
  static std::vector<uint8_t> Frame(const std::vector<uint8_t>& message);
  // The next whole message, or nothing when none came in time or the server closed.
  std::optional<std::vector<uint8_t>> ReceiveMessage(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed the connection (within timeout).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Handle() const { return fd_; }

 private:
  // Reads until `count` bytes are buffered; false on time-out or close.
  bool Fill(size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  bool closed_ = false;
};

}  // namespace varnel::test
