// The server's own faults on real sockets: a stop with resolutions in flight, upstream records
// that parse but cannot be built again, a failing OnWritePacket handler, an override of
// RegisterCommands, and the report of misses dropped while they waited for a resolver thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "dnsserver/dns_command_list.h"
#include "test_support.h"

namespace varnel::test {
namespace {

// The threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Records what the server reports; safe from any thread.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> items;

  void Attach(TclDnsServer& server) {
    server.SetOnServerError([this](TclUdpServer&, const std::exception& e) {
      const auto* coded = dynamic_cast<const EclSocketError*>(&e);
      std::lock_guard lock(mutex);
      items.emplace_back(coded != nullptr ? coded->ErrorCode() : 0, e.what());
    });
  }
  std::vector<std::pair<int, std::string>> Snapshot() {
    std::lock_guard lock(mutex);
    return items;
  }
};

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeOut = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeOut;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline)
      return predicate();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An upstream on 127.0.0.1 that answers every query with one answer record given as wire
// bytes (type, class, TTL, data), which our own message classes might refuse to build.
class RawAnswerUpstream {
 public:
  RawAnswerUpstream(uint16_t type, TclByteArray data) : type_(type), data_(std::move(data)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("raw upstream");
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawAnswerUpstream() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Entry() const { return "127.0.0.1#" + std::to_string(port_); }
  int Questions() const { return questions_.load(); }

 private:
  void Serve() {
    uint8_t buffer[1500];
    for (;;) {
      pollfd waiting[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0 || waiting[1].revents != 0)
        return;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t count = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (count < 13)
        continue;
      ++questions_;
      // The question: the name's labels, then type and class.
      size_t end = 12;
      while (end < static_cast<size_t>(count) && buffer[end] != 0)
        end += buffer[end] + 1u;
      end += 5;
      if (end > static_cast<size_t>(count))
        continue;
      TclByteArray reply = {buffer[0], buffer[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
      reply.insert(reply.end(), buffer + 12, buffer + end);
      const TclByteArray answer = {0xC0,
                                   0x0C,
                                   static_cast<uint8_t>(type_ >> 8),
                                   static_cast<uint8_t>(type_),
                                   0,
                                   1,
                                   0,
                                   0,
                                   0x0E,
                                   0x10,
                                   static_cast<uint8_t>(data_.size() >> 8),
                                   static_cast<uint8_t>(data_.size())};
      reply.insert(reply.end(), answer.begin(), answer.end());
      reply.insert(reply.end(), data_.begin(), data_.end());
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
  }

  uint16_t type_;
  TclByteArray data_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

int Rcode(const TclByteArray& reply) {
  return reply[3] & 0x0F;
}
int Id(const TclByteArray& reply) {
  return reply[0] << 8 | reply[1];
}

// The stop ends the upstream waits of the misses in flight and joins every resolver thread
// before StopAndWait returns: no event fires after it, so the handlers' objects may go, and
// the misses cut short get no answer (the socket closes with the stop).
TEST(DnsServerStop, EndsTheUpstreamWaitsAndJoinsEveryResolverThread) {
  FakeUpstream silent([](const TclDnsMessage&, TclDnsMessage&) { return false; });
  auto store = std::make_unique<MemoryStore>();
  std::atomic<bool> stopped{false};
  std::atomic<int> eventsAfterStop{0};
  Reports reports;
  const size_t threadsBefore = ThreadCount();
  {
    TclDnsServer server;
    store->Attach(server);
    reports.Attach(server);
    server.SetOnSendResponse(
        [&](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&, const TclDnsMessage&) {
          if (stopped)
            ++eventsAfterStop;
        });
    server.SetRootNameServers({silent.Entry()});
    StartOnLoopback(server);
    // A port another test took first is reported before the start tries the next.
    const size_t reportsAtStart = reports.Snapshot().size();
    constexpr int kMisses = 8;
    UdpClient client(server.Port());
    for (int id = 1; id <= kMisses; ++id)
      client.Send(BuildQuery("miss" + std::to_string(id) + ".test", DnsTypeA, id));
    ASSERT_TRUE(WaitFor([&] { return silent.QueryCount() >= kMisses; }));

    const auto start = std::chrono::steady_clock::now();
    server.StopAndWait();
    stopped = true;
    const auto took = std::chrono::steady_clock::now() - start;
    // Far less than the upstream time-out (5 s) the waits would otherwise have run out.
    EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_EQ(ThreadCount(), threadsBefore) << "a thread of the server still runs";
    // The handlers' objects may go now.
    store.reset();
    EXPECT_FALSE(client.Receive(300ms).has_value());
    // The stop itself is no failure of a query.
    const auto reported = reports.Snapshot();
    for (size_t i = reportsAtStart; i < reported.size(); ++i)
      ADD_FAILURE() << "reported: " << reported[i].first << " " << reported[i].second;

    // The server starts again and resolves as before.
    FakeUpstream answering([](const TclDnsMessage& query, TclDnsMessage& reply) {
      reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.7"));
      return true;
    });
    MemoryStore second;
    second.Attach(server);
    server.SetRootNameServers({answering.Entry()});
    stopped = false;
    StartOnLoopback(server);
    UdpClient again(server.Port());
    again.Send(BuildQuery("after.test", DnsTypeA, 77));
    const auto reply = again.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rcode(*reply), 0);
    EXPECT_TRUE(second.HasCacheEntry("after.test", DnsTypeA));
    server.StopAndWait();
    stopped = true;
  }
  EXPECT_EQ(eventsAfterStop.load(), 0);
}

// An upstream record that parses but cannot be built again (a TXT record of one empty string)
// is answered "Server failure" and never cached: asked again, the upstream is asked again.
TEST(DnsServerUpstreamReply, ARecordThatCannotBeBuiltAgainIsNeverCached) {
  RawAnswerUpstream upstream(DnsTypeTXT, {0x00});
  MemoryStore store;
  TclDnsServer server;
  store.Attach(server);
  server.SetRootNameServers({upstream.Entry()});
  StartOnLoopback(server);
  UdpClient client(server.Port());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    client.Send(BuildQuery("empty.test", DnsTypeTXT, round));
    const auto reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Id(*reply), round);
    EXPECT_EQ(Rcode(*reply), 2);
    EXPECT_EQ(ParsedMessage(*reply).Answers().Count(), 0);
    EXPECT_EQ(upstream.Questions(), round);
  }
  EXPECT_EQ(store.AddCount(), 0);
  EXPECT_FALSE(store.HasCacheEntry("empty.test", DnsTypeTXT));
}

// OnWritePacket fires after the datagram has left: a handler that fails there is reported, and
// the query is not answered a second time.
TEST(DnsServerWriteEvent, AFailingOnWritePacketIsReportedNotAnsweredAgain) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.9"));
    return true;
  });
  MemoryStore store;
  Reports reports;
  TclDnsServer server;
  store.Attach(server);
  reports.Attach(server);
  store.AddZoneRecord("zone.test", SOA("zone.test", "ns.zone.test"));
  store.AddZoneRecord("zone.test", A("www.zone.test", "10.0.0.1"));
  server.SetRootNameServers({upstream.Entry()});
  server.SetOnWritePacket([](TclUdpServer&, TclUdpUserConnection&, const TclByteArray&) {
    throw std::runtime_error("write handler failed");
  });
  StartOnLoopback(server);
  struct Case {
    const char* what;
    std::string name;
    int type;
    int rcode;
  };
  int id = 0;
  for (const Case& c : {Case{"answered from a zone", "www.zone.test", DnsTypeA, 0},
                        Case{"answered after the upstream", "far.test", DnsTypeA, 0},
                        Case{"an error answer", "www.zone.test", DnsTypeAAAA, 4}}) {
    SCOPED_TRACE(c.what);
    const size_t reportsBefore = reports.Snapshot().size();
    UdpClient client(server.Port());
    client.Send(BuildQuery(c.name, c.type, ++id));
    const auto reply = client.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Id(*reply), id);
    EXPECT_EQ(Rcode(*reply), c.rcode);
    EXPECT_FALSE(client.Receive(300ms).has_value()) << "answered twice";
    ASSERT_TRUE(WaitFor([&] { return reports.Snapshot().size() == reportsBefore + 1; }));
    EXPECT_EQ(reports.Snapshot().back().second, "write handler failed");
  }
}

