// Exposure: which clients are answered (networks, the local networks of the machine) and the
// response rate limit over UDP, with real sockets and real clients on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "dnsserver/internal/client_access.h"
#include "dnsserver/internal/rate_limiter.h"
#include "test_support.h"
#include "tests/transport/tcp_test_client.h"

namespace varnel::test {
namespace {

// Reads header bytes 2 and 3 as one big-endian word. Its low four bits are the response code, and
// 0x0200 is the TC bit.
int Flags(const TclByteArray& datagram) {
  return datagram[2] << 8 | datagram[3];
}
// Reads a big-endian 16-bit count at the given offset. The tests use offsets 4, 6, 8 and 10 for
// the question, answer, authority and additional counts.
int Count(const TclByteArray& datagram, int offset) {
  return datagram[offset] << 8 | datagram[offset + 1];
}
constexpr int kTruncated = 0x0200;

// Tries IPv4 first, then IPv6, writing into one zeroed storage seen through both views. The family
// is set only after its parse succeeds, so text that is neither form leaves it unset and fails the
// test.
sockaddr_storage Address(const std::string& text) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return storage;
}

TEST(Networks, ParseClearsHostBitsAndRefusesWhatIsNoNetwork) {
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"192.0.2.1", "192.0.2.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:ff:1::5/56", "2001:db8:ff::/56"},
      {"::1", "::1/128"},
      {"10.1.2.3/13", "10.0.0.0/13"},
  };
  for (const auto& [text, expected] : valid) {
    const auto network = ParseNetwork(text);
    ASSERT_TRUE(network.has_value()) << text;
    EXPECT_EQ(network->Text(), expected) << text;
  }
  // Each of these is refused: a prefix wider than the family, a short address, an empty or
  // non-numeric prefix, trailing text, a space, a host name, and the "local" keyword, which
  // ParseNetwork does not take.
  for (const std::string text :
       {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1",
        "host.example", "10.0.0.0 /8", "-1", "local"}) {
    EXPECT_FALSE(ParseNetwork(text).has_value()) << text;
  }
}

TEST(ClientAccess, ListedNetworksAnswerTheirClientsOnly) {
  // The empty entry is dropped, as Text below shows. The interface reader returns nothing here, so
  // only listed networks count.
  TclClientAccess access({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32", ""},
                         [] { return std::vector<TclNetwork>{}; });
  // An IPv4-mapped IPv6 client is matched against the IPv4 networks. Loopback is refused because
  // the list has no local entry.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.200.3.4", true},      {"11.0.0.1", false},
      {"192.0.2.1", true},       {"192.0.2.2", false},
      {"2001:db8:1::9", true},   {"2001:db9::1", false},
      {"::ffff:10.1.1.1", true}, {"::ffff:11.1.1.1", false},
      {"127.0.0.1", false},      {"::1", false},
  };
  for (const auto& [client, allowed] : cases) {
    EXPECT_EQ(access.Allows(Address(client)), allowed) << client;
  }
  EXPECT_EQ(access.Text(), "10.0.0.0/8, 192.0.2.1/32, 2001:db8::/32");
  // A prefix past 32 bits for IPv4 makes the whole list fail to construct.
  EXPECT_THROW(TclClientAccess({"10.0.0.0/8", "10.0.0.0/40"}), std::invalid_argument);
  // A list with nothing but empty entries is refused as well.
  EXPECT_THROW(TclClientAccess({"", ""}), std::invalid_argument);
}

