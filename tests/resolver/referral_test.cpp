// Following referrals: glue, glue-less name servers, the level limit, failing name servers
// and the bound on nested name-server lookups. Referral targets listen on port 53 of random
// loopback addresses; those tests are skipped where port 53 cannot be bound.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "dnsmessage/dns_message.h"
#include "platform/socket_error.h"
#include "resolver/dns_query.h"
#include "tests/resolver/fake_dns_server.h"
#include "tests/resolver/test_support.h"

namespace varnel {
namespace {

using test::ARecord;
using test::FakeDnsServer;
using test::MakeQuery;
using test::MakeResolver;
using test::NSRecord;
using test::Reply;
using test::Request;

// Declares var from StartOnPort53 and skips the test when it returns nullptr. GTEST_SKIP returns
// from the enclosing function, so the macro belongs directly in a TEST body.
#define START_ON_PORT_53(var, script)                                   \
  auto var = test::StartOnPort53(script);                               \
  if (!(var)) {                                                         \
    GTEST_SKIP() << "port 53 cannot be bound here (tests run as root)"; \
  }

FakeDnsServer::Script AnswerWith(const std::string& address) {
  return test::Answer([address](const Request& request) {
    Reply reply = Reply::To(request);
    reply.flags |= 0x0400;
    reply.answers = {ARecord(request.qname, address)};
    return reply;
  });
}

// A referral for example.test naming `hosts`, with glue for those that have an address.
FakeDnsServer::Script Referral(std::vector<std::pair<std::string, std::string>> hosts) {
  // Gives no answers, only authority records: the SOA first, then one NS per host, with a glue A
  // record when an address is given. Three hosts thus give four authority records and up to three
  // additional ones.
  return test::Answer([hosts](const Request& request) {
    Reply reply = Reply::To(request);
    reply.authority.push_back(test::SOARecord("example.test"));  // not an NS: passed over
    for (const auto& [host, address] : hosts) {
      reply.authority.push_back(NSRecord("example.test", host));
      if (!address.empty()) {
        reply.additional.push_back(ARecord(host, address));
      }
    }
    return reply;
  });
}

// The reply holds an answer next to an NS record with glue. The answer is taken as it stands, the
// glue target is never asked, and the authority record stays in the response.
TEST(Referrals, AnAnswerEndsTheChase) {
  START_ON_PORT_53(glueTarget, AnswerWith("192.0.2.99"));
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           reply.answers = {ARecord(request.qname, "192.0.2.1")};
                           reply.authority = {NSRecord("example.test", "ns1.example.test")};
                           reply.additional = {ARecord("ns1.example.test", glueTarget->Address())};
                           return reply;
                         }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  MakeResolver(upstream.Entry())->Resolve(*query, response);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.1");
  EXPECT_EQ(response.NameServers().Count(), 1);
  EXPECT_EQ(upstream.RequestCount(), 1);
  EXPECT_EQ(glueTarget->RequestCount(), 0);
}

TEST(Referrals, GlueAddressGetsTheSameQuestionWithItsOwnIdentifier) {
  START_ON_PORT_53(target, AnswerWith("192.0.2.7"));
  FakeDnsServer referring("127.0.0.1", 0, Referral({{"ns1.example.test", target->Address()}}));
  auto query = MakeQuery("www.example.test", DnsTypeA, 0x2222);
  TclDnsMessage response;
  auto resolver = MakeResolver(referring.Entry());
  resolver->Resolve(*query, response);

  ASSERT_EQ(referring.RequestCount(), 1);
  ASSERT_EQ(target->RequestCount(), 1);
  const Request first = referring.Requests()[0];
  const Request second = target->Requests()[0];
  EXPECT_EQ(second.qname, first.qname);
  EXPECT_EQ(second.qtype, first.qtype);
  EXPECT_EQ(second.qclass, first.qclass);
  // The descent sends the same flags as the first query, so the RD bit is carried over.
  EXPECT_EQ(second.flags, first.flags) << "same flags, RD included";
  EXPECT_NE(second.sourcePort, first.sourcePort) << "a fresh socket for each exchange";

  // The final reply replaces the referral entirely, header included.
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.7");
  EXPECT_TRUE(response.Header().IsAuthoritativeAnswer());
  // The ID is the one the resolver put in its query to the target, not the 0x2222 of the caller's
  // query.
  EXPECT_EQ(response.Header().ID(), second.id);
  EXPECT_EQ(response.NameServers().Count(), 0);
  EXPECT_EQ(response.AdditionalRecords().Count(), 0);
  EXPECT_EQ(resolver->Server(), referring.Entry()) << "Server restored after the chase";
}

TEST(Referrals, GlueNamesIgnoreLetterCase) {
  START_ON_PORT_53(target, AnswerWith("192.0.2.8"));
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           reply.authority = {NSRecord("example.test", "ns1.example.test")};
                           // The glue owner differs from the NS host only in letter case and still
                           // supplies the address.
                           reply.additional = {ARecord("NS1.EXAMPLE.test", target->Address())};
                           return reply;
                         }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  MakeResolver(upstream.Entry())->Resolve(*query, response);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.8");
}

