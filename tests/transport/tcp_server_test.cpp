// The UDP server's TCP listener over real sockets on loopback: framing, pipelining, replies
// from other threads, the start on a port taken for TCP, the bounds and the stop.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plain_udp_server.h"
#include "tcp_test_client.h"
#include "test_socket.h"
#include "transport/udp_server.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FreeUdpPort;
using test::StartOnFreePort;
using test::TcpTestClient;
using test::TestSocket;
using test::ToBytes;
using test::WaitUntil;

class EchoServer : public TclUdpServer {
 public:
  EchoServer() {
    SetLocalBinding("127.0.0.1");
    SetTcpEnabled(true);
  }
  ~EchoServer() override { StopAndWait(); }

 protected:
  std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() override {
    return std::make_unique<TclUdpUserConnection>();
  }
};

// A TCP socket listening on 127.0.0.1:port, as another program holding the port would.
class TcpHolder {
 public:
  explicit TcpHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As servers do; a listening socket still takes the port alone.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ~TcpHolder() { ::close(fd_); }
  TcpHolder(const TcpHolder&) = delete;
  TcpHolder& operator=(const TcpHolder&) = delete;
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetOnServerError([this](TclUdpServer&, const std::exception& e) {
      std::lock_guard lock(mutex_);
      errors_.emplace_back(e.what());
    });
  }
  void Echo() {
    server_.SetOnReadPacket([](TclUdpServer&, TclUdpUserConnection& connection,
                               const TclByteArray& data) { connection.WriteData(data); });
  }

  std::mutex mutex_;
  std::vector<std::string> errors_;
  EchoServer server_;
};

Bytes Filled(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return bytes;
}

TEST_F(TcpServerTest, FramedMessagesAreEchoedWholeInOrderHoweverTheyArrive) {
  std::mutex mutex;
  std::vector<std::string> peers;
  bool stream = false;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        {
          std::lock_guard lock(mutex);
          peers.push_back(connection.PeerIP() + ":" + std::to_string(connection.PeerPort()));
          stream = connection.IsStream();
        }
        connection.WriteData(data);
      });
  std::atomic<int> written{0};
  server_.SetOnWritePacket(
      [&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) { ++written; });
  StartOnFreePort(server_);
  TcpTestClient client(server_.Port());

  // Several messages in one write, one split byte by byte, an empty one (delivered, but its
  // empty echo sends nothing) and one of 65535 bytes (far beyond the datagram size).
  const std::vector<Bytes> messages = {ToBytes("first"), ToBytes("second"), Bytes{},
                                       Filled(65535, 3), ToBytes("split")};
  Bytes together;
  for (size_t i = 0; i < 4; ++i) {
    const Bytes framed = TcpTestClient::Frame(messages[i]);
    together.insert(together.end(), framed.begin(), framed.end());
  }
  client.SendRaw(together);
  for (const uint8_t byte : TcpTestClient::Frame(messages[4])) {
    client.SendRaw({byte});
    std::this_thread::sleep_for(2ms);
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    if (messages[i].empty()) {
      continue;
    }
    const auto reply = client.ReceiveMessage();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, messages[i]);
  }
  EXPECT_TRUE(WaitUntil([&] { return written.load() == 5; }));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(stream);
  ASSERT_EQ(peers.size(), 5U);
  EXPECT_EQ(peers[0], "127.0.0.1:" + std::to_string(client.LocalPort()));
}

// Pipelined messages are each answered when ready, here in the reverse order, from another
// thread after the handler has returned, also after the client has half-closed; UDP goes on
// beside TCP on the same port.
TEST_F(TcpServerTest, KeptConnectionsReplyLaterFromAnotherThreadInAnyOrder) {
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<TclUdpUserConnection>, TclByteArray>> kept;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        if (!connection.IsStream()) {
          connection.WriteData(data);
          return;
        }
        std::lock_guard lock(mutex);
        kept.emplace_back(connection.shared_from_this(), data);
      });
  StartOnFreePort(server_);
  TcpTestClient client(server_.Port());
  for (const char* text : {"a", "b", "c"}) {
    client.SendMessage(ToBytes(text));
  }
  ::shutdown(client.Handle(), SHUT_WR);  // done sending: the answers due still come
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return kept.size() == 3;
  }));
  std::thread([&] {
    std::lock_guard lock(mutex);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      it->first->WriteData(it->second);
    }
  }).join();
  for (const char* text : {"c", "b", "a"}) {
    const auto reply = client.ReceiveMessage();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ToBytes(text));
  }
  EXPECT_TRUE(client.WaitClosed()) << "closed once every answer is out";
  TestSocket udp;
  udp.SendTo("127.0.0.1", server_.Port(), ToBytes("datagram"));
  const auto datagram = udp.Receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->data, ToBytes("datagram"));
}

