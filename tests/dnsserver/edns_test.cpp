// EDNS(0) on the server with real clients over UDP on loopback (kdig, dnspython, raw
// datagrams): the response's OPT record, the size limit a query's OPT record sets, BADVERS and
// the refused OPT shapes. And failures without a response code: "Server failure" all the same.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "test_support.h"

namespace varnel::test {
namespace {

constexpr int kTxtRecords = 20;
constexpr size_t kTxtLength = 200;

int Flags(const TclByteArray& datagram) {
  return datagram[2] << 8 | datagram[3];
}
int Count(const TclByteArray& datagram, int offset) {
  return datagram[offset] << 8 | datagram[offset + 1];
}

// Our OPT record on the wire: root owner, type 41, payload 1232, extended code, version 0,
// DO clear, no options.
TclByteArray OurOpt(uint8_t extendedCode = 0) {
  return {0, 0, 41, 0x04, 0xD0, extendedCode, 0, 0, 0, 0, 0};
}

// A query of one question with an OPT record appended by hand: owner (wire form), payload
// size, version, and option bytes.
TclByteArray QueryWithOpt(const std::string& name, int type, int payload, int version = 0,
                          const TclByteArray& ownerWire = {0}, const TclByteArray& options = {}) {
  TclByteArray datagram = BuildQuery(name, type);
  datagram.insert(datagram.end(), ownerWire.begin(), ownerWire.end());
  const TclByteArray fixed = {0,
                              41,
                              static_cast<uint8_t>(payload >> 8),
                              static_cast<uint8_t>(payload),
                              0,
                              static_cast<uint8_t>(version),
                              0,
                              0,
                              static_cast<uint8_t>(options.size() >> 8),
                              static_cast<uint8_t>(options.size())};
  datagram.insert(datagram.end(), fixed.begin(), fixed.end());
  datagram.insert(datagram.end(), options.begin(), options.end());
  datagram[11] = static_cast<uint8_t>(datagram[11] + 1);
  return datagram;
}

class EdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.Attach(server);
    server.SetRootNameServers({});
    store.AddZoneRecord("zone.test", SOA("zone.test", "ns.zone.test"));
    store.AddZoneRecord("zone.test", A("www.zone.test", "192.0.2.1"));
    for (int i = 0; i < kTxtRecords; ++i) {
      store.AddZoneRecord(
          "zone.test", TXT("big.zone.test", std::string(kTxtLength, static_cast<char>('a' + i))));
    }
    server.SetOnReceiveQuery(
        [this](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&) { ++receiveCount; });
    server.SetOnSendResponse([this](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&,
                                    const TclDnsMessage&) { ++sendCount; });
    StartOnLoopback(server);
  }

  std::optional<TclByteArray> Ask(const TclByteArray& datagram) {
    UdpClient client(server.Port());
    client.Send(datagram);
    return client.Receive();
  }

  // kdig over UDP only, never falling back to TCP, with the given options.
  std::string Kdig(const std::string& options, const std::string& name, const std::string& type) {
    return RunCommand(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + std::to_string(server.Port()) +
                      " +notcp +retry=0 +time=10 " + options + " -t " + type + " " + name +
                      " 2>&1");
  }

  // Runs a dnspython script with `port` bound to the server's port; returns what it prints.
  std::string Python(const std::string& body) {
    const std::string script =
        "import dns.message, dns.query, dns.rrset, dns.edns, dns.flags, dns.rcode\n"
        "port = " +
        std::to_string(server.Port()) + "\n" + body;
    FILE* file = std::fopen(scriptPath.c_str(), "w");
    if (file == nullptr) {
      return "cannot write the script";
    }
    std::fputs(script.c_str(), file);
    std::fclose(file);
    return RunCommand(std::string(VARNEL_PYTHON) + " " + scriptPath + " 2>&1");
  }

  // Declared before the server, which fires into them until it is destroyed.
  MemoryStore store;
  std::atomic<int> receiveCount{0};
  std::atomic<int> sendCount{0};
  std::string scriptPath = ::testing::TempDir() + "edns_test_" + std::to_string(getpid()) + ".py";
  TclDnsServer server;
};

