// The query pipeline over TCP on loopback: the same answers and events as over UDP, responses
// never cut at 512 bytes, pipelined queries answered as each is ready, responses never
// answered, and a stop with connections open and a resolution in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tests/transport/tcp_test_client.h"

namespace varnel::test {
namespace {

int Flags(const TclByteArray& message) {
  return message[2] << 8 | message[3];
}

template <typename Predicate>
bool WaitUntilTrue(Predicate predicate) {
  for (int i = 0; i < 2000 && !predicate(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// dnspython over one TCP connection: sends every "name/TYPE" query at once (identifiers 100,
// 101, ...) and prints each response as it arrives: "id matches rcode answers".
constexpr const char* kPipelineScript =
    R"(import sys, socket, time, dns.message, dns.query, dns.rcode
port = int(sys.argv[1])
s = socket.create_connection(('127.0.0.1', port), timeout=10)
sent = {}
for i, spec in enumerate(sys.argv[2:]):
    name, rtype = spec.split('/')
    q = dns.message.make_query(name, rtype, use_edns=False)
    q.id = 100 + i
    sent[q.id] = q
    dns.query.send_tcp(s, q, time.time() + 10)
for _ in range(len(sent)):
    r, _ = dns.query.receive_tcp(s, time.time() + 10)
    print(r.id, sent[r.id].is_response(r), dns.rcode.to_text(r.rcode()),
          sum(len(rrset) for rrset in r.answer))
)";

class DnsServerTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.Attach(server);
    server.SetRootNameServers({});
    server.SetOnReceiveQuery(
        [this](TclDnsServer&, TclUdpUserConnection& connection, const TclDnsMessage&) {
          (connection.IsStream() ? tcpQueries : udpQueries)++;
        });
    server.SetOnSendResponse([this](TclDnsServer&, TclUdpUserConnection& connection,
                                    const TclDnsMessage&, const TclDnsMessage&) {
      if (connection.IsStream()) {
        ++tcpResponses;
      }
    });
    store.PutCacheEntry("www.cached.test", DnsTypeA, Records(A("www.cached.test", "192.0.2.7")));
    // A handed TXT set of about 6 KB: 24 texts of 250 bytes.
    store.AddZoneRecord("big.test", SOA("big.test", "ns.big.test"));
    for (int i = 0; i < kTexts; ++i) {
      store.AddZoneRecord("big.test",
                          TXT("txt.big.test", std::string(250, static_cast<char>('a' + i % 26))));
    }
  }

  static std::vector<std::unique_ptr<TclDnsRecord>> Records(std::unique_ptr<TclDnsRecord> record) {
    std::vector<std::unique_ptr<TclDnsRecord>> records;
    records.push_back(std::move(record));
    return records;
  }

  std::optional<TclByteArray> AskTcp(const TclByteArray& query) {
    TcpTestClient client(server.Port());
    client.SendMessage(query);
    return client.ReceiveMessage();
  }

  static constexpr int kTexts = 24;
  MemoryStore store;
  std::atomic<int> udpQueries{0}, tcpQueries{0}, tcpResponses{0};
  TclDnsServer server;
};

TEST_F(DnsServerTcpTest, SameAnswersAsUdpAndLongOnesWhole) {
  StartOnLoopback(server);
  // A short answer: byte for byte the UDP one.
  const TclByteArray query = BuildQuery("www.cached.test", DnsTypeA, 0x4242);
  UdpClient udp(server.Port());
  udp.Send(query);
  const auto overUdp = udp.Receive();
  const auto overTcp = AskTcp(query);
  ASSERT_TRUE(overUdp && overTcp);
  EXPECT_EQ(*overTcp, *overUdp);

  // The long TXT set: cut with TC at 512 bytes over UDP without OPT, whole over TCP.
  const TclByteArray txtQuery = BuildQuery("txt.big.test", DnsTypeTXT, 7);
  udp.Send(txtQuery);
  const auto cut = udp.Receive();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 512U);
  EXPECT_NE(Flags(*cut) & 0x0200, 0);
  const auto whole = AskTcp(txtQuery);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size(), 6000U);
  EXPECT_EQ(Flags(*whole) & 0x0200, 0) << "no TC over TCP";
  ParsedMessage response(*whole);
  EXPECT_EQ(response.Header().ID(), 7);
  EXPECT_EQ(response.Answers().Count(), kTexts);
  // The cut response is the first 512 bytes of the whole one, with TC.
  TclByteArray start(whole->begin(), whole->begin() + 512);
  start[2] |= 0x02;
  EXPECT_EQ(*cut, start);

