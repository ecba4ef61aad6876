// Upstream resolution runs on the server's own bounded threads: misses that hang on silent
// upstream servers do not hold up answers from zones and cache, a full resolver queue refuses
// at once, and a healthy upstream gets every miss of a heavy load answered.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "test_support.h"

namespace varnel::test {
namespace {

class ResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.AddZoneRecord("example.test", SOA("example.test", "ns.example.test"));
    store.AddZoneRecord("example.test", A("www.example.test", "10.0.0.80"));
    std::vector<std::unique_ptr<TclDnsRecord>> answers;
    answers.push_back(A("cached.test", "192.0.2.5"));
    store.PutCacheEntry("cached.test", DnsTypeA, std::move(answers));
    store.Attach(server);
  }

  // Waits until the upstream has seen `count` queries.
  static bool WaitForQueries(const FakeUpstream& upstream, int count) {
    for (int i = 0; i < 3000 && upstream.QueryCount() < count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return upstream.QueryCount() >= count;
  }

  // The response codes of the replies that arrive within timeOut, by query ID.
  static std::map<int, int> Collect(UdpClient& client, size_t count,
                                    std::chrono::milliseconds timeOut) {
    std::map<int, int> rcodes;
    const auto deadline = std::chrono::steady_clock::now() + timeOut;
    while (rcodes.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      auto reply = client.Receive(left);
      if (!reply) {
        break;
      }
      rcodes[(*reply)[0] << 8 | (*reply)[1]] = (*reply)[3] & 0x0F;
    }
    return rcodes;
  }

  // Asks and returns the response code and how long the answer took.
  std::pair<int, std::chrono::milliseconds> Timed(const std::string& name) {
    UdpClient client(server.Port());
    const auto start = std::chrono::steady_clock::now();
    client.Send(BuildQuery(name, DnsTypeA, 7));
    auto reply = client.Receive(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return {reply ? ((*reply)[3] & 0x0F) : -1, took};
  }

  MemoryStore store;
  TclDnsServer server;
};

TEST_F(ResolutionTest, ZonesAndCacheAnswerWhileMissesHangOnSilentUpstreams) {
  FakeUpstream silent([](const TclDnsMessage&, TclDnsMessage&) { return false; });
  server.SetRootNameServers({silent.Entry()});
  server.SetMaxThreadCount(4);  // far fewer workers than hanging misses
  StartOnLoopback(server);

  constexpr int kMisses = 24;
  UdpClient missClient(server.Port());
  for (int id = 1; id <= kMisses; ++id) {
    missClient.Send(BuildQuery("miss" + std::to_string(id) + ".test", DnsTypeA, id));
  }
  ASSERT_TRUE(WaitForQueries(silent, kMisses)) << "every miss is being resolved at once";

  for (const char* name : {"www.example.test", "cached.test", "missing.example.test"}) {
    SCOPED_TRACE(name);
    const auto [rcode, took] = Timed(name);
    EXPECT_EQ(rcode, 0);
    // No miss is answered before its upstream time-out (5 s); had the answer waited for a
    // worker held by a miss, the misses would have been answered first.
    EXPECT_FALSE(missClient.Receive(0ms).has_value())
        << "answered only after misses ended (" << took.count() << " ms)";
  }
  // The misses are answered when their resolutions end: the upstream never replied, which is
  // a server failure, not a name that does not exist.
  const auto rcodes = Collect(missClient, kMisses, 60s);
  EXPECT_EQ(rcodes.size(), static_cast<size_t>(kMisses));
  for (const auto& [id, rcode] : rcodes) {
    EXPECT_EQ(rcode, 2) << "query " << id;
  }
}

TEST_F(ResolutionTest, FullResolverQueueRefusesAtOnce) {
  FakeUpstream silent([](const TclDnsMessage&, TclDnsMessage&) { return false; });
  server.SetRootNameServers({silent.Entry()});
  server.SetResolverThreadCount(2);
  server.SetResolverQueueSize(3);
  StartOnLoopback(server);

  constexpr int kMisses = 10;
  UdpClient missClient(server.Port());
  for (int id = 1; id <= kMisses; ++id) {
    missClient.Send(BuildQuery("miss" + std::to_string(id) + ".test", DnsTypeA, id));
  }
  // Two resolve and three wait; the other five get "Server failure" straight away, long
  // before the accepted ones end with their upstream time-outs.
  const auto refused = Collect(missClient, kMisses - 5, 60s);
  ASSERT_EQ(refused.size(), 5u);
  for (const auto& [id, rcode] : refused) {
    EXPECT_EQ(rcode, 2) << "query " << id;
  }
  EXPECT_EQ(Timed("www.example.test").first, 0);
  // The two resolving end with "Server failure" after their upstream time-outs (5 s). The
  // three that waited longer than 2 s for a thread are dropped unanswered: their clients have
  // given up or asked again by then.
  const auto resolved = Collect(missClient, 2, 60s);
  ASSERT_EQ(resolved.size(), 2u);
  for (const auto& [id, rcode] : resolved) {
    EXPECT_EQ(rcode, 2) << "query " << id;
    EXPECT_EQ(refused.count(id), 0u);
  }
  for (int i = 0; i < 3000 && server.ResolverDroppedCount() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.ResolverDroppedCount(), 3u);
  EXPECT_FALSE(missClient.Receive(500ms).has_value());
  EXPECT_EQ(silent.QueryCount(), 2);
}

TEST_F(ResolutionTest, HealthyUpstreamAnswersEveryMissOfAHeavyLoad) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.1"));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  // Datagrams wait for a worker as long as needed: the load tests the resolver threads, not
  // the worker queue's age limit (which a slow sanitizer build may reach).
  server.SetMaxQueueAge(60000);
  StartOnLoopback(server);

  constexpr int kClients = 4;
  constexpr int kPerClient = 150;
  constexpr int kWindow = 40;  // queries a client keeps in flight
  std::vector<std::map<int, int>> results(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      UdpClient client(server.Port());
      int sent = 0;
      auto sendNext = [&] {
        const int id = c * 1000 + sent++;
        client.Send(BuildQuery("load" + std::to_string(id) + ".test", DnsTypeA, id));
      };
      while (sent < kWindow) {
        sendNext();
      }
      while (results[static_cast<size_t>(c)].size() < static_cast<size_t>(kPerClient)) {
        auto reply = client.Receive(30s);
        if (!reply) {
          return;
        }
        ParsedMessage response(*reply);
        results[static_cast<size_t>(c)][response.Header().ID()] =
            response.Header().ResponseCode() * 10 + response.Answers().Count();
        if (sent < kPerClient) {
          sendNext();
        }
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    ASSERT_EQ(results[static_cast<size_t>(c)].size(), static_cast<size_t>(kPerClient));
    for (const auto& [id, outcome] : results[static_cast<size_t>(c)]) {
      EXPECT_EQ(outcome, 1) << "query " << id << ": code 0 with one answer";
    }
  }
  EXPECT_EQ(store.AddCount(), kClients * kPerClient);
}

// A miss's first exchange is waited for by the reply loop; what its reply does not settle a
// resolver thread takes on from that reply, never asking that exchange again.
TEST_F(ResolutionTest, AMissGoesOnFromItsFirstExchange) {
  struct Case {
    const char* what;
    FakeUpstream::Script script;
    int rcode;
    int answers;
    int upstreamQueries;
  };
  const auto hasOpt = [](const TclDnsMessage& query) {
    return query.AdditionalRecords().ItemByType(DnsTypeOPT) != nullptr;
  };
  // What each upstream query asked: its question, recursion flag and additional records.
  std::mutex seenLock;
  std::vector<std::string> seen;
  const auto note = [&](const TclDnsMessage& query) {
    const TclDnsRecord& question = query.Queries().Items(0);
    std::lock_guard lock(seenLock);
    seen.push_back(question.Name() + " " + std::to_string(question.RecordType()) + " rd " +
                   std::to_string(query.Header().IsRecursionDesired()) + " questions " +
                   std::to_string(query.Queries().Count()) + " additional " +
                   std::to_string(query.AdditionalRecords().Count()));
  };
  const std::vector<Case> cases = {
      {"the reply settles it",
       [](const TclDnsMessage& query, TclDnsMessage& reply) {
         reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.1"));
         return true;
       },
       0, 1, 1},
      {"a server refusing our OPT record is asked again without it",
       [&](const TclDnsMessage& query, TclDnsMessage& reply) {
         note(query);
         if (hasOpt(query)) {
           reply.Header().SetResponseCode(1);
         } else {
           reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.2"));
         }
         return true;
       },
       0, 1, 2},
      {"a truncated reply goes to TCP, which this server refuses: a server failure",
       [](const TclDnsMessage& query, TclDnsMessage& reply) {
         reply.Header().SetIsTruncated(true);
         reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.3"));
         return true;
       },
       2, 0, 1},
      {"an error code fails the only server: a server failure",
       [](const TclDnsMessage&, TclDnsMessage& reply) {
         reply.Header().SetResponseCode(2);
         return true;
       },
       2, 0, 1},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream(c.script);
    server.SetRootNameServers({upstream.Entry()});
    if (!server.Active()) {
      StartOnLoopback(server);
    }
    UdpClient client(server.Port());
    ++id;
    client.Send(BuildQuery("first" + std::to_string(id) + ".test", DnsTypeA, id));
    auto reply = client.Receive(30s);
    ASSERT_TRUE(reply);
    ParsedMessage response(*reply);
    EXPECT_EQ(response.Header().ID(), id);
    EXPECT_EQ(response.Header().ResponseCode(), c.rcode);
    EXPECT_EQ(response.Answers().Count(), c.answers);
    EXPECT_EQ(upstream.QueryCount(), c.upstreamQueries);
  }
  // The query asked again is the first one without our OPT record, nothing else changed.
  const std::string asked = "first102.test 1 rd 1 questions 1 additional ";
  EXPECT_EQ(seen, (std::vector<std::string>{asked + "1", asked + "0"}));
}

TEST_F(ResolutionTest, StoppingWithResolutionsInFlightIsClean) {
  FakeUpstream silent([](const TclDnsMessage&, TclDnsMessage&) { return false; });
  server.SetRootNameServers({silent.Entry()});
  server.SetResolverThreadCount(1);
  StartOnLoopback(server);
  UdpClient client(server.Port());
  for (int id = 1; id <= 4; ++id) {
    client.Send(BuildQuery("stop" + std::to_string(id) + ".test", DnsTypeA, id));
  }
  ASSERT_TRUE(WaitForQueries(silent, 1));
  server.StopAndWait();
  EXPECT_FALSE(server.Active());
  // The running resolution ends; its reply cannot leave through the closed socket, and the
  // queued misses were dropped. The server destructor waits for the running one.
}

}  // namespace
}  // namespace varnel::test
