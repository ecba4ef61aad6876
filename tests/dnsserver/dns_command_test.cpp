// What goes into a response: handed zones (authority, glue, aliases, referrals), the cache and
// upstream servers, through in-memory event handlers and scripted upstream servers on loopback.

#include <gtest/gtest.h>
#include <algorithm>

#include "test_support.h"

namespace varnel::test {
namespace {

using Texts = std::vector<std::string>;

struct Answer {
  int rcode = -1;
  bool authoritative = false;
  Texts answers, authority, additional;
};

class DnsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone with SOA, two name servers (ns1 with two addresses), mail, aliases and loops.
    const std::string z = "example.test";
    store.AddZoneRecord(z, SOA(z, "ns1.example.test"));
    store.AddZoneRecord(z, NS(z, "ns1.example.test"));
    store.AddZoneRecord(z, NS(z, "ns2.example.test"));
    store.AddZoneRecord(z, A("ns1.example.test", "10.0.0.1"));
    store.AddZoneRecord(z, A("ns1.example.test", "10.0.0.11"));
    store.AddZoneRecord(z, A("ns2.example.test", "10.0.0.2"));
    store.AddZoneRecord(z, A("www.example.test", "10.0.0.80"));
    store.AddZoneRecord(z, MX(z, 10, "mail.example.test"));
    store.AddZoneRecord(z, A("mail.example.test", "10.0.0.25"));
    store.AddZoneRecord(z, CNAME("alias.example.test", "web.example.test"));
    store.AddZoneRecord(z, A("web.example.test", "10.0.0.81"));
    store.AddZoneRecord(z, A("web.example.test", "10.0.0.82"));
    store.AddZoneRecord(z, CNAME("chain.example.test", "alias.example.test"));
    store.AddZoneRecord(z, CNAME("out.example.test", "www.elsewhere.test"));
    store.AddZoneRecord(z, CNAME("loop1.example.test", "loop2.example.test"));
    store.AddZoneRecord(z, CNAME("loop2.example.test", "loop1.example.test"));
    store.AddZoneRecord(z, CNAME("self.example.test", "SELF.Example.Test"));
    store.AddZoneRecord(z, TXT("txt.example.test", "hello"));
    store.AddZoneRecord(z, CNAME("twice.example.test", "web.example.test"));
    store.AddZoneRecord(z, CNAME("twice.example.test", "www.example.test"));
    // A second zone whose name server is named by two NS records.
    store.AddZoneRecord("dup.test", SOA("dup.test", "ns.dup.test"));
    store.AddZoneRecord("dup.test", NS("dup.test", "ns.dup.test"));
    store.AddZoneRecord("dup.test", NS("other.dup.test", "ns.dup.test"));
    store.AddZoneRecord("dup.test", A("ns.dup.test", "10.0.2.1"));
    store.AddZoneRecord("dup.test", A("www.dup.test", "10.0.2.80"));
    store.AddZoneRecord("dup.test", PTR("ptr.dup.test", "www.dup.test"));
    // A delegation: NS records and glue, no SOA.
    store.AddZoneRecord("sub.test", NS("sub.test", "ns.sub.test"));
    store.AddZoneRecord("sub.test", A("ns.sub.test", "10.0.1.1"));
    store.AddZoneRecord("sub.test", A("www.sub.test", "10.0.1.80"));
    // Neither SOA nor NS.
    store.AddZoneRecord("bare.test", TXT("bare.test", "no soa"));
    store.Attach(server);
    server.SetRootNameServers({});
  }

  // The server's port; the server starts at the first question, once a test has set its
  // events.
  int Port() {
    if (!server.Active()) {
      StartOnLoopback(server);
    }
    return server.Port();
  }

  Answer Ask(const std::string& name, int type, bool expectReply = true) {
    UdpClient client(Port());
    client.Send(BuildQuery(name, type));
    auto reply = client.Receive();
    Answer answer;
    if (!reply) {
      EXPECT_FALSE(expectReply) << "no reply for " << name;
      return answer;
    }
    ParsedMessage response(*reply);
    answer.rcode = response.Header().ResponseCode();
    answer.authoritative = response.Header().IsAuthoritativeAnswer();
    answer.answers = SectionText(response.Answers());
    answer.authority = SectionText(response.NameServers());
    answer.additional = SectionText(response.AdditionalRecords());
    return answer;
  }