// The NS host has no glue. Its A record (type 1) is asked, with RD, of the server that sent the
// referral. The original MX question (type 15) then goes to the address found, on port 53.
TEST(Referrals, NameServerWithoutGlueIsLookedUpAtTheReferringServer) {
  START_ON_PORT_53(target, AnswerWith("192.0.2.9"));
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           if (request.qname == "ns.other.test") {
                             reply.answers = {ARecord("ns.other.test", target->Address())};
                           } else {
                             reply.authority = {NSRecord("example.test", "ns.other.test")};
                           }
                           return reply;
                         }));
  auto query = MakeQuery("www.example.test", DnsTypeMX);
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->Resolve(*query, response);

  const auto asked = upstream.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].qname, "www.example.test");
  EXPECT_EQ(asked[1].qname, "ns.other.test");
  EXPECT_EQ(asked[1].qtype, 1);
  EXPECT_EQ(asked[1].flags & 0x0100, 0x0100) << "IsRecursiveDesired";
  ASSERT_EQ(target->RequestCount(), 1);
  EXPECT_EQ(target->Requests()[0].qname, "www.example.test");
  EXPECT_EQ(target->Requests()[0].qtype, 15);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.9");
  EXPECT_EQ(resolver->Server(), upstream.Entry());
}

// The silent server gets one query and runs into the 400 ms timeout. The later lookup of ns2 must
// then go to upstream, the server that sent the referral.
TEST(Referrals, LaterHostWithoutGlueIsLookedUpAtTheReferringServerAfterAFailedDescent) {
  // The first name server's glue address never answers; the second comes without glue and
  // must be looked up where the referral came from, not at the server that just failed.
  START_ON_PORT_53(silent, test::Silent());
  START_ON_PORT_53(target, AnswerWith("192.0.2.11"));
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           if (request.qname == "ns2.other.test") {
                             reply.answers = {ARecord("ns2.other.test", target->Address())};
                           } else {
                             reply.authority = {NSRecord("example.test", "ns1.example.test"),
                                                NSRecord("example.test", "ns2.other.test")};
                             reply.additional = {ARecord("ns1.example.test", silent->Address())};
                           }
                           return reply;
                         }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->SetTimeOut(400);
  resolver->Resolve(*query, response);

  EXPECT_EQ(silent->RequestCount(), 1) << "only the descent itself reached the silent server";
  const auto asked = upstream.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].qname, "ns2.other.test");
  EXPECT_EQ(target->RequestCount(), 1);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.11");
  EXPECT_EQ(resolver->Server(), upstream.Entry());
}

// With no descent allowed, the referral has no answers to keep, so the response ends empty with
// code 0. The glue address is never asked.
TEST(Referrals, LevelLimitEndsWithAnEmptyMessage) {
  // MaxRecursiveQueries 0: the first reply stays only when it has answers.
  FakeDnsServer referring("127.0.0.1", 0, Referral({{"ns1.example.test", "127.0.0.1"}}));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(referring.Entry());
  resolver->SetMaxRecursiveQueries(0);
  resolver->Resolve(*query, response);
  EXPECT_EQ(test::RecordCount(response), 0);
  EXPECT_EQ(response.Header().ResponseCode(), 0);
  EXPECT_EQ(referring.RequestCount(), 1);
}

TEST(Referrals, ChainNeedingASixthServerEndsEmpty) {
  // A server that refers every question to itself: levels 1 to 4 ask it, level 5 is beyond.
  START_ON_PORT_53(loop, test::Answer([](const Request& request) {
                     Reply reply = Reply::To(request);
                     reply.authority = {NSRecord("example.test", "ns.loop.test")};
                     reply.additional = {ARecord("ns.loop.test", request.serverAddress)};
                     return reply;
                   }));
  FakeDnsServer upstream("127.0.0.1", 0, Referral({{"ns.loop.test", loop->Address()}}));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->Resolve(*query, response);
  EXPECT_EQ(upstream.RequestCount(), 1);
  EXPECT_EQ(loop->RequestCount(), 4);
  EXPECT_EQ(test::RecordCount(response), 0);
}