// Messages that get no answer (ignored, or kept and then given up) are no longer waited for:
// a half-closed client is closed once the answered ones are out, not at the answer time-out.
TEST_F(TcpServerTest, MessagesLeftUnansweredDoNotHoldAHalfClosedConnection) {
  TclTcpListenerSettings settings;
  settings.idleTimeout = 30000;
  settings.answerTimeout = 30000;
  server_.SetTcpSettings(settings);
  std::mutex mutex;
  std::vector<std::shared_ptr<TclUdpUserConnection>> kept;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        if (data == ToBytes("keep")) {
          std::lock_guard lock(mutex);
          kept.push_back(connection.shared_from_this());
        } else if (data != ToBytes("ignore")) {
          connection.WriteData(data);  // an empty message gets an empty reply: nothing
        }
      });
  StartOnFreePort(server_);
  TcpTestClient client(server_.Port());
  for (const char* text : {"ignore", "", "keep", "ask"}) {
    client.SendMessage(ToBytes(text));
  }
  ::shutdown(client.Handle(), SHUT_WR);
  const auto reply = client.ReceiveMessage();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ToBytes("ask"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return kept.size() == 1;
  }));
  EXPECT_FALSE(client.WaitClosed(500ms)) << "closed while an answer was still kept";
  std::thread([&] {
    std::lock_guard lock(mutex);
    kept.clear();  // the kept message's answer is given up
  }).join();
  EXPECT_TRUE(client.WaitClosed(3s)) << "held open for messages nobody answers";
}

TEST_F(TcpServerTest, PortTakenForTcpFailsTheStartLikeATakenUdpPort) {
  Echo();
  int port = 0;
  std::unique_ptr<TcpHolder> holder;
  for (int attempt = 0; attempt < 20 && !holder; ++attempt) {
    port = FreeUdpPort();
    holder = std::make_unique<TcpHolder>(port);
    if (!holder->Bound()) {
      holder.reset();
    }
  }
  ASSERT_TRUE(holder);
  server_.SetPort(port);
  try {
    server_.Start();
    FAIL() << "Start succeeded on a port taken for TCP";
  } catch (const EclUdpServerError& e) {
    EXPECT_EQ(e.ErrorCode(), EADDRINUSE);
    EXPECT_EQ(e.what(), std::string(std::strerror(EADDRINUSE)));
  }
  EXPECT_FALSE(server_.Active());
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(errors_.size(), 1U);  // reported too
    EXPECT_EQ(errors_[0], std::strerror(EADDRINUSE));
  }
  // The datagram socket was let go: once the port is free, the same server starts on it.
  holder.reset();
  server_.Start();
  TcpTestClient client(server_.Port());
  client.SendMessage(ToBytes("again"));
  EXPECT_EQ(client.ReceiveMessage(), ToBytes("again"));

  // Without TCP the port taken for TCP does not matter.
  server_.StopAndWait();
  TcpHolder other(server_.Port());
  ASSERT_TRUE(other.Bound());
  server_.SetTcpEnabled(false);
  EXPECT_NO_THROW(server_.Start());
}

// Slow, idle and surplus clients are closed by the bounds while UDP and a TCP client that
// behaves are answered throughout.
TEST_F(TcpServerTest, SlowIdleAndSurplusClientsAreClosedWhileOthersAreAnswered) {
  Echo();
  TclTcpListenerSettings settings;
  settings.maxConnections = 4;
  settings.idleTimeout = 800;
  settings.messageTimeout = 1500;
  server_.SetTcpSettings(settings);
  StartOnFreePort(server_);

  TcpTestClient idle(server_.Port());     // sends nothing
  TcpTestClient trickle(server_.Port());  // one byte every 100 ms: never idle, never whole
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const Bytes framed = TcpTestClient::Frame(Filled(200, 1));
    for (size_t i = 0; i < framed.size() && trickling.load(); ++i) {
      try {
        trickle.SendRaw({framed[i]});
      } catch (const std::exception&) {
        return;  // closed by the server
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  TcpTestClient good(server_.Port());
  TestSocket udp;
  // The good client and UDP are answered until the other two are closed.
  bool idleClosed = false;
  bool trickleClosed = false;
  for (int i = 0; i < 200 && !(idleClosed && trickleClosed); ++i) {
    good.SendMessage(ToBytes("tcp" + std::to_string(i)));
    EXPECT_EQ(good.ReceiveMessage(), ToBytes("tcp" + std::to_string(i)));
    udp.SendTo("127.0.0.1", server_.Port(), ToBytes("udp"));
    const auto datagram = udp.Receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->data, ToBytes("udp"));
    idleClosed = idleClosed || idle.WaitClosed(25ms);
    trickleClosed = trickleClosed || trickle.WaitClosed(25ms);
  }
  EXPECT_TRUE(idleClosed) << "the idle client was not closed";
  EXPECT_TRUE(trickleClosed) << "the trickling client was not closed";
  trickling.store(false);
  trickler.join();

  // Over the cap the clients idle longest go first: the two opened before the good client
  // last spoke.
  std::vector<std::unique_ptr<TcpTestClient>> clients;
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      good.SendMessage(ToBytes("still"));
      EXPECT_EQ(good.ReceiveMessage(), ToBytes("still"));
    }
    clients.push_back(std::make_unique<TcpTestClient>(server_.Port()));
    ASSERT_TRUE(WaitUntil([&] { return server_.TcpConnectionCount() == std::min(4, i + 2); }));
  }
  EXPECT_TRUE(clients[0]->WaitClosed(5s)) << "the client idle longest stayed open";
  EXPECT_TRUE(clients[1]->WaitClosed(5s));
  for (int i = 2; i < 5; ++i) {
    clients[i]->SendMessage(ToBytes("new" + std::to_string(i)));
    EXPECT_EQ(clients[i]->ReceiveMessage(), ToBytes("new" + std::to_string(i)));
  }
  good.SendMessage(ToBytes("last"));
  EXPECT_EQ(good.ReceiveMessage(), ToBytes("last"));
  EXPECT_EQ(server_.TcpConnectionCount(), settings.maxConnections);
}