  static std::vector<std::unique_ptr<TclDnsRecord>> One(std::unique_ptr<TclDnsRecord> record) {
    std::vector<std::unique_ptr<TclDnsRecord>> records;
    records.push_back(std::move(record));
    return records;
  }

  MemoryStore store;
  TclDnsServer server;
};

const std::string kSoa = "example.test SOA ns1.example.test";
const std::string kNs1 = "example.test NS ns1.example.test";
const std::string kNs2 = "example.test NS ns2.example.test";
const std::string kGlue1 = "ns1.example.test A 10.0.0.1";
const std::string kGlue2 = "ns2.example.test A 10.0.0.2";

TEST_F(DnsCommandTest, HandedZoneAnswers) {
  struct Case {
    const char* what;
    std::string name;
    int type;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"A with NS authority and the first A of each name server as glue",
       "www.example.test",
       DnsTypeA,
       {0, true, {"www.example.test A 10.0.0.80"}, {kNs1, kNs2}, {kGlue1, kGlue2}}},
      {"names match without regard to case",
       "WWW.Example.TEST",
       DnsTypeA,
       {0, true, {"www.example.test A 10.0.0.80"}, {kNs1, kNs2}, {kGlue1, kGlue2}}},
      {"every record of the asked type",
       "ns1.example.test",
       DnsTypeA,
       {0,
        true,
        {"ns1.example.test A 10.0.0.1", "ns1.example.test A 10.0.0.11"},
        {kNs1, kNs2},
        {kGlue1, kGlue2}}},
      {"missing type: SOA in the authority section",
       "www.example.test",
       DnsTypeMX,
       {0, true, {}, {kSoa}, {}}},
      {"missing name: SOA in the authority section",
       "missing.example.test",
       DnsTypeA,
       {0, true, {}, {kSoa}, {}}},
      {"NS at the apex: glue only",
       "example.test",
       DnsTypeNS,
       {0, true, {kNs1, kNs2}, {}, {kGlue1, kGlue2}}},
      {"SOA at the apex with its name server's address",
       "example.test",
       DnsTypeSOA,
       {0, true, {kSoa}, {}, {kGlue1}}},
      {"MX: mail host's address, then the name servers' glue",
       "example.test",
       DnsTypeMX,
       {0,
        true,
        {"example.test MX 10 mail.example.test"},
        {kNs1, kNs2},
        {"mail.example.test A 10.0.0.25", kGlue1, kGlue2}}},
      {"TXT",
       "txt.example.test",
       DnsTypeTXT,
       {0, true, {"txt.example.test TXT hello"}, {kNs1, kNs2}, {kGlue1, kGlue2}}},
      {"alias followed to two addresses",
       "alias.example.test",
       DnsTypeA,
       {0,
        true,
        {"alias.example.test CNAME web.example.test", "web.example.test A 10.0.0.81",
         "web.example.test A 10.0.0.82"},
        {kNs1, kNs2},
        {kGlue1, kGlue2}}},
      {"chain of aliases in chain order",
       "chain.example.test",
       DnsTypeA,
       {0,
        true,
        {"chain.example.test CNAME alias.example.test", "alias.example.test CNAME web.example.test",
         "web.example.test A 10.0.0.81", "web.example.test A 10.0.0.82"},
        {kNs1, kNs2},
        {kGlue1, kGlue2}}},
      {"CNAME question takes the alias itself",
       "alias.example.test",
       DnsTypeCNAME,
       {0, true, {"alias.example.test CNAME web.example.test"}, {kNs1, kNs2}, {kGlue1, kGlue2}}},
      {"CNAME question, target outside the zone: no authority step",
       "out.example.test",
       DnsTypeCNAME,
       {0, true, {"out.example.test CNAME www.elsewhere.test"}, {}, {}}},
      {"CNAME question, two targets in the zone: the authority step twice",
       "twice.example.test",
       DnsTypeCNAME,
       {0,
        true,
        {"twice.example.test CNAME web.example.test", "twice.example.test CNAME www.example.test"},
        {kNs1, kNs2, kNs1, kNs2},
        {kGlue1, kGlue2, kGlue1, kGlue2}}},
      {"A question for a name with two aliases follows the first",
       "twice.example.test",
       DnsTypeA,
       {0,
        true,
        {"twice.example.test CNAME web.example.test", "web.example.test A 10.0.0.81",
         "web.example.test A 10.0.0.82"},
        {kNs1, kNs2},
        {kGlue1, kGlue2}}},
      {"alias to a name without the type: SOA only, no CNAME",
       "alias.example.test",
       DnsTypeTXT,
       {0, true, {}, {kSoa}, {}}},
      {"a host named by two NS records is glued twice",
       "www.dup.test",
       DnsTypeA,
       {0,
        true,
        {"www.dup.test A 10.0.2.80"},
        {"dup.test NS ns.dup.test", "other.dup.test NS ns.dup.test"},
        {"ns.dup.test A 10.0.2.1", "ns.dup.test A 10.0.2.1"}}},
      {"PTR",
       "ptr.dup.test",
       DnsTypePTR,
       {0,
        true,
        {"ptr.dup.test PTR www.dup.test"},
        {"dup.test NS ns.dup.test", "other.dup.test NS ns.dup.test"},
        {"ns.dup.test A 10.0.2.1", "ns.dup.test A 10.0.2.1"}}},
      {"zone with NS but no SOA: referral",
       "www.sub.test",
       DnsTypeA,
       {0, false, {}, {"sub.test NS ns.sub.test"}, {"ns.sub.test A 10.0.1.1"}}},
      {"zone with neither SOA nor NS: cache and upstream (none here)",
       "bare.test",
       DnsTypeTXT,
       {3, false, {}, {}, {}}},
      {"alias out of every zone: cache and upstream (none here)",
       "out.example.test",
       DnsTypeA,
       {3, false, {}, {}, {}}},
      {"alias loop ends", "loop1.example.test", DnsTypeA, {3, false, {}, {}, {}}},
      {"alias to itself ends", "self.example.test", DnsTypeA, {3, false, {}, {}, {}}},
      {"AAAA has no command", "www.example.test", DnsTypeAAAA, {4, false, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer got = Ask(c.name, c.type);
    EXPECT_EQ(got.rcode, c.expected.rcode);
    EXPECT_EQ(got.authoritative, c.expected.authoritative);
    EXPECT_EQ(got.answers, c.expected.answers);
    EXPECT_EQ(got.authority, c.expected.authority);
    EXPECT_EQ(got.additional, c.expected.additional);
  }
}

TEST_F(DnsCommandTest, SuffixWalkStopsAtTheFirstZoneAndNeverAsksForTheRoot) {
  Ask("a.b.missing.example.test", DnsTypeA);
  EXPECT_EQ(store.HandedLookups(), (Texts{"a.b.missing.example.test", "b.missing.example.test",
                                          "missing.example.test", "example.test"}));
  store.ClearLog();
  Ask("x.y.unknown", DnsTypeA);
  EXPECT_EQ(store.HandedLookups(), (Texts{"x.y.unknown", "y.unknown", "unknown"}));
  store.ClearLog();
  Ask("localhost", DnsTypeA);
  EXPECT_EQ(store.HandedLookups(), (Texts{"localhost"}));
}

TEST_F(DnsCommandTest, HandedAnswersNeverReachCacheOrUpstream) {
  FakeUpstream upstream([](const TclDnsMessage&, TclDnsMessage&) { return true; });
  server.SetRootNameServers({upstream.Entry()});
  Ask("www.example.test", DnsTypeA);
  Ask("missing.example.test", DnsTypeA);
  Ask("www.sub.test", DnsTypeA);
  EXPECT_EQ(store.GetCacheCount(), 0);
  EXPECT_EQ(upstream.QueryCount(), 0);
}

TEST_F(DnsCommandTest, ValidCacheEntryIsServedAsStored) {
  FakeUpstream upstream([](const TclDnsMessage&, TclDnsMessage&) { return true; });
  server.SetRootNameServers({upstream.Entry()});
  store.PutCacheEntry("cached.test", DnsTypeMX, One(MX("cached.test", 5, "mx.cached.test", 777)),
                      One(NS("cached.test", "ns.cached.test", 888)),
                      One(A("mx.cached.test", "192.0.2.5", 999)), 60);
  UdpClient client(Port());
  client.Send(BuildQuery("cached.test", DnsTypeMX));
  auto reply = client.Receive();
  ASSERT_TRUE(reply);
  ParsedMessage response(*reply);
  EXPECT_EQ(response.Header().ResponseCode(), 0);
  EXPECT_FALSE(response.Header().IsAuthoritativeAnswer());
  EXPECT_EQ(SectionText(response.Answers()), Texts{"cached.test MX 5 mx.cached.test"});
  EXPECT_EQ(SectionText(response.NameServers()), Texts{"cached.test NS ns.cached.test"});
  EXPECT_EQ(SectionText(response.AdditionalRecords()), Texts{"mx.cached.test A 192.0.2.5"});
  EXPECT_EQ(response.Answers().Items(0).TTL(), 777u) << "no time is subtracted";
  EXPECT_EQ(response.NameServers().Items(0).TTL(), 888u);
  EXPECT_EQ(response.AdditionalRecords().Items(0).TTL(), 999u);
  EXPECT_EQ(upstream.QueryCount(), 0);
  EXPECT_EQ(store.AddCount(), 0);
  EXPECT_EQ(store.DeleteCount(), 0);
}

TEST_F(DnsCommandTest, ExpiredEntryIsDeletedAndResolvedAgain) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.200", 300));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  struct Case {
    const char* what;
    std::string name;
    uint32_t ttl;
    int32_t maxCacheTTL;
  };
  const std::vector<Case> cases = {{"by record TTL", "ttl.test", 5, 800000},
                                   {"by MaxCacheTTL", "max.test", 3600, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.ClearLog();
    server.SetMaxCacheTTL(c.maxCacheTTL);
    store.PutCacheEntry(c.name, DnsTypeA, One(A(c.name, "192.0.2.1", c.ttl)), {}, {}, 10);
    const int asked = upstream.QueryCount();
    const Answer got = Ask(c.name, DnsTypeA);
    EXPECT_EQ(got.rcode, 0);
    EXPECT_EQ(got.answers, Texts{c.name + " A 192.0.2.200"});
    EXPECT_EQ(store.DeleteCount(), 1);
    EXPECT_EQ(store.AddCount(), 1);
    EXPECT_EQ(upstream.QueryCount(), asked + 1);
    EXPECT_EQ(store.CachedAnswers(c.name, DnsTypeA), Texts{c.name + " A 192.0.2.200"});
  }
}

