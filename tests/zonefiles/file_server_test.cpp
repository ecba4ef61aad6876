// A DNS server with the file handler over real folders, asked over UDP on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "dns_test_peers.h"
#include "dnsmessage/dns_message.h"
#include "dnsserver/dns_server.h"
#include "test_support.h"
#include "zonefiles/file_handler.h"

namespace varnel {
namespace {

using testing::Ask;
using testing::AskRaw;
using testing::DnsReply;
using testing::TempFolder;

constexpr const char* kZone =
    "example.test SOA 3600 ns.example.test hostmaster.example.test 1 3600 600 86400 300\r\n"
    "example.test NS 3600 ns.example.test\r\n"
    "ns.example.test A 3600 192.0.2.53\r\n"
    "www.example.test A 300 192.0.2.1\r\n";

// The first answer's address (A) or text (TXT), or "" without answers.
std::string FirstAnswer(const std::optional<DnsReply>& reply) {
  if (!reply || reply->message->Answers().Count() == 0) {
    return "";
  }
  const TclDnsRecord& record = reply->message->Answers().Items(0);
  if (auto* a = dynamic_cast<const TclDnsARecord*>(&record)) {
    return a->IPAddress();
  }
  if (auto* txt = dynamic_cast<const TclDnsTXTRecord*>(&record)) {
    return txt->Text();
  }
  return "?";
}

void SetFileAge(const std::string& path, std::chrono::seconds age) {
  auto when = std::chrono::system_clock::now() - age;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::chrono::seconds FileAge(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::chrono::seconds(now.count() - info.st_mtim.tv_sec);
}

class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest()
      : upstream_([this](const TclDnsMessage& query, TclDnsMessage& response) {
          std::lock_guard lock(answerLock_);
          if (answer_) {
            answer_(query, response);
          }
        }) {
    std::filesystem::create_directory(folder_ / "Handed");
    handler_.SetHandedZonesPath(folder_ / "Handed");
    handler_.SetCachedZonesPath(folder_ / "Cached");
    handler_.SetServer(&server_);
    server_.SetLocalBinding("127.0.0.1");
    server_.SetRootNameServers({upstream_.Address()});  // never the real root servers
    // By default the upstream knows every name: one A record with TTL 100.
    SetUpstream([](const TclDnsMessage& query, TclDnsMessage& response) {
      response.Answers().Add(testing::MakeA(query.Queries().Items(0).Name(), "198.51.100.7", 100));
    });
  }
  ~FileServerTest() override { server_.StopAndWait(); }

  void SetUp() override {
    for (int attempt = 0;; ++attempt) {
      server_.SetPort(testing::FreeUdpPort());
      try {
        server_.Start();
        return;
      } catch (const EclSocketError&) {
        if (attempt >= 20) {
          throw;
        }
      }
    }
  }

  void SetUpstream(testing::FakeUpstream::Answer answer) {
    std::lock_guard lock(answerLock_);
    answer_ = std::move(answer);
  }

  std::optional<DnsReply> Query(const std::string& name, int recordType = DnsTypeA) {
    return Ask(server_.Port(), name, recordType);
  }

  std::vector<std::string> CacheFiles() { return testing::SortedFileNames(folder_ / "Cached"); }

  TempFolder folder_;
  std::mutex answerLock_;
  testing::FakeUpstream::Answer answer_;
  testing::FakeUpstream upstream_;
  TclDnsServer server_;
  TclDnsFileHandler handler_;
};

TEST_F(FileServerTest, HandedZonesWithParentFallbackAndEdits) {
  testing::WriteFile(folder_ / "Handed/example_test.txt", kZone);

  auto reply = Query("www.example.test");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->responseCode, 0);
  EXPECT_TRUE(reply->message->Header().IsAuthoritativeAnswer());
  EXPECT_EQ(FirstAnswer(reply), "192.0.2.1");
  EXPECT_EQ(reply->message->NameServers().Count(), 1);        // the zone's NS
  EXPECT_EQ(reply->message->AdditionalRecords().Count(), 1);  // its glue

