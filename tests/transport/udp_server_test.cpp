#include "transport/udp_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plain_udp_server.h"
#include "platform/socket_error.h"
#include "test_socket.h"
#include "transport/udp_listen_connection.h"

namespace varnel {
namespace {

using test::Bytes;
using test::FreeUdpPort;
using test::Gate;
using test::PlainUdpServer;
using test::StartOnFreePort;
using test::TestSocket;
using test::ToBytes;
using test::WaitUntil;

// Declared after the objects a test's handlers use, so the server (and its workers) stop
// before those objects go away.
struct StopOnExit {
  TclUdpServer& server;
  ~StopOnExit() { server.StopAndWait(); }
};

// Collects what the server reports; safe from the listener and worker threads.
struct ErrorLog {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> errors;
  std::condition_variable changed;

  void Add(const std::exception& e) {
    const auto* socketError = dynamic_cast<const EclSocketError*>(&e);
    std::lock_guard lock(mutex);
    errors.emplace_back(socketError ? socketError->ErrorCode() : 0, e.what());
    changed.notify_all();
  }
  std::vector<std::pair<int, std::string>> Snapshot() {
    std::lock_guard lock(mutex);
    return errors;
  }
  bool WaitForCode(int code) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [c, text] : errors) {
        if (c == code) {
          return true;
        }
      }
      return false;
    });
  }
};

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetLocalBinding("127.0.0.1");
    server_.SetOnServerError([this](TclUdpServer&, const std::exception& e) { errors_.Add(e); });
  }

  void StartServer() { StartOnFreePort(server_); }
  void Echo() {
    server_.SetOnReadPacket([](TclUdpServer&, TclUdpUserConnection& connection,
                               const TclByteArray& data) { connection.WriteData(data); });
  }
  // Waits for OnStop after Stop.
  void StopAndWaitForOnStop() {
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    server_.SetOnStop([&](TclUdpServer&) {
      std::lock_guard lock(mutex);
      done = true;
      stopped.notify_all();
    });
    server_.Stop();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(stopped.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    lock.unlock();
    server_.StopAndWait();  // the listener has ended before the handler goes away
    server_.SetOnStop({});
  }

  ErrorLog errors_;
  PlainUdpServer server_;
};

TEST_F(UdpServerTest, ReplyReachesTheSenderFromTheServerPort) {
  std::mutex mutex;
  std::string peerIP;
  int peerPort = 0;
  server_.SetOnReadPacket(
      [&](TclUdpServer& sender, TclUdpUserConnection& connection, const TclByteArray& data) {
        {
          std::lock_guard lock(mutex);
          peerIP = connection.PeerIP();
          peerPort = connection.PeerPort();
        }
        EXPECT_EQ(connection.Owner(), &sender);
        TclByteArray reply = ToBytes("re:");
        reply.insert(reply.end(), data.begin(), data.end());
        EXPECT_TRUE(connection.WriteData(reply));
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  EXPECT_TRUE(server_.Active());
  EXPECT_EQ(server_.BoundPort(), server_.Port());

  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("hello"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, ToBytes("re:hello"));
  EXPECT_EQ(reply->fromIP, "127.0.0.1");
  EXPECT_EQ(reply->fromPort, server_.Port());
  std::lock_guard lock(mutex);
  EXPECT_EQ(peerIP, "127.0.0.1");
  EXPECT_EQ(peerPort, client.Port());
}

// Bound to the any-address, the reply leaves from the local address the query was sent to.
TEST_F(UdpServerTest, AnyAddressRepliesFromTheAddressTheQueryArrivedAt) {
  struct Case {
    std::string binding, clientAddress, serverAddress;
  };
  std::vector<Case> cases = {{"", "127.0.0.1", "127.0.0.2"},
                             {"0.0.0.0", "127.0.0.1", "127.0.0.3"},
                             {"0.0.0.0", "127.0.0.1", "127.0.0.1"}};
  if (test::HaveIPv6Loopback()) {
    cases.push_back({"::", "::1", "::1"});
    cases.push_back({"::", "127.0.0.1", "127.0.0.4"});  // IPv4-mapped on a dual-stack socket
  }
  Echo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding + " <- " + c.serverAddress);
    server_.SetLocalBinding(c.binding);
    StopOnExit stopOnExit{server_};
    StartServer();
    TestSocket client(c.clientAddress);
    client.SendTo(c.serverAddress, server_.Port(), ToBytes("any"));
    const auto reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, ToBytes("any"));
    EXPECT_EQ(reply->fromIP, c.serverAddress);
    EXPECT_EQ(reply->fromPort, server_.Port());
    StopAndWaitForOnStop();
  }
}

// A datagram sent to the loopback broadcast address reaches a server bound to the
// any-address; the reply leaves from the local address of the interface (127.0.0.1), since no
// datagram can leave from a broadcast address.
TEST_F(UdpServerTest, AnyAddressAnswersADatagramToTheBroadcastAddressFromTheLocalOne) {
  Echo();
  server_.SetLocalBinding("0.0.0.0");
  StopOnExit stopOnExit{server_};
  StartServer();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  const timeval wait{5, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in broadcast{};
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(static_cast<uint16_t>(server_.Port()));
  ASSERT_EQ(inet_pton(AF_INET, "127.255.255.255", &broadcast.sin_addr), 1);
  const char query[] = "to all";
  ASSERT_EQ(::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&broadcast),
                     sizeof broadcast),
            static_cast<ssize_t>(sizeof query));
  char reply[64];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t received =
      ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  ::close(fd);
  ASSERT_EQ(received, static_cast<ssize_t>(sizeof query)) << "no reply";
  EXPECT_EQ(std::string(reply, sizeof query), std::string(query, sizeof query));
  char fromText[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  EXPECT_STREQ(fromText, "127.0.0.1");
  EXPECT_EQ(ntohs(from.sin_port), server_.Port());
  EXPECT_TRUE(errors_.Snapshot().empty());
}