TEST_F(DnsCommandTest, CachingOffAnswersServerFailureWithoutCacheOrUpstream) {
  FakeUpstream upstream([](const TclDnsMessage&, TclDnsMessage&) { return true; });
  server.SetRootNameServers({upstream.Entry()});
  server.SetUseCaching(false);
  store.PutCacheEntry("cached.test", DnsTypeA, One(A("cached.test", "192.0.2.5")));
  const Answer got = Ask("cached.test", DnsTypeA);
  EXPECT_EQ(got.rcode, 2);
  EXPECT_TRUE(got.answers.empty() && got.authority.empty() && got.additional.empty());
  EXPECT_EQ(store.GetCacheCount(), 0);
  EXPECT_EQ(upstream.QueryCount(), 0);
  // Handed zones still answer.
  EXPECT_EQ(Ask("www.example.test", DnsTypeA).rcode, 0);
}

TEST_F(DnsCommandTest, RecursionOffAnswersFromCacheOnly) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.200"));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  server.SetUseRecursiveQueries(false);
  store.PutCacheEntry("cached.test", DnsTypeA, One(A("cached.test", "192.0.2.5")));
  EXPECT_EQ(Ask("cached.test", DnsTypeA).answers, Texts{"cached.test A 192.0.2.5"});
  const Answer miss = Ask("uncached.test", DnsTypeA);
  EXPECT_EQ(miss.rcode, 3);
  EXPECT_EQ(store.GetCacheCount(), 2);
  EXPECT_EQ(store.AddCount(), 0);
  EXPECT_EQ(upstream.QueryCount(), 0);
}