  // Names are matched without regard to case, and a name below the zone falls back to it.
  EXPECT_EQ(FirstAnswer(Query("WWW.Example.TEST")), "192.0.2.1");
  auto missing = Query("deep.below.www.example.test", DnsTypeMX);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->responseCode, 0);
  EXPECT_EQ(missing->message->Answers().Count(), 0);
  ASSERT_EQ(missing->message->NameServers().Count(), 1);
  EXPECT_EQ(missing->message->NameServers().Items(0).RecordType(), DnsTypeSOA);

  // The file is read again for every query: an edit counts from the next one.
  std::string edited = kZone;
  edited.replace(edited.find("192.0.2.1"), 9, "192.0.2.99");
  testing::WriteFile(folder_ / "Handed/example_test.txt", edited);
  EXPECT_EQ(FirstAnswer(Query("www.example.test")), "192.0.2.99");
  // A zone file of the name itself wins over the parent's.
  testing::WriteFile(folder_ / "Handed/www_example_test.txt",
                     "www.example.test SOA 1 ns.x host.x 1 2 3 4 5\r\n"
                     "www.example.test A 1 203.0.113.5\r\n");
  EXPECT_EQ(FirstAnswer(Query("www.example.test")), "203.0.113.5");
  EXPECT_EQ(upstream_.Queries(), 0);
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(FileServerTest, BrokenZoneFileAnswersServerFailure) {
  testing::WriteFile(folder_ / "Handed/example_test.txt", std::string(kZone) + "\r\n");
  auto reply = Query("www.example.test");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->responseCode, 2);
  // The root name has no file name: "No such name".
  auto root = AskRaw(server_.Port(), testing::RawQuery({}, DnsTypeA, 7));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->responseCode, 3);
}

TEST_F(FileServerTest, CacheFileRenewedByTouchingAndExpiredByAge) {
  auto first = Query("Up.Example");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->responseCode, 0);
  EXPECT_EQ(FirstAnswer(first), "198.51.100.7");
  EXPECT_EQ(upstream_.Queries(), 1);
  ASSERT_EQ(CacheFiles(), std::vector<std::string>{"A_up_example.txt"});
  std::string cacheFile = folder_ / "Cached/A_up_example.txt";

  // Served from the file: not authoritative, no upstream query.
  auto cached = Query("up.example");
  EXPECT_EQ(FirstAnswer(cached), "198.51.100.7");
  EXPECT_FALSE(cached->message->Header().IsAuthoritativeAnswer());
  EXPECT_EQ(upstream_.Queries(), 1);

  // Older than the TTL of 100 s, then touched: the entry counts from the touch.
  SetFileAge(cacheFile, std::chrono::seconds(500));
  SetFileAge(cacheFile, std::chrono::seconds(0));
  EXPECT_EQ(FirstAnswer(Query("up.example")), "198.51.100.7");
  EXPECT_EQ(upstream_.Queries(), 1);

  // Older than the TTL: deleted, fetched again and written anew.
  SetFileAge(cacheFile, std::chrono::seconds(500));
  SetUpstream([](const TclDnsMessage& query, TclDnsMessage& response) {
    response.Answers().Add(testing::MakeA(query.Queries().Items(0).Name(), "198.51.100.8", 100));
  });
  EXPECT_EQ(FirstAnswer(Query("up.example")), "198.51.100.8");
  EXPECT_EQ(upstream_.Queries(), 2);
  EXPECT_LT(FileAge(cacheFile).count(), 60);
  EXPECT_EQ(FirstAnswer(Query("UP.example")), "198.51.100.8");
  EXPECT_EQ(upstream_.Queries(), 2);
}

// A cache folder that cannot be created: each answer still reaches the client, uncached.
TEST_F(FileServerTest, CacheFolderWithAMissingParentAnswersUncached) {
  handler_.SetCachedZonesPath(folder_ / "no/parent/Cached");
  for (int i = 1; i <= 2; ++i) {
    auto reply = Query("up.example");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->responseCode, 0);
    EXPECT_EQ(FirstAnswer(reply), "198.51.100.7");
    EXPECT_EQ(upstream_.Queries(), i);
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "no"));
  EXPECT_EQ(handler_.FailedCacheWrites(), 2u);
}

