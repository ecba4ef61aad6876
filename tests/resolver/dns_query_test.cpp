// One exchange with one server: defaults, the reply checks that guard against forged
// datagrams, identifiers and ports, error replies, time-outs, upstream entry forms and
// autodetection of the system's servers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "platform/socket_error.h"
#include "resolver/dns_query.h"
#include "tests/resolver/fake_dns_server.h"
#include "tests/resolver/test_support.h"

namespace varnel {
namespace {

using test::AAAARecord;
using test::ARecord;
using test::FakeDnsServer;
using test::MakeQuery;
using test::MakeResolver;
using test::NSRecord;
using test::Outgoing;
using test::Reply;
using test::Request;
using test::SOARecord;

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  // Binding port 0 makes the kernel pick a free loopback port, which getsockname reads back. The
  // socket is then closed, so datagrams sent to that port find no listener.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return ntohs(local.sin_port);
}

FakeDnsServer::Script AnswerWith(const std::string& address) {
  // Each request gets one A record for the asked name; Reply::To copies the identifier, the
  // question and the RD bit from the request.
  return test::Answer([address](const Request& request) {
    Reply reply = Reply::To(request);
    reply.answers = {ARecord(request.qname, address)};
    return reply;
  });
}

TEST(DnsQuery, Defaults) {
  // A default-constructed resolver has no server fixed in advance; Server and DnsServer stay empty
  // until a Resolve picks one from the resolv.conf path.
  TclDnsQuery resolver;
  EXPECT_EQ(resolver.Port(), 53);
  EXPECT_EQ(resolver.DatagramSize(), 512);
  EXPECT_EQ(resolver.TimeOut(), 5000);
  EXPECT_EQ(resolver.BitsPerSec(), 0);
  EXPECT_TRUE(resolver.IsRecursiveDesired());
  EXPECT_FALSE(resolver.UseRecursiveQueries());
  EXPECT_EQ(resolver.MaxRecursiveQueries(), 4);
  EXPECT_TRUE(resolver.AutodetectServer());
  EXPECT_EQ(resolver.Server(), "");
  EXPECT_EQ(resolver.DnsServer(), "");
  EXPECT_EQ(resolver.LocalBinding(), "");
  EXPECT_EQ(resolver.ResolvConfPath(), "/etc/resolv.conf");
}

TEST(DnsQuery, SendsTheQuestionAndParsesTheReplyLeavingTheQueryUnchanged) {
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([](const Request& request) {
                           Reply reply = Reply::To(request);
                           reply.flags |= 0x0400;  // AA
                           reply.answers = {ARecord(request.qname, "192.0.2.1"),
                                            AAAARecord(request.qname, "2001:db8::1")};
                           return reply;
                         }));
  // The name keeps mixed case and the query carries identifier 0x4242. The checks below show the
  // name goes out unchanged, the reply's identifier matches what was sent, and *query itself is
  // left untouched.
  auto query = MakeQuery("www.Example.test", DnsTypeA, 0x4242);
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->Resolve(*query, response);

  ASSERT_EQ(upstream.RequestCount(), 1);
  const Request sent = upstream.Requests()[0];
  EXPECT_EQ(sent.qname, "www.Example.test");
  EXPECT_EQ(sent.qtype, 1);
  EXPECT_EQ(sent.qclass, 1);
  EXPECT_EQ(sent.questionCount, 1);
  EXPECT_EQ(sent.flags & 0x8100, 0x0100) << "a query (QR clear) with RD as the client sent it";

  EXPECT_FALSE(response.Header().IsQuery());
  EXPECT_TRUE(response.Header().IsAuthoritativeAnswer());
  EXPECT_EQ(response.Header().ID(), sent.id);
  ASSERT_EQ(response.Answers().Count(), 2);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.1");
  // The parsed AAAA address is formatted in upper-case hex, so "2001:db8::1" comes back as
  // "2001:DB8::1".
  EXPECT_EQ(dynamic_cast<const TclDnsAAAARecord&>(response.Answers().Items(1)).IPv6Address(),
            "2001:DB8::1");

  EXPECT_EQ(query->Header().ID(), 0x4242);
  EXPECT_EQ(query->Answers().Count(), 0);
  EXPECT_EQ(resolver->Server(), upstream.Entry());
}