// The response to the big TXT question with TC set, holding its first `answers` TXT records
// and, when withOpt, our OPT record.
TclByteArray BigResponse(int answers, bool withOpt) {
  TclDnsMessage response;
  response.Header().SetID(0x1234);
  response.Header().SetIsQuery(false);
  response.Header().SetIsAuthoritativeAnswer(true);
  response.Header().SetIsRecursionDesired(true);
  response.Header().SetIsRecursionAvailable(true);
  response.Header().SetIsTruncated(true);
  auto question = CreateRecordByType(DnsTypeTXT);
  question->SetName("big.zone.test");
  response.Queries().Add(std::move(question));
  for (int i = 0; i < answers; ++i) {
    response.Answers().Add(
        TXT("big.zone.test", std::string(kTxtLength, static_cast<char>('a' + i))));
  }
  if (withOpt) {
    auto opt = std::make_unique<TclDnsOptRecord>();
    opt->SetUdpPayloadSize(1232);
    response.AdditionalRecords().Add(std::move(opt));
  }
  TclByteArray bytes;
  response.Build(bytes);
  return bytes;
}

// Header, question and OPT record of the big TXT response, and one of its TXT records.
constexpr size_t kBigFraming = 12 + 19 + 11;
constexpr size_t kTxtRecordSize = 15 + 10 + 1 + kTxtLength;

// The size of the cut EDNS response for a limit: the whole TXT records that fit.
size_t CutSize(size_t limit) {
  return kBigFraming + (limit - kBigFraming) / kTxtRecordSize * kTxtRecordSize;
}

TEST_F(EdnsTest, AdvertisedSizeSetsTheCutAndTheOptRecordStays) {
  struct Case {
    int advertised;  // 0: no OPT record
    size_t limit;
  };
  for (const Case& c : {Case{0, 512}, Case{100, 512}, Case{512, 512}, Case{1000, 1000},
                        Case{1232, 1232}, Case{4096, 1232}, Case{65535, 1232}}) {
    SCOPED_TRACE(c.advertised);
    auto reply = Ask(c.advertised == 0 ? BuildQuery("big.zone.test", DnsTypeTXT)
                                       : QueryWithOpt("big.zone.test", DnsTypeTXT, c.advertised));
    ASSERT_TRUE(reply);
    EXPECT_NE(Flags(*reply) & 0x0200, 0) << "TC";
    EXPECT_EQ(Flags(*reply) & 0x000F, 0);
    if (c.advertised == 0) {
      // Without OPT, byte for byte as before: the first 512 bytes, the full counts.
      const TclByteArray full = BigResponse(kTxtRecords, false);
      EXPECT_EQ(*reply, TclByteArray(full.begin(), full.begin() + 512));
      EXPECT_EQ(Count(*reply, 6), kTxtRecords);
      continue;
    }
    // The whole TXT records that fit with our OPT record, counted as sent.
    ASSERT_EQ(reply->size(), CutSize(c.limit));
    const int kept = static_cast<int>((c.limit - kBigFraming) / kTxtRecordSize);
    EXPECT_EQ(*reply, BigResponse(kept, true));
    EXPECT_EQ(TclByteArray(reply->end() - 11, reply->end()), OurOpt());
  }
}

