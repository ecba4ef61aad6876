// The upstream protocol of one exchange: the OPT record the resolver sends and the one it
// strips, servers that refuse EDNS, truncated replies asked again over TCP, error replies
// without a question, and the overall deadline of one resolution.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "platform/socket_error.h"
#include "resolver/dns_query.h"
#include "tests/resolver/fake_dns_server.h"
#include "tests/resolver/test_support.h"
#include "transport/tcp_client.h"

namespace varnel {
namespace {

using test::ARecord;
using test::Bytes;
using test::FakeDnsServer;
using test::MakeQuery;
using test::MakeResolver;
using test::NSRecord;
using test::OptWireRecord;
using test::Outgoing;
using test::Reply;
using test::Request;
using test::TXTRecord;

using Clock = std::chrono::steady_clock;

// Referral name servers are given here only by A glue, which carries no port, so these fakes are
// started on port 53. Where that bind fails, the test is skipped rather than failed.
#define START_ON_PORT_53(var, script)                                   \
  auto var = test::StartOnPort53(script);                               \
  if (!(var)) {                                                         \
    GTEST_SKIP() << "port 53 cannot be bound here (tests run as root)"; \
  }

bool HasOpt(const Request& request) {
  // The raw request is searched for OPT records. The scripts use this to tell the EDNS query from
  // the resolver's plain retry.
  return !test::FindOptRecords(request.raw).empty();
}

FakeDnsServer::Script AnswerWith(const std::string& address) {
  // The script answers every request with one A record for the name that was asked.
  return test::Answer([address](const Request& request) {
    Reply reply = Reply::To(request);
    reply.answers = {ARecord(request.qname, address)};
    return reply;
  });
}

// An answer of `count` TXT records of 200 bytes each: 30 make about 6.7 KB.
std::vector<test::WireRecord> BigTxtSet(const std::string& name, int count) {
  std::vector<test::WireRecord> records;
  records.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each text is the index, a colon and 196 'x' characters. The prefix lets a test check which
    // record ended up where; for example, item 29 starts with "29:".
    records.push_back(TXTRecord(name, std::to_string(i) + ":" + std::string(196, 'x')));
  }
  return records;
}

// Runs the resolution and returns the EclSocketError it raises (or fails the test).
EclSocketError FailureOf(TclDnsQuery& resolver, const TclDnsMessage& query,
                         TclDnsMessage& response) {
  try {
    resolver.Resolve(query, response);
  } catch (const EclSocketError& error) {
    // The error is returned by value so that callers can compare its code and text.
    return error;
  }
  // When nothing is thrown, the test is marked failed. An error with empty text and code 0 is
  // returned so the caller's checks still run and report.
  ADD_FAILURE() << "the resolution did not fail";
  return EclSocketError("", 0);
}

TEST(Upstream, QueriesCarryOurOptRecordAndRepliesLoseTheirs) {
  FakeDnsServer upstream(
      "127.0.0.1", 0, test::Answer([](const Request& request) {
        Reply reply = Reply::To(request);
        reply.answers = {ARecord(request.qname, "192.0.2.1")};
        // The upstream reply carries both a glue A record and its own OPT record with payload
        // 4096. Only the OPT record may be dropped.
        reply.additional = {ARecord("ns.example.test", "192.0.2.53"), OptWireRecord(4096)};
        return reply;
      }));
  // A query that holds an OPT record of its own (as a client's may): it is not passed on.
  auto query = MakeQuery("www.example.test");
  auto clientOpt = std::make_unique<TclDnsRecord>();
  // A client OPT record: type 41, with the class field holding a payload size of 512.
  clientOpt->SetRecordType(41);
  clientOpt->SetRecordClass(static_cast<TclDnsRecordClass>(512));
  query->AdditionalRecords().Add(std::move(clientOpt));
  TclDnsMessage response;
  MakeResolver(upstream.Entry())->Resolve(*query, response);

  ASSERT_EQ(upstream.RequestCount(), 1);
  const Request sent = upstream.Requests()[0];
  // Only the resolver's own OPT record may reach the upstream. Its payload 1232 matches the bytes
  // AppendOptRecord writes, and the client's 512 is gone.
  const auto opts = test::FindOptRecords(sent.raw);
  ASSERT_EQ(opts.size(), 1u) << "exactly one OPT record, ours";
  EXPECT_EQ(opts[0].owner, "");
  EXPECT_EQ(opts[0].payloadSize, 1232);
  EXPECT_EQ(opts[0].extendedCode, 0);
  EXPECT_EQ(opts[0].version, 0);
  EXPECT_EQ(opts[0].flags, 0) << "DO clear";
  EXPECT_TRUE(opts[0].options.empty());
  // ARCOUNT is read big-endian from bytes 10 and 11. A value of 1 shows the client's record was
  // dropped, not just joined by a second one.
  EXPECT_EQ(sent.raw[10] << 8 | sent.raw[11], 1) << "ARCOUNT counts it";

  EXPECT_EQ(test::FirstAddress(response), "192.0.2.1");
  ASSERT_EQ(response.AdditionalRecords().Count(), 1) << "the upstream's OPT is stripped";
  EXPECT_EQ(response.AdditionalRecords().Items(0).RecordType(), DnsTypeA);
  // The header's additional count is brought in line with the one record left after stripping.
  EXPECT_EQ(response.Header().AdditionalCount(), 1);
  // The resolver does not alter the query it is given.
  EXPECT_EQ(query->AdditionalRecords().Count(), 1) << "the caller's message is unchanged";
}

TEST(Upstream, RepliesUpToThePayloadSizeArriveWholeOverUdp) {
  // About 1.1 KB: over the classic 512 bytes, under the advertised 1232.
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([](const Request& request) {
                           Reply reply = Reply::To(request);
                           // Five records of about 200 bytes give roughly 1.1 KB with the header
                           // and question.
                           reply.answers = BigTxtSet(request.qname, 5);
                           return reply;
                         }));
  auto query = MakeQuery("big.example.test", DnsTypeTXT);
  TclDnsMessage response;
  MakeResolver(upstream.Entry())->Resolve(*query, response);
  EXPECT_EQ(response.Answers().Count(), 5);
  // One request means no TCP retry was needed. The reply above 512 bytes was taken whole over UDP.
  EXPECT_EQ(upstream.RequestCount(), 1);
}