// Name servers are tried in NS order: the silent one times out after 400 ms, the failing one
// answers SERVFAIL, and the third gives the answer. Each is asked exactly once.
TEST(Referrals, FailingNameServersAreSkipped) {
  START_ON_PORT_53(silent, test::Silent());
  // RCode(2) replaces the low four bits of the flags, so 0x8180 becomes 0x8182.
  START_ON_PORT_53(
      failing, test::Answer([](const Request& request) { return Reply::To(request).RCode(2); }));
  START_ON_PORT_53(good, AnswerWith("192.0.2.5"));
  FakeDnsServer upstream("127.0.0.1", 0,
                         Referral({{"ns1.example.test", silent->Address()},
                                   {"ns2.example.test", failing->Address()},
                                   {"ns3.example.test", good->Address()}}));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->SetTimeOut(400);
  resolver->Resolve(*query, response);
  EXPECT_EQ(silent->RequestCount(), 1);
  EXPECT_EQ(failing->RequestCount(), 1);
  EXPECT_EQ(good->RequestCount(), 1);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.5");
}

// Neither name server gives a usable answer. No exception is raised, and the response is
// upstream's original referral: it carries upstream's query ID, its two glue records and its three
// authority records.
TEST(Referrals, WhenEveryNameServerFailsTheReferralIsTheResult) {
  START_ON_PORT_53(silent, test::Silent());
  START_ON_PORT_53(
      failing, test::Answer([](const Request& request) { return Reply::To(request).RCode(2); }));
  FakeDnsServer upstream("127.0.0.1", 0,
                         Referral({{"ns1.example.test", silent->Address()},
                                   {"ns2.example.test", failing->Address()}}));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->SetTimeOut(400);
  EXPECT_NO_THROW(resolver->Resolve(*query, response));
  EXPECT_EQ(response.Answers().Count(), 0);
  EXPECT_EQ(response.NameServers().Count(), 3);  // SOA and the two NS records
  EXPECT_EQ(response.AdditionalRecords().Count(), 2);
  EXPECT_EQ(response.Header().ID(), upstream.Requests()[0].id);
}

// With SetUseRecursiveQueries(false) the referral comes back as it is: the SOA and one NS make two
// authority records, plus one glue record.
TEST(Referrals, FollowedOnlyWhenAskedTo) {
  FakeDnsServer upstream("127.0.0.1", 0, Referral({{"ns1.example.test", "127.0.0.1"}}));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->SetUseRecursiveQueries(false);
  resolver->Resolve(*query, response);
  EXPECT_EQ(upstream.RequestCount(), 1);
  EXPECT_EQ(response.NameServers().Count(), 2);
  EXPECT_EQ(response.AdditionalRecords().Count(), 1);
}

TEST(Referrals, NestedNameServerLookupsAreBounded) {
  // Two zones whose name servers lie in each other, without glue: every lookup of one name
  // server needs a lookup of the other.
  FakeDnsServer upstream(
      "127.0.0.1", 0, test::Answer([](const Request& request) {
        Reply reply = Reply::To(request);
        const bool inA = request.qname == "ns.a.test";
        reply.authority = {NSRecord(inA ? "a.test" : "b.test", inA ? "ns.b.test" : "ns.a.test")};
        return reply;
      }));
  auto query = MakeQuery("www.b.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  EXPECT_NO_THROW(resolver->Resolve(*query, response));
  // The question itself, then one lookup per allowed nesting level.
  EXPECT_EQ(upstream.RequestCount(), 1 + TclDnsQuery::kMaxNameServerLookupDepth);
  // The result is the first referral, whose single NS record names ns.a.test.
  ASSERT_EQ(response.NameServers().Count(), 1);
  EXPECT_EQ(dynamic_cast<const TclDnsNSRecord&>(response.NameServers().Items(0)).NameServer(),
            "ns.a.test");
  EXPECT_EQ(resolver->Server(), upstream.Entry());
}

TEST(Referrals, ExchangesOfOneResolutionAreBounded) {
  // Every reply is a referral to ten hosts without glue. Each of their lookups meets the
  // same referral, so without a budget the nested lookups alone would make 1111 exchanges.
  std::atomic<int> serial{0};
  FakeDnsServer upstream(
      "127.0.0.1", 0, test::Answer([&](const Request& request) {
        Reply reply = Reply::To(request);
        const std::string zone = "z" + std::to_string(serial++) + ".test";
        for (int i = 0; i < 10; ++i) {
          reply.authority.push_back(NSRecord(zone, "ns" + std::to_string(i) + "." + zone));
        }
        return reply;
      }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  EXPECT_NO_THROW(resolver->Resolve(*query, response));
  // The upstream count equals the budget exactly, so the first exchange counts toward it too.
  EXPECT_EQ(upstream.RequestCount(), TclDnsQuery::kMaxExchangesPerResolve);
  EXPECT_EQ(response.NameServers().Count(), 10) << "the referral itself is the result";
  EXPECT_EQ(resolver->Server(), upstream.Entry());

  // The budget belongs to one resolution: the next one starts afresh.
  EXPECT_NO_THROW(resolver->Resolve(*query, response));
  // After the second resolution the total is exactly twice the budget.
  EXPECT_EQ(upstream.RequestCount(), 2 * TclDnsQuery::kMaxExchangesPerResolve);
}

}  // namespace
}  // namespace varnel