// "local": loopback always, the interfaces' networks as read, and read again when a client
// outside them comes after the refresh interval.
TEST(ClientAccess, LocalNetworksAreReadAgainWhenTheInterfacesChange) {
  std::mutex mutex;
  std::vector<TclNetwork> interfaces = {*ParseNetwork("192.168.1.0/24")};
  // Counts how often the reader runs. The mutex guards the shared interface list, which the test
  // swaps below.
  int reads = 0;
  TclClientAccess access({kLocalClients, "203.0.113.0/24"}, [&] {
    std::lock_guard lock(mutex);
    ++reads;
    return interfaces;
  });
  // The constructor reads the interfaces once.
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(access.Allows(Address("127.5.5.5")));
  EXPECT_TRUE(access.Allows(Address("::1")));
  EXPECT_TRUE(access.Allows(Address("192.168.1.20")));
  EXPECT_TRUE(access.Allows(Address("203.0.113.9")));
  EXPECT_FALSE(access.Allows(Address("10.9.0.1")));  // read less than a second ago: not again
  EXPECT_EQ(reads, 1);
  // The local entry shows loopback for both families and then the networks last read.
  EXPECT_EQ(access.Text(), "local networks (127.0.0.0/8, ::1/128, 192.168.1.0/24), 203.0.113.0/24");

  // With the first interval at zero, a client outside the networks prompts a new read, as the jump
  // to two reads below shows. The one-hour second interval keeps the other refresh path quiet.
  access.SetRefreshIntervals(std::chrono::milliseconds(0), std::chrono::hours(1));
  {
    std::lock_guard lock(mutex);
    interfaces = {*ParseNetwork("10.9.0.0/16")};  // a new interface; the old one went away
  }
  // Sleeps past the zero interval, so the time since the last read has surely advanced.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(access.Allows(Address("10.9.0.1")));
  EXPECT_EQ(reads, 2);
  // The intervals are swapped, so a read happens even for a client already inside the networks.
  access.SetRefreshIntervals(std::chrono::hours(1), std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(access.Allows(Address("10.9.0.1")));  // read again, still there
  // The old interface network is gone from the table after the re-read, while loopback is kept
  // regardless.
  EXPECT_FALSE(access.Allows(Address("192.168.1.20")));
  EXPECT_TRUE(access.Allows(Address("127.0.0.1")));
}

// Receiver threads ask while the networks are read again and replaced (for ThreadSanitizer).
TEST(ClientAccess, ConcurrentClientsWhileTheNetworksChange) {
  std::atomic<int> reads{0};
  TclClientAccess access({kLocalClients}, [&] {
    // Every other reading has the network, so each one publishes a new table.
    const int read = reads.fetch_add(1);
    return read % 2 == 0 ? std::vector<TclNetwork>{*ParseNetwork("10.0.0.0/8")}
                         : std::vector<TclNetwork>{};
  });
  // Both intervals at zero let calls re-read and swap the table while other threads read it.
  access.SetRefreshIntervals(std::chrono::seconds(0), std::chrono::seconds(0));
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        answered += access.Allows(Address("10.1.2.3")) ? 1 : 0;
        EXPECT_TRUE(access.Allows(Address("127.0.0.1")));
        EXPECT_FALSE(access.Allows(Address("192.0.2.1")));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // More than one read shows that refreshes really ran during the threads.
  EXPECT_GT(reads.load(), 1);
  EXPECT_FALSE(access.Text().empty());
}

// The machine's real interfaces: every address `ip` lists is in a network read by getifaddrs.
TEST(ClientAccess, InterfaceNetworksHoldEveryAddressOfTheMachine) {
  const std::vector<TclNetwork> networks = InterfaceNetworks();
  // `ip -o` prints one line per address, and its fourth column is address/prefix.
  std::istringstream lines(RunCommand("ip -o addr show up 2>/dev/null | awk '{print $4}'"));
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    // Drops the prefix length, so only the address is matched.
    const std::string address = line.substr(0, line.find('/'));
    // Converts the socket address to the family and bytes that Contains compares.
    const TclClientAddress client(Address(address));
    EXPECT_TRUE(std::any_of(networks.begin(), networks.end(), [&](const TclNetwork& network) {
      return network.Contains(client.family, client.bytes);
    })) << line;
    ++seen;
  }
  // Guards against the loop passing without checking anything when `ip` prints nothing.
  EXPECT_GT(seen, 0) << "ip listed no address";
  EXPECT_NE(std::find(networks.begin(), networks.end(), *ParseNetwork("127.0.0.0/8")),
            networks.end());
}