TEST(Upstream, AServerThatRefusesEdnsIsAskedOnceMoreWithoutIt) {
  struct Case {
    const char* what;
    std::function<void(Reply&)> refuse;
  };
  const std::vector<Case> cases = {
      {"FORMERR", [](Reply& r) { r.RCode(1); }},
      {"FORMERR without question", [](Reply& r) { r.RCode(1).hasQuestion = false; }},
      {"NOTIMP", [](Reply& r) { r.RCode(4); }},
      {"BADVERS (extended code 16)", [](Reply& r) { r.additional = {OptWireRecord(1232, 1)}; }},
  };
  for (const Case& c : cases) {
    // The server refuses only requests that carry an OPT record, so only the plain retry gets an
    // answer. c is captured by reference and outlives the server of each iteration.
    FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&c](const Request& request) {
                             Reply reply = Reply::To(request);
                             if (HasOpt(request)) {
                               c.refuse(reply);
                             } else {
                               reply.answers = {ARecord(request.qname, "192.0.2.2")};
                             }
                             return reply;
                           }));
    auto query = MakeQuery("www.example.test");
    TclDnsMessage response;
    ASSERT_NO_THROW(MakeResolver(upstream.Entry())->Resolve(*query, response)) << c.what;
    EXPECT_EQ(test::FirstAddress(response), "192.0.2.2") << c.what;
    const auto asked = upstream.Requests();
    // Exactly two requests are expected: the EDNS query, then one plain retry with ARCOUNT 0 for
    // the same name. The retry is sent from another source port.
    ASSERT_EQ(asked.size(), 2u) << c.what;
    EXPECT_TRUE(HasOpt(asked[0])) << c.what;
    EXPECT_FALSE(HasOpt(asked[1])) << c.what;
    EXPECT_EQ(asked[1].raw[10] << 8 | asked[1].raw[11], 0) << c.what;
    EXPECT_EQ(asked[1].qname, asked[0].qname) << c.what;
    EXPECT_NE(asked[1].sourcePort, asked[0].sourcePort) << "a fresh socket: " << c.what;
  }

  // Refusing the plain query too: the second answer's error is the server's, and only one
  // retry is made.
  FakeDnsServer formerr("127.0.0.1", 0, test::Answer([](const Request& request) {
                          return Reply::To(request).RCode(1);
                        }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  // This server sends FORMERR to both forms of the query. The plain query's FORMERR is reported as
  // the server's answer, after two requests and no third.
  auto resolver = MakeResolver(formerr.Entry());
  EXPECT_THROW(resolver->Resolve(*query, response), EclDnsError);
  EXPECT_EQ(formerr.RequestCount(), 2);
  // Other error codes are the server's answer to the question, not to EDNS: no retry.
  FakeDnsServer refused("127.0.0.1", 0, test::Answer([](const Request& request) {
                          return Reply::To(request).RCode(5);
                        }));
  // REFUSED (5) is an answer to the question, so the resolver makes only the one request.
  resolver = MakeResolver(refused.Entry());
  EXPECT_THROW(resolver->Resolve(*query, response), EclDnsError);
  EXPECT_EQ(refused.RequestCount(), 1);
}

TEST(Upstream, ATruncatedReplyIsAskedAgainOverTcpAndOnlyTheWholeAnswerIsUsed) {
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([](const Request& request) {
                           // Truncated, with a partial answer that must not be used.
                           Reply reply = Reply::To(request);
                           // 0x0200 is the TC bit in the 16-bit flags. The two records that follow
                           // are a partial answer.
                           reply.flags |= 0x0200;
                           reply.answers = BigTxtSet(request.qname, 2);
                           return reply;
                         }));
  upstream.ServeTcp([](const Request& request) {
    Reply reply = Reply::To(request);
    reply.answers = BigTxtSet(request.qname, 30);
    reply.additional = {OptWireRecord()};
    // A copy under another identifier, with one record only. It is sent first on the stream so the
    // resolver must skip it by identifier.
    Reply stale = reply;
    stale.id ^= 0x0101;  // not ours: skipped on the stream
    stale.answers.resize(1);
    return std::vector<Bytes>{stale.Encode(), reply.Encode()};
  });
  auto query = MakeQuery("big.example.test", DnsTypeTXT);
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->Resolve(*query, response);

  // One UDP request and one TCP request: the truncated reply led to exactly one TCP retry.
  ASSERT_EQ(upstream.RequestCount(), 1);
  ASSERT_EQ(upstream.TcpRequests().size(), 1u);
  const Request overUdp = upstream.Requests()[0];
  const Request overTcp = upstream.TcpRequests()[0];
  // The TCP query is byte for byte the UDP one, so the identifier check on the stream applies to
  // the same value.
  EXPECT_EQ(overTcp.raw, overUdp.raw) << "the same query, identifier included";
  // Thirty records with the last starting "29:" come only from the full TCP answer. Neither the
  // partial UDP answer nor the stale message qualifies.
  ASSERT_EQ(response.Answers().Count(), 30) << "the whole answer, none of the partial one";
  EXPECT_EQ(dynamic_cast<const TclDnsTXTRecord&>(response.Answers().Items(29)).Text().substr(0, 3),
            "29:");
  EXPECT_FALSE(response.Header().IsTruncated());
  // The TCP reply's OPT record is stripped, just as over UDP, leaving no additional records.
  EXPECT_EQ(response.AdditionalRecords().Count(), 0);
}