TEST(DnsQuery, EachExchangeHasAFreshRandomIdentifierAndLocalPort) {
  FakeDnsServer upstream("127.0.0.1", 0, AnswerWith("192.0.2.1"));
  auto query = MakeQuery("www.example.test", DnsTypeA, 0x1111);
  auto resolver = MakeResolver(upstream.Entry());
  // With 16 exchanges the bounds are at least 14 distinct identifiers and at least 8 distinct
  // source ports.
  constexpr int kExchanges = 16;
  for (int i = 0; i < kExchanges; ++i) {
    TclDnsMessage response;
    resolver->Resolve(*query, response);
  }
  std::set<uint16_t> ids;
  std::set<uint16_t> ports;
  for (const Request& request : upstream.Requests()) {
    ids.insert(request.id);
    ports.insert(request.sourcePort);
  }
  // Random 16-bit values: a repeat or two is possible, a fixed or counted one is not.
  EXPECT_GE(ids.size(), kExchanges - 2u);
  // A resolver that reused the query's own 0x1111 on every exchange would leave exactly that one
  // value in the set.
  EXPECT_FALSE(ids.size() == 1 && *ids.begin() == 0x1111);
  EXPECT_GE(ports.size(), kExchanges / 2u);
}

// Datagrams that are not the reply to this query; each carries an address of its own so that
// taking it would show.
struct Forgery {
  // Label that says which single field this forgery gets wrong.
  const char* what;
  // Edits the copy made by Reply::To, so each forgery differs from a correct reply in one respect
  // only.
  std::function<void(Reply&)> change;
  // When true, the datagram leaves from the server's second socket, on the same address but
  // another port.
  bool fromOtherPort = false;
};

TEST(DnsQuery, ForgedDatagramsAreDroppedAndTheRealReplyIsUsed) {
  const std::vector<Forgery> forgeries = {
      {"wrong identifier", [](Reply& r) { r.id ^= 0x5A5A; }},
      {"wrong name", [](Reply& r) { r.qname = "evil.example.test"; }},
      {"longer name", [](Reply& r) { r.qname = "www.example.test.evil"; }},
      {"wrong type", [](Reply& r) { r.qtype = 28; }},
      {"wrong class", [](Reply& r) { r.qclass = 3; }},
      {"no question", [](Reply& r) { r.hasQuestion = false; }},
      {"from another port", [](Reply&) {}, true},
  };
  FakeDnsServer upstream("127.0.0.1", 0, [&forgeries](const Request& request) {
    std::vector<Outgoing> out;
    int n = 0;
    for (const auto& forgery : forgeries) {
      Reply fake = Reply::To(request);
      forgery.change(fake);
      fake.answers = {ARecord(request.qname, "10.66.6." + std::to_string(++n))};
      out.push_back({fake.Encode(), forgery.fromOtherPort});
    }
    // The real reply writes the name in other letter case, which still matches.
    Reply real = Reply::To(request);
    real.qname = "WWW.EXAMPLE.TEST";
    real.answers = {ARecord(request.qname, "192.0.2.1")};
    out.push_back({real.Encode(), false});
    return out;
  });
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  int received = 0;
  // received should end at 7: the six forgeries sent from the server port plus the real reply. The
  // datagram from the other port never reaches the resolver's socket.
  resolver->SetOnReceivePacket([&](TclUdpClient&, const TclByteArray&) { ++received; });
  resolver->Resolve(*query, response);

  EXPECT_EQ(test::FirstAddress(response), "192.0.2.1");
  EXPECT_EQ(response.Answers().Count(), 1);
  // Dropping forged datagrams does not make the resolver send the question again.
  EXPECT_EQ(upstream.RequestCount(), 1);
  // The kernel drops the datagram from the other port; the others arrive and are dropped.
  EXPECT_EQ(received, static_cast<int>(forgeries.size()));
}

TEST(DnsQuery, OnlyForgedDatagramsEndInTheTimeOut) {
  FakeDnsServer upstream("127.0.0.1", 0, [](const Request& request) {
    // Both datagrams fail the reply checks, one on its identifier and one on its name, so nothing
    // acceptable ever arrives.
    Reply wrongId = Reply::To(request);
    wrongId.id ^= 1;
    wrongId.answers = {ARecord(request.qname, "10.66.6.1")};
    Reply wrongName = Reply::To(request);
    wrongName.qname = "other.test";
    return std::vector<Outgoing>{{wrongId.Encode(), false}, {wrongName.Encode(), false}};
  });
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  // A short time-out keeps the test quick; with only forgeries arriving, Resolve must run to this
  // limit.
  resolver->SetTimeOut(400);
  // An EclDnsError would mean a forged datagram got past the checks and was parsed. The expected
  // outcome is a socket error with code -1 once the time-out is reached.
  try {
    resolver->Resolve(*query, response);
    FAIL() << "a forged reply was taken";
  } catch (const EclDnsError&) {
    FAIL() << "a forged reply was parsed";
  } catch (const EclSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), -1);
    EXPECT_STREQ(error.what(), "Timeout error occured");
  }
  // No forged answer leaks into the response.
  EXPECT_EQ(response.Answers().Count(), 0);
}