TEST_F(FileServerTest, AnswersTheFormatCannotHoldAreAnsweredButNotCached) {
  SetUpstream([](const TclDnsMessage& query, TclDnsMessage& response) {
    const std::string& name = query.Queries().Items(0).Name();
    response.Answers().Add(testing::MakeTxt(name, "say \"hi\"", 100));
  });
  for (int i = 1; i <= 2; ++i) {
    auto reply = Query("quoted.test", DnsTypeTXT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->responseCode, 0);
    EXPECT_EQ(FirstAnswer(reply), "say \"hi\"");
    EXPECT_EQ(upstream_.Queries(), i);  // never served from a file
  }

  // An upstream record of a type without a class of its own has no persister.
  SetUpstream([](const TclDnsMessage& query, TclDnsMessage& response) {
    const std::string& name = query.Queries().Items(0).Name();
    response.Answers().Add(testing::MakeA(name, "198.51.100.9", 100));
    auto unknown = std::make_unique<TclDnsRecord>();
    unknown->SetName(name);
    unknown->SetRecordType(99);
    unknown->SetTTL(100);
    response.AdditionalRecords().Add(std::move(unknown));
  });
  auto reply = Query("unknown.test");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->responseCode, 0);
  EXPECT_EQ(FirstAnswer(reply), "198.51.100.9");

  // A name whose cache file name would be too long: answered, not cached. (A single answer
  // record keeps the upstream reply within 512 bytes.)
  SetUpstream([](const TclDnsMessage& query, TclDnsMessage& response) {
    response.Answers().Add(testing::MakeA(query.Queries().Items(0).Name(), "198.51.100.9", 100));
  });
  std::string longName =
      std::string(60, '_') + "." + std::string(60, '_') + "." + std::string(60, '_') + ".test";
  auto longReply = Query(longName);
  ASSERT_TRUE(longReply);
  EXPECT_EQ(longReply->responseCode, 0);
  EXPECT_EQ(FirstAnswer(longReply), "198.51.100.9");
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(FileServerTest, WireNamesStayInsideTheFolders) {
  const std::vector<std::vector<std::string>> names = {
      {"etc/passwd", "x"}, {"%2f", "y"}, {"a\\b:c*", "w"}, {"/", "z"}};
  int id = 100;
  for (const auto& labels : names) {
    auto reply = AskRaw(server_.Port(), testing::RawQuery(labels, DnsTypeA, ++id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->responseCode, 0);
  }
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"A_%252f_y.txt", "A_%2f_z.txt",
                                                    "A_a\\b:c*_w.txt", "A_etc%2fpasswd_x.txt"}));
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"Cached", "Handed"}));
}

TEST_F(FileServerTest, TwoHandlersOnOneServer) {
  TempFolder other;
  testing::WriteFile(folder_ / "Handed/a_test.txt",
                     "a.test SOA 1 ns h 1 2 3 4 5\r\n"
                     "a.test A 1 192.0.2.11\r\n");
  testing::WriteFile(other / "a_test.txt",
                     "a.test SOA 1 ns h 1 2 3 4 5\r\n"
                     "a.test A 1 192.0.2.22\r\n");
  TclDnsFileHandler second;
  second.SetHandedZonesPath(other.Path());
  second.SetCachedZonesPath(other / "Cached");
  second.SetServer(&server_);  // attached last: receives the events
  EXPECT_EQ(FirstAnswer(Query("a.test")), "192.0.2.22");

  handler_.SetServer(nullptr);  // detaching either one clears all four events
  EXPECT_FALSE(server_.OnGetHandedRecords());
  EXPECT_EQ(second.Server(), nullptr);  // the other one lost its events and lets go
  EXPECT_EQ(FirstAnswer(Query("a.test")), "198.51.100.7");  // now from upstream, uncached
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(other / "Cached"));

  handler_.SetServer(&server_);
  EXPECT_EQ(FirstAnswer(Query("a.test")), "192.0.2.11");
}