// Whole datagrams of up to DatagramSize bytes are delivered byte for byte, short ones and long
// ones alike; a longer one is refused whole.
TEST_F(UdpServerTest, DatagramOfDatagramSizeIsDeliveredAndOneByteMoreIsDropped) {
  for (const int size : {100, 1500}) {
    SCOPED_TRACE(size);
    ErrorLog errors;
    PlainUdpServer server;
    server.SetLocalBinding("127.0.0.1");
    server.SetDatagramSize(size);
    server.SetOnServerError([&](TclUdpServer&, const std::exception& e) { errors.Add(e); });
    std::mutex mutex;
    std::vector<TclByteArray> received;
    server.SetOnReadPacket(
        [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
          {
            std::lock_guard lock(mutex);
            received.push_back(data);
          }
          connection.WriteData(ToBytes("got"));
        });
    StartOnFreePort(server);
    TestSocket client;
    Bytes whole(static_cast<size_t>(size));
    for (size_t i = 0; i < whole.size(); ++i) {
      whole[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    client.SendTo("127.0.0.1", server.Port(), whole);
    ASSERT_TRUE(client.Receive());
    client.SendTo("127.0.0.1", server.Port(), Bytes(static_cast<size_t>(size) + 1, 'y'));
    ASSERT_TRUE(errors.WaitForCode(EMSGSIZE));
    EXPECT_EQ(errors.Snapshot().front().second, std::strerror(EMSGSIZE));
    // The listener goes on after the dropped datagram.
    client.SendTo("127.0.0.1", server.Port(), Bytes(1, 'z'));
    ASSERT_TRUE(client.Receive());
    server.StopAndWait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<TclByteArray>{whole, Bytes(1, 'z')}));
  }
}

TEST_F(UdpServerTest, ZeroLengthDatagramIsDeliveredEmpty) {
  std::atomic<int> emptyDatagrams{0};
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        if (data.empty()) {
          ++emptyDatagrams;
        }
        connection.WriteData(ToBytes("empty"));
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), {});
  ASSERT_TRUE(client.Receive());
  EXPECT_EQ(emptyDatagrams, 1);
}

TEST_F(UdpServerTest, WriteDataSendsAtMostDatagramSizeAndFiresOnWritePacket) {
  server_.SetDatagramSize(64);
  std::atomic<int> written{0};
  server_.SetOnWritePacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray& data) {
    EXPECT_EQ(data.size(), 200u);
    ++written;
  });
  server_.SetOnReadPacket([](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
    connection.WriteData(Bytes(200, 'r'));
  });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("q"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data.size(), 64u);
  EXPECT_TRUE(WaitUntil([&] { return written == 1; }));
}

// The datagram has left when OnWritePacket runs: a failing handler is reported, and the write
// still counts as done.
TEST_F(UdpServerTest, AFailingOnWritePacketIsReportedAndTheWriteCountsAsDone) {
  server_.SetOnWritePacket([](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) {
    throw std::runtime_error("write handler failed");
  });
  std::atomic<int> writesDone{0};
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        if (connection.WriteData(data)) {
          ++writesDone;
        }
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("once"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, ToBytes("once"));
  EXPECT_TRUE(WaitUntil([&] { return writesDone == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return errors_.Snapshot().size() == 1; }));
  EXPECT_EQ(errors_.Snapshot().front().second, "write handler failed");
}

// R = max(MinThreadCount, min(MaxThreadCount, CPUs the process may run on)).
TEST_F(UdpServerTest, ReceiverThreadsFollowTheThreadBoundsAndTheCpus) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  struct Case {
    int min, max, expected;
  };
  const std::vector<Case> cases = {{1, 5, std::min(5, cpus)},
                                   {1, 2, std::min(2, cpus)},
                                   {3, 2, 3},
                                   {6, 64, std::max(6, std::min(64, cpus))}};
  Echo();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    PlainUdpServer server;
    server.SetLocalBinding("127.0.0.1");
    server.SetMinThreadCount(c.min);
    server.SetMaxThreadCount(c.max);
    server.SetOnReadPacket([](TclUdpServer&, TclUdpUserConnection& connection,
                              const TclByteArray& data) { connection.WriteData(data); });
    EXPECT_EQ(server.ReceiverThreadCount(), 0);
    StartOnFreePort(server);
    ASSERT_TRUE(WaitUntil([&] { return server.ReceiverThreadCount() == c.expected; }));
    TestSocket client;
    client.SendTo("127.0.0.1", server.Port(), ToBytes("r"));
    ASSERT_TRUE(client.Receive());
    server.StopAndWait();
    EXPECT_EQ(server.ReceiverThreadCount(), 0);
  }
}

