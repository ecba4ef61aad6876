// The query pipeline over real UDP on loopback: response header, refused shapes, the error
// path, the 512-byte cut and the events.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "dnsserver/dns_command_list.h"
#include "test_support.h"

namespace varnel::test {
namespace {

// Reads header bytes 2 and 3 as one big-endian word, so the masks used below apply directly:
// 0x8000 is QR, 0x7800 the opcode, 0x0200 TC and 0x000F the response code.
int Flags(const TclByteArray& datagram) {
  return datagram[2] << 8 | datagram[3];
}
// Reads a big-endian 16-bit field at `offset`; offset 0 is the identifier and 4, 6, 8 and 10 are
// the question, answer, authority and additional counts.
int Count(const TclByteArray& datagram, int offset) {
  return datagram[offset] << 8 | datagram[offset + 1];
}

// Serialises into a fresh buffer so that each case starts from empty bytes.
TclByteArray Build(TclDnsMessage& message) {
  TclByteArray datagram;
  message.Build(datagram);
  return datagram;
}

// Builds a recursion-desired query with one question whose record object comes from
// `CreateRecordByType`; callers that need another class or a second question change the message
// afterwards.
void FillQuery(TclDnsMessage& query, const std::string& name, int recordType, int id = 0x1234) {
  query.Header().SetID(id);
  query.Header().SetIsQuery(true);
  query.Header().SetIsRecursionDesired(true);
  auto question = CreateRecordByType(recordType);
  question->SetName(name);
  query.Queries().Add(std::move(question));
}

class DnsServerTest : public ::testing::Test {
 protected:
  // The store is attached before any query arrives. With an empty root list, a name found neither
  // in the cache nor in a zone comes back as no such name, as the nowhere.test case checks.
  void SetUp() override {
    store.Attach(server);
    server.SetRootNameServers({});
    server.SetOnReceiveQuery(
        [this](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&) { ++receiveCount; });
    // The send hook runs on server threads, so it records under `mutex`; it also checks that every
    // response carries its query's identifier and goes to the loopback peer.
    server.SetOnSendResponse([this](TclDnsServer&, TclUdpUserConnection& connection,
                                    const TclDnsMessage& query, const TclDnsMessage& response) {
      std::lock_guard lock(mutex);
      sentIds.push_back(response.Header().ID());
      EXPECT_EQ(query.Header().ID(), response.Header().ID());
      EXPECT_EQ(connection.PeerIP(), "127.0.0.1");
    });
    // Each reported failure wakes `ExpectNoResponse`, which waits for the error count to grow.
    server.SetOnServerError([this](TclUdpServer&, const std::exception& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.what());
      errorSignal.notify_all();
    });
    store.PutCacheEntry("www.cached.test", DnsTypeA,
                        Records(A("www.cached.test", "192.0.2.7", 1234)));
    // The server is started here, so every fixture test talks to a live loopback port without
    // starting it itself.
    StartOnLoopback(server);
  }

  static std::vector<std::unique_ptr<TclDnsRecord>> Records(std::unique_ptr<TclDnsRecord> record) {
    std::vector<std::unique_ptr<TclDnsRecord>> records;
    records.push_back(std::move(record));
    return records;
  }

  // A new client per call means a late datagram meant for an earlier case can never be read as
  // this reply.
  std::optional<TclByteArray> Ask(const TclByteArray& datagram) {
    UdpClient client(server.Port());
    client.Send(datagram);
    return client.Receive();
  }

  // Sends a datagram that gets no response: waits for the failure report, after which a
  // response would already have been sent, and checks that none came.
  void ExpectNoResponse(const TclByteArray& datagram) {
    UdpClient client(server.Port());
    size_t reported;
    {
      std::lock_guard lock(mutex);
      // The count is taken before sending, so only a report caused by this datagram ends the wait
      // below.
      reported = errors.size();
    }
    client.Send(datagram);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(errorSignal.wait_for(lock, 10s, [&] { return errors.size() > reported; }))
          << "the failure was not reported";
    }
    // The failure has already been reported, so a response, had one been sent, would arrive within
    // this short window.
    EXPECT_FALSE(client.Receive(200ms).has_value());
  }