TEST_F(DnsCommandTest, UpstreamResultsAndWhatIsCached) {
  struct Case {
    const char* what;
    std::function<void(TclDnsMessage& reply)> script;
    int rcode;
    Texts answers, authority, additional;
    bool cached;
    bool secondAsked;  // only an error code moves on to the next server
  };
  const std::vector<Case> cases = {
      {"answer is cached and served",
       [](TclDnsMessage& reply) {
         reply.Answers().Add(MX("up.test", 10, "mx.up.test", 120));
         reply.AdditionalRecords().Add(A("mx.up.test", "192.0.2.10", 120));
       },
       0,
       {"up.test MX 10 mx.up.test"},
       {},
       {"mx.up.test A 192.0.2.10"},
       true,
       false},
      {"NXDOMAIN with SOA is cached and served with code 0",
       [](TclDnsMessage& reply) {
         reply.Header().SetResponseCode(3);
         reply.NameServers().Add(SOA("up.test", "ns.up.test", 60));
       },
       0,
       {},
       {"up.test SOA ns.up.test"},
       {},
       true,
       true},
      {"NXDOMAIN without records: nothing cached",
       [](TclDnsMessage& reply) { reply.Header().SetResponseCode(3); },
       3,
       {},
       {},
       {},
       false,
       true},
      {"only additional records: nothing cached",
       [](TclDnsMessage& reply) { reply.AdditionalRecords().Add(A("mx.up.test", "192.0.2.10")); },
       3,
       {},
       {},
       {},
       false,
       false},
      {"empty reply: nothing cached", [](TclDnsMessage&) {}, 3, {}, {}, {}, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two servers giving the same reply: an error code moves on to the second, whose parsed
    // reply is kept.
    FakeUpstream first([&](const TclDnsMessage&, TclDnsMessage& reply) {
      c.script(reply);
      return true;
    });
    FakeUpstream second([&](const TclDnsMessage&, TclDnsMessage& reply) {
      c.script(reply);
      return true;
    });
    server.SetRootNameServers({first.Entry(), second.Entry()});
    const std::string name = "q" + std::to_string(index++) + ".up.test";
    store.ClearLog();
    const Answer got = Ask(name, DnsTypeMX);
    EXPECT_EQ(got.rcode, c.rcode);
    EXPECT_FALSE(got.authoritative);
    EXPECT_EQ(got.answers, c.answers);
    EXPECT_EQ(got.authority, c.authority);
    EXPECT_EQ(got.additional, c.additional);
    EXPECT_EQ(store.HasCacheEntry(name, DnsTypeMX), c.cached);
    EXPECT_EQ(store.AddCount(), c.cached ? 1 : 0);
    EXPECT_EQ(first.QueryCount(), 1);
    EXPECT_EQ(second.QueryCount(), c.secondAsked ? 1 : 0);
    if (c.cached) {
      EXPECT_EQ(store.CachedAnswers(name, DnsTypeMX), c.answers);
      EXPECT_EQ(store.CachedAuthority(name, DnsTypeMX), c.authority);
    }
  }
}

TEST_F(DnsCommandTest, TheLastParsedUpstreamReplyCounts) {
  FakeUpstream nxdomain([](const TclDnsMessage&, TclDnsMessage& reply) {
    reply.Header().SetResponseCode(3);
    reply.NameServers().Add(SOA("up.test", "ns.up.test", 60));
    return true;
  });
  FakeUpstream servfail([](const TclDnsMessage&, TclDnsMessage& reply) {
    reply.Header().SetResponseCode(2);
    return true;
  });
  struct Case {
    const char* what;
    std::string secondEntry;
    int rcode;
    Texts authority;
  };
  const std::vector<Case> cases = {
      {"an entry that fails without a reply keeps the SOA",
       "127.0.0.1#0",
       0,
       {"up.test SOA ns.up.test"}},
      {"a later reply without records replaces it", servfail.Entry(), 3, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetRootNameServers({nxdomain.Entry(), c.secondEntry});
    const std::string name = "last" + std::to_string(index++) + ".up.test";
    const Answer got = Ask(name, DnsTypeA);
    EXPECT_EQ(got.rcode, c.rcode);
    EXPECT_TRUE(got.answers.empty());
    EXPECT_EQ(got.authority, c.authority);
    EXPECT_EQ(store.HasCacheEntry(name, DnsTypeA), !c.authority.empty());
  }
}

TEST_F(DnsCommandTest, AliasOutOfTheZonesIsResolvedUnderTheAskedName) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.99"));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  const Answer got = Ask("out.example.test", DnsTypeA);
  EXPECT_EQ(got.rcode, 0);
  EXPECT_FALSE(got.authoritative);
  EXPECT_EQ(got.answers, Texts{"out.example.test A 192.0.2.99"}) << "no local CNAME";
  ParsedMessage sent(upstream.LastQuery());
  EXPECT_EQ(sent.Queries().Items(0).Name(), "out.example.test");
  // A loop goes the same way.
  EXPECT_EQ(Ask("loop2.example.test", DnsTypeA).answers, Texts{"loop2.example.test A 192.0.2.99"});
}

TEST_F(DnsCommandTest, UpstreamQueryCarriesFlagsQuestionAndOurOwnOpt) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.42"));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  // The client's query carries an EDNS OPT record (type 41) in its additional section.
  TclByteArray query = BuildQuery("edns.test", DnsTypeA, 0x4242, true);
  query[11] = 1;  // ARCOUNT 1
  const TclByteArray opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  query.insert(query.end(), opt.begin(), opt.end());
  UdpClient client(Port());
  client.Send(query);
  auto reply = client.Receive();
  ASSERT_TRUE(reply);
  ParsedMessage response(*reply);
  EXPECT_EQ(response.Header().ID(), 0x4242);
  EXPECT_EQ(SectionText(response.Answers()), Texts{"edns.test A 192.0.2.42"});
  EXPECT_TRUE(store.HasCacheEntry("edns.test", DnsTypeA));

  const TclByteArray sent = upstream.LastQuery();
  ASSERT_GE(sent.size(), 12u);
  EXPECT_EQ(sent[2] << 8 | sent[3], 0x0100) << "query flags with RD, as the client sent them";
  EXPECT_EQ(sent[4] << 8 | sent[5], 1);
  EXPECT_EQ(sent[6] << 8 | sent[7], 0);
  EXPECT_EQ(sent[8] << 8 | sent[9], 0);
  EXPECT_EQ(sent[10] << 8 | sent[11], 1) << "one OPT record: the resolver's own";
  // Header, "edns.test" name, type and class, then an OPT of payload 1232 and version 0,
  // not the client's (payload 4096).
  ASSERT_EQ(sent.size(), 12u + 11u + 4u + 11u);
  const TclByteArray ownOpt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(ownOpt.begin(), ownOpt.end(), sent.end() - 11));
}