// Datagrams sent while earlier ones are still being handled are read and handled by the other
// receivers.
TEST_F(UdpServerTest, SlowHandlersDoNotHoldUpTheOtherReceivers) {
  server_.SetMinThreadCount(3);
  Gate together;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        together.Pass(std::chrono::milliseconds(0));
        // Each handler answers only once all three are inside a handler at the same time.
        const bool allInside = together.WaitForArrivals(3);
        connection.WriteData(allInside ? data : ToBytes("alone"));
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  int sent = 0;
  for (const char* text : {"one", "two", "three"}) {
    client.SendTo("127.0.0.1", server_.Port(), ToBytes(text));
    ASSERT_TRUE(together.WaitForArrivals(++sent));
  }
  std::vector<std::string> replies;
  for (int i = 0; i < 3; ++i) {
    const auto reply = client.Receive(std::chrono::seconds(40));
    ASSERT_TRUE(reply);
    replies.emplace_back(reply->data.begin(), reply->data.end());
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "three", "two"}));
}

// Pacing spaces the receives of all receivers together: each follows the previous one by
// DatagramSize * 8000 / BitsPerSec ms (here 100 ms).
TEST_F(UdpServerTest, PacingSpacesReceivesAcrossAllReceivers) {
  server_.SetMinThreadCount(3);
  server_.SetDatagramSize(100);
  server_.SetBitsPerSec(8000);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> handledAt;
  server_.SetOnReadPacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) {
    std::lock_guard lock(mutex);
    handledAt.push_back(std::chrono::steady_clock::now());
  });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    client.SendTo("127.0.0.1", server_.Port(), ToBytes("paced"));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return handledAt.size() == 4;
  }));
  std::lock_guard lock(mutex);
  EXPECT_GE(handledAt.back() - sent, std::chrono::milliseconds(300));
}

TEST_F(UdpServerTest, SecondStartIsRefusedAndTheListenerKeepsRunning) {
  Echo();
  StopOnExit stopOnExit{server_};
  StartServer();
  try {
    server_.Start();
    FAIL() << "second Start succeeded";
  } catch (const EclUdpServerError& e) {
    EXPECT_EQ(e.ErrorCode(), -300);
    EXPECT_STREQ(e.what(), "The server is already started");
  }
  EXPECT_TRUE(server_.Active());
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("still"));
  ASSERT_TRUE(client.Receive());
}

TEST_F(UdpServerTest, RestartsAfterStopOnTheSamePort) {
  Echo();
  std::atomic<int> starts{0};
  server_.SetOnStart([&](TclUdpServer&) { ++starts; });
  StopOnExit stopOnExit{server_};
  StartServer();
  const int port = server_.Port();
  StopAndWaitForOnStop();
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.BoundPort(), 0);
  server_.Start();  // no address reuse needed: the old socket is closed
  TestSocket client;
  client.SendTo("127.0.0.1", port, ToBytes("again"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fromPort, port);
  EXPECT_TRUE(WaitUntil([&] { return starts == 2; }));
}

TEST_F(UdpServerTest, StartFailuresRaiseAreReportedAndLeaveTheServerRestartable) {
  struct Case {
    int port;
    std::string binding;
    int datagramSize;
    int code;
    std::string message;
  };
  const int port = FreeUdpPort();
  const std::vector<Case> cases = {
      {0, "127.0.0.1", 8192, -1, "Invalid port number"},
      {-1, "127.0.0.1", 8192, -1, "Invalid port number"},
      {65536, "127.0.0.1", 8192, -1, "Invalid port number"},
      {port, "localhost", 8192, -2, "Invalid host address"},
      {port, "127.0.0", 8192, -2, "Invalid host address"},
      {port, "127.0.0.1", 0, -4, "Invalid Batch Size"},
      // A documentation address that no interface here has: bind fails, nothing is sent.
      {port, "192.0.2.1", 8192, EADDRNOTAVAIL, std::strerror(EADDRNOTAVAIL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server_.SetPort(c.port);
    server_.SetLocalBinding(c.binding);
    server_.SetDatagramSize(c.datagramSize);
    const size_t reportsBefore = errors_.Snapshot().size();
    try {
      server_.Start();
      FAIL() << "Start succeeded";
    } catch (const EclUdpServerError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(server_.Active());
    // Reported through OnServerError before Start raised.
    const auto reports = errors_.Snapshot();
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back().first, c.code);
  }
  server_.SetLocalBinding("127.0.0.1");
  server_.SetDatagramSize(8192);
  Echo();
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("up"));
  ASSERT_TRUE(client.Receive());
}

// A failing OnStart ends the listener without OnStop; the server reads as stopped and starts
// again.
TEST_F(UdpServerTest, FailingOnStartLeavesTheServerStoppedAndRestartable) {
  std::atomic<int> stops{0};
  server_.SetOnStop([&](TclUdpServer&) { ++stops; });
  server_.SetOnStart([](TclUdpServer&) { throw EclSocketError("start handler failed", 77); });
  Echo();
  StopOnExit stopOnExit{server_};
  StartServer();  // returns once listening, before or while OnStart runs
  ASSERT_TRUE(errors_.WaitForCode(77));
  ASSERT_TRUE(WaitUntil([&] { return !server_.Active(); }));
  server_.Stop();  // nothing to stop
  server_.SetOnStart({});
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("back"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, ToBytes("back"));
  server_.StopAndWait();
  EXPECT_EQ(stops, 1);  // only the second run ended through Stop
  server_.SetOnStop({});
}

TEST_F(UdpServerTest, PortInUseFailsTheStart) {
  TestSocket holder("127.0.0.1", 0);
  server_.SetPort(holder.Port());
  try {
    server_.Start();
    FAIL() << "Start succeeded on a port in use";
  } catch (const EclUdpServerError& e) {
    EXPECT_EQ(e.ErrorCode(), EADDRINUSE);
    EXPECT_EQ(e.what(), std::string(std::strerror(EADDRINUSE)));
  }
  EXPECT_FALSE(server_.Active());

  // Nor can a second server take a running server's port.
  StopOnExit stopOnExit{server_};
  StartServer();
  PlainUdpServer second;
  second.SetLocalBinding("0.0.0.0");
  second.SetPort(server_.Port());
  EXPECT_THROW(second.Start(), EclUdpServerError);
}

TEST_F(UdpServerTest, StopReturnsAtOnceRunningDatagramsFinishQueuedOnesAreDropped) {
  server_.SetMinThreadCount(2);
  server_.SetMaxThreadCount(2);    // two receivers on any machine
  server_.SetMaxQueueAge(600000);  // a slow machine must not age the queued datagram out
  Gate gate;
  std::atomic<int> handled{0};
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        ++handled;
        gate.Pass();
        connection.WriteData(data);  // the socket is still open for running datagrams
      });
  std::atomic<int> stops{0};
  server_.SetOnStop([&](TclUdpServer&) { ++stops; });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("run1"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("run2"));
  ASSERT_TRUE(gate.WaitForArrivals(2));
  // Both receivers are busy: this one waits in the queue.
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("queued"));

  server_.Stop();
  EXPECT_TRUE(server_.Active());  // the handlers still run
  EXPECT_EQ(stops, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server_.Active());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return !server_.Active(); }));
  server_.StopAndWait();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(handled, 2);
  std::vector<std::string> replies;
  while (auto reply = client.Receive(std::chrono::milliseconds(500))) {
    replies.emplace_back(reply->data.begin(), reply->data.end());
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"run1", "run2"}));
}

