#include "transport/udp_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_error.h"
#include "test_socket.h"
#include "transport/cancel_signal.h"

namespace varnel {
namespace {

using test::Bytes;
using test::TestSocket;
using test::ToBytes;

class TestClient : public TclUdpClient {
 public:
  explicit TestClient(int defaultPort = 53) : defaultPort_(defaultPort) {}

 protected:
  int GetDefaultPort() const override { return defaultPort_; }

 private:
  int defaultPort_;
};

class UdpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetServer("127.0.0.1");
    client_.SetPort(peer_.Port());
  }
  // Runs f and returns the EclSocketError it raises.
  template <typename F>
  static EclSocketError Failure(F f) {
    try {
      f();
    } catch (const EclSocketError& e) {
      return e;
    }
    ADD_FAILURE() << "no EclSocketError";
    return EclSocketError("", 0);
  }

  TestSocket peer_;
  TestClient client_;
};

TEST(UdpClientDefaults, ComeFromTheClassAndGetDefaultPort) {
  TestClient client(53);
  EXPECT_EQ(client.Port(), 53);
  EXPECT_EQ(client.DatagramSize(), 8192);
  EXPECT_EQ(client.TimeOut(), 5000);
  EXPECT_EQ(client.BitsPerSec(), 0);
  EXPECT_EQ(client.Server(), "");
  EXPECT_EQ(client.LocalBinding(), "");
  EXPECT_FALSE(client.IsOpen());
}

TEST(UdpClientChanged, FiresOnlyWhenAValueChanges) {
  TestClient client(53);
  int changes = 0;
  client.SetOnChanged([&](TclUdpClient&) { ++changes; });
  struct Step {
    std::function<void()> set;
    int expectedChanges;
  };
  const std::vector<Step> steps = {
      {[&] { client.SetServer(""); }, 0},         {[&] { client.SetServer("a"); }, 1},
      {[&] { client.SetServer("a"); }, 1},        {[&] { client.SetPort(53); }, 1},
      {[&] { client.SetPort(5353); }, 2},         {[&] { client.SetPort(5353); }, 2},
      {[&] { client.SetDatagramSize(8192); }, 2}, {[&] { client.SetDatagramSize(512); }, 3},
      {[&] { client.SetTimeOut(5000); }, 3},      {[&] { client.SetTimeOut(100); }, 4},
      {[&] { client.SetBitsPerSec(0); }, 4},      {[&] { client.SetBitsPerSec(8000); }, 5},
      {[&] { client.SetLocalBinding(""); }, 5},   {[&] { client.SetLocalBinding(" "); }, 6},
      {[&] { client.SetLocalBinding(" "); }, 6},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].set();
    EXPECT_EQ(changes, steps[i].expectedChanges) << "step " << i;
  }
}

TEST_F(UdpClientTest, ExchangesOneDatagramEachWay) {
  std::vector<std::string> events;
  client_.SetOnSendPacket([&](TclUdpClient&, const TclByteArray& data) {
    events.push_back("sent " + std::string(data.begin(), data.end()));
  });
  client_.SetOnReceivePacket([&](TclUdpClient&, const TclByteArray& data) {
    events.push_back("received " + std::string(data.begin(), data.end()));
  });
  client_.Open();
  ASSERT_TRUE(client_.IsOpen());
  EXPECT_EQ(client_.PeerIP(), "127.0.0.1");
  EXPECT_NE(client_.LocalPort(), 0);
  client_.SendPacket(ToBytes("query"));
  const auto query = peer_.Receive();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->data, ToBytes("query"));
  EXPECT_EQ(query->fromPort, client_.LocalPort());

  peer_.SendTo("127.0.0.1", query->fromPort, ToBytes("reply"));
  TclByteArray reply;
  client_.ReceivePacket(reply);
  EXPECT_EQ(reply, ToBytes("reply"));
  EXPECT_EQ(events, (std::vector<std::string>{"sent query", "received reply"}));
  client_.Close();
  EXPECT_FALSE(client_.IsOpen());
}

TEST_F(UdpClientTest, DatagramsFromOtherSendersAreNotDelivered) {
  client_.Open();
  TestSocket stranger;
  stranger.SendTo("127.0.0.1", client_.LocalPort(), ToBytes("spoofed"));
  peer_.SendTo("127.0.0.1", client_.LocalPort(), ToBytes("genuine"));
  TclByteArray reply;
  client_.ReceivePacket(reply);
  EXPECT_EQ(reply, ToBytes("genuine"));
}