// Zones with names in mixed letter case, several records per name in interleaved order,
// aliases within and across zones and in a loop, delegations with and without glue, mail
// servers inside and outside the zone, and a zone without SOA.
constexpr const char* kMixZone =
    "Mix.Test SOA 3600 NS1.mix.test hostmaster.mix.test 7 3600 600 86400 300\r\n"
    "mix.TEST NS 3600 ns1.MIX.test\r\n"
    "www.mix.test A 300 192.0.2.1\r\n"
    "MIX.test MX 300 10 Mail.mix.test\r\n"
    "WWW.Mix.Test A 300 192.0.2.2\r\n"
    "mix.test NS 3600 ns.outside.test\r\n"
    "Ns1.Mix.Test A 3600 192.0.2.53\r\n"
    "www.MIX.test TXT 300 \"web\"\r\n"
    "mail.mix.TEST A 300 192.0.2.25\r\n"
    "mix.test MX 300 20 mx.outside.test\r\n"
    "www.mix.test A 300 192.0.2.3\r\n"
    "mail.mix.test A 300 192.0.2.26\r\n"
    "ns1.mix.test A 3600 192.0.2.54\r\n"
    "alias.mix.test CNAME 300 WWW.mix.test\r\n"
    "chain.mix.test CNAME 300 Alias.Mix.Test\r\n"
    "cross.mix.test CNAME 300 host.other.test\r\n"
    "loopa.mix.test CNAME 300 loopb.other.test\r\n"
    "sub.mix.test NS 3600 ns.sub.mix.test\r\n"
    "nog.mix.test NS 3600 ns.elsewhere.test\r\n"
    "ns.sub.mix.test A 3600 192.0.2.100\r\n"
    "ptr.mix.test PTR 300 www.mix.test\r\n"
    "Alias.mix.test TXT 300 \"beside the alias\"\r\n";
constexpr const char* kOtherZone =
    "other.test SOA 3600 ns1.mix.test hostmaster.other.test 1 3600 600 86400 300\r\n"
    "other.test NS 3600 ns1.mix.test\r\n"
    "host.other.test A 300 198.51.100.1\r\n"
    "loopb.other.test CNAME 300 LOOPA.mix.test\r\n"
    "HOST.other.test A 300 198.51.100.2\r\n"
    "back.other.test CNAME 300 www.mix.test\r\n"
    "other.test MX 300 5 host.OTHER.test\r\n";
constexpr const char* kDelegationZone =
    "deleg.test NS 3600 ns.deleg.test\r\n"
    "www.deleg.test A 300 203.0.113.80\r\n"
    "deleg.test NS 3600 ns.outside.test\r\n"
    "NS.Deleg.Test A 3600 203.0.113.53\r\n"
    "ns.deleg.test A 3600 203.0.113.54\r\n";