TEST_F(UdpServerTest, DestroyingAStoppingServerWaitsForItsWorkers) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto server = std::make_unique<PlainUdpServer>();
  server->SetLocalBinding("127.0.0.1");
  server->SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        gate.Pass();
        connection.WriteData(data);  // touches the server through OnWritePacket
        finished = true;
      });
  server->SetOnWritePacket([](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) {});
  StartOnFreePort(*server);
  TestSocket client;
  client.SendTo("127.0.0.1", server->Port(), ToBytes("slow"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  server->Stop();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.Open();
  });
  server.reset();
  EXPECT_TRUE(finished);
  opener.join();
}

TEST_F(UdpServerTest, OnCreateConnectionSuppliesTheConnection) {
  struct TaggedConnection : TclUdpUserConnection {};
  server_.SetDatagramSize(300);
  server_.SetBitsPerSec(0);
  server_.SetOnCreateConnection(
      [](TclUdpServer&, std::unique_ptr<TclUdpUserConnection>& connection) {
        connection = std::make_unique<TaggedConnection>();
        connection->SetBatchSize(1);  // the server overrides it
      });
  std::atomic<bool> tagged{false};
  server_.SetOnReadPacket(
      [&](TclUdpServer& sender, TclUdpUserConnection& connection, const TclByteArray& data) {
        tagged = dynamic_cast<TaggedConnection*>(&connection) != nullptr &&
                 connection.BatchSize() == 300 && connection.Owner() == &sender;
        connection.WriteData(data);
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("tag"));
  ASSERT_TRUE(client.Receive());
  EXPECT_TRUE(tagged);
}

TEST_F(UdpServerTest, FailuresWhileProcessingGoToOnServerErrorAndServingGoesOn) {
  server_.SetOnReadPacket(
      [](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        if (data == ToBytes("fail")) {
          throw EclSocketError("handler failed", 42);
        }
        connection.WriteData(data);
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("fail"));
  ASSERT_TRUE(errors_.WaitForCode(42));
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("fine"));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, ToBytes("fine"));
}

TEST_F(UdpServerTest, AKeptConnectionRepliesLaterFromAnotherThread) {
  std::mutex mutex;
  std::vector<std::shared_ptr<TclUdpUserConnection>> kept;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
        std::lock_guard lock(mutex);
        kept.push_back(connection.shared_from_this());
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("later"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return kept.size() == 1;
  }));
  std::shared_ptr<TclUdpUserConnection> connection;
  {
    std::lock_guard lock(mutex);
    connection = kept.front();
  }
  std::thread answerer([connection] { connection->WriteData(ToBytes("answer")); });
  answerer.join();
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, ToBytes("answer"));
  EXPECT_EQ(reply->fromPort, server_.Port());

  // Once the server has stopped, a kept connection fails cleanly.
  StopAndWaitForOnStop();
  try {
    connection->WriteData(ToBytes("too late"));
    FAIL() << "WriteData after stop succeeded";
  } catch (const EclSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), EBADF);
  }
}

TEST_F(UdpServerTest, AKeptConnectionMayOutliveTheServer) {
  std::shared_ptr<TclUdpUserConnection> kept;
  {
    std::mutex mutex;
    PlainUdpServer server;
    server.SetLocalBinding("127.0.0.1");
    server.SetOnReadPacket(
        [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
          std::lock_guard lock(mutex);
          kept = connection.shared_from_this();
        });
    StartOnFreePort(server);
    TestSocket client;
    client.SendTo("127.0.0.1", server.Port(), ToBytes("x"));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return kept != nullptr;
    }));
  }
  EXPECT_THROW(kept->WriteData(ToBytes("gone")), EclSocketError);
}