// Identical responses, kinds and networks as the rate limiter counts them.
TEST(RateLimiter, CountsIdenticalResponsesPerNetworkAndSecond) {
  // Builds a response with the given code and question. When a zone is named, an SOA record goes
  // in the authority section, which the limiter uses to key no-such-name answers.
  auto response = [](const std::string& name, int type, int code, const std::string& soa = "") {
    auto message = std::make_unique<TclDnsMessage>();
    message->Header().SetResponseCode(code);
    auto question = CreateRecordByType(type);
    question->SetName(name);
    message->Queries().Add(std::move(question));
    if (!soa.empty()) {
      message->NameServers().Add(SOA(soa, "ns1." + soa));
    }
    return message;
  };
  struct Case {
    const char* what;
    std::string firstClient;
    std::unique_ptr<TclDnsMessage> first;
    std::string secondClient;
    std::unique_ptr<TclDnsMessage> second;
    bool shared;
  };
  // In these cases, names match regardless of case, IPv4 clients are grouped by /24 and IPv6
  // clients by /56, and mapped IPv4 counts as IPv4. For example, 2001:db8:0:ff:: and
  // 2001:db8:0:1:: share the top byte 00 of the fourth group, but 0100 does not. No-such-name
  // answers are keyed by their SOA zone, and other errors by their code alone.
  Case cases[] = {
      {"one /24", "192.0.2.1", response("www.a.test", DnsTypeA, 0), "192.0.2.200",
       response("WWW.A.test", DnsTypeA, 0), true},
      {"another /24", "192.0.2.1", response("www.a.test", DnsTypeA, 0), "192.0.3.1",
       response("www.a.test", DnsTypeA, 0), false},
      {"mapped IPv4", "192.0.2.1", response("www.a.test", DnsTypeA, 0), "::ffff:192.0.2.9",
       response("www.a.test", DnsTypeA, 0), true},
      {"one /56", "2001:db8:0:ff::1", response("www.a.test", DnsTypeA, 0), "2001:db8:0:1::2",
       response("www.a.test", DnsTypeA, 0), true},
      {"another /56", "2001:db8:0:ff::1", response("www.a.test", DnsTypeA, 0), "2001:db8:0:100::1",
       response("www.a.test", DnsTypeA, 0), false},
      {"another type", "192.0.2.1", response("www.a.test", DnsTypeA, 0), "192.0.2.1",
       response("www.a.test", DnsTypeMX, 0), false},
      {"another name", "192.0.2.1", response("www.a.test", DnsTypeA, 0), "192.0.2.1",
       response("ftp.a.test", DnsTypeA, 0), false},
      {"no such name in one zone", "192.0.2.1",
       response("x1.a.test", DnsTypeA, DnsErrorNoSuchName, "a.test"), "192.0.2.1",
       response("x2.a.test", DnsTypeTXT, DnsErrorNoSuchName, "a.test"), true},
      {"no such name in another zone", "192.0.2.1",
       response("x1.a.test", DnsTypeA, DnsErrorNoSuchName, "a.test"), "192.0.2.1",
       response("x1.b.test", DnsTypeA, DnsErrorNoSuchName, "b.test"), false},
      {"errors of any name", "192.0.2.1", response("x.a.test", DnsTypeA, DnsErrorRefused),
       "192.0.2.1", response("y.b.test", DnsTypeMX, DnsErrorRefused), true},
      {"another error", "192.0.2.1", response("x.a.test", DnsTypeA, DnsErrorRefused), "192.0.2.1",
       response("x.a.test", DnsTypeA, DnsErrorServerFailure), false},
  };
  constexpr int kRate = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new limiter per case, so no count carries over between cases.
    TclDnsRateLimiter limiter;
    // Three calls in second 100 use up the rate. LimitAt returns true when a response is to be
    // limited.
    for (int i = 0; i < kRate; ++i) {
      EXPECT_FALSE(limiter.LimitAt(Address(c.firstClient), *c.first, kRate, 100));
    }
    // The first kind's count is used up; the second shares it or has its own.
    EXPECT_EQ(limiter.LimitAt(Address(c.secondClient), *c.second, kRate, 100), c.shared);
    EXPECT_TRUE(limiter.LimitAt(Address(c.firstClient), *c.first, kRate, 100));
    // The next second starts again.
    EXPECT_FALSE(limiter.LimitAt(Address(c.firstClient), *c.first, kRate, 101));
  }
}