  // The same events, one per query and response over either transport.
  EXPECT_EQ(udpQueries.load(), 2);
  EXPECT_EQ(tcpQueries.load(), 2);
  EXPECT_TRUE(WaitUntilTrue([&] { return tcpResponses.load() == 2; }));
}

TEST_F(DnsServerTcpTest, RealClientsOverTcp) {
  StartOnLoopback(server);
  const std::string kdig =
      RunCommand(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(server.Port()) +
                 " +tcp +noedns +retry=0 +time=10 -t TXT txt.big.test 2>&1");
  EXPECT_NE(kdig.find("TCP"), std::string::npos) << kdig;
  EXPECT_NE(kdig.find("ANSWER: " + std::to_string(kTexts)), std::string::npos) << kdig;
  EXPECT_EQ(kdig.find(" tc"), std::string::npos) << kdig;
  EXPECT_EQ(kdig.find("WARNING"), std::string::npos) << kdig;
}

// Several queries on one connection: a miss whose upstream answers late, then hits. Each is
// answered when ready, so the hits come first; every identifier gets its own response.
TEST_F(DnsServerTcpTest, PipelinedQueriesAreEachAnsweredWhenReady) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    std::this_thread::sleep_for(300ms);
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.1"));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  StartOnLoopback(server);
  const auto script = std::filesystem::temp_directory_path() /
                      ("varnel_pipeline_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << kPipelineScript;
  const std::string output = RunCommand(
      std::string(VARNEL_PYTHON) + " " + script.string() + " " + std::to_string(server.Port()) +
      " miss.test/A www.cached.test/A txt.big.test/TXT www.cached.test/AAAA nothing.big.test/A"
      " 2>&1");
  std::filesystem::remove(script);
  EXPECT_EQ(output,
            "101 True NOERROR 1\n"
            "102 True NOERROR 24\n"
            "103 True NOTIMP 0\n"
            "104 True NOERROR 0\n"
            "100 True NOERROR 1\n");
  EXPECT_EQ(tcpQueries.load(), 5);
}

TEST_F(DnsServerTcpTest, ResponsesOverTcpAreNeverAnswered) {
  StartOnLoopback(server);
  TcpTestClient client(server.Port());
  TclByteArray response = BuildQuery("www.cached.test", DnsTypeA, 1);
  response[2] |= 0x80;  // QR
  client.SendMessage(response);
  client.SendMessage(BuildQuery("www.cached.test", DnsTypeA, 2));
  const auto reply = client.ReceiveMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParsedMessage(*reply).Header().ID(), 2) << "only the query is answered";
  EXPECT_FALSE(client.ReceiveMessage(300ms).has_value());
  EXPECT_EQ(tcpQueries.load(), 2) << "both were received";
}

// Stopping with connections open and a miss still resolving: the connections close, the late
// response finds its connection closed and goes nowhere, and the server stops cleanly.
TEST_F(DnsServerTcpTest, StopWithOpenConnectionsAndAResolutionInFlight) {
  std::atomic<bool> asked{false};
  FakeUpstream upstream([&](const TclDnsMessage& query, TclDnsMessage& reply) {
    asked = true;
    std::this_thread::sleep_for(500ms);
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.1"));
    return true;
  });
  std::atomic<int> errors{0};
  server.SetOnServerError([&](TclUdpServer&, const std::exception&) { ++errors; });
  server.SetRootNameServers({upstream.Entry()});
  StartOnLoopback(server);
  TcpTestClient asking(server.Port());
  TcpTestClient idle(server.Port());
  asking.SendMessage(BuildQuery("late.test", DnsTypeA));
  ASSERT_TRUE(WaitUntilTrue([&] { return asked.load(); }));
  server.StopAndWait();
  EXPECT_TRUE(asking.WaitClosed(5s));
  EXPECT_TRUE(idle.WaitClosed(5s));
  // The stop ends the resolution in flight: it goes unanswered (its connection is closed), and
  // that is no failure to report.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(server.TcpConnectionCount(), 0);
  // And the server starts again with TCP.
  StartOnLoopback(server);
  EXPECT_TRUE(AskTcp(BuildQuery("www.cached.test", DnsTypeA)).has_value());
}

}  // namespace
}  // namespace varnel::test