// With every receiver busy, a flood fills the small queue and the rest is dropped as full;
// what waited in the queue longer than MaxQueueAge is dropped as expired. Every drop is
// counted and reported, in reports at least a second apart.
// Datagrams the kernel dropped from its per-CPU input backlogs since boot (the second column of
// /proc/net/softnet_stat, hexadecimal, one line per CPU).
uint64_t LoopbackBacklogDrops() {
  std::ifstream stat("/proc/net/softnet_stat");
  uint64_t total = 0;
  std::string processed;
  std::string dropped;
  std::string rest;
  while (stat >> processed >> dropped && std::getline(stat, rest)) {
    total += std::stoull(dropped, nullptr, 16);
  }
  return total;
}

// The kernel turns receive time stamps on for every socket in deferred work after the first
// socket asks for them; until that work ran (late on a busy machine), a datagram is stamped
// when it is read, so its wait in the queue cannot be seen. Waits (up to 10 s) until a
// datagram read 50 ms after it was sent carries a stamp at least 40 ms old.
bool ReceiveStampsTakenAtArrival() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool stamped = false;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    for (int attempt = 0; attempt < 200 && !stamped; ++attempt) {
      const char probe = 'p';
      if (::sendto(fd, &probe, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) != 1) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      char byte = 0;
      iovec vector{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(fd, &message, 0) != 1) {
        break;
      }
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(header), sizeof at);
          const int64_t waited = (static_cast<int64_t>(now.tv_sec) - at.tv_sec) * 1000000000 +
                                 (now.tv_nsec - at.tv_nsec);
          stamped = waited >= 40000000;
        }
      }
    }
  }
  ::close(fd);
  return stamped;
}

TEST_F(UdpServerTest, OverloadDropsAreCountedAndReportedAtMostOncePerSecond) {
  constexpr int kMaxQueueAge = 2000;
  constexpr int kFlood = 60;
  server_.SetMinThreadCount(2);
  server_.SetMaxThreadCount(2);
  server_.SetMaxQueueLength(2);
  server_.SetMaxQueueAge(kMaxQueueAge);
  Gate gate;
  std::atomic<int> handled{0};
  server_.SetOnReadPacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) {
    ++handled;
    gate.Pass();
  });
  struct Report {
    std::chrono::steady_clock::time_point at;
    unsigned long long total, full, expired;
    int age;
  };
  std::mutex mutex;
  std::vector<Report> reports;
  server_.SetOnServerError([&](TclUdpServer&, const std::exception& e) {
    const auto* error = dynamic_cast<const EclSocketError*>(&e);
    if (error != nullptr && error->ErrorCode() == -298) {
      Report report{std::chrono::steady_clock::now(), 0, 0, 0, 0};
      EXPECT_EQ(std::sscanf(e.what(),
                            "Overload: %llu datagrams dropped (%llu with the queue full, %llu "
                            "after waiting longer than %d ms)",
                            &report.total, &report.full, &report.expired, &report.age),
                4)
          << e.what();
      EXPECT_EQ(report.total, report.full + report.expired);
      EXPECT_EQ(report.age, kMaxQueueAge);
      std::lock_guard lock(mutex);
      reports.push_back(report);
    }
  });
  auto reported = [&](unsigned long long Report::*kind) {
    std::lock_guard lock(mutex);
    unsigned long long sum = 0;
    for (const auto& report : reports) {
      sum += report.*kind;
    }
    return sum;
  };
  StopOnExit stopOnExit{server_};
  StartServer();
  ASSERT_TRUE(ReceiveStampsTakenAtArrival());
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("run1"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("run2"));
  ASSERT_TRUE(gate.WaitForArrivals(2));
  const uint64_t backlogDropsBefore = LoopbackBacklogDrops();
  for (int i = 0; i < kFlood; ++i) {
    client.SendTo("127.0.0.1", server_.Port(), ToBytes("flood"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kMaxQueueAge + 500));
  // Datagrams the kernel dropped before they reached any socket (its per-CPU backlog overflows
  // when other programs flood loopback at the same moment) are no socket's to count.
  const auto unseen = static_cast<int>(LoopbackBacklogDrops() - backlogDropsBefore);
  gate.Open();
  // The queued datagrams waited too long: none of them is handled. The full count is learnt
  // from the kernel within about a second.
  auto counted = [&] { return server_.DroppedFullCount() + server_.DroppedExpiredCount(); };
  ASSERT_TRUE(WaitUntil([&] { return counted() + unseen >= kFlood; }))
      << "full " << server_.DroppedFullCount() << ", expired " << server_.DroppedExpiredCount()
      << ", dropped before the socket " << unseen << ", handled " << handled;
  EXPECT_LE(counted(), static_cast<uint64_t>(kFlood));
  const uint64_t full = server_.DroppedFullCount();
  const uint64_t expired = server_.DroppedExpiredCount();
  // The queue holds about MaxQueueLength datagrams (at least the kernel's smallest buffer).
  EXPECT_GE(full + unseen, static_cast<uint64_t>(kFlood - 20));
  EXPECT_EQ(handled, 2);
  ASSERT_TRUE(WaitUntil(
      [&] { return reported(&Report::full) == full && reported(&Report::expired) == expired; }));
  std::lock_guard lock(mutex);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(800));
  }
}