  // Declared before the server, which fires into them until it is destroyed.
  MemoryStore store;
  // Atomic because the receive hook increments it on server threads while the test thread reads
  // it.
  std::atomic<int> receiveCount{0};
  // Guards `errors` and `sentIds`, which are written from server threads and read by the test.
  std::mutex mutex;
  std::condition_variable errorSignal;
  std::vector<std::string> errors;
  std::vector<int> sentIds;
  TclDnsServer server;
};

TEST(DnsServerDefaults, PropertiesAndCommands) {
  TclDnsServer server;
  // A default-constructed server is checked without being started, so none of these values come
  // from the fixture.
  EXPECT_EQ(server.Port(), 53);
  EXPECT_EQ(server.MaxCacheTTL(), 800000);
  EXPECT_EQ(server.MaxRecursiveQueries(), 4);
  EXPECT_TRUE(server.UseRecursiveQueries());
  EXPECT_TRUE(server.UseCaching());
  ASSERT_EQ(server.RootNameServers().size(), 13u);
  EXPECT_EQ(server.RootNameServers().front(), "a.root-servers.net");
  EXPECT_EQ(server.RootNameServers().back(), "m.root-servers.net");
  // Commands are expected in this order: the DNS types A, NS, CNAME, SOA, PTR, MX and TXT, each
  // bound back to this server.
  const std::vector<int> codes = {1, 2, 5, 6, 12, 15, 16};
  ASSERT_EQ(server.Commands().Count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(server.Commands().Items(i).Code(), codes[static_cast<size_t>(i)]);
    EXPECT_EQ(server.Commands().Items(i).Server(), &server);
  }
  // AAAA has no command, which is why AAAA queries elsewhere get rcode 4, "not implemented".
  EXPECT_EQ(server.Commands().CommandByCode(DnsTypeAAAA), nullptr);
}

TEST(DnsServerError, MessagesFromCodes) {
  // Code 3 maps to its own text; code 9 has none and falls back to the generic text; explicit text
  // wins over the code.
  EXPECT_STREQ(EclDnsServerError(3).what(), "No such name");
  EXPECT_EQ(EclDnsServerError(3).ErrorCode(), 3);
  EXPECT_STREQ(EclDnsServerError(9).what(), "Unspecified error");
  EXPECT_STREQ(EclDnsServerError("own text", 4).what(), "own text");
}

TEST_F(DnsServerTest, ResponseHeaderFollowsQueryAndRecursionSetting) {
  struct Case {
    bool useRecursion;
    int flags;
  };
  // 0x8180 is QR, RD copied from the query and RA; with recursion off, RA drops and 0x8100
  // remains.
  for (const Case& c : {Case{true, 0x8180}, Case{false, 0x8100}}) {
    SCOPED_TRACE(c.useRecursion);
    server.SetUseRecursiveQueries(c.useRecursion);
    auto reply = Ask(BuildQuery("www.cached.test", DnsTypeA, 0x1234));
    ASSERT_TRUE(reply);
    EXPECT_EQ(Count(*reply, 0), 0x1234);
    EXPECT_EQ(Flags(*reply), c.flags);
    EXPECT_EQ(Count(*reply, 4), 1);
    EXPECT_EQ(Count(*reply, 6), 1);
    ParsedMessage response(*reply);
    EXPECT_EQ(SectionText(response.Answers()),
              std::vector<std::string>{"www.cached.test A 192.0.2.7"});
    // The TTL of 1234 stored in the cache reaches the client unchanged.
    EXPECT_EQ(response.Answers().Items(0).TTL(), 1234u);
  }
}

