// The service program under hostile datagrams, hostile TCP streams and floods on loopback: it
// stays up, keeps answering zone and cached questions, and keeps its query log and cache files
// whole.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "hostile_support.h"
#include "platform/settings.h"
#include "tcp_test_client.h"

namespace varnel::test {
namespace {

constexpr auto kAnswerWait = std::chrono::seconds(10);

// Every datagram shape a hostile client sends, from a fixed seed (the same run each time).
std::vector<Bytes> HostileDatagrams() {
  std::mt19937 random(2026);
  std::vector<Bytes> datagrams;
  datagrams.push_back({});                        // zero length
  for (size_t length = 1; length < 12; ++length)  // truncated headers
    datagrams.push_back(Bytes(length, 0x41));
  datagrams.push_back(Bytes(65507, 0xFF));  // the largest UDP datagram
  datagrams.push_back(Bytes(4097, 0));      // past any receive buffer the server sizes
  const Bytes header = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  auto withHeader = [&](std::initializer_list<uint8_t> rest, uint8_t qdHigh = 0,
                        uint8_t qdLow = 1) {
    Bytes datagram = header;
    datagram[4] = qdHigh;
    datagram[5] = qdLow;
    datagram.insert(datagram.end(), rest);
    return datagram;
  };
  datagrams.push_back(withHeader({0xC0, 0x0C, 0, 1, 0, 1}));          // a pointer to itself
  datagrams.push_back(withHeader({1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}));  // a loop of two
  datagrams.push_back(withHeader({0xC0, 0x40, 0, 1, 0, 1}));          // a pointer forward
  datagrams.push_back(withHeader({0xC0, 0xFF, 0, 1, 0, 1}));          // past the end
  datagrams.push_back(withHeader({0x40, 'a', 0, 0, 1, 0, 1}));        // label type 01
  datagrams.push_back(withHeader({0x80, 'a', 0, 0, 1, 0, 1}));        // label type 10
  datagrams.push_back(withHeader({63, 'a'}));                         // label cut short
  datagrams.push_back(withHeader({0, 0, 1, 0, 1}, 0xFF, 0xFF));       // 65535 questions
  {
    Bytes counts = QueryFor(7, {"www", "example", "test"});
    for (size_t i = 6; i < 12; ++i)
      counts[i] = 0xFF;  // 65535 answers, authorities and additionals that are not there
    datagrams.push_back(counts);
  }
  // Names with every byte value: 256 values in labels of at most 63 bytes (valid names).
  for (int first = 0; first < 256; first += 60) {
    std::string label;
    for (int value = first; value < std::min(first + 60, 256); ++value)
      label += static_cast<char>(value);
    datagrams.push_back(QueryFor(8, {label, "example", "test"}));
  }
  // Over-long names: 300 octets in 5 labels of 59; a label of 63 repeated past 255.
  datagrams.push_back(QueryFor(9, std::vector<std::string>(5, std::string(59, 'x'))));
  datagrams.push_back(QueryFor(10, std::vector<std::string>(4, std::string(63, 'y'))));
  // Responses and other opcodes sent to the server.
  {
    Bytes response = QueryFor(11, {"example", "test"});
    response[2] |= 0x80;
    datagrams.push_back(response);
    Bytes notify = QueryFor(12, {"example", "test"});
    notify[2] = 0x20;  // opcode 4
    datagrams.push_back(notify);
  }
  // Random bytes of random lengths, and valid queries mutated (bytes flipped, cut, extended).
  for (int i = 0; i < 1500; ++i) {
    Bytes datagram(random() % 600);
    for (auto& byte : datagram)
      byte = static_cast<uint8_t>(random());
    datagrams.push_back(datagram);
  }
  const std::vector<Bytes> seeds = {QueryFor(1, {"www", "example", "test"}),
                                    QueryFor(2, {"example", "test"}, 15),
                                    QueryFor(3, {"cached", "example", "org"})};
  for (int i = 0; i < 3000; ++i) {
    Bytes datagram = seeds[random() % seeds.size()];
    switch (random() % 4) {
      case 0:
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
          datagram[random() % datagram.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 1:
        datagram[random() % datagram.size()] = static_cast<uint8_t>(random());
        break;
      case 2:
        datagram.resize(random() % datagram.size());
        break;
      default:
        for (int extra = static_cast<int>(random() % 40); extra > 0; --extra)
          datagram.push_back(static_cast<uint8_t>(random()));
    }
    datagrams.push_back(datagram);
  }
  return datagrams;
}

bool AnswersA(int port, const std::string& name, int id,
              std::chrono::milliseconds wait = kAnswerWait) {
  const auto reply = Ask(port, QueryFor(static_cast<uint16_t>(id), Labels(name)), wait);
  return reply && reply->rcode == 0 && reply->answerCount >= 1;
}

TEST(HostileTrafficTest, MalformedDatagramsNeverStopTheAnswersOrDamageWhatIsKept) {
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.5"));
  ServiceRun run("hostile");
  run.Set(kDnsServersKey, upstream.Server());
  auto service = run.Start();
  ASSERT_TRUE(service);
  ASSERT_TRUE(AnswersA(run.Port(), "cached.example.org", 1));  // now in the cache

  const std::vector<Bytes> datagrams = HostileDatagrams();
  uint64_t sent = 0;
  uint64_t replies = 0;
  int checks = 0;
  {
    Blaster blaster(run.Port());
    for (size_t i = 0; i < datagrams.size(); ++i) {
      blaster.Send(datagrams[i]);
      // Between bursts: a zone and a cached question are answered while the traffic goes on.
      if (i % 500 == 499) {
        ASSERT_TRUE(AnswersA(run.Port(), "www.example.test", 1000 + checks)) << "after " << i;
        ASSERT_TRUE(AnswersA(run.Port(), "cached.example.org", 2000 + checks)) << "after " << i;
        ++checks;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sent = blaster.Sent();
    replies = blaster.Replies();
  }
  const std::string zone = run.Kdig("www.example.test A +short");
  EXPECT_NE(zone.find("192.0.2.10"), std::string::npos) << zone;
  const std::string cached = run.Kdig("cached.example.org A +short");
  EXPECT_NE(cached.find("203.0.113.5"), std::string::npos) << cached;
  const long hwm = ProcessStatusKb(service->Pid(), "VmHWM");
  std::cout << "hostile datagrams sent " << sent << ", replies " << replies << ", checks " << checks
            << ", upstream questions " << upstream.Questions() << ", VmHWM " << hwm << " kB\n";
  ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();

  // The query log is whole and every row readable.
  EXPECT_EQ(IntegrityCheck(run.Dir() / "query.db"), "ok");
  const auto rows = ReadQueryRows(run.Dir() / "query.db");
  EXPECT_GE(rows.size(), static_cast<size_t>(2 * checks + 1));
  // Every cache file the traffic left loads: a second run answers the cached name with the
  // upstream gone, and reports no damaged file.
  std::error_code ignored;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(run.CacheDir(), ignored)) {
    (void)entry;
    ++files;
  }
  EXPECT_GE(files, 1u);
  run.Set(kDnsServersKey, "127.0.0.1#1");
  auto second = run.Start();
  ASSERT_TRUE(second);
  EXPECT_TRUE(AnswersA(run.Port(), "cached.example.org", 3));
  ASSERT_EQ(ServiceRun::Stop(*second), 0);
  EXPECT_EQ(second->Stderr().find("damaged cache file"), std::string::npos) << second->Stderr();
}

TEST(HostileTrafficTest, AFloodOfMissesOnASilentUpstreamIsBoundedReportedAndZonesStillAnswer) {
  ScriptedUpstream upstream(ScriptedUpstream::Silent());
  ServiceRun run("flood");
  run.Set(kDnsServersKey, upstream.Server());
  run.Set(kSaveToDbKey, "0");
  auto service = run.Start();
  ASSERT_TRUE(service);

  constexpr int kFlood = 40000;
  std::atomic<bool> flooding{true};
  std::atomic<int> zoneAsked{0}, zoneAnswered{0};
  std::thread checker([&] {
    while (flooding.load()) {
      ++zoneAsked;
      // A short wait: a question that arrives while the receive queue is full is dropped
      // like the misses, and the next one shows whether the zone still answers.
      if (AnswersA(run.Port(), "www.example.test", 4000 + zoneAsked.load(),
                   std::chrono::seconds(1)))
        ++zoneAnswered;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  uint64_t replies = 0;
  {
    Blaster blaster(run.Port());
    for (int i = 0; i < kFlood; ++i)
      blaster.Send(QueryFor(static_cast<uint16_t>(i),
                            {"miss" + std::to_string(i), "flood", "example", "org"}));
    // The misses wait on the silent upstream; the zone keeps answering meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    replies = blaster.Replies();
  }
  flooding = false;
  checker.join();
  EXPECT_TRUE(AnswersA(run.Port(), "www.example.test", 9));
  const long hwm = ProcessStatusKb(service->Pid(), "VmHWM");
  std::cout << "flood: " << kFlood << " misses sent, " << replies << " replies, "
            << upstream.Questions() << " upstream questions, zone " << zoneAnswered << "/"
            << zoneAsked << " answered, VmHWM " << hwm << " kB\n";
  EXPECT_GT(zoneAnswered.load(), 0);
  // More than the workers and the queue hold: the drops show in the event log.
  std::string events;
  for (int i = 0; i < 50 && events.find("Overload: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events = service->Stderr();
  }
  EXPECT_NE(events.find("Overload: "), std::string::npos) << events;
  const int exitCode = ServiceRun::Stop(*service);
  EXPECT_EQ(exitCode, 0) << service->Stderr();
  std::cout << "flood events:\n" << service->Stderr();
}

// --- Over TCP ---

// Sends `messages` framed and pipelined on one connection (from a second thread, so replies
// are read while the sending goes on) and counts the replies until none comes for `quiet`.
struct PipelineResult {
  uint64_t replies = 0;
  bool sendFailed = false;
};
PipelineResult Pipeline(int port, const std::vector<Bytes>& messages,
                        std::chrono::milliseconds quiet = std::chrono::seconds(3)) {
  PipelineResult result;
  TcpTestClient client(port);
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    Bytes batch;
    for (size_t i = 0; i < messages.size(); ++i) {
      const Bytes framed = TcpTestClient::Frame(messages[i]);
      batch.insert(batch.end(), framed.begin(), framed.end());
      if (batch.size() >= 16384 || i + 1 == messages.size()) {
        try {
          client.SendRaw(batch);
        } catch (const std::exception&) {
          sendFailed = true;
          return;
        }
        batch.clear();
      }
    }
  });
  while (client.ReceiveMessage(quiet))
    ++result.replies;
  sender.join();
  result.sendFailed = sendFailed.load();
  return result;
}

bool AnswersAOverTcp(int port, const std::string& name, int id) {
  try {
    TcpTestClient client(port);
    client.SendMessage(QueryFor(static_cast<uint16_t>(id), Labels(name)));
    const auto reply = client.ReceiveMessage(kAnswerWait);
    // Header: ID, flags (RCODE in the low four bits of byte 3), QDCOUNT, ANCOUNT.
    return reply && reply->size() >= 12 && ((*reply)[3] & 0x0F) == 0 &&
           ((*reply)[6] << 8 | (*reply)[7]) >= 1;
  } catch (const std::exception&) {
    return false;
  }
}

// Established TCP connections the server holds on `port` (from /proc/net/tcp: local port
// `port`, state 01).
int ServerConnections(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
        state == "01")
      ++count;
  }
  return count;
}

TEST(HostileTrafficTest, HostileStreamsOverTcpAreBoundedAndZonesAndCacheStillAnswer) {
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.5"));
  ServiceRun run("hostile-tcp");
  run.Set(kDnsServersKey, upstream.Server());
  {
    // A zone whose TXT answer is about 6 kB, so a client that does not read falls behind fast.
    std::ofstream zone(run.Dir() / "Zones" / "Handed" / "big_test.txt");
    zone << "big.test SOA 3600 ns1.big.test hostmaster.big.test 1 3600 600 604800 300\n";
    for (int i = 0; i < 30; ++i)
      zone << "big.test TXT 3600 \"" << i << std::string(200, 'b') << "\"\n";
  }
  auto service = run.Start();
  ASSERT_TRUE(service);
  const int port = run.Port();
  ASSERT_TRUE(AnswersA(port, "cached.example.org", 1));  // now in the cache
  int checks = 0;
  auto stillAnswers = [&](const char* after) {
    ++checks;
    EXPECT_TRUE(AnswersA(port, "www.example.test", 1000 + checks)) << "UDP zone, " << after;
    EXPECT_TRUE(AnswersA(port, "cached.example.org", 2000 + checks)) << "UDP cache, " << after;
    EXPECT_TRUE(AnswersAOverTcp(port, "www.example.test", 3000 + checks)) << "TCP zone, " << after;
    EXPECT_TRUE(AnswersAOverTcp(port, "cached.example.org", 4000 + checks))
        << "TCP cache, " << after;
  };

  // A length past the data, then silence: closed when the message's time runs out (5 s).
  TcpTestClient cut(port);
  cut.SendRaw({0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const auto cutSent = std::chrono::steady_clock::now();
  // Byte-at-a-time senders: each question arrives whole within its time and is answered.
  std::atomic<int> slowAnswered{0};
  std::vector<std::thread> slow(3);
  for (size_t i = 0; i < slow.size(); ++i)
    slow[i] = std::thread([&, i] {
      TcpTestClient client(port);
      for (uint8_t byte : TcpTestClient::Frame(
               QueryFor(static_cast<uint16_t>(50 + i), {"www", "example", "test"}))) {
        client.SendRaw({byte});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (client.ReceiveMessage(kAnswerWait))
        ++slowAnswered;
    });

  // The hostile datagrams framed (zero-length frames among them), pipelined on four
  // connections at once.
  const std::vector<Bytes> hostile = HostileDatagrams();
  std::vector<std::vector<Bytes>> shares(4);
  for (size_t i = 0; i < hostile.size(); ++i)
    shares[i % shares.size()].push_back(hostile[i]);
  std::atomic<uint64_t> hostileReplies{0};
  {
    std::vector<std::thread> senders(shares.size());
    for (size_t c = 0; c < shares.size(); ++c)
      senders[c] = std::thread([&, c] { hostileReplies += Pipeline(port, shares[c]).replies; });
    for (auto& sender : senders)
      sender.join();
  }
  for (auto& thread : slow)
    thread.join();
  EXPECT_EQ(slowAnswered.load(), 3);
  stillAnswers("hostile messages");

  // Pipelined floods of zone and cached questions on four connections: every one answered.
  constexpr int kFloodPerConnection = 2000;
  std::atomic<uint64_t> floodReplies{0};
  {
    std::vector<std::thread> senders(4);
    for (int c = 0; c < 4; ++c)
      senders[c] = std::thread([&, c] {
        std::vector<Bytes> questions;
        questions.reserve(kFloodPerConnection);
        for (int i = 0; i < kFloodPerConnection; ++i)
          questions.push_back(QueryFor(static_cast<uint16_t>(c * kFloodPerConnection + i),
                                       Labels(i % 2 ? "cached.example.org" : "www.example.test")));
        floodReplies += Pipeline(port, questions).replies;
      });
    for (auto& sender : senders)
      sender.join();
  }
  EXPECT_EQ(floodReplies.load(), 4u * kFloodPerConnection);
  stillAnswers("pipelined floods");

  // A client that asks for large answers and never reads them is closed once its answers
  // pile up; the others go on.
  bool unreadClosed = false;
  {
    TcpTestClient sink(port);
    const int small = 4096;
    ::setsockopt(sink.Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Bytes framed = TcpTestClient::Frame(QueryFor(77, {"big", "test"}, 16));
    Bytes batch;
    for (int i = 0; i < 100; ++i)
      batch.insert(batch.end(), framed.begin(), framed.end());
    for (int i = 0; i < 200 && !unreadClosed; ++i) {  // up to 20,000 questions, 120 MB of answers
      try {
        sink.SendRaw(batch);
      } catch (const std::exception&) {
        unreadClosed = true;  // reset by the server
      }
    }
    unreadClosed = unreadClosed || sink.WaitClosed(kAnswerWait);
  }
  EXPECT_TRUE(unreadClosed) << "the client that never reads stayed open";
  stillAnswers("a client that never reads");

  // The cut message's time (5 s) has run out: its connection is closed (before the crowd
  // below, which would close it as the one idle longest).
  const auto sinceCut = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cutSent);
  EXPECT_TRUE(cut.WaitClosed(std::max<std::chrono::milliseconds>(std::chrono::seconds(7) - sinceCut,
                                                                 std::chrono::seconds(1))))
      << "the connection with a cut message stayed open";

  // More connections than the bound (150): the server holds no more, the ones idle longest
  // go, and a new client is answered.
  constexpr int kSurplus = 180;
  std::vector<std::unique_ptr<TcpTestClient>> crowd;
  crowd.reserve(kSurplus);
  for (int i = 0; i < kSurplus; ++i)
    crowd.push_back(std::make_unique<TcpTestClient>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int held = ServerConnections(port);
  EXPECT_LE(held, 150);
  EXPECT_GE(held, 100);
  stillAnswers("more connections than the bound");
  int crowdClosed = 0;
  for (auto& client : crowd) {
    pollfd hangUp{client->Handle(), POLLRDHUP, 0};
    crowdClosed += ::poll(&hangUp, 1, 0) == 1 ? 1 : 0;  // the server has closed it
  }
  EXPECT_GE(crowdClosed, kSurplus - 150);
  crowd.clear();

  const std::string zone = run.Kdig("+tcp www.example.test A +short");
  EXPECT_NE(zone.find("192.0.2.10"), std::string::npos) << zone;
  const std::string big = run.Kdig("+tcp big.test TXT");
  EXPECT_NE(big.find("29bbbb"), std::string::npos) << big;
  const long hwm = ProcessStatusKb(service->Pid(), "VmHWM");
  std::cout << "tcp: hostile messages " << hostile.size() << " (replies " << hostileReplies
            << "), slow senders answered " << slowAnswered << "/3, flood " << floodReplies << "/"
            << 4 * kFloodPerConnection << " answered, unread client closed " << unreadClosed << ", "
            << kSurplus << " extra connections: server held " << held << ", closed " << crowdClosed
            << ", checks " << checks << ", VmHWM " << hwm << " kB\n";
  ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();
  EXPECT_EQ(IntegrityCheck(run.Dir() / "query.db"), "ok");
  EXPECT_GE(ReadQueryRows(run.Dir() / "query.db").size(),
            static_cast<size_t>(4 * kFloodPerConnection));
}

}  // namespace
}  // namespace varnel::test