TEST_F(DnsCommandTest, ResolveHookReplacesTheUpstreamQuery) {
  FakeUpstream upstream([](const TclDnsMessage&, TclDnsMessage&) { return true; });
  server.SetRootNameServers({upstream.Entry()});
  server.SetOnResolveCachedRecords([](TclDnsServer&, TclUdpUserConnection&, const std::string& name,
                                      int32_t recordType, TclDnsMessage& response, bool& handled) {
    EXPECT_FALSE(handled);
    if (name == "hooked.test" && recordType == DnsTypeTXT) {
      response.Answers().Add(TXT(name, "from the hook"));
      handled = true;
    }
  });
  const Answer got = Ask("hooked.test", DnsTypeTXT);
  EXPECT_EQ(got.rcode, 0);
  EXPECT_EQ(got.answers, Texts{"hooked.test TXT from the hook"});
  EXPECT_EQ(store.CachedAnswers("hooked.test", DnsTypeTXT), Texts{"hooked.test TXT from the hook"});
  EXPECT_EQ(upstream.QueryCount(), 0);
  // Not handled: the upstream is asked.
  Ask("other.test", DnsTypeTXT);
  EXPECT_EQ(upstream.QueryCount(), 1);
}

TEST_F(DnsCommandTest, NoUpstreamServersGiveNoSuchNameAtOnce) {
  server.SetRootNameServers({});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("nothing.test", DnsTypeA).rcode, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "no upstream wait";
  EXPECT_EQ(store.AddCount(), 0);
}