// A command for AAAA questions, answered from handed records like the others.
class AAAACommand : public TclDnsCommandInfo {
 public:
  AAAACommand() : TclDnsCommandInfo(DnsTypeAAAA) {}

 protected:
  void AddExtraRecords(const TclDnsRecordList&, TclDnsMessage&) override {}
};

class ServerWithAAAA : public TclDnsServer {
 public:
  ~ServerWithAAAA() override { StopAndWait(); }
  int registered = 0;

 protected:
  void RegisterCommands() override {
    ++registered;
    TclDnsServer::RegisterCommands();
    MutableCommands().Add(std::make_unique<AAAACommand>());
  }
};

// An override of RegisterCommands runs (once), so a subclass can answer more types.
TEST(DnsServerCommands, AnOverrideOfRegisterCommandsRuns) {
  MemoryStore store;
  ServerWithAAAA server;
  store.Attach(server);
  store.AddZoneRecord("zone.test", SOA("zone.test", "ns.zone.test"));
  auto address = std::make_unique<TclDnsAAAARecord>();
  address->SetName("v6.zone.test");
  address->SetRecordClass(rcInternet);
  address->SetTTL(3600);
  address->SetIPv6Address("2001:db8::6");
  store.AddZoneRecord("zone.test", std::move(address));
  StartOnLoopback(server);
  UdpClient client(server.Port());
  client.Send(BuildQuery("v6.zone.test", DnsTypeAAAA, 6));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Rcode(*reply), 0);
  ASSERT_EQ(ParsedMessage(*reply).Answers().Count(), 1);
  EXPECT_EQ(server.Commands().Count(), 8);
  EXPECT_EQ(server.Commands().CommandByCode(DnsTypeAAAA)->Server(), &server);
  EXPECT_EQ(server.registered, 1);
}