TEST_F(UdpClientTest, ReceiveTimesOutAfterTimeOut) {
  client_.SetTimeOut(200);
  client_.Open();
  TclByteArray data = ToBytes("kept");
  const auto start = std::chrono::steady_clock::now();
  const auto error = Failure([&] { client_.ReceivePacket(data); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(error.ErrorCode(), -1);
  EXPECT_STREQ(error.what(), "Timeout error occured");
  EXPECT_EQ(data, ToBytes("kept"));
  EXPECT_TRUE(client_.IsOpen());  // a failed receive leaves the client open
}

TEST_F(UdpClientTest, ReceiveWithADeadlineKeepsWaitingAcrossCalls) {
  client_.Open();
  peer_.SendTo("127.0.0.1", client_.LocalPort(), ToBytes("wrong"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  TclByteArray first;
  client_.ReceivePacket(first, deadline);
  EXPECT_EQ(first, ToBytes("wrong"));
  TclByteArray second;
  const auto error = Failure([&] { client_.ReceivePacket(second, deadline); });
  EXPECT_EQ(error.ErrorCode(), -1);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST_F(UdpClientTest, SendCutsTheDatagramAtDatagramSize) {
  client_.SetDatagramSize(512);
  client_.Open();
  const Bytes stream(600, 's');
  int position = 0;
  client_.SendPacket(stream, position);
  EXPECT_EQ(position, 512);
  const auto first = peer_.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 512u);
  client_.SendPacket(stream, position);
  EXPECT_EQ(position, 600);
  const auto rest = peer_.Receive();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->data.size(), 88u);
}

TEST_F(UdpClientTest, ADatagramLongerThanDatagramSizeFailsWithMessageTooLong) {
  client_.SetDatagramSize(512);
  client_.Open();
  peer_.SendTo("127.0.0.1", client_.LocalPort(), Bytes(600, 'l'));
  TclByteArray data;
  const auto error = Failure([&] { client_.ReceivePacket(data); });
  EXPECT_EQ(error.ErrorCode(), EMSGSIZE);
  EXPECT_STREQ(error.what(), std::strerror(EMSGSIZE));
  EXPECT_TRUE(data.empty());
  // Exactly DatagramSize is fine.
  peer_.SendTo("127.0.0.1", client_.LocalPort(), Bytes(512, 'k'));
  client_.ReceivePacket(data);
  EXPECT_EQ(data.size(), 512u);
}

TEST_F(UdpClientTest, AReceiveBufferSizeGivenByTheCallerReplacesDatagramSize) {
  client_.SetDatagramSize(512);
  client_.Open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  TclByteArray data;
  peer_.SendTo("127.0.0.1", client_.LocalPort(), Bytes(1232, 'e'));
  client_.ReceivePacket(data, deadline, 1232);
  EXPECT_EQ(data.size(), 1232u);
  data.clear();
  peer_.SendTo("127.0.0.1", client_.LocalPort(), Bytes(1233, 'f'));
  EXPECT_EQ(Failure([&] { client_.ReceivePacket(data, deadline, 1232); }).ErrorCode(), EMSGSIZE);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(Failure([&] { client_.ReceivePacket(data, deadline, 0); }).ErrorCode(), -4);
  EXPECT_EQ(client_.DatagramSize(), 512);
}

TEST_F(UdpClientTest, ReportsUsageErrors) {
  struct Case {
    std::string name;
    std::function<void()> act;
    int code;
    std::string message;
  };
  TclByteArray data;
  const std::vector<Case> cases = {
      {"receive when closed", [&] { client_.ReceivePacket(data); }, ENOTSOCK,
       std::strerror(ENOTSOCK)},
      {"send when closed", [&] { client_.SendPacket(ToBytes("x")); }, ENOTSOCK,
       std::strerror(ENOTSOCK)},
      {"batch size 0 on send",
       [&] {
         client_.Open();
         client_.SetDatagramSize(0);
         client_.SendPacket(ToBytes("x"));
       },
       -4, "Invalid Batch Size"},
      {"batch size 0 on receive",
       [&] {
         client_.Open();
         client_.SetDatagramSize(0);
         client_.ReceivePacket(data);
       },
       -4, "Invalid Batch Size"},
      {"port 0",
       [&] {
         client_.SetPort(0);
         client_.Open();
       },
       -1, "Invalid port number"},
      {"port 65536",
       [&] {
         client_.SetPort(65536);
         client_.Open();
       },
       -1, "Invalid port number"},
      {"binding no address",
       [&] {
         client_.SetLocalBinding("here");
         client_.Open();
       },
       -2, "Invalid host address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.Close();
    client_.SetDatagramSize(8192);
    client_.SetPort(peer_.Port());
    client_.SetLocalBinding("");
    const auto error = Failure(c.act);
    EXPECT_EQ(error.ErrorCode(), c.code);
    EXPECT_EQ(error.what(), c.message);
  }
}

TEST_F(UdpClientTest, AClosedPeerPortFailsTheReceiveAtOnce) {
  const int closedPort = test::FreeUdpPort();
  client_.SetPort(closedPort);
  client_.Open();
  client_.SendPacket(ToBytes("anyone?"));
  TclByteArray data;
  const auto error = Failure([&] { client_.ReceivePacket(data); });
  EXPECT_EQ(error.ErrorCode(), ECONNREFUSED);
}

TEST_F(UdpClientTest, LocalBindingChoosesTheSourceAddress) {
  for (const std::string binding : {"   ", " 127.0.0.5 ", "127.0.0.6"}) {
    SCOPED_TRACE(binding);
    client_.SetLocalBinding(binding);
    client_.Open();
    client_.SendPacket(ToBytes("from"));
    const auto query = peer_.Receive();
    ASSERT_TRUE(query);
    const auto first = binding.find_first_not_of(' ');
    const std::string expected =
        first == std::string::npos
            ? "127.0.0.1"
            : binding.substr(first, binding.find_last_not_of(' ') - first + 1);
    EXPECT_EQ(query->fromIP, expected);
    client_.Close();
  }
}

TEST_F(UdpClientTest, HostNamesResolve) {
  client_.SetServer("localhost");
  client_.Open();
  EXPECT_EQ(client_.PeerIP(), "127.0.0.1");
  client_.SendPacket(ToBytes("by name"));
  ASSERT_TRUE(peer_.Receive());
}

// A name that does not resolve fails with the lookup's own code, never one that reads as
// "Invalid host address" (-2) or "Invalid Batch Size" (-4), as getaddrinfo's own codes would.
// A 64-byte label cannot go into a DNS query, so the system fails it without asking anyone.
TEST_F(UdpClientTest, ANameThatDoesNotResolveFailsWithTheLookupCode) {
  client_.SetServer(std::string(64, 'a') + ".invalid");
  const auto error = Failure([&] { client_.Open(); });
  EXPECT_EQ(error.ErrorCode(), kSocketHostLookupFailed);
  EXPECT_EQ(std::string(error.what()).rfind("Host name lookup failed: ", 0), 0u) << error.what();
  EXPECT_FALSE(client_.IsOpen());
}

// A raised cancel signal ends a receive that waits on a silent peer at once, and every later
// wait before the signal is reset.
TEST_F(UdpClientTest, ACancelSignalEndsTheWait) {
  TclCancelSignal cancel;
  client_.SetCancelSignal(&cancel);
  client_.SetTimeOut(30000);
  client_.Open();
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Raise();
  });
  TclByteArray data;
  const auto error = Failure([&] { client_.ReceivePacket(data); });
  raiser.join();
  EXPECT_EQ(error.ErrorCode(), kSocketCancelled);
  EXPECT_STREQ(error.what(), "Operation cancelled");
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(Failure([&] { client_.ReceivePacket(data); }).ErrorCode(), kSocketCancelled);
  // Lowered, the client waits and receives again.
  cancel.Reset();
  peer_.SendTo("127.0.0.1", client_.LocalPort(), ToBytes("after"));
  client_.ReceivePacket(data);
  EXPECT_EQ(data, ToBytes("after"));
}

TEST_F(UdpClientTest, TextFormsCarryBytesUnchanged) {
  client_.Open();
  const std::string text = "caf\xe9";
  client_.SendPacket(text);
  const auto query = peer_.Receive();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->data, ToBytes(text));
  peer_.SendTo("127.0.0.1", client_.LocalPort(), ToBytes("r\xe9ply"));
  EXPECT_EQ(client_.ReceivePacket(), "r\xe9ply");
}

TEST_F(UdpClientTest, PacingPausesAfterEachSend) {
  client_.SetBitsPerSec(8000);  // 100 bytes -> 100 ms
  client_.Open();
  const auto start = std::chrono::steady_clock::now();
  client_.SendPacket(Bytes(100, 'p'));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_TRUE(peer_.Receive());
}

}  // namespace
}  // namespace varnel