TEST_F(DnsServerTest, RefusedAndUnusualQueries) {
  struct Case {
    const char* what;
    std::function<TclByteArray()> datagram;
    int rcode;
    int opcodeBits;  // flags & 0x7800 expected
    std::string echoedName;
    int echoedType;
    TclDnsRecordClass echoedClass;
    bool receiveFired;
    int answers;
  };
  // Expected rcodes: 1 format error, 3 no such name, 4 not implemented, 5 echoed from the query.
  // `receiveFired` is false where the datagram fails before the receive event, as in the cut-off
  // answer and the RCODE 5 query.
  const std::vector<Case> cases = {
      {"AAAA has no command", [] { return BuildQuery("www.cached.test", DnsTypeAAAA); }, 4, 0,
       "www.cached.test", DnsTypeAAAA, rcInternet, true, 0},
      {"ANY has no command", [] { return BuildQuery("www.cached.test", 255); }, 4, 0,
       "www.cached.test", 255, rcInternet, true, 0},
      {"two questions echo the first",
       [] {
         // The second question is an MX record; only the first is echoed and the response is a
         // format error.
         TclDnsMessage query;
         FillQuery(query, "first.test", DnsTypeA);
         auto second = std::make_unique<TclDnsMXRecord>();
         second->SetName("second.test");
         query.Queries().Add(std::move(second));
         return Build(query);
       },
       1, 0, "first.test", DnsTypeA, rcInternet, true, 0},
      {"class CH is refused",
       [] {
         TclDnsMessage query;
         FillQuery(query, "version.bind", DnsTypeTXT);
         query.Queries().Items(0).SetRecordClass(rcChaos);
         return Build(query);
       },
       1, 0, "version.bind", DnsTypeTXT, rcChaos, true, 0},
      {"class HS is refused",
       [] {
         TclDnsMessage query;
         FillQuery(query, "x.test", DnsTypeA);
         query.Queries().Items(0).SetRecordClass(rcHesiod);
         return Build(query);
       },
       1, 0, "x.test", DnsTypeA, rcHesiod, true, 0},
      {"class 255 reads as IN",
       [] {
         TclByteArray datagram = BuildQuery("www.cached.test", DnsTypeA);
         // The last byte of the question is the low byte of its class; the high byte stays 0, so
         // the class becomes 255, which the server treats as IN and answers from the cache.
         datagram[datagram.size() - 1] = 255;
         return datagram;
       },
       0, 0, "www.cached.test", DnsTypeA, rcInternet, true, 1},
      {"opcode 2 is echoed",
       [] {
         TclDnsMessage query;
         FillQuery(query, "www.cached.test", DnsTypeA);
         // Opcode 2 sits at bits 11 to 14 of the flags, so the response must carry 2 << 11 =
         // 0x1000.
         query.Header().SetOpCode(ocStatus);
         return Build(query);
       },
       0, 0x1000, "www.cached.test", DnsTypeA, rcInternet, true, 1},
      {"cut-off answer after a good question",
       [] {
         TclDnsMessage query;
         FillQuery(query, "www.cached.test", DnsTypeA);
         query.Answers().Add(A("www.cached.test", "192.0.2.1"));
         TclByteArray datagram = Build(query);
         // Dropping 3 bytes cuts the answer record's address, so the question parses but the
         // message as a whole does not.
         datagram.resize(datagram.size() - 3);
         return datagram;
       },
       1, 0, "www.cached.test", DnsTypeA, rcInternet, false, 0},
      {"query carrying RCODE 5",
       [] {
         TclDnsMessage query;
         FillQuery(query, "www.cached.test", DnsTypeA);
         // The response code carried in the query comes back as the response's code, and no
         // receive event fires.
         query.Header().SetResponseCode(5);
         return Build(query);
       },
       5, 0, "www.cached.test", DnsTypeA, rcInternet, false, 0},
      {"nothing anywhere: no such name", [] { return BuildQuery("nowhere.test", DnsTypeA); }, 3, 0,
       "nowhere.test", DnsTypeA, rcInternet, true, 0},
  };
  // Every case goes through `Ask`, so each gets a fresh client and the identifier 0x1234 from
  // `FillQuery` or `BuildQuery`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int receivedBefore = receiveCount.load();
    auto reply = Ask(c.datagram());
    ASSERT_TRUE(reply);
    EXPECT_EQ(Count(*reply, 0), 0x1234);
    EXPECT_EQ(Flags(*reply) & 0x000F, c.rcode);
    EXPECT_EQ(Flags(*reply) & 0x7800, c.opcodeBits);
    EXPECT_EQ(Flags(*reply) & 0x8000, 0x8000);
    EXPECT_EQ(Count(*reply, 4), 1) << "the question is echoed once";
    ParsedMessage response(*reply);
    ASSERT_EQ(response.Queries().Count(), 1);
    EXPECT_EQ(response.Queries().Items(0).Name(), c.echoedName);
    EXPECT_EQ(response.Queries().Items(0).RecordType(), c.echoedType);
    EXPECT_EQ(response.Queries().Items(0).RecordClass(), c.echoedClass);
    EXPECT_EQ(response.Answers().Count(), c.answers);
    // A refused or failed query carries no records in any section, not just the answer section.
    if (c.answers == 0) {
      EXPECT_EQ(response.NameServers().Count(), 0);
      EXPECT_EQ(response.AdditionalRecords().Count(), 0);
    }
    // The difference, not the total, is checked, because the counter keeps growing across cases.
    EXPECT_EQ(receiveCount.load() - receivedBefore, c.receiveFired ? 1 : 0);
  }
}