TEST(Upstream, WhenTheTcpRetryFailsTheServerHasFailed) {
  const auto truncated = test::Answer([](const Request& request) {
    Reply reply = Reply::To(request);
    reply.flags |= 0x0200;
    reply.answers = {ARecord(request.qname, "10.66.6.6")};
    return reply;
  });
  struct Case {
    const char* what;
    std::function<void(FakeDnsServer&)> tcp;
    int errorCode;
  };
  // Each way TCP can fail has its own error code. No ServeTcp call means the connection is
  // refused. An empty list means the stream closes with no reply. A TC bit again over TCP gives
  // DnsErrorInvalidSize.
  const std::vector<Case> cases = {
      {"TCP refused", [](FakeDnsServer&) {}, ECONNREFUSED},
      {"closed without a reply",
       [](FakeDnsServer& s) { s.ServeTcp([](const Request&) { return std::vector<Bytes>{}; }); },
       kSocketConnectionClosed},
      {"truncated again over TCP",
       [](FakeDnsServer& s) {
         s.ServeTcp([](const Request& request) {
           Reply reply = Reply::To(request);
           reply.flags |= 0x0200;
           return std::vector<Bytes>{reply.Encode()};
         });
       },
       DnsErrorInvalidSize},
  };
  for (const Case& c : cases) {
    FakeDnsServer upstream("127.0.0.1", 0, truncated);
    c.tcp(upstream);
    auto query = MakeQuery("www.example.test");
    TclDnsMessage response;
    auto resolver = MakeResolver(upstream.Entry());
    EXPECT_EQ(FailureOf(*resolver, *query, response).ErrorCode(), c.errorCode) << c.what;
    EXPECT_EQ(response.Answers().Count(), 0) << "nothing of the truncated reply: " << c.what;
  }
}

