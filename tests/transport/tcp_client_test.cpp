// The framed TCP client against a scripted peer on loopback: framing both ways, the deadline
// against silent and trickling peers, size bounds, a peer that closes, and usage errors.

#include "transport/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_error.h"
#include "transport/cancel_signal.h"

namespace varnel {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A TCP listener on 127.0.0.1 that runs `handler` on its thread for the first connection.
class TcpPeer {
 public:
  using Handler = std::function<void(int connection)>;
  // Binds port 0 so the system picks a free port, which getsockname reads back into `local`. A
  // failure of socket, bind, listen or getsockname throws before the thread starts.
  explicit TcpPeer(Handler handler) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      throw std::runtime_error("tcp peer");
    }
    port_ = ntohs(local.sin_port);
    // The thread accepts just one connection and closes it once the handler returns. The client
    // sees that close as the peer closing, which the closing-peer cases rely on.
    thread_ = std::thread([this, handler = std::move(handler)] {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const int connection =
          ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
      if (connection >= 0) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // Written on the peer thread, so PeerAddress is read only after Wait has joined that
        // thread.
        peerAddress_ = text;
        handler(connection);
        ::close(connection);
      }
    });
  }
  ~TcpPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    // The join also waits for a handler still blocked in recv. Each test declares the peer before
    // the client, so the client is destroyed first, and its close ends that recv.
    Wait();
    ::close(fd_);
  }
  // Waits until the connection was handled.
  void Wait() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int Port() const { return port_; }
  // The client's address as the peer saw it; read after Wait.
  const std::string& PeerAddress() const { return peerAddress_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string peerAddress_;
  std::thread thread_;
};

// Reads one byte at a time so nothing past the frame is taken. It stops once the two-byte
// big-endian length plus two bytes are in: {0,3,0xAB,0xCD,0xEF} stops after five bytes. When the
// connection closes or fails, it returns whatever it had.
Bytes ReadFramed(int connection) {
  Bytes data;
  uint8_t byte = 0;
  while (::recv(connection, &byte, 1, 0) == 1) {
    data.push_back(byte);
    if (data.size() >= 2 && data.size() == 2u + (data[0] << 8 | data[1])) {
      break;
    }
  }
  return data;
}

// MSG_NOSIGNAL turns a send to a closed client into an error instead of SIGPIPE. The result is
// discarded.
void SendAll(int connection, const Bytes& data) {
  (void)!::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
}

// Puts the two-byte big-endian length first: a 40000-byte message gets 0x9C 0x40.
Bytes Framed(const Bytes& message) {
  Bytes out = {static_cast<uint8_t>(message.size() >> 8),
               static_cast<uint8_t>(message.size() & 0xFF)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A deadline `ms` milliseconds from now on the steady clock, the form every client call takes.
Clock::time_point In(int ms) {
  return Clock::now() + milliseconds(ms);
}

// Returns the EclSocketError that `f` throws; other exceptions pass through. If `f` throws
// nothing, it records a failure and returns an error with empty text and code 0, so the caller's
// checks still run.
EclSocketError FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EclSocketError& error) {
    return error;
  }
  ADD_FAILURE() << "no EclSocketError";
  return EclSocketError("", 0);
}