TEST(DnsQuery, ErrorReplyFillsTheResponseAndRaisesItsCode) {
  struct Case {
    int rcode;
    const char* message;
  };
  // Each rcode has its own error text. Rcode 9 gets the generic "Unspecified error", and the error
  // code always equals the rcode.
  for (const Case& c : {Case{2, "Server failure"}, Case{3, "No such name"}, Case{5, "Refused"},
                        Case{9, "Unspecified error"}}) {
    FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&c](const Request& request) {
                             Reply reply = Reply::To(request);
                             reply.RCode(c.rcode);
                             // The SOA record in the authority section shows the response is
                             // filled in before the error is raised.
                             reply.authority = {SOARecord("example.test")};
                             return reply;
                           }));
    auto query = MakeQuery("www.example.test");
    TclDnsMessage response;
    auto resolver = MakeResolver(upstream.Entry());
    try {
      resolver->Resolve(*query, response);
      ADD_FAILURE() << "no error for rcode " << c.rcode;
    } catch (const EclDnsError& error) {
      EXPECT_EQ(error.ErrorCode(), c.rcode);
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(response.Header().ResponseCode(), c.rcode);
    ASSERT_EQ(response.NameServers().Count(), 1);
    EXPECT_EQ(response.NameServers().Items(0).RecordType(), DnsTypeSOA);
    EXPECT_EQ(upstream.RequestCount(), 1) << "an error reply is not followed";
  }
}

TEST(DnsQuery, MalformedAndOversizedRepliesFail) {
  // A matching reply that announces an answer it does not carry.
  FakeDnsServer cutShort("127.0.0.1", 0, [](const Request& request) {
    Reply reply = Reply::To(request);
    reply.answers = {ARecord(request.qname, "192.0.2.1")};
    test::Bytes bytes = reply.Encode();
    // Cutting 3 bytes leaves the header announcing one answer whose data is incomplete. Parsing
    // therefore runs past the end and fails with the size error below.
    bytes.resize(bytes.size() - 3);
    return std::vector<Outgoing>{{bytes, false}};
  });
  // A matching reply of about 1300 bytes, more than the 1232 bytes the query's OPT record
  // allows (a reply longer than that should have come truncated).
  FakeDnsServer tooLong("127.0.0.1", 0, [](const Request& request) {
    Reply reply = Reply::To(request);
    // Each record takes 18 name bytes, 10 fixed bytes and 36 data bytes, 64 in all. Twenty of them
    // make 1280 bytes, and with 12 header and 22 question bytes the datagram is 1314, above 1232.
    for (int i = 0; i < 20; ++i) {
      reply.answers.push_back(test::TXTRecord(request.qname, std::string(35, 'x')));
    }
    test::Bytes bytes = reply.Encode();
    EXPECT_GT(bytes.size(), 1232u);
    return std::vector<Outgoing>{{bytes, false}};
  });
  // A server without EDNS: its reply to the plain query is bounded by DatagramSize (512).
  FakeDnsServer tooLongWithoutEdns("127.0.0.1", 0, [](const Request& request) {
    Reply reply = Reply::To(request);
    // A query carrying OPT gets rcode 1, as from a server without EDNS. The oversized branch is
    // reached only by a later query without OPT, so the EMSGSIZE below shows the resolver sent
    // one.
    if (!test::FindOptRecords(request.raw).empty()) {
      return std::vector<Outgoing>{{reply.RCode(1).Encode(), false}};
    }
    // Here each record is 18 + 10 + 11 bytes, and 20 of them plus 34 bytes of header and question
    // make 814 bytes, above 512.
    for (int i = 0; i < 20; ++i) {
      reply.answers.push_back(test::TXTRecord(request.qname, std::string(10, 'x')));
    }
    test::Bytes bytes = reply.Encode();
    EXPECT_GT(bytes.size(), 512u);
    return std::vector<Outgoing>{{bytes, false}};
  });
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;

  auto resolver = MakeResolver(cutShort.Entry());
  try {
    resolver->Resolve(*query, response);
    ADD_FAILURE() << "cut-short reply accepted";
  } catch (const EclDnsError& error) {
    EXPECT_EQ(error.ErrorCode(), -1);
    EXPECT_STREQ(error.what(), "The size of the datagram is invalid");
  }

  // Both oversized replies surface as EMSGSIZE socket errors rather than as parse errors.
  for (const FakeDnsServer* upstream : {&tooLong, &tooLongWithoutEdns}) {
    resolver = MakeResolver(upstream->Entry());
    try {
      resolver->Resolve(*query, response);
      ADD_FAILURE() << "oversized reply accepted";
    } catch (const EclSocketError& error) {
      EXPECT_EQ(error.ErrorCode(), EMSGSIZE);
    }
  }
}