TEST_F(EdnsTest, KdigSeesTheCutAtItsBufferSize) {
  struct Case {
    std::string bufsize;
    size_t limit;
  };
  for (const Case& c : {Case{"300", 512}, Case{"512", 512}, Case{"900", 900}, Case{"1232", 1232},
                        Case{"4096", 1232}}) {
    SCOPED_TRACE(c.bufsize);
    const std::string output = Kdig("+ignore +bufsize=" + c.bufsize, "big.zone.test", "TXT");
    EXPECT_NE(output.find("Received " + std::to_string(CutSize(c.limit)) + " B"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Flags: qr aa tc rd ra"), std::string::npos) << output;
    EXPECT_NE(output.find("Version: 0; flags: ; UDP size: 1232 B"), std::string::npos) << output;
  }
  // A small answer goes whole, with our OPT record.
  const std::string small = Kdig("+bufsize=1232", "www.zone.test", "A");
  EXPECT_NE(small.find("status: NOERROR"), std::string::npos) << small;
  EXPECT_NE(small.find("Version: 0; flags: ; UDP size: 1232 B"), std::string::npos) << small;
  EXPECT_NE(small.find("192.0.2.1"), std::string::npos) << small;
  EXPECT_EQ(small.find(" tc"), std::string::npos) << small;
}

TEST_F(EdnsTest, VersionAboveZeroGetsBadVersWithOurVersion) {
  const std::string kdig = Kdig("+edns=1", "www.zone.test", "A");
  EXPECT_NE(kdig.find("status: BADVERS"), std::string::npos) << kdig;
  EXPECT_NE(kdig.find("Version: 0;"), std::string::npos) << kdig;

  // On the wire: header RCODE 0, extended code byte 1, the question echoed, no answer.
  auto reply = Ask(QueryWithOpt("www.zone.test", DnsTypeA, 1232, 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Flags(*reply) & 0x000F, 0);
  EXPECT_EQ(Count(*reply, 4), 1);
  EXPECT_EQ(Count(*reply, 6), 0);
  EXPECT_EQ(Count(*reply, 10), 1);
  ASSERT_GE(reply->size(), 11U);
  EXPECT_EQ(TclByteArray(reply->end() - 11, reply->end()), OurOpt(1));
}

TEST_F(EdnsTest, DnsPythonReadsOurOptAndMalformedOptsGetFormErr) {
  const std::string output = Python(
      "def ask(q):\n"
      "    r = dns.query.udp(q, '127.0.0.1', port=port, timeout=10)\n"
      "    return r\n"
      "q = dns.message.make_query('www.zone.test', 'A', use_edns=0, payload=4096,\n"
      "    options=[dns.edns.GenericOption(65001, b'unknown'), dns.edns.GenericOption(10, "
      "b'12345678')])\n"
      "r = ask(q)\n"
      "print('plain', dns.rcode.to_text(r.rcode()), r.edns, r.payload, r.ednsflags, len(r.options),"
      " len(r.answer))\n"
      "q = dns.message.make_query('www.zone.test', 'A')\n"
      "q.use_edns(edns=1)\n"
      "r = ask(q)\n"
      "print('version1', dns.rcode.to_text(r.rcode()), r.edns, r.payload, len(r.answer))\n"
      "q = dns.message.make_query('www.zone.test', 'A', use_edns=0, want_dnssec=True)\n"
      "r = ask(q)\n"
      "print('do', dns.rcode.to_text(r.rcode()), r.ednsflags & dns.flags.DO)\n"
      "def raw(extra_owner, twice):\n"
      "    q = dns.message.make_query('www.zone.test', 'A', use_edns=False)\n"
      "    wire = bytearray(q.to_wire())\n"
      "    opt = extra_owner + b'\\x00\\x29\\x04\\xd0\\x00\\x00\\x00\\x00\\x00\\x00'\n"
      "    count = 2 if twice else 1\n"
      "    wire += opt * count\n"
      "    wire[11] = count\n"
      "    import socket\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "    s.settimeout(10)\n"
      "    s.sendto(bytes(wire), ('127.0.0.1', port))\n"
      "    data = s.recv(65535)\n"
      "    r = dns.message.from_wire(data)\n"
      "    return r\n"
      "r = raw(b'\\x00', True)\n"
      "print('two', dns.rcode.to_text(r.rcode()), r.edns, len(r.question))\n"
      "r = raw(b'\\x03www\\x00', False)\n"
      "print('owner', dns.rcode.to_text(r.rcode()), r.edns, len(r.question))\n");
  EXPECT_NE(output.find("plain NOERROR 0 1232 0 0 1"), std::string::npos) << output;
  EXPECT_NE(output.find("version1 BADVERS 0 1232 0"), std::string::npos) << output;
  EXPECT_NE(output.find("do NOERROR 0"), std::string::npos) << output;
  EXPECT_NE(output.find("two FORMERR -1 1"), std::string::npos) << output;
  EXPECT_NE(output.find("owner FORMERR -1 1"), std::string::npos) << output;
  // Every query fired both events once.
  EXPECT_EQ(receiveCount.load(), 5);
  EXPECT_EQ(sendCount.load(), 5);
}

TEST_F(EdnsTest, QueriesWithoutOptAreAnsweredAsBefore) {
  const std::string kdig = Kdig("+noedns", "www.zone.test", "A");
  EXPECT_NE(kdig.find("status: NOERROR"), std::string::npos) << kdig;
  EXPECT_EQ(kdig.find("EDNS"), std::string::npos) << kdig;
  auto reply = Ask(BuildQuery("www.zone.test", DnsTypeA));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Count(*reply, 10), 0);
  EXPECT_EQ(Flags(*reply), 0x8580);
}

// Failures without a DNS response code, on the worker and on a resolver thread: the client
// hears "Server failure" once, and the failure is reported.
TEST(DnsServerFailures, HandlerExceptionsAreAnsweredWithServerFailure) {
  MemoryStore store;
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::string> errors;
  std::atomic<int> sendEvents{0};
  TclDnsServer server;
  store.Attach(server);
  server.SetRootNameServers({"127.0.0.1#9"});
  server.SetOnGetHandedRecords(
      [](TclDnsServer&, TclUdpUserConnection&, const std::string& name, TclDnsRecordList&) {
        if (name == "handed.fail.test") {
          throw std::runtime_error("zone handler failed");
        }
      });
  server.SetOnResolveCachedRecords([](TclDnsServer&, TclUdpUserConnection&, const std::string&,
                                      int32_t, TclDnsMessage& response, bool&) {
    response.Answers().Add(A("partial.test", "192.0.2.99"));
    throw std::runtime_error("resolve handler failed");
  });
  server.SetOnReceiveQuery([](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage& query) {
    if (query.Queries().Count() > 0 && query.Queries().Items(0).Name() == "receive.fail.test") {
      throw std::runtime_error("receive handler failed");
    }
  });
  server.SetOnSendResponse([&](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&,
                               const TclDnsMessage&) { ++sendEvents; });
  server.SetOnServerError([&](TclUdpServer&, const std::exception& e) {
    std::lock_guard lock(mutex);
    errors.emplace_back(e.what());
    reported.notify_all();
  });
  StartOnLoopback(server);
  struct Case {
    std::string name;
    std::string error;
    bool withOpt;
  };
  for (const Case& c : {Case{"handed.fail.test", "zone handler failed", false},
                        Case{"receive.fail.test", "receive handler failed", false},
                        Case{"upstream.fail.test", "resolve handler failed", false},
                        Case{"upstream.fail.test", "resolve handler failed", true}}) {
    SCOPED_TRACE(c.name);
    size_t errorsBefore;
    {
      std::lock_guard lock(mutex);
      errorsBefore = errors.size();
    }
    const int eventsBefore = sendEvents.load();
    UdpClient client(server.Port());
    client.Send(c.withOpt ? QueryWithOpt(c.name, DnsTypeA, 1232) : BuildQuery(c.name, DnsTypeA));
    auto reply = client.Receive();
    ASSERT_TRUE(reply);
    ParsedMessage message(*reply);
    EXPECT_EQ(message.Header().ResponseCode(), DnsErrorServerFailure);
    ASSERT_EQ(message.Queries().Count(), 1);
    EXPECT_EQ(message.Queries().Items(0).Name(), c.name);
    EXPECT_EQ(message.Answers().Count(), 0) << "nothing of the failed step";
    EXPECT_EQ(message.AdditionalRecords().Count(), c.withOpt ? 1 : 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return errors.size() > errorsBefore; }));
      EXPECT_EQ(errors.back(), c.error);
    }
    EXPECT_FALSE(client.Receive(300ms).has_value()) << "one datagram per query";
    EXPECT_EQ(sendEvents.load(), eventsBefore + 1);
  }

  // A response (QR set) whose receive handler throws is still never answered.
  TclByteArray response = BuildQuery("receive.fail.test", DnsTypeA);
  response[2] |= 0x80;
  size_t errorsBefore;
  {
    std::lock_guard lock(mutex);
    errorsBefore = errors.size();
  }
  UdpClient client(server.Port());
  client.Send(response);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return errors.size() > errorsBefore; }));
  }
  EXPECT_FALSE(client.Receive(300ms).has_value());
}

}  // namespace
}  // namespace varnel::test