TEST(TcpClient, SendsAndReceivesFramedMessages) {
  Bytes received;
  const Bytes big(40000, 0x5A);  // over the 16-bit signed range and any socket buffer default
  // The peer first reads the client's message, so its replies go out only after SendMessage.
  TcpPeer peer([&](int connection) {
    received = ReadFramed(connection);
    // Two messages in one write, then a long one in small pieces.
    Bytes both = Framed({1, 2, 3});
    const Bytes empty = Framed({});
    both.insert(both.end(), empty.begin(), empty.end());
    SendAll(connection, both);
    const Bytes framedBig = Framed(big);
    // The 40002 framed bytes go out in six writes, the last of 5002 bytes. The client must join
    // partial reads into one message.
    for (size_t at = 0; at < framedBig.size(); at += 7000) {
      const size_t end = std::min(framedBig.size(), at + 7000);
      SendAll(connection, Bytes(framedBig.data() + at, framedBig.data() + end));
    }
  });
  TclTcpClient client;
  client.Open("127.0.0.1", peer.Port(), In(5000));
  EXPECT_TRUE(client.IsOpen());
  EXPECT_GT(client.LocalPort(), 0);
  client.SendMessage({0xAB, 0xCD, 0xEF}, In(5000));
  Bytes message = {9, 9, 9, 9};
  client.ReceiveMessage(message, In(5000));
  EXPECT_EQ(message, (Bytes{1, 2, 3})) << "the old content is replaced";
  client.ReceiveMessage(message, In(5000));
  // A zero-length frame gives an empty message, not an error or a further wait.
  EXPECT_TRUE(message.empty());
  client.ReceiveMessage(message, In(5000));
  EXPECT_EQ(message, big);
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  // The client's three bytes arrive behind their length prefix 0,3.
  EXPECT_EQ(received, (Bytes{0, 3, 0xAB, 0xCD, 0xEF}));
}

TEST(TcpClient, SilentAndTricklingPeersEndAtTheDeadline) {
  struct Case {
    const char* what;
    std::function<void(int)> behave;
  };
  const std::vector<Case> cases = {
      {"silent",
       [](int connection) {
         ReadFramed(connection);
         uint8_t byte = 0;
         (void)!::recv(connection, &byte, 1, 0);  // holds the connection until the client closes
       }},
      {"one byte at a time",
       [](int connection) {
         ReadFramed(connection);
         // Announces 100 bytes and sends one every 50 ms: never whole within the deadline.
         const Bytes framed = Framed(Bytes(100, 7));
         // 102 framed bytes at 50 ms each take about 5.1 s, far past the 400 ms deadline.
         for (uint8_t byte : framed) {
           // Once the client has closed, the send fails. The handler returns, so the peer's
           // destructor can join.
           if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1) {
             return;
           }
           std::this_thread::sleep_for(milliseconds(50));
         }
       }},
  };
  for (const Case& c : cases) {
    TcpPeer peer(c.behave);
    TclTcpClient client;
    client.Open("127.0.0.1", peer.Port(), In(5000));
    client.SendMessage({1}, In(5000));
    Bytes message;
    // A deadline failure carries code -1 and the timeout text. It leaves `message` empty even when
    // part of a frame has arrived.
    const EclSocketError error = FailureOf([&] { client.ReceiveMessage(message, In(400)); });
    EXPECT_EQ(error.ErrorCode(), -1) << c.what;
    EXPECT_STREQ(error.what(), "Timeout error occured") << c.what;
    EXPECT_TRUE(message.empty()) << c.what;
    client.Close();  // lets the trickling peer's next send fail
  }
}

TEST(TcpClient, ACancelSignalEndsTheWaitForASilentPeer) {
  TcpPeer peer([](int connection) {
    ReadFramed(connection);
    uint8_t byte = 0;
    (void)!::recv(connection, &byte, 1, 0);  // holds the connection until the client closes
  });
  TclCancelSignal cancel;
  TclTcpClient client;
  client.SetCancelSignal(&cancel);
  client.Open("127.0.0.1", peer.Port(), In(5000));
  client.SendMessage({1}, In(5000));
  // The signal is raised after 100 ms, long before the 30 s deadline, so only the signal can end
  // the wait.
  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Raise();
  });
  Bytes message;
  const EclSocketError error = FailureOf([&] { client.ReceiveMessage(message, In(30000)); });
  // Joined before the checks, since a std::thread still joinable at destruction ends the program.
  raiser.join();
  EXPECT_EQ(error.ErrorCode(), kSocketCancelled);
  EXPECT_TRUE(message.empty());
  client.Close();
}