// Datagrams that waited in the queue longer than MaxQueueAge are dropped wherever they stand
// in a read, also behind a full batch of others, and the ones sent after them are answered,
// bound to one address or to the any-address (packet info for every datagram). The old ones
// arrive while both receivers last read with the queue empty a moment before, when reads ask
// for no receive times: the kernel keeps each datagram's arrival time for the later read that
// asks.
TEST(UdpServerQueueAge, DatagramsOlderThanTheLimitAreDroppedAndLaterOnesAnswered) {
  constexpr int kMaxQueueAge = 1000;
  constexpr int kOld = 150;  // more than two batches
  constexpr int kNew = 100;
  for (const std::string binding : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(binding);
    PlainUdpServer server;
    server.SetLocalBinding(binding);
    server.SetMinThreadCount(2);
    server.SetMaxThreadCount(2);
    server.SetMaxQueueLength(2 * (kOld + kNew));
    server.SetMaxQueueAge(kMaxQueueAge);
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> handled;
    server.SetOnReadPacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray& data) {
      {
        std::lock_guard lock(mutex);
        handled.emplace_back(data.begin(), data.end());
      }
      gate.Pass();
    });
    StartOnFreePort(server);
    ASSERT_TRUE(ReceiveStampsTakenAtArrival());
    TestSocket client;
    // Both receivers are held by their first datagram, once each has read a batch that
    // left the queue empty.
    client.SendTo("127.0.0.1", server.Port(), ToBytes("hold1"));
    ASSERT_TRUE(gate.WaitForArrivals(1));
    client.SendTo("127.0.0.1", server.Port(), ToBytes("hold2"));
    ASSERT_TRUE(gate.WaitForArrivals(2));
    const uint64_t backlogDropsBefore = LoopbackBacklogDrops();
    for (int i = 0; i < kOld; ++i) {
      client.SendTo("127.0.0.1", server.Port(), ToBytes("old" + std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kMaxQueueAge + 500));
    for (int i = 0; i < kNew; ++i) {
      client.SendTo("127.0.0.1", server.Port(), ToBytes("new" + std::to_string(i)));
    }
    const auto unseen = static_cast<int>(LoopbackBacklogDrops() - backlogDropsBefore);
    gate.Open();
    auto newHandled = [&] {
      std::lock_guard lock(mutex);
      return std::count_if(handled.begin(), handled.end(),
                           [](const std::string& text) { return text.rfind("new", 0) == 0; });
    };
    ASSERT_TRUE(WaitUntil([&] {
      return static_cast<int>(server.DroppedExpiredCount()) + newHandled() + unseen >= kOld + kNew;
    })) << "expired "
        << server.DroppedExpiredCount() << ", new answered " << newHandled()
        << ", dropped before the socket " << unseen;
    server.StopAndWait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count_if(handled.begin(), handled.end(),
                            [](const std::string& text) { return text.rfind("old", 0) == 0; }),
              0);
    EXPECT_LE(server.DroppedExpiredCount(), static_cast<uint64_t>(kOld));
    EXPECT_EQ(server.DroppedFullCount(), 0u);
  }
}

// The socket reports receive times to all its readers or to none: on while any reader wants
// them, off once none does, and a datagram read with times keeps the time it arrived, also
// when it arrived while no reader wanted times. Bound to the any-address, every read gets a
// control buffer (for the packet info), so a read that wants no times shows whether the
// socket reports them.
TEST(UdpReceiveTimes, ReportedWhileAnyReaderWantsThemAndTakenAtArrival) {
  TclUdpListenConnection socket;
  ASSERT_TRUE(WaitUntil([&] {
    try {
      socket.Open("0.0.0.0", FreeUdpPort(), 16);
      return true;
    } catch (const EclSocketError&) {
      return false;  // taken meanwhile
    }
  }));
  ASSERT_TRUE(ReceiveStampsTakenAtArrival());
  const int port = socket.LocalPort();
  TclUdpReceiveBatch a(4, 512);
  TclUdpReceiveBatch b(4, 512);
  TestSocket client;
  struct Step {
    TclUdpReceiveBatch* reader;
    bool wantTimes;
    bool timeExpected;
  };
  // Wanting: nobody; B; B and A (the read by B); A; nobody.
  const std::vector<Step> steps = {
      {&a, false, false}, {&b, true, true},   {&a, false, true},  {&a, true, true},
      {&b, false, true},  {&a, false, false}, {&b, false, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    client.SendTo("127.0.0.1", port, ToBytes("d" + std::to_string(i)));
    ASSERT_EQ(socket.ReceiveBatch(*steps[i].reader, 4, steps[i].wantTimes), 1);
    timespec at{};
    EXPECT_EQ(steps[i].reader->ReceivedAt(0, at), steps[i].timeExpected);
  }
  // A datagram that arrived while nobody wanted times is read with the time it arrived.
  client.SendTo("127.0.0.1", port, ToBytes("late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_EQ(socket.ReceiveBatch(a, 4, true), 1);
  timespec at{};
  ASSERT_TRUE(a.ReceivedAt(0, at));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t waited =
      (static_cast<int64_t>(now.tv_sec) - at.tv_sec) * 1000000000 + (now.tv_nsec - at.tv_nsec);
  EXPECT_GE(waited, 50000000);
  socket.Close();
}

// The sender's address as text, formatted when first asked for: the same for every caller,
// also for callers on several threads at once.
TEST_F(UdpServerTest, PeerIPIsTheSendersAddressForEveryCaller) {
  struct Case {
    std::string binding, client, expected;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}};
  if (test::HaveIPv6Loopback()) {
    cases.push_back({"::", "::1", "::1"});
    cases.push_back({"::", "127.0.0.1", "127.0.0.1"});  // IPv4-mapped on a dual-stack socket
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding + " <- " + c.client);
    std::mutex mutex;
    std::shared_ptr<TclUdpUserConnection> kept;
    PlainUdpServer server;
    server.SetLocalBinding(c.binding);
    server.SetOnReadPacket(
        [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
          std::lock_guard lock(mutex);
          kept = connection.shared_from_this();
        });
    StartOnFreePort(server);
    TestSocket client(c.client);
    client.SendTo(c.client, server.Port(), ToBytes("who"));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return kept != nullptr;
    }));
    server.StopAndWait();
    std::vector<std::string> seen(4);
    std::vector<std::thread> readers;
    readers.reserve(seen.size());
    for (auto& text : seen) {
      readers.emplace_back([&text, &kept] { text = kept->PeerIP(); });
    }
    for (auto& reader : readers) {
      reader.join();
    }
    EXPECT_EQ(seen, std::vector<std::string>(4, c.expected));
    EXPECT_EQ(kept->PeerPort(), client.Port());
  }
}