TEST(Referrals, ATruncatingNameServerWithoutTcpIsSkipped) {
  START_ON_PORT_53(truncating, test::Answer([](const Request& request) {
                     Reply reply = Reply::To(request);
                     reply.flags |= 0x0200;
                     reply.answers = {ARecord(request.qname, "10.66.6.6")};
                     return reply;
                   }));
  START_ON_PORT_53(good, AnswerWith("192.0.2.5"));
  // The referral names two servers. ns1's glue points at the truncating fake, which serves no TCP,
  // and ns2's glue points at the good one. The referral is captured by reference so the script can
  // read their addresses.
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           reply.authority = {NSRecord("example.test", "ns1.example.test"),
                                              NSRecord("example.test", "ns2.example.test")};
                           reply.additional = {ARecord("ns1.example.test", truncating->Address()),
                                               ARecord("ns2.example.test", good->Address())};
                           return reply;
                         }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  MakeResolver(upstream.Entry())->Resolve(*query, response);
  // The truncating server was asked once. Its failed TCP retry did not stop the resolver from
  // moving on to ns2.
  EXPECT_EQ(truncating->RequestCount(), 1);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.5");
}

TEST(Upstream, AnErrorReplyWithoutQuestionFailsTheServerAtOnce) {
  // TimeOut is long: waiting for it instead of failing at once would show as a time-out.
  for (int code : {2, 3, 5}) {
    FakeDnsServer upstream("127.0.0.1", 0, test::Answer([code](const Request& request) {
                             Reply reply = Reply::To(request);
                             reply.hasQuestion = false;
                             reply.authority = {test::SOARecord("example.test")};
                             return reply.RCode(code);
                           }));
    auto query = MakeQuery("www.example.test");
    TclDnsMessage response;
    auto resolver = MakeResolver(upstream.Entry());
    // A TimeOut of 20000 ms is long enough that a failure under the 10-second check can only come
    // from rejecting the reply at once.
    resolver->SetTimeOut(20000);
    const auto started = Clock::now();
    try {
      resolver->Resolve(*query, response);
      ADD_FAILURE() << "accepted, code " << code;
    } catch (const EclDnsError&) {
      ADD_FAILURE() << "parsed as an answer, code " << code;
    } catch (const EclSocketError& error) {
      // The expected failure is an EclSocketError whose code is the reply's response code and
      // whose text is EclDnsError's message for that code.
      EXPECT_EQ(error.ErrorCode(), code);
      EXPECT_EQ(error.what(), EclDnsError::GetMessageText(code));
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << "code " << code;
    EXPECT_EQ(test::RecordCount(response), 0) << "nothing of it is used, code " << code;
  }

  // The same without our identifier is not a reply at all.
  FakeDnsServer forged("127.0.0.1", 0, test::Answer([](const Request& request) {
                         Reply reply = Reply::To(request);
                         // Flipping the low byte of the identifier makes the questionless reply
                         // unmatched. The resolver keeps waiting and fails only at its 300 ms
                         // TimeOut, with code -1.
                         reply.id ^= 0x00FF;
                         reply.hasQuestion = false;
                         return reply.RCode(5);
                       }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(forged.Entry());
  resolver->SetTimeOut(300);
  const EclSocketError error = FailureOf(*resolver, *query, response);
  EXPECT_EQ(error.ErrorCode(), -1);
  EXPECT_STREQ(error.what(), "Timeout error occured");
}

TEST(Referrals, AQuestionlessRefusalMovesToTheNextNameServerAtOnce) {
  START_ON_PORT_53(refusing, test::Answer([](const Request& request) {
                     Reply reply = Reply::To(request);
                     reply.hasQuestion = false;
                     return reply.RCode(5);
                   }));
  START_ON_PORT_53(good, AnswerWith("192.0.2.6"));
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           reply.authority = {NSRecord("example.test", "ns1.example.test"),
                                              NSRecord("example.test", "ns2.example.test")};
                           reply.additional = {ARecord("ns1.example.test", refusing->Address()),
                                               ARecord("ns2.example.test", good->Address())};
                           return reply;
                         }));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  resolver->SetTimeOut(20000);
  const auto started = Clock::now();
  resolver->Resolve(*query, response);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(refusing->RequestCount(), 1);
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.6");
}