TEST(TcpClient, SizeBoundsAndAClosingPeer) {
  struct Case {
    const char* what;
    Bytes sent;  // what the peer sends before it closes
    size_t maxSize;
    int errorCode;
  };
  // Each peer sends `sent` and closes. A 600-byte frame against a 512 bound fails with EMSGSIZE.
  // An empty stream, one length byte, or a frame announcing 10 bytes but giving 3 all end with
  // kSocketConnectionClosed.
  const std::vector<Case> cases = {
      {"longer than the bound", Framed(Bytes(600, 1)), 512, EMSGSIZE},
      {"closed before a message", {}, 65535, kSocketConnectionClosed},
      {"closed inside the length", {0}, 65535, kSocketConnectionClosed},
      {"closed inside the message", {0, 10, 1, 2, 3}, 65535, kSocketConnectionClosed},
  };
  for (const Case& c : cases) {
    // `c` is captured by reference; it lives in `cases` beyond the peer thread, which the peer's
    // destructor joins each iteration.
    TcpPeer peer([&c](int connection) { SendAll(connection, c.sent); });
    TclTcpClient client;
    client.Open("127.0.0.1", peer.Port(), In(5000));
    Bytes message;
    const EclSocketError error =
        FailureOf([&] { client.ReceiveMessage(message, In(5000), c.maxSize); });
    EXPECT_EQ(error.ErrorCode(), c.errorCode) << c.what;
    // `message` stays empty whichever failure ends the receive.
    EXPECT_TRUE(message.empty()) << c.what;
  }
  EXPECT_STREQ(kSocketConnectionClosedText, "Connection closed by the peer");
}

TEST(TcpClient, UsageAndConnectErrors) {
  TclTcpClient client;
  // A client that was never opened fails sends and receives with ENOTSOCK.
  EXPECT_EQ(FailureOf([&] { client.SendMessage({1}, In(100)); }).ErrorCode(), ENOTSOCK);
  Bytes message;
  EXPECT_EQ(FailureOf([&] { client.ReceiveMessage(message, In(100)); }).ErrorCode(), ENOTSOCK);
  // Ports outside 1..65535 are rejected as invalid, as 0 and 65536 show.
  EXPECT_STREQ(FailureOf([&] { client.Open("127.0.0.1", 0, In(100)); }).what(),
               "Invalid port number");
  EXPECT_STREQ(FailureOf([&] { client.Open("127.0.0.1", 65536, In(100)); }).what(),
               "Invalid port number");
  // A host name instead of an address literal gives -2, and so does a local binding that is not an
  // address.
  EXPECT_EQ(FailureOf([&] { client.Open("localhost", 53, In(100)); }).ErrorCode(), -2)
      << "address literals only";
  EXPECT_EQ(FailureOf([&] { client.Open("127.0.0.1", 53, In(100), "nowhere"); }).ErrorCode(), -2);

  // A port with no listener: refused at once.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 and then closing the socket leaves a port that was just free and has no
  // listener, so the connect is refused at once.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  (void)!::bind(probe, reinterpret_cast<sockaddr*>(&local), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(probe);
  EXPECT_EQ(
      FailureOf([&] { client.Open("127.0.0.1", ntohs(local.sin_port), In(5000)); }).ErrorCode(),
      ECONNREFUSED);
  // A failed Open leaves the client closed.
  EXPECT_FALSE(client.IsOpen());

  TcpPeer peer([](int) {});
  client.Open("127.0.0.1", peer.Port(), In(5000));
  // 65536 bytes is one more than the two-byte length can announce, so the send fails with
  // EMSGSIZE.
  EXPECT_EQ(FailureOf([&] { client.SendMessage(Bytes(65536), In(5000)); }).ErrorCode(), EMSGSIZE);
}

TEST(TcpClient, LocalBindingChoosesTheSourceAddress) {
  TcpPeer peer([](int connection) { ReadFramed(connection); });
  TclTcpClient client;
  client.Open("127.0.0.1", peer.Port(), In(5000), " 127.0.0.2 ");
  client.SendMessage({1}, In(5000));
  // Wait joins the peer thread, so PeerAddress is complete before it is read.
  peer.Wait();
  EXPECT_EQ(peer.PeerAddress(), "127.0.0.2");
}

}  // namespace
}  // namespace varnel
