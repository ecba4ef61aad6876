// The server's counters: what a session of queries over UDP and TCP leaves in them (types,
// transports, sources, response codes, upstream resolutions), the upstream time buckets and
// their median, and counts added from many threads at once.

#include "dnsserver/server_statistics.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"
#include "tests/transport/tcp_test_client.h"

namespace varnel::test {
namespace {

using Snapshot = TclDnsStatisticsSnapshot;

size_t Slot(int32_t recordType) {
  return static_cast<size_t>(Snapshot::TypeSlot(recordType));
}
size_t Code(int responseCode) {
  return static_cast<size_t>(Snapshot::CodeSlot(responseCode));
}

TEST(ServerStatisticsBuckets, EveryTimeFallsInsideItsBucket) {
  for (uint64_t microseconds : {0ull, 1ull, 3ull, 4ull, 5ull, 7ull, 8ull, 15ull, 16ull, 999ull,
                                1000ull, 1023ull, 1024ull, 123456ull, 5000000ull, 15000000ull}) {
    const int bucket = Snapshot::TimeBucket(microseconds);
    ASSERT_GE(bucket, 0);
    ASSERT_LT(bucket + 1, Snapshot::kTimeBuckets) << microseconds;
    EXPECT_LE(Snapshot::BucketStart(bucket), microseconds);
    EXPECT_GT(Snapshot::BucketStart(bucket + 1), microseconds);
    // A bucket is at most a quarter of its start wide.
    if (microseconds >= 4) {
      EXPECT_LE(4 * (Snapshot::BucketStart(bucket + 1) - Snapshot::BucketStart(bucket)),
                Snapshot::BucketStart(bucket));
    }
  }
  // Times too long for the table go to its last, open-ended bucket.
  EXPECT_EQ(Snapshot::TimeBucket(~0ull), Snapshot::kTimeBuckets - 1);
}

TEST(ServerStatisticsBuckets, MedianOfTheAnsweredResolutions) {
  struct Case {
    std::vector<int64_t> milliseconds;
    int64_t medianMs;  // -1: none
  };
  const std::vector<Case> cases = {
      {{}, -1},
      {{12}, 12},
      {{1, 2, 400}, 2},
      {{30, 10, 20, 5000}, 20},  // the lower middle of an even count
      {{3, 3, 3, 900, 900}, 3},
  };
  for (const Case& c : cases) {
    TclDnsServerStatistics statistics;
    for (int64_t ms : c.milliseconds)
      statistics.CountUpstreamResolution(true, std::chrono::milliseconds(ms));
    // A failed resolution has no time in the median.
    statistics.CountUpstreamResolution(false, std::chrono::seconds(15));
    const Snapshot snapshot = statistics.Snapshot();
    EXPECT_EQ(snapshot.upstreamAnswered, c.milliseconds.size());
    EXPECT_EQ(snapshot.upstreamFailed, 1u);
    const int64_t median = snapshot.MedianUpstreamMicroseconds();
    if (c.medianMs < 0) {
      EXPECT_EQ(median, -1);
    } else {
      EXPECT_NEAR(static_cast<double>(median), c.medianMs * 1000.0, c.medianMs * 1000.0 / 8)
          << "median of " << c.milliseconds.size() << " times";
    }
  }
}

TEST(ServerStatisticsThreads, CountsFromManyThreadsAddUp) {
  TclDnsServerStatistics statistics;
  constexpr int kThreads = 24;  // more than the shards: some threads share one
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&statistics, t] {
      for (int i = 0; i < kEach; ++i) {
        statistics.CountQuery(t % 2 == 1, DnsTypeA);
        statistics.CountAnswer(TclDnsAnswerSource::Cache);
        statistics.CountResponse(0);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  const Snapshot snapshot = statistics.Snapshot();
  EXPECT_EQ(snapshot.queriesByType[Slot(DnsTypeA)], uint64_t{kThreads} * kEach);
  EXPECT_EQ(snapshot.udpQueries, uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(snapshot.tcpQueries, uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(snapshot.Answers(TclDnsAnswerSource::Cache), uint64_t{kThreads} * kEach);
  EXPECT_EQ(snapshot.responsesByCode[Code(0)], uint64_t{kThreads} * kEach);
}

class ServerStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string z = "zone.test";
    store.AddZoneRecord(z, SOA(z, "ns1.zone.test"));
    store.AddZoneRecord(z, A("www.zone.test", "192.0.2.1"));
    store.AddZoneRecord(z, MX(z, 10, "www.zone.test"));
    store.AddZoneRecord(z, TXT(z, "zone text"));
    std::vector<std::unique_ptr<TclDnsRecord>> cached;
    cached.push_back(A("www.cached.test", "192.0.2.7"));
    store.PutCacheEntry("www.cached.test", DnsTypeA, std::move(cached));
    store.Attach(server);
    // The first upstream server refuses everything, the second answers.
    server.SetRootNameServers({refusing.Entry(), answering.Entry()});
    StartOnLoopback(server);
  }

  // Sends one datagram and returns the response code of the reply (-1: none).
  int AskUdp(const TclByteArray& datagram) {
    UdpClient client(server.Port());
    client.Send(datagram);
    const auto reply = client.Receive();
    return reply && reply->size() >= 4 ? (*reply)[3] & 0x0F : -1;
  }

  MemoryStore store;
  FakeUpstream refusing{[](const TclDnsMessage&, TclDnsMessage& reply) {
    reply.Header().SetResponseCode(5);
    return true;
  }};
  FakeUpstream answering{[](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.99"));
    return true;
  }};
  TclDnsServer server;
};

TEST_F(ServerStatisticsTest, ASessionOfQueriesLeavesItsCounts) {
  struct Step {
    std::string name;
    int type;
    int rcode;
  };
  const std::vector<Step> udpSteps = {
      {"www.zone.test", DnsTypeA, 0},      // zone
      {"zone.test", DnsTypeMX, 0},         // zone
      {"www.cached.test", DnsTypeA, 0},    // cache
      {"new.upstream.test", DnsTypeA, 0},  // upstream, after the refusing server failed
      {"new.upstream.test", DnsTypeA, 0},  // cache, the entry the last one wrote
      {"www.zone.test", DnsTypeAAAA, 4},   // not implemented
  };
  for (const Step& step : udpSteps) {
    EXPECT_EQ(AskUdp(BuildQuery(step.name, step.type)), step.rcode) << step.name;
  }
  // A header that promises a question it does not hold: "Format error".
  TclByteArray unreadable = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w'};
  EXPECT_EQ(AskUdp(unreadable), 1);
  {
    TcpTestClient tcp(server.Port());
    tcp.SendMessage(BuildQuery("zone.test", DnsTypeTXT));
    ASSERT_TRUE(tcp.ReceiveMessage().has_value());
  }
  // Every upstream server fails: "Server failure".
  server.SetRootNameServers({refusing.Entry()});
  EXPECT_EQ(AskUdp(BuildQuery("lost.upstream.test", DnsTypeA)), 2);

  const Snapshot s = server.Statistics().Snapshot();
  EXPECT_EQ(s.udpQueries, 8u);
  EXPECT_EQ(s.tcpQueries, 1u);
  EXPECT_EQ(s.Queries(), 9u);
  EXPECT_EQ(s.queriesByType[Slot(DnsTypeA)], 5u);
  EXPECT_EQ(s.queriesByType[Slot(DnsTypeMX)], 1u);
  EXPECT_EQ(s.queriesByType[Slot(DnsTypeTXT)], 1u);
  EXPECT_EQ(s.queriesByType[Slot(DnsTypeAAAA)], 2u);  // AAAA and the unreadable one
  EXPECT_EQ(s.queriesByType[Slot(DnsTypeNS)], 0u);
  EXPECT_EQ(s.Answers(TclDnsAnswerSource::Zone), 3u);
  EXPECT_EQ(s.Answers(TclDnsAnswerSource::Cache), 2u);
  EXPECT_EQ(s.Answers(TclDnsAnswerSource::Upstream), 1u);
  EXPECT_EQ(s.responsesByCode[Code(0)], 6u);
  EXPECT_EQ(s.responsesByCode[Code(1)], 1u);
  EXPECT_EQ(s.responsesByCode[Code(2)], 1u);
  EXPECT_EQ(s.responsesByCode[Code(4)], 1u);
  EXPECT_EQ(s.upstreamAnswered, 1u);
  EXPECT_EQ(s.upstreamFailed, 1u);
  EXPECT_EQ(s.upstreamServerFailures, 2u);
  EXPECT_GT(s.MedianUpstreamMicroseconds(), 0);
  EXPECT_LT(s.MedianUpstreamMicroseconds(), 5000000);
  EXPECT_EQ(s.resolverQueueFull, 0u);
}

}  // namespace
}  // namespace varnel::test