TEST(Deadline, AReferralToManyUnreachableHostsEndsAtTheOverallDeadline) {
  START_ON_PORT_53(silent, test::Silent());
  // Twelve name servers, all with glue to an address that never answers.
  FakeDnsServer upstream("127.0.0.1", 0, test::Answer([&](const Request& request) {
                           Reply reply = Reply::To(request);
                           // All twelve glue records lead to the same silent address, so every
                           // exchange waits a full TimeOut.
                           for (int i = 0; i < 12; ++i) {
                             const std::string host = "ns" + std::to_string(i) + ".example.test";
                             reply.authority.push_back(NSRecord("example.test", host));
                             reply.additional.push_back(ARecord(host, silent->Address()));
                           }
                           return reply;
                         }));
  FakeDnsServer second("127.0.0.1", 0, AnswerWith("192.0.2.7"));
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  auto resolver = MakeResolver(upstream.Entry());
  // With a TimeOut of 300 ms, the overall deadline covers kResolutionTimeOuts of them. Each silent
  // exchange uses one, so at most that many plus one can start.
  resolver->SetTimeOut(300);

  try {
    resolver->Resolve(*query, response);
    ADD_FAILURE() << "the referral was taken as the result";
  } catch (const EclResolutionTimeout& error) {
    EXPECT_EQ(error.ErrorCode(), -1);
  }
  // Each silent exchange costs one TimeOut: the deadline of three lets at most four start.
  EXPECT_LE(silent->RequestCount(), TclDnsQuery::kResolutionTimeOuts + 1);
  EXPECT_GE(silent->RequestCount(), 1);
  // Referral name servers do not replace the configured upstream entry.
  EXPECT_EQ(resolver->Server(), upstream.Entry());

  // The deadline holds for the whole resolution: a further upstream entry tried through the
  // same client (as the server engine does) fails at once, without traffic.
  resolver->SetServer(second.Entry());
  // The deadline from the last resolution is still in force, so this call fails before sending
  // anything to the second server.
  EXPECT_THROW(resolver->Resolve(*query, response), EclResolutionTimeout);
  EXPECT_EQ(second.RequestCount(), 0);

  // A new resolution has a deadline of its own.
  resolver->StartResolution();
  EXPECT_NO_THROW(resolver->Resolve(*query, response));
  EXPECT_EQ(test::FirstAddress(response), "192.0.2.7");
}

TEST(Deadline, StartsAtTheFirstResolveAndClearEndsTheResolution) {
  FakeDnsServer upstream("127.0.0.1", 0, AnswerWith("192.0.2.8"));
  TclDnsQuery resolver;
  // No deadline exists before the first Resolve.
  EXPECT_FALSE(resolver.ResolutionDeadline());
  resolver.SetServer(upstream.Entry());
  resolver.SetAutodetectServer(false);
  resolver.SetTimeOut(1000);
  const auto before = Clock::now();
  auto query = MakeQuery("www.example.test");
  TclDnsMessage response;
  resolver.Resolve(*query, response);
  ASSERT_TRUE(resolver.ResolutionDeadline());
  // A TimeOut of 1000 ms gives a deadline 3000 ms after the first Resolve. The two bounds bracket
  // the moment it was taken.
  EXPECT_GE(*resolver.ResolutionDeadline(), before + std::chrono::milliseconds(3000));
  EXPECT_LE(*resolver.ResolutionDeadline(), Clock::now() + std::chrono::milliseconds(3000));
  resolver.Clear();
  EXPECT_FALSE(resolver.ResolutionDeadline());
  // The convenience lookups start with Clear: each is a resolution of its own.
  EXPECT_NE(resolver.ResolveIP("www.example.test"), nullptr);
  EXPECT_TRUE(resolver.ResolutionDeadline());
}

}  // namespace
}  // namespace varnel