// A query of one A question whose name is given in wire form (RD set, ID 0x1234).
TclByteArray QueryWithWireName(const TclByteArray& name) {
  TclByteArray datagram;
  // Header: identifier 0x1234, flags 0x0100 (RD only), one question, no other records.
  for (uint8_t byte : {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) {
    datagram.push_back(byte);
  }
  for (uint8_t byte : name) {
    datagram.push_back(byte);
  }
  // Type A and class IN after the name.
  for (uint8_t byte : {0x00, 0x01, 0x00, 0x01}) {
    datagram.push_back(byte);
  }
  return datagram;
}

// `count` labels of `length` bytes, then the zero byte.
TclByteArray WireLabels(int count, int length) {
  TclByteArray name;
  for (int i = 0; i < count; ++i) {
    name.push_back(static_cast<uint8_t>(length));
    // Each label is its length byte followed by that many 'x' bytes.
    name.insert(name.end(), static_cast<size_t>(length), 'x');
  }
  name.push_back(0);
  return name;
}

TEST_F(DnsServerTest, QueriesWithoutAReadableQuestionGetFormatError) {
  TclByteArray cutQuestion = BuildQuery("www.cached.test", DnsTypeA);
  cutQuestion.resize(cutQuestion.size() - 2);
  TclByteArray tooLongName = WireLabels(4, 63);  // 257 bytes on the wire
  const struct {
    const char* what;
    TclByteArray datagram;
    bool receiveFired;
  } cases[] = {
      {"no question asked",
       [] {
         TclDnsMessage empty;
         empty.Header().SetID(0x1234);
         empty.Header().SetIsQuery(true);
         empty.Header().SetIsRecursionDesired(true);
         return Build(empty);
       }(),
       true},
      {"question cut off", cutQuestion, false},
      {"label of 64 bytes", QueryWithWireName(WireLabels(1, 64)), false},
      {"label of 191 bytes", QueryWithWireName(WireLabels(1, 191)), false},
      {"name over 255 bytes", QueryWithWireName(tooLongName), false},
      {"empty label in the text", QueryWithWireName({2, 'a', '.', 1, 'b', 0}), false},
      {"pointer loop", QueryWithWireName({0xC0, 0x0C}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int receivedBefore = receiveCount.load();
    auto reply = Ask(c.datagram);
    ASSERT_TRUE(reply) << "every query with a whole header is answered";
    // A format error carries the header alone: all four counts are zero, so the question is not
    // echoed.
    ASSERT_EQ(reply->size(), 12u) << "the header alone";
    EXPECT_EQ(Count(*reply, 0), 0x1234);
    EXPECT_EQ(Flags(*reply), 0x8181) << "QR, RD copied, RA, Format error";
    for (int offset : {4, 6, 8, 10}) {
      EXPECT_EQ(Count(*reply, offset), 0);
    }
    // Only the empty-question case parses far enough for the receive event; names that fail to
    // read never reach it.
    EXPECT_EQ(receiveCount.load() - receivedBefore, c.receiveFired ? 1 : 0);
  }
}

TEST_F(DnsServerTest, DatagramsWithoutAWholeHeaderGetNoResponse) {
  // Three and eleven bytes are both short of the 12-byte header: no response, yet a failure is
  // still reported, which `ExpectNoResponse` waits for.
  ExpectNoResponse(TclByteArray{0x12, 0x34, 0x01});
  ExpectNoResponse(TclByteArray{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(receiveCount.load(), 0);
}

TEST_F(DnsServerTest, UnencodableRecordIsAnsweredWithServerFailureAlone) {
  store.AddZoneRecord("bad.test", SOA("bad.test", "ns.bad.test"));
  // The address text cannot be encoded, so building the answer fails and the server falls back to
  // an error response.
  store.AddZoneRecord("bad.test", A("bad.test", "not-an-address"));
  auto reply = Ask(BuildQuery("bad.test", DnsTypeA));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Flags(*reply), 0x8582) << "QR, AA, RD, RA, Server failure";
  ParsedMessage response(*reply);
  ASSERT_EQ(response.Queries().Count(), 1);
  EXPECT_EQ(response.Queries().Items(0).Name(), "bad.test");
  // Nothing of the failed answer leaks into any section; only the question is echoed.
  EXPECT_EQ(response.Answers().Count() + response.NameServers().Count() +
                response.AdditionalRecords().Count(),
            0);
}

// Two TXT answers that make the response to a TXT question for name `size` bytes long.
std::vector<std::unique_ptr<TclDnsRecord>> TxtAnswersOfSize(const std::string& name, size_t size) {
  // A name of n characters takes n + 2 bytes in wire form; the question adds 4 bytes for type and
  // class, and each record adds 10 fixed bytes plus the text's length byte.
  const size_t header = 12, question = name.size() + 2 + 4;
  const size_t recordFraming = name.size() + 2 + 10 + 1;  // name, fixed fields, length byte
  // Two TXT records share the remaining bytes (one text is at most 255 bytes).
  const size_t text = size - header - question - 2 * recordFraming;
  std::vector<std::unique_ptr<TclDnsRecord>> answers;
  answers.push_back(TXT(name, std::string(text / 2, 'a')));
  answers.push_back(TXT(name, std::string(text - text / 2, 'b')));
  return answers;
}

TEST_F(DnsServerTest, ResponsesLongerThan512BytesAreCutWithTC) {
  struct Case {
    size_t size;
    size_t sent;
    bool truncated;
  };
  // Exactly 512 bytes go out whole without TC; 513 and 560 are cut to 512 with TC set.
  for (const Case& c : {Case{512, 512, false}, Case{513, 512, true}, Case{560, 512, true}}) {
    SCOPED_TRACE(c.size);
    const std::string name = "long" + std::to_string(c.size) + ".test";
    store.PutCacheEntry(name, DnsTypeTXT, TxtAnswersOfSize(name, c.size));
    auto reply = Ask(BuildQuery(name, DnsTypeTXT));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), c.sent);
    EXPECT_EQ((Flags(*reply) & 0x0200) != 0, c.truncated);
    EXPECT_EQ(Flags(*reply) & 0x000F, 0);
    // The answer count still says 2 even when the cut leaves a record incomplete.
    EXPECT_EQ(Count(*reply, 6), 2) << "the counts of the full response";
    // Byte for byte: the first 512 bytes of the whole response built with TC set.
    TclDnsMessage expected;
    FillQuery(expected, name, DnsTypeTXT);
    expected.Header().SetIsQuery(false);
    expected.Header().SetIsRecursionAvailable(true);
    expected.Header().SetIsTruncated(c.truncated);
    for (auto& answer : TxtAnswersOfSize(name, c.size)) {
      expected.Answers().Add(std::move(answer));
    }
    TclByteArray expectedBytes = Build(expected);
    // Confirms that the helper's arithmetic really gives a response of the intended size before
    // comparing bytes.
    ASSERT_EQ(expectedBytes.size(), c.size);
    expectedBytes.resize(c.sent);
    EXPECT_EQ(*reply, expectedBytes);
  }
}

TEST_F(DnsServerTest, SendResponseEventFiresPerResponse) {
  for (int id : {1, 2, 3}) {
    ASSERT_TRUE(Ask(BuildQuery("www.cached.test", DnsTypeA, id)));
  }
  // The AAAA query gets a not-implemented response, and the event must fire for it too.
  ASSERT_TRUE(Ask(BuildQuery("www.cached.test", DnsTypeAAAA, 4)));
  // The event fires after the datagram left; wait for the last one to be recorded.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (sentIds.size() >= 4) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  // Sorting makes the check independent of the order in which the server threads recorded the
  // events.
  std::sort(sentIds.begin(), sentIds.end());
  EXPECT_EQ(sentIds, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DnsServerTest, ResponsesAreNeverAnswered) {
  // A response with a non-zero code fails to parse: reported, not answered.
  TclDnsMessage failed;
  FillQuery(failed, "www.cached.test", DnsTypeA, 0x0BAD);
  failed.Header().SetIsQuery(false);
  failed.Header().SetResponseCode(3);
  // Only the failure report is awaited; the 200 ms check then confirms nothing was sent back.
  ExpectNoResponse(Build(failed));

  // A well-formed response is reported to OnReceiveQuery and then dropped.
  TclDnsMessage answer;
  FillQuery(answer, "www.cached.test", DnsTypeA, 0x0BAD);
  answer.Header().SetIsQuery(false);
  answer.Answers().Add(A("www.cached.test", "192.0.2.7"));
  UdpClient client(server.Port());
  const int receivedBefore = receiveCount.load();
  client.Send(Build(answer));
  // Waits up to 20 seconds for the receive event, which proves the response reached the pipeline
  // before the next query is sent.
  for (int i = 0; i < 2000 && receiveCount.load() == receivedBefore; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(receiveCount.load(), receivedBefore + 1);
  // Whatever the server sends next goes to this client: the answer to a real query only.
  client.Send(BuildQuery("www.cached.test", DnsTypeA, 0x600D));
  auto reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Count(*reply, 0), 0x600D);
  EXPECT_FALSE(client.Receive(300ms).has_value());
  std::lock_guard lock(mutex);
  // The send hook recorded no response for the dropped message's identifier.
  EXPECT_EQ(std::count(sentIds.begin(), sentIds.end(), 0x0BAD), 0);
}

// Its own server rather than the fixture's, so that the send hook can throw and an upstream can
// answer the miss.
TEST(DnsServerSendEvent, DnsErrorAfterTheDatagramLeftIsReportedNotAnsweredAgain) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.9"));
    return true;
  });
  MemoryStore store;
  std::mutex mutex;
  std::condition_variable reported;
  int errors = 0;
  std::atomic<int> sendEvents{0};
  TclDnsServer server;
  store.Attach(server);
  store.AddZoneRecord("zone.test", SOA("zone.test", "ns.zone.test"));
  store.AddZoneRecord("zone.test", A("www.zone.test", "10.0.0.1"));
  server.SetRootNameServers({upstream.Entry()});
  server.SetOnSendResponse(
      [&](TclDnsServer&, TclUdpUserConnection&, const TclDnsMessage&, const TclDnsMessage&) {
        ++sendEvents;
        // Throwing after the datagram has left must not cause a second, error response to the same
        // query.
        throw EclDnsServerError(DnsErrorServerFailure);
      });
  server.SetOnServerError([&](TclUdpServer&, const std::exception&) {
    std::lock_guard lock(mutex);
    ++errors;
    reported.notify_all();
  });
  StartOnLoopback(server);
  struct Case {
    const char* what;
    std::string name;
  };
  for (const Case& c : {Case{"answered from a zone", "www.zone.test"},
                        Case{"answered after the upstream", "far.test"}}) {
    SCOPED_TRACE(c.what);
    int errorsBefore;
    {
      std::lock_guard lock(mutex);
      errorsBefore = errors;
    }
    const int eventsBefore = sendEvents.load();
    UdpClient client(server.Port());
    client.Send(BuildQuery(c.name, DnsTypeA));
    auto reply = client.Receive();
    ASSERT_TRUE(reply);
    // The low nibble of byte 3 is the response code; the client sees success despite the hook's
    // throw.
    EXPECT_EQ((*reply)[3] & 0x0F, 0);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return errors > errorsBefore; }));
    }
    EXPECT_FALSE(client.Receive(300ms).has_value()) << "one datagram per query";
    // The hook ran exactly once for the query, so it was not re-entered on the error path.
    EXPECT_EQ(sendEvents.load(), eventsBefore + 1);
  }
}