// Starts the server while the calling thread may run on one CPU only: the server then runs
// one receiver (it counts the CPUs its threads may run on), which reads every datagram
// waiting in the queue with one receive.
void StartWithOneReceiver(TclUdpServer& server) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  StartOnFreePort(server);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.ReceiverThreadCount() == 1; }));
}

std::string Text(const TclByteArray& data) {
  return {data.begin(), data.end()};
}

// What the handlers saw, in order; safe from the server's threads.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The replies written while one receive's datagrams are processed leave together when the
// last is done: each from the address its query was sent to (bound to the any-address), each
// on its way to its client when OnWritePacket fires for it (the kernel may deliver it a moment
// later), in the order they were written.
TEST_F(UdpServerTest, RepliesOfOneReceiveLeaveTogetherEachFromItsAddressInOrder) {
  constexpr int kQueued = 5;
  server_.SetLocalBinding("0.0.0.0");
  Gate gate;
  EventLog log;
  std::vector<std::unique_ptr<TestSocket>> clients;
  for (int i = 0; i <= kQueued; ++i) {
    clients.push_back(std::make_unique<TestSocket>());
  }
  auto serverAddress = [](int i) { return "127.0.0." + std::to_string(2 + i); };
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        log.Add("read " + Text(data));
        if (Text(data) == "q0") {
          gate.Pass();
        }
        connection.WriteData(data);
      });
  server_.SetOnWritePacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray& data) {
    const int i = std::stoi(Text(data).substr(1));
    log.Add("write " + Text(data) +
            (clients[i]->HasWaiting(std::chrono::seconds(5)) ? "" : " (not sent)"));
  });
  StopOnExit stopOnExit{server_};
  StartWithOneReceiver(server_);
  // The receiver holds q0 while the others wait in the queue; then it reads them all at once.
  clients[0]->SendTo(serverAddress(0), server_.Port(), ToBytes("q0"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  for (int i = 1; i <= kQueued; ++i) {
    clients[i]->SendTo(serverAddress(i), server_.Port(), ToBytes("q" + std::to_string(i)));
  }
  gate.Open();
  // Every write is logged before a reply is taken: the write handler looks for the reply
  // waiting at its client.
  ASSERT_TRUE(WaitUntil([&] { return log.Snapshot().size() == size_t{2} * (kQueued + 1); }));
  for (int i = 0; i <= kQueued; ++i) {
    SCOPED_TRACE(i);
    const auto reply = clients[i]->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(reply->data), "q" + std::to_string(i));
    EXPECT_EQ(reply->fromIP, serverAddress(i));
    EXPECT_EQ(reply->fromPort, server_.Port());
  }
  std::vector<std::string> expected = {"read q0", "write q0"};
  for (int i = 1; i <= kQueued; ++i) {
    expected.push_back("read q" + std::to_string(i));
  }
  for (int i = 1; i <= kQueued; ++i) {
    expected.push_back("write q" + std::to_string(i));
  }
  EXPECT_EQ(log.Snapshot(), expected);
  EXPECT_TRUE(errors_.Snapshot().empty());
}

// A reply written on another thread while a receiver processes its datagrams leaves at once;
// the receiver's own reply leaves when its datagram is done.
TEST_F(UdpServerTest, AReplyFromAnotherThreadLeavesAtOnceWhileTheReceiverWorks) {
  TestSocket client;
  std::atomic<bool> otherArrivedAtOnce{false};
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
        std::thread other(
            [kept = connection.shared_from_this()] { kept->WriteData(ToBytes("other")); });
        other.join();
        const auto reply = client.Receive(std::chrono::seconds(5));
        otherArrivedAtOnce = reply && Text(reply->data) == "other";
        connection.WriteData(ToBytes("own"));
      });
  StopOnExit stopOnExit{server_};
  StartServer();
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("q"));
  ASSERT_TRUE(WaitUntil([&] { return errors_.Snapshot().empty() && otherArrivedAtOnce; }));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply->data), "own");
}