// A UDP socket bound to one loopback address, asking the server at 127.0.0.1.
class BoundClient {
 public:
  // Binds to the given loopback address with port zero, so the server sees that source address on
  // an ephemeral port.
  BoundClient(const std::string& localAddress, int serverPort) : serverPort_(serverPort) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
    // Throws if either the socket or the bind failed.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("cannot bind " + localAddress);
    }
  }
  ~BoundClient() { close(fd_); }
  BoundClient(const BoundClient&) = delete;
  BoundClient& operator=(const BoundClient&) = delete;

  void Send(const TclByteArray& datagram) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(serverPort_));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server),
           sizeof server);
  }
  // Waits up to ten seconds and yields nullopt on a timeout or poll error. The 64 KiB buffer holds
  // any UDP datagram, and a failed recv leaves it empty.
  std::optional<TclByteArray> Receive() {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, 10000) <= 0) {
      return std::nullopt;
    }
    TclByteArray buffer(65536);
    const ssize_t count = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return buffer;
  }
  std::optional<TclByteArray> Ask(const TclByteArray& datagram) {
    Send(datagram);
    return Receive();
  }

 private:
  int fd_ = -1;
  int serverPort_;
};

// The server is declared last, so it is destroyed before the store and the counter its callbacks
// use. SetUp does not start it, so each test configures it first.
class ExposureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.Attach(server);
    server.SetRootNameServers({});
    server.SetOnReceiveQuery(
        [this](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&) { ++received; });
    store.AddZoneRecord("example.test", SOA("example.test", "ns1.example.test"));
    store.AddZoneRecord("example.test", A("www.example.test", "192.0.2.80"));
  }

  MemoryStore store;
  std::atomic<int> received{0};
  TclDnsServer server;
};

TEST_F(ExposureTest, ByDefaultLoopbackAndTheLocalNetworksAreAnswered) {
  // The default list is the single local entry.
  EXPECT_EQ(server.AllowedClients(), std::vector<std::string>{"local"});
  EXPECT_NE(server.AllowedClientsText().find("local networks (127.0.0.0/8, ::1/128"),
            std::string::npos);
  StartOnLoopback(server);
  BoundClient client("127.0.0.1", server.Port());
  auto reply = client.Ask(BuildQuery("www.example.test", DnsTypeA));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Flags(*reply) & 0xF, 0);
  EXPECT_EQ(Count(*reply, 6), 1);
  EXPECT_EQ(server.RefusedClientCount(), 0u);
}

// A list without 127.0.0.1: its clients get "Refused" with their question (and EDNS as any
// response), over UDP and TCP, before any event; the listed loopback address is answered.
TEST_F(ExposureTest, ClientsOutsideTheListAreRefusedOverUdpAndTcp) {
  server.SetAllowedClients({"10.0.0.0/8", "127.0.0.2"});
  StartOnLoopback(server);

  BoundClient outside("127.0.0.1", server.Port());
  // The third argument sets the ID, and the refusal must echo it.
  auto refused = outside.Ask(BuildQuery("www.example.test", DnsTypeA, 0x4321));
  ASSERT_TRUE(refused);
  ParsedMessage message(*refused);
  EXPECT_EQ(message.Header().ID(), 0x4321);
  EXPECT_FALSE(message.Header().IsQuery());
  EXPECT_TRUE(message.Header().IsRecursionDesired());
  EXPECT_EQ(message.Header().ResponseCode(), DnsErrorRefused);
  EXPECT_EQ(SectionText(message.Queries()), std::vector<std::string>{"www.example.test A "});
  EXPECT_EQ(message.Answers().Count() + message.NameServers().Count() +
                message.AdditionalRecords().Count(),
            0);

  TcpTestClient tcp(server.Port());
  tcp.SendMessage(BuildQuery("www.example.test", DnsTypeA, 0x55));
  auto overTcp = tcp.ReceiveMessage();
  ASSERT_TRUE(overTcp);
  EXPECT_EQ(Flags(*overTcp) & 0xF, DnsErrorRefused);
  EXPECT_EQ(Count(*overTcp, 4), 1);

  // A real client, with EDNS: the refusal carries our OPT record.
  const std::string kdig =
      RunCommand(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(server.Port()) +
                 " +edns +notcp +retry=0 +time=10 -t A www.example.test 2>&1");
  EXPECT_NE(kdig.find("status: REFUSED"), std::string::npos) << kdig;
  EXPECT_NE(kdig.find("EDNS PSEUDOSECTION"), std::string::npos) << kdig;
  // No receive event and no store lookup took place, so the refusal comes before either.
  EXPECT_EQ(received.load(), 0);
  EXPECT_TRUE(store.HandedLookups().empty());
  // The refusals counted are UDP, TCP and kdig.
  EXPECT_EQ(server.RefusedClientCount(), 3u);

  BoundClient listed("127.0.0.2", server.Port());
  auto answered = listed.Ask(BuildQuery("www.example.test", DnsTypeA));
  ASSERT_TRUE(answered);
  EXPECT_EQ(Flags(*answered) & 0xF, 0);
  EXPECT_EQ(SectionText(ParsedMessage(*answered).Answers()),
            std::vector<std::string>{"www.example.test A 192.0.2.80"});
  EXPECT_EQ(received.load(), 1);
}