// Every answer from the zones as the file handler hands them (a view of the zone with its
// index), byte for byte the same as when a handler fills the list with copies of the
// records (answered by a scan), and as when the handed list is changed after it was handed
// (the index dropped).
TEST_F(FileServerTest, IndexedZoneAnswersAreThoseOfTheScan) {
  testing::WriteFile(folder_ / "Handed/mix_test.txt", kMixZone);
  testing::WriteFile(folder_ / "Handed/other_test.txt", kOtherZone);
  testing::WriteFile(folder_ / "Handed/deleg_test.txt", kDelegationZone);
  server_.SetRootNameServers({});  // what no zone answers is "No such name", never cached

  enum class Mode { kHanded, kCopied, kChanged };
  std::atomic<Mode> mode{Mode::kHanded};
  std::atomic<int> indexed{0};
  std::atomic<int> unindexed{0};
  const TclDnsRecordsEvent fileEvent = server_.OnGetHandedRecords();
  ASSERT_TRUE(fileEvent);
  server_.SetOnGetHandedRecords([&](TclDnsServer& sender, TclUdpUserConnection& connection,
                                    const std::string& name, TclDnsRecordList& records) {
    fileEvent(sender, connection, name, records);
    if (records.Count() == 0) {
      return;
    }
    (records.HasIndex() ? indexed : unindexed)++;
    switch (mode.load()) {
      case Mode::kHanded:
        break;
      case Mode::kCopied: {
        TclDnsRecordList copies;
        for (const TclDnsRecord& record : std::as_const(records)) {
          copies.Add(record.Clone());
        }
        records = std::move(copies);
        break;
      }
      case Mode::kChanged:
        // The last record again at the end, then the original removed: the same records.
        records.Add(records.Items(records.Count() - 1).Clone());
        records.Delete(records.Count() - 2);
        EXPECT_FALSE(records.HasIndex());
        break;
    }
  });

  const std::vector<std::string> names = {
      "mix.test",       "MIX.TEST",        "www.mix.test",    "wWw.MiX.tEsT",
      "mail.mix.test",  "ns1.mix.test",    "alias.mix.test",  "chain.mix.test",
      "cross.mix.test", "loopa.mix.test",  "sub.mix.test",    "x.sub.mix.test",
      "nog.mix.test",   "ptr.mix.test",    "none.mix.test",   "deep.none.mix.test",
      "other.test",     "host.other.test", "back.other.test", "loopb.other.test",
      "deleg.test",     "www.deleg.test",  "NS.deleg.test",   "x.deleg.test"};
  const std::vector<int> types = {DnsTypeA,   DnsTypeNS, DnsTypeCNAME, DnsTypeSOA,
                                  DnsTypePTR, DnsTypeMX, DnsTypeTXT};
  int withAnswers = 0;
  for (const std::string& name : names) {
    for (const int type : types) {
      const std::string what = name + " " + std::to_string(type);
      std::vector<uint8_t> answers[3];
      for (const Mode each : {Mode::kHanded, Mode::kCopied, Mode::kChanged}) {
        mode = each;
        auto reply = Query(name, type);
        ASSERT_TRUE(reply) << what;
        answers[static_cast<int>(each)] = reply->bytes;
        if (each == Mode::kHanded && reply->message->Answers().Count() > 0) {
          ++withAnswers;
        }
      }
      EXPECT_EQ(answers[0], answers[1]) << what;
      EXPECT_EQ(answers[0], answers[2]) << what;
    }
  }
  EXPECT_GT(indexed.load(), 0);
  EXPECT_EQ(unindexed.load(), 0);  // the file handler hands every zone with its index
  EXPECT_GE(withAnswers, 30);

  // A few answers in full: the records of a name in file order, whatever their letter case,
  // the first address of each target as glue, an alias followed into another zone.
  mode = Mode::kHanded;
  auto www = Query("www.mix.test");
  ASSERT_TRUE(www);
  ASSERT_EQ(www->message->Answers().Count(), 3);
  EXPECT_EQ(FirstAnswer(www), "192.0.2.1");
  EXPECT_EQ(dynamic_cast<const TclDnsARecord&>(www->message->Answers().Items(2)).IPAddress(),
            "192.0.2.3");
  // Every NS record of the zone, the delegations' too, and the glue the zone has for them.
  EXPECT_EQ(www->message->NameServers().Count(), 4);
  ASSERT_EQ(www->message->AdditionalRecords().Count(), 2);
  EXPECT_EQ(
      dynamic_cast<const TclDnsARecord&>(www->message->AdditionalRecords().Items(0)).IPAddress(),
      "192.0.2.53");
  EXPECT_EQ(
      dynamic_cast<const TclDnsARecord&>(www->message->AdditionalRecords().Items(1)).IPAddress(),
      "192.0.2.100");
  auto mx = Query("mix.test", DnsTypeMX);
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->message->Answers().Count(), 2);
  ASSERT_EQ(mx->message->AdditionalRecords().Count(), 3);  // mail's, ns1's, ns.sub's first A
  EXPECT_EQ(
      dynamic_cast<const TclDnsARecord&>(mx->message->AdditionalRecords().Items(0)).IPAddress(),
      "192.0.2.25");
  auto cross = Query("cross.mix.test");
  ASSERT_TRUE(cross);
  ASSERT_EQ(cross->message->Answers().Count(), 3);  // the alias, then host's two addresses
  EXPECT_EQ(cross->message->Answers().Items(0).RecordType(), DnsTypeCNAME);
  auto loop = Query("loopa.mix.test");
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->responseCode, 3);
}