// Each datagram's connection shows that datagram's sender and the connection as the server
// creates it, whatever a handler did to an earlier one; a connection a handler keeps stays
// the kept datagram's and still answers its sender, however many datagrams follow.
TEST_F(UdpServerTest, EachDatagramHasAFreshConnectionAndAKeptOneStaysItsDatagrams) {
  class TimedServer : public TclUdpServer {
   public:
    ~TimedServer() override { StopAndWait(); }

   protected:
    std::unique_ptr<TclUdpUserConnection> CreateDefaultConnection() override {
      auto connection = std::make_unique<TclUdpUserConnection>();
      connection->SetTimeOut(1234);
      return connection;
    }
  };
  struct Seen {
    std::string text, peerIP;
    int peerPort, timeOut;
    const TclUdpUserConnection* object;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::shared_ptr<TclUdpUserConnection> kept;
  TimedServer server;
  server.SetLocalBinding("0.0.0.0");
  server.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        {
          std::lock_guard lock(mutex);
          seen.push_back({Text(data), connection.PeerIP(), connection.PeerPort(),
                          connection.TimeOut(), &connection});
          if (Text(data) == "keep") {
            kept = connection.shared_from_this();
          }
        }
        connection.SetTimeOut(1);  // of this datagram's connection only
        connection.WriteData(data);
      });
  StartWithOneReceiver(server);
  TestSocket first("127.0.0.2");
  TestSocket second("127.0.0.3");
  TestSocket keeper("127.0.0.4");
  const std::vector<std::pair<TestSocket*, std::string>> sends = {{&first, "a"},     {&second, "b"},
                                                                  {&keeper, "keep"}, {&first, "c"},
                                                                  {&second, "d"},    {&first, "e"}};
  for (const auto& [client, text] : sends) {
    client->SendTo("127.0.0.1", server.Port(), ToBytes(text));
    const auto reply = client->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(reply->data), text);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), sends.size());
  for (size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(seen[i].text);
    TestSocket* client = sends[i].first;
    EXPECT_EQ(seen[i].text, sends[i].second);
    EXPECT_EQ(seen[i].peerIP, client == &first    ? "127.0.0.2"
                              : client == &second ? "127.0.0.3"
                                                  : "127.0.0.4");
    EXPECT_EQ(seen[i].peerPort, client->Port());
    EXPECT_EQ(seen[i].timeOut, 1234);
    if (i > 2) {
      EXPECT_NE(seen[i].object, kept.get());
    }
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->PeerIP(), "127.0.0.4");
  EXPECT_EQ(kept->PeerPort(), keeper.Port());
  std::thread([&] { kept->WriteData(ToBytes("late")); }).join();
  const auto late = keeper.Receive();
  ASSERT_TRUE(late);
  EXPECT_EQ(Text(late->data), "late");
  EXPECT_EQ(late->fromIP, "127.0.0.1");
  server.StopAndWait();
}

// A stop while a receiver processes a batch ends the batch after the running datagram; the
// replies written up to then still leave, the datagrams after it go unanswered.
TEST_F(UdpServerTest, RepliesWrittenBeforeAStopStillLeave) {
  Gate first;
  Gate second;
  EventLog log;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        log.Add("read " + Text(data));
        connection.WriteData(data);
        if (Text(data) == "hold") {
          first.Pass();
        } else if (Text(data) == "written") {
          second.Pass();
        }
      });
  server_.SetOnWritePacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray& data) {
    log.Add("write " + Text(data));
  });
  StopOnExit stopOnExit{server_};
  server_.SetMaxQueueAge(600000);  // a slow machine must not age the queued datagrams out
  StartWithOneReceiver(server_);
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("hold"));
  ASSERT_TRUE(first.WaitForArrivals(1));
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("written"));
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("after"));
  first.Open();
  ASSERT_TRUE(second.WaitForArrivals(1));  // "written" is written, "after" waits behind it
  server_.Stop();
  second.Open();
  ASSERT_TRUE(WaitUntil([&] { return !server_.Active(); }));
  server_.StopAndWait();
  std::vector<std::string> replies;
  while (auto reply = client.Receive(std::chrono::milliseconds(300))) {
    replies.push_back(Text(reply->data));
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"hold", "written"}));
  EXPECT_EQ(log.Snapshot(),
            (std::vector<std::string>{"read hold", "write hold", "read written", "write written"}));
}

// A reply the socket refuses (longer than any datagram) is reported as WriteData raises it,
// without OnWritePacket; the replies written before and after it in the same batch leave.
TEST_F(UdpServerTest, ARefusedReplyIsReportedAndTheOthersOfItsBatchLeave) {
  server_.SetDatagramSize(70000);
  Gate gate;
  EventLog log;
  server_.SetOnReadPacket(
      [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray& data) {
        if (Text(data) == "hold") {
          gate.Pass();
        }
        connection.WriteData(Text(data) == "huge" ? Bytes(66000, 'h') : data);
      });
  server_.SetOnWritePacket([&](TclUdpServer&, TclUdpUserConnection&, const TclByteArray& data) {
    log.Add(data.size() > 100 ? "huge" : Text(data));
  });
  StopOnExit stopOnExit{server_};
  StartWithOneReceiver(server_);
  TestSocket client;
  client.SendTo("127.0.0.1", server_.Port(), ToBytes("hold"));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  for (const char* text : {"before", "huge", "after", "huge", "huge", "last"}) {
    client.SendTo("127.0.0.1", server_.Port(), ToBytes(text));
  }
  gate.Open();
  std::vector<std::string> replies;
  while (auto reply = client.Receive(std::chrono::milliseconds(500))) {
    replies.push_back(Text(reply->data));
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"hold", "before", "after", "last"}));
  EXPECT_EQ(log.Snapshot(), (std::vector<std::string>{"hold", "before", "after", "last"}));
  const auto errors = errors_.Snapshot();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& [code, text] : errors) {
    EXPECT_EQ(code, EMSGSIZE);
    EXPECT_EQ(text, std::strerror(EMSGSIZE));
  }
}

}  // namespace
}  // namespace varnel