// Waits until a second of the steady clock (the limiter's) has just begun, so that a short
// burst falls within one second.
void WaitForFreshSecond() {
  using namespace std::chrono;
  const auto now = steady_clock::now().time_since_epoch();
  // The fraction already spent in the current second. For example, at 12.300 s this is 300 ms, so
  // the sleep lasts 705 ms and ends at 13.005 s.
  const auto intoSecond = now - duration_cast<seconds>(now);
  std::this_thread::sleep_for(seconds(1) - intoSecond + milliseconds(5));
}

// Whole seconds of the steady clock, used to check whether a burst crossed a second boundary.
uint32_t SteadySecond() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TEST_F(ExposureTest, UdpBurstsPastTheRateGetTcAndNoRecordsOneNetworkAtATime) {
  // With a rate of 5, a burst of 12 should give 5 full answers and 7 truncated ones.
  constexpr int kRate = 5;
  constexpr int kBurst = 12;
  server.SetResponseRateLimit(kRate);
  // Loopback is exempt unless this is set, as the last test shows.
  server.SetRateLimitsLoopback(true);
  StartOnLoopback(server);
  BoundClient first("127.0.0.1", server.Port());
  BoundClient sameNetwork("127.0.0.9", server.Port());
  BoundClient otherNetwork("127.0.1.1", server.Port());
  const TclByteArray query = BuildQuery("www.example.test", DnsTypeA);

  // With EDNS the held-back response carries our OPT record and nothing else: root owner,
  // type 41, payload 1232.
  TclByteArray withOpt = query;
  // 0x04D0 is 1232.
  const TclByteArray opt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
  withOpt.insert(withOpt.end(), opt.begin(), opt.end());
  // The plain query has no additional records, so its low count byte becomes one.
  withOpt[11] = 1;  // ARCOUNT

  // A burst within one second (repeated when the machine was too slow for that).
  int full = 0;
  int truncated = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    WaitForFreshSecond();
    const uint32_t second = SteadySecond();
    // Counts from an attempt that crossed a second boundary are thrown away.
    full = truncated = 0;
    for (int i = 0; i < kBurst; ++i) {
      auto reply = first.Ask(query);
      ASSERT_TRUE(reply);
      if ((Flags(*reply) & kTruncated) != 0) {
        ++truncated;
        // Header and question only, the code kept.
        EXPECT_EQ(Flags(*reply) & 0xF, 0);
        EXPECT_EQ(Count(*reply, 4), 1);
        EXPECT_EQ(Count(*reply, 6) + Count(*reply, 8) + Count(*reply, 10), 0);
        // Same length as the query, because only the header and the question are sent back.
        EXPECT_EQ(reply->size(), query.size());
      } else {
        ++full;
        EXPECT_EQ(Count(*reply, 6), 1);
      }
    }
    // The thirteenth query in the second is past the rate, so it is limited even with EDNS.
    auto limitedWithOpt = first.Ask(withOpt);
    // Another client of the same /24 shares the count; another /24 has its own.
    auto shared = sameNetwork.Ask(query);
    auto other = otherNetwork.Ask(query);
    ASSERT_TRUE(limitedWithOpt && shared && other);
    // If the second rolled over, the count may have reset partway through, so the burst is tried
    // again.
    if (SteadySecond() != second) {
      continue;
    }
    EXPECT_NE(Flags(*limitedWithOpt) & kTruncated, 0);
    EXPECT_EQ(Count(*limitedWithOpt, 6) + Count(*limitedWithOpt, 8), 0);
    EXPECT_EQ(Count(*limitedWithOpt, 10), 1);
    EXPECT_EQ(TclByteArray(limitedWithOpt->end() - 11, limitedWithOpt->end()), opt);
    EXPECT_NE(Flags(*shared) & kTruncated, 0);
    EXPECT_EQ(Flags(*other) & kTruncated, 0);
    EXPECT_EQ(Count(*other, 6), 1);
    break;
  }
  EXPECT_EQ(full, kRate);
  EXPECT_EQ(truncated, kBurst - kRate);
  // At least 7 from the burst plus the EDNS query and the shared-network query. More are possible
  // from attempts that were retried.
  EXPECT_GE(server.RateLimitedCount(), static_cast<uint64_t>(kBurst - kRate + 2));

  // TCP is never limited: a real client that gets TC asks again over TCP and gets the answer.
  const std::string kdig =
      RunCommand(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(server.Port()) +
                 " +noedns +retry=0 +time=10 -t A www.example.test 2>&1");
  EXPECT_NE(kdig.find("www.example.test."), std::string::npos) << kdig;
  EXPECT_NE(kdig.find("192.0.2.80"), std::string::npos) << kdig;

  // A second later the network is answered in full again.
  WaitForFreshSecond();
  auto recovered = first.Ask(query);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(Flags(*recovered) & kTruncated, 0);
  EXPECT_EQ(Count(*recovered, 6), 1);
}