// A subclass that overrides DoResolveCachedRecords answers the misses itself: the override
// is asked before any upstream server, which here would refuse.
class ServerResolvingItself : public TclDnsServer {
 public:
  ~ServerResolvingItself() override { StopAndWait(); }

  void DoResolveCachedRecords(TclUdpUserConnection&, const std::string& name, int32_t,
                              TclDnsMessage& response, bool& handled) override {
    response.Answers().Add(A(name, "192.0.2.77"));
    handled = true;
  }
};

TEST(DnsServerCommands, AnOverrideOfDoResolveCachedRecordsAnswersMisses) {
  MemoryStore store;
  ServerResolvingItself server;
  store.Attach(server);
  server.SetRootNameServers({"127.0.0.1#9"});
  StartOnLoopback(server);
  UdpClient client(server.Port());
  client.Send(BuildQuery("own.test", DnsTypeA, 7));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Rcode(*reply), 0);
  const ParsedMessage parsed(*reply);
  ASSERT_EQ(parsed.Answers().Count(), 1);
  EXPECT_EQ(parsed.Answers().Items(0).Name(), "own.test");
}

// Misses that waited longer than 2 s for a resolver thread are dropped unanswered, and the
// drops are reported as an overload, at most once a second.
TEST(DnsServerResolverQueue, MissesDroppedAfterWaitingAreReported) {
  MemoryStore store;
  Reports reports;
  TclDnsServer server;
  store.Attach(server);
  reports.Attach(server);
  server.SetRootNameServers({"127.0.0.1#9"});
  server.SetResolverThreadCount(1);
  // The one resolver thread is held by the first miss longer than the others may wait.
  std::atomic<bool> slowStarted{false};
  server.SetOnResolveCachedRecords([&](TclDnsServer&, TclUdpUserConnection&,
                                       const std::string& name, int32_t, TclDnsMessage& response,
                                       bool& handled) {
    if (name == "slow.test") {
      slowStarted = true;
      std::this_thread::sleep_for(2500ms);
    }
    response.Answers().Add(A(name, "192.0.2.3"));
    handled = true;
  });
  StartOnLoopback(server);
  UdpClient client(server.Port());
  client.Send(BuildQuery("slow.test", DnsTypeA, 1));
  ASSERT_TRUE(WaitFor([&] { return slowStarted.load(); }));
  constexpr int kWaiting = 3;
  for (int id = 2; id < 2 + kWaiting; ++id)
    client.Send(BuildQuery("queued" + std::to_string(id) + ".test", DnsTypeA, id));
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Id(*reply), 1);
  ASSERT_TRUE(WaitFor([&] { return server.ResolverDroppedCount() == kWaiting; }));
  // Every drop is counted in the reports, which come at most once a second. (A port another
  // test took first is reported before the start tries the next; those reports are no drops.)
  const std::string head = "Overload: ";
  const std::string tail =
      " queries dropped after waiting longer than 2000 ms for a resolver thread";
  uint64_t reported = 0;
  size_t reportCount = 0;
  ASSERT_TRUE(WaitFor([&] {
    reported = 0;
    reportCount = 0;
    for (const auto& [code, text] : reports.Snapshot()) {
      if (code != kUdpServerDatagramsDropped)
        continue;
      if (text.rfind(head, 0) != 0 || text.size() <= tail.size() ||
          text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        ADD_FAILURE() << text;
        return true;
      }
      reported += std::stoull(text.substr(head.size()));
      ++reportCount;
    }
    return reported == kWaiting;
  }));
  EXPECT_EQ(reported, static_cast<uint64_t>(kWaiting));
  EXPECT_LE(reportCount, 2u);
  EXPECT_FALSE(client.Receive(200ms).has_value());
}

}  // namespace
}  // namespace varnel::test