TEST_F(DnsServerTest, RealClientsReadTheResponses) {
  // dnspython must parse the response and show the flags, TTL and address stored in the cache.
  const std::string python = AskWithDnsPython(server.Port(), "www.cached.test", "A");
  EXPECT_NE(python.find("rcode NOERROR"), std::string::npos) << python;
  EXPECT_NE(python.find("flags QR RD RA"), std::string::npos) << python;
  EXPECT_NE(python.find("www.cached.test. 1234 IN A 192.0.2.7"), std::string::npos) << python;
  // kdig must read the not-implemented response to an AAAA query.
  const std::string kdig = AskWithKdig(server.Port(), "www.cached.test", "AAAA");
  EXPECT_NE(kdig.find("NOTIMP"), std::string::npos) << kdig;
}

// Each thread keeps its message objects and its response buffer for its next datagram.
// Whatever the thread answered before (other flags, sections, an OPT record, a cut, an error),
// every response is the one a thread that never answered anything gives.
TEST(DnsServerThreadReuse, ResponsesDoNotDependOnWhatTheThreadAnsweredBefore) {
  MemoryStore store;
  TclDnsServer server;
  store.Attach(server);
  server.SetUseRecursiveQueries(false);  // a miss is answered at once, on this thread
  store.AddZoneRecord("zone.test", SOA("zone.test", "ns.zone.test"));
  store.AddZoneRecord("zone.test", NS("zone.test", "ns.zone.test"));
  store.AddZoneRecord("zone.test", A("ns.zone.test", "192.0.2.53"));
  store.AddZoneRecord("zone.test", A("www.zone.test", "192.0.2.1"));
  store.AddZoneRecord("zone.test", CNAME("alias.zone.test", "www.zone.test"));
  store.AddZoneRecord("zone.test", MX("zone.test", 10, "ns.zone.test"));
  store.AddZoneRecord("plain.test", NS("plain.test", "ns.zone.test"));
  store.PutCacheEntry("www.cached.test", DnsTypeA, [] {
    std::vector<std::unique_ptr<TclDnsRecord>> answers;
    answers.push_back(A("www.cached.test", "192.0.2.7", 1234));
    return answers;
  }());
  store.PutCacheEntry("long.test", DnsTypeTXT, TxtAnswersOfSize("long.test", 700));
  // Appends an OPT record: root name, type 41, payload size 0x1000 = 4096, extended rcode 0, the
  // given version, no flags and empty data.
  const auto withOpt = [](TclByteArray datagram, int version) {
    const TclByteArray opt = {0, 0, 41, 0x10, 0x00, 0, static_cast<uint8_t>(version), 0, 0, 0, 0};
    datagram.insert(datagram.end(), opt.begin(), opt.end());
    // Sets the low byte of the additional count; the high byte is already 0 from `BuildQuery`.
    datagram[11] = 1;  // one additional record
    return datagram;
  };
  TclByteArray response = BuildQuery("www.zone.test", DnsTypeA);
  // Setting QR turns the query into a response, which must get no answer; the last case checks
  // this as an empty capture.
  response[2] |= 0x80;
  TclByteArray twoQuestions = BuildQuery("www.zone.test", DnsTypeA);
  // The low byte of the question count becomes 2, and the copy appended below supplies the second
  // question.
  twoQuestions[5] = 2;
  const TclByteArray single = BuildQuery("www.zone.test", DnsTypeA);
  // `single.begin() + 12` skips the header, so only the question section of the copy is appended.
  twoQuestions.insert(twoQuestions.end(), single.begin() + 12, single.end());
  const std::pair<const char*, TclByteArray> cases[] = {
      {"zone answer, authority and glue", BuildQuery("www.zone.test", DnsTypeA)},
      {"alias chain", BuildQuery("alias.zone.test", DnsTypeA)},
      {"MX with additional records", BuildQuery("zone.test", DnsTypeMX)},
      {"zone without SOA: referral", BuildQuery("x.plain.test", DnsTypeA)},
      {"no such record in the zone", BuildQuery("none.zone.test", DnsTypeA, 7, false)},
      {"cache answer", BuildQuery("www.cached.test", DnsTypeA, 9)},
      {"no such name", BuildQuery("nowhere.test", DnsTypeA)},
      {"cut at 512 bytes with TC", BuildQuery("long.test", DnsTypeTXT)},
      {"EDNS: cut at the advertised size", withOpt(BuildQuery("long.test", DnsTypeTXT), 0)},
      {"EDNS answer", withOpt(BuildQuery("www.zone.test", DnsTypeA), 0)},
      {"EDNS bad version", withOpt(BuildQuery("www.zone.test", DnsTypeA), 1)},
      {"not implemented", BuildQuery("www.zone.test", DnsTypeAAAA)},
      {"two questions", twoQuestions},
      {"a response: never answered", response},
  };
  // Calls `ProcessQuery` directly on the calling thread and returns the last bytes the capture
  // connection received; an empty result means nothing was sent.
  const auto answer = [&server](const TclByteArray& datagram) {
    auto connection = std::make_shared<CaptureConnection>();
    server.ProcessQuery(*connection, datagram);
    return connection->last;
  };
  std::vector<TclByteArray> fresh;
  for (const auto& [what, datagram] : cases) {
    // A new thread for each case gives a baseline from a thread that has answered nothing before;
    // `fresh[i]` lines up with `cases[i]`.
    std::thread thread([&, &datagram = datagram] { fresh.push_back(answer(datagram)); });
    thread.join();
  }
  // The final case is the response, which must produce no bytes at all.
  ASSERT_TRUE(fresh.back().empty());
  // Every case after every other one on the same thread, forwards and backwards.
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < std::size(cases); ++k) {
      // Round 0 walks the cases forwards, round 1 backwards, so each case also follows its later
      // neighbour.
      const size_t i = round == 0 ? k : std::size(cases) - 1 - k;
      SCOPED_TRACE(cases[i].first);
      // All of these run on this one thread, so any state carried over from the previous answer
      // would show up as a mismatch.
      EXPECT_EQ(answer(cases[i].second), fresh[i]);
    }
  }
}

}  // namespace
}  // namespace varnel::test