// A caller in this process hands a connection without a sender address (benchmarks, tests of
// other folders): it is answered in full whatever the list and the rate.
TEST_F(ExposureTest, AConnectionWithoutASenderIsAnsweredAndNeverLimited) {
  // The list excludes loopback, and the rate is 1 with loopback limiting on, so only the missing
  // sender lets every query through.
  server.SetAllowedClients({"192.0.2.0/24"});
  server.SetResponseRateLimit(1);
  server.SetRateLimitsLoopback(true);
  auto connection = std::make_shared<CaptureConnection>();
  for (int i = 0; i < 5; ++i) {
    // Hands the datagram straight to the server with no socket involved, and the capture
    // connection keeps the last reply.
    server.ProcessQuery(*connection, BuildQuery("www.example.test", DnsTypeA));
    ASSERT_FALSE(connection->last.empty());
    // The mask checks both that TC is clear and that the response code is zero.
    EXPECT_EQ(Flags(connection->last) & (kTruncated | 0xF), 0);
    EXPECT_EQ(Count(connection->last, 6), 1);
  }
  EXPECT_EQ(server.RefusedClientCount() + server.RateLimitedCount(), 0u);
}

// Loopback clients are not limited unless asked for, and 0 turns the limit off.
TEST_F(ExposureTest, LoopbackAndAZeroRateAreNeverLimited) {
  struct Case {
    const char* what;
    int rate;
    bool loopback;
  };
  // The first case limits to 1 per second but leaves loopback exempt. The second limits loopback
  // but turns the limit off with zero.
  const Case cases[] = {{"loopback exempt", 1, false}, {"rate 0", 0, true}};
  // Started once, and then each case changes the settings on the running server.
  StartOnLoopback(server);
  BoundClient client("127.0.0.1", server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetResponseRateLimit(c.rate);
    server.SetRateLimitsLoopback(c.loopback);
    for (int i = 0; i < 10; ++i) {
      auto reply = client.Ask(BuildQuery("www.example.test", DnsTypeA));
      ASSERT_TRUE(reply);
      EXPECT_EQ(Flags(*reply) & kTruncated, 0);
    }
  }
  EXPECT_EQ(server.RateLimitedCount(), 0u);
}

}  // namespace
}  // namespace varnel::test