TEST_F(TcpServerTest, AClientThatDoesNotReadIsClosed) {
  Echo();
  TclTcpListenerSettings settings;
  settings.maxQueuedOutput = size_t{64} * 1024;
  settings.idleTimeout = 60000;
  server_.SetTcpSettings(settings);
  StartOnFreePort(server_);
  TcpTestClient reader(server_.Port());
  TcpTestClient sink(server_.Port());
  const int small = 4096;
  ::setsockopt(sink.Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Both accepted first: a count of one must mean the sink is gone, not the reader not yet in.
  ASSERT_TRUE(WaitUntil([&] { return server_.TcpConnectionCount() == 2; }, 10s));
  const Bytes message = Filled(60000, 9);
  // Sends until the server gives up on the client; its replies are never read. The server
  // keeps reading, so the sends do not block for long.
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    try {
      sink.SendMessage(message);
    } catch (const std::exception&) {
      closed = true;
    }
    closed = closed || server_.TcpConnectionCount() == 1;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitUntil([&] { return server_.TcpConnectionCount() == 1; }, 10s));
  reader.SendMessage(ToBytes("reader"));
  EXPECT_EQ(reader.ReceiveMessage(), ToBytes("reader"));
}

// A reply to a client that has gone goes nowhere, quietly, as a datagram would.
TEST_F(TcpServerTest, RepliesToAClientThatHasGoneAreDropped) {
  std::shared_ptr<TclUdpUserConnection> kept;
  std::mutex mutex;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
        std::lock_guard lock(mutex);
        kept = connection.shared_from_this();
      });
  std::atomic<int> written{0};
  server_.SetOnWritePacket(
      [&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) { ++written; });
  StartOnFreePort(server_);
  {
    TcpTestClient client(server_.Port());
    client.SendMessage(ToBytes("q"));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return kept != nullptr;
    }));
  }
  // The end of the client's sending may be a half-close: the answer due still goes out, and
  // then the connection closes.
  EXPECT_TRUE(kept->WriteData(ToBytes("due")));
  EXPECT_EQ(written.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return server_.TcpConnectionCount() == 0; }));
  EXPECT_TRUE(kept->WriteData(ToBytes("late")));
  EXPECT_EQ(written.load(), 1);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(errors_.empty());
}

// Stop closes every connection; a reply written later through a kept connection raises
// EBADF, also after the server object is gone.
TEST_F(TcpServerTest, StopClosesConnectionsAndLaterRepliesFailSafely) {
  std::shared_ptr<TclUdpUserConnection> kept;
  std::mutex mutex;
  auto server = std::make_unique<EchoServer>();
  server->SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
        std::lock_guard lock(mutex);
        kept = connection.shared_from_this();
      });
  StartOnFreePort(*server);
  TcpTestClient asking(server->Port());
  TcpTestClient quiet(server->Port());
  asking.SendMessage(ToBytes("q"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return kept != nullptr;
  }));
  ASSERT_TRUE(WaitUntil([&] { return server->TcpConnectionCount() == 2; }));
  server->StopAndWait();
  EXPECT_EQ(server->TcpConnectionCount(), 0);
  EXPECT_TRUE(asking.WaitClosed(5s));
  EXPECT_TRUE(quiet.WaitClosed(5s));
  for (int round = 0; round < 2; ++round) {
    try {
      kept->WriteData(ToBytes("late"));
      ADD_FAILURE() << "a reply after the stop was sent";
    } catch (const EclSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), EBADF);
    }
    server.reset();  // the second round: the server object is gone
  }
}

}  // namespace
}  // namespace varnel