// A zone edited between two questions from real clients: the answers follow the file (its
// records and their index are read again).
TEST_F(FileServerTest, ClientsSeeAZoneEditedBetweenTwoQuestions) {
  if (std::string(VARNEL_KDIG).empty() || std::string(VARNEL_PYTHON).empty()) {
    GTEST_SKIP() << "kdig or python3 not installed";
  }
  testing::WriteFile(folder_ / "Handed/mix_test.txt", kMixZone);
  const std::string port = std::to_string(server_.Port());
  const auto run = [](const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return output;
    }
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
      output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
  };
  const auto kdig = [&](const std::string& name, const std::string& type) {
    return run(std::string(VARNEL_KDIG) + " @127.0.0.1 -p " + port +
               " +notcp +noedns +time=5 +retry=2 -t " + type + " " + name + " 2>&1");
  };
  const auto dnspython = [&](const std::string& name, const std::string& type) {
    const std::string script =
        "import sys, dns.message, dns.query\n"
        "q = dns.message.make_query(sys.argv[1], sys.argv[2], use_edns=False)\n"
        "r = dns.query.udp(q, '127.0.0.1', port=int(sys.argv[3]), timeout=10)\n"
        "print(r.to_text())\n";
    return run(std::string(VARNEL_PYTHON) + " -c \"" + script + "\" '" + name + "' " + type + " " +
               port + " 2>&1");
  };

  std::string before = kdig("www.mix.test", "A");
  EXPECT_NE(before.find("192.0.2.1"), std::string::npos) << before;
  EXPECT_NE(before.find("192.0.2.3"), std::string::npos) << before;
  before = dnspython("mix.test", "MX");
  EXPECT_NE(before.find("Mail.mix.test"), std::string::npos) << before;

  // www's first address moves to a new name, a new address for www is added at the end, and
  // the mail server is renamed.
  std::string edited = kMixZone;
  edited.replace(edited.find("www.mix.test A 300 192.0.2.1"), 12, "WEB.mix.test");
  edited.replace(edited.find("10 Mail.mix.test"), 16, "10 post.mix.test");
  edited += "www.MIX.TEST A 300 192.0.2.4\r\npost.mix.test A 300 192.0.2.27\r\n";
  testing::WriteFile(folder_ / "Handed/mix_test.txt", edited);

  std::string after = dnspython("www.mix.test", "A");
  EXPECT_EQ(after.find("192.0.2.1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("192.0.2.2"), std::string::npos) << after;
  EXPECT_NE(after.find("192.0.2.4"), std::string::npos) << after;
  after = kdig("web.mix.test", "A");
  EXPECT_NE(after.find("192.0.2.1"), std::string::npos) << after;
  EXPECT_NE(after.find("NOERROR"), std::string::npos) << after;
  after = kdig("mix.test", "MX");
  EXPECT_NE(after.find("post.mix.test"), std::string::npos) << after;
  EXPECT_NE(after.find("192.0.2.27"), std::string::npos) << after;  // its glue, added last
  EXPECT_EQ(after.find("192.0.2.25"), std::string::npos) << after;
}

TEST_F(FileServerTest, KdigReadsAHandedZone) {
  if (std::string(VARNEL_KDIG).empty()) {
    GTEST_SKIP() << "kdig not installed";
  }
  testing::WriteFile(folder_ / "Handed/example_test.txt", kZone);
  std::string command = std::string(VARNEL_KDIG) + " @127.0.0.1 -p " +
                        std::to_string(server_.Port()) +
                        " +notcp +noedns +time=5 +retry=2 www.example.test A";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, n);
  }
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("NOERROR"), std::string::npos) << output;
  EXPECT_NE(output.find("192.0.2.1"), std::string::npos) << output;
  EXPECT_NE(output.find(" aa"), std::string::npos) << output;
}

}  // namespace
}  // namespace varnel