TEST(DnsQuery, UnreachableOrSilentServerFails) {
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;

  // The silent script never answers, so only the 300 ms time-out can end Resolve.
  FakeDnsServer silent("127.0.0.1", 0, test::Silent());
  auto resolver = MakeResolver(silent.Entry());
  resolver->SetTimeOut(300);
  try {
    resolver->Resolve(*query, response);
    ADD_FAILURE() << "no time-out";
  } catch (const EclSocketError& error) {
    EXPECT_EQ(error.ErrorCode(), -1);
  }

  // Nothing listens on this port, and any socket error is accepted.
  resolver = MakeResolver("127.0.0.1#" + std::to_string(ClosedPort()));
  EXPECT_THROW(resolver->Resolve(*query, response), EclSocketError);
}

TEST(DnsQuery, UpstreamEntryForms) {
  FakeDnsServer upstream("127.0.0.1", 0, AnswerWith("192.0.2.1"));
  auto query = MakeQuery("www.example.test");

  // "address#port" and, without '#', the Port property.
  for (const std::string& entry :
       {upstream.Entry(), std::string(" 127.0.0.1 # ") + std::to_string(upstream.Port())}) {
    TclDnsMessage response;
    // The second entry shows that spaces around the address and the '#' are tolerated.
    MakeResolver(entry)->Resolve(*query, response);
    EXPECT_EQ(test::FirstAddress(response), "192.0.2.1") << entry;
  }
  TclDnsMessage response;
  // With no '#' in the entry, the port comes from SetPort instead.
  auto resolver = MakeResolver("127.0.0.1");
  resolver->SetPort(upstream.Port());
  resolver->Resolve(*query, response);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.1");

  // An empty port, 0, a value above 65535, trailing characters and a minus sign are all rejected
  // with the same message.
  for (const char* bad :
       {"127.0.0.1#", "127.0.0.1#0", "127.0.0.1#65536", "127.0.0.1#53x", "127.0.0.1#-53"}) {
    try {
      MakeResolver(bad)->Resolve(*query, response);
      ADD_FAILURE() << bad;
    } catch (const EclSocketError& error) {
      EXPECT_STREQ(error.what(), "Invalid port number") << bad;
    }
  }
}

TEST(DnsQuery, AutodetectTriesTheSystemServersInOrder) {
  FakeDnsServer upstream("127.0.0.1", 0, AnswerWith("192.0.2.1"));
  // mkstemp creates a unique file by filling in the XXXXXX. The descriptor is closed at once
  // because ofstream writes the contents.
  char pattern[] = "/tmp/varnel-resolv-XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = pattern;
  const std::string dead = "127.0.0.1#" + std::to_string(ClosedPort());
  // The dead server is listed first, so a successful answer shows the resolver moved on to the
  // next nameserver line after the first one failed.
  std::ofstream(path) << "nameserver " << dead << "\nnameserver " << upstream.Entry() << "\n";

  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  TclDnsQuery resolver;
  resolver.SetResolvConfPath(path);
  resolver.Resolve(*query, response);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.1");
  // After autodetection, DnsServer holds the entry that answered.
  EXPECT_EQ(resolver.DnsServer(), upstream.Entry());
  EXPECT_EQ(resolver.Server(), upstream.Entry()) << "later calls skip autodetection";

  // Nothing works: the last candidate's own error reaches the caller.
  std::ofstream(path, std::ios::trunc) << "nameserver " << dead << "\n";
  // With only the dead entry listed, the exception comes from that candidate, and DnsServer stays
  // empty because none answered.
  TclDnsQuery failing;
  failing.SetResolvConfPath(path);
  failing.SetTimeOut(1000);
  EXPECT_THROW(failing.Resolve(*query, response), EclSocketError);
  EXPECT_EQ(failing.DnsServer(), "");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace varnel