TEST_F(DnsCommandTest, UpstreamsWithoutADefiniteAnswerGiveServerFailure) {
  // Only a reply or "No such name" from some upstream server tells that a name has no
  // records; when every server failed, the client hears "Server failure" and can ask its
  // next resolver.
  struct Case {
    const char* what;
    int upstreamCode;  // -1: the upstream never replies
    int expected;
  };
  const Case cases[] = {
      {"no reply", -1, 2},   {"server failure", 2, 2},
      {"refused", 5, 2},     {"no such name, no records", 3, 3},
      {"empty reply", 0, 3},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = c.upstreamCode;
    FakeUpstream upstream([code](const TclDnsMessage&, TclDnsMessage& reply) {
      reply.Header().SetResponseCode(code);
      return code >= 0;
    });
    server.SetRootNameServers({upstream.Entry()});
    const Answer got = Ask("u" + std::to_string(++id) + ".test", DnsTypeA);
    EXPECT_EQ(got.rcode, c.expected);
    EXPECT_EQ(upstream.QueryCount(), 1);
  }
  EXPECT_EQ(store.AddCount(), 0);
}

TEST_F(DnsCommandTest, MaxRecursiveQueriesReachesTheResolver) {
  // The delegated server listens on port 53 of an address of its own, where the referral's
  // glue sends the chase; nothing else can answer there.
  auto delegated = FakeUpstreamOnPort53([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.53"));
    return true;
  });
  const std::string glue = delegated->Address();
  FakeUpstream upstream([glue](const TclDnsMessage&, TclDnsMessage& reply) {
    reply.NameServers().Add(NS("deleg.test", "ns.deleg.test"));
    reply.AdditionalRecords().Add(A("ns.deleg.test", glue));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  // Level 0 only: the referral is not followed and the chase ends with an empty result.
  server.SetMaxRecursiveQueries(0);
  EXPECT_EQ(Ask("a.deleg.test", DnsTypeA).rcode, 3);
  EXPECT_EQ(delegated->QueryCount(), 0);
  EXPECT_EQ(store.AddCount(), 0);
  // The default 4: the delegated server is asked and its answer is the result.
  server.SetMaxRecursiveQueries(4);
  const Answer got = Ask("b.deleg.test", DnsTypeA);
  EXPECT_EQ(got.rcode, 0);
  EXPECT_EQ(got.answers, Texts{"b.deleg.test A 192.0.2.53"});
  EXPECT_EQ(delegated->QueryCount(), 1);
}

TEST_F(DnsCommandTest, SilentFirstServerFailsOverToTheSecond) {
  FakeUpstream silent([](const TclDnsMessage&, TclDnsMessage&) { return false; });
  FakeUpstream good([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.77"));
    return true;
  });
  server.SetRootNameServers({silent.Entry(), good.Entry()});
  UdpClient client(Port());
  client.Send(BuildQuery("failover.test", DnsTypeA));
  auto reply = client.Receive(30s);
  ASSERT_TRUE(reply);
  ParsedMessage response(*reply);
  EXPECT_EQ(SectionText(response.Answers()), Texts{"failover.test A 192.0.2.77"});
  EXPECT_EQ(silent.QueryCount(), 1) << "asked once, no retry";
  EXPECT_EQ(good.QueryCount(), 1);
}

TEST_F(DnsCommandTest, UnusableUpstreamEntriesAreSkipped) {
  // Entries that fail before any datagram leaves (no host, a bad port) fail like a silent
  // server: the next entry is asked.
  FakeUpstream good([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(A(query.Queries().Items(0).Name(), "192.0.2.66"));
    return true;
  });
  server.SetRootNameServers(
      {"", "127.0.0.1#notaport", "127.0.0.1#0", "127.0.0.1#70000", good.Entry()});
  const Answer got = Ask("skip.test", DnsTypeA);
  EXPECT_EQ(got.rcode, 0);
  EXPECT_EQ(got.answers, Texts{"skip.test A 192.0.2.66"});
  EXPECT_EQ(good.QueryCount(), 1);
}

TEST_F(DnsCommandTest, DnsPythonReadsHandedAndUpstreamAnswers) {
  FakeUpstream upstream([](const TclDnsMessage& query, TclDnsMessage& reply) {
    reply.Answers().Add(TXT(query.Queries().Items(0).Name(), "upstream text", 99));
    return true;
  });
  server.SetRootNameServers({upstream.Entry()});
  const std::string handed = AskWithDnsPython(Port(), "alias.example.test", "A");
  EXPECT_NE(handed.find("flags QR AA RD RA"), std::string::npos) << handed;
  EXPECT_NE(handed.find("alias.example.test. 3600 IN CNAME web.example.test."), std::string::npos)
      << handed;
  EXPECT_NE(handed.find("web.example.test. 3600 IN A 10.0.0.82"), std::string::npos) << handed;
  EXPECT_NE(handed.find("ns2.example.test. 3600 IN A 10.0.0.2"), std::string::npos) << handed;
  const std::string upstreamText = AskWithDnsPython(Port(), "far.test", "TXT");
  EXPECT_NE(upstreamText.find("rcode NOERROR"), std::string::npos) << upstreamText;
  EXPECT_NE(upstreamText.find("far.test. 99 IN TXT \"upstream text\""), std::string::npos)
      << upstreamText;
  const std::string kdig = AskWithKdig(Port(), "missing.example.test", "A");
  EXPECT_NE(kdig.find("NOERROR"), std::string::npos) << kdig;
  EXPECT_NE(kdig.find("aa"), std::string::npos) << kdig;
  EXPECT_NE(kdig.find("example.test."), std::string::npos) << kdig;
}

}  // namespace
}  // namespace varnel::test
