// The convenience lookups against an upstream written with dnspython, which also checks that
// the queries this client builds are well-formed DNS.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_error.h"
#include "resolver/dns_query.h"
#include "tests/resolver/fake_dns_server.h"

namespace varnel {
namespace {

// Runs fake_upstream.py for the lifetime of the object.
class PythonUpstream {
 public:
  // The port file's name is reserved with mkstemp and then deleted, so reading the file can only
  // succeed once the script has written it. The loop polls every 20 ms for up to 30 s until a
  // nonzero port is read. If popen fails, the loop never runs and port_ stays 0, which SetUp
  // reports.
  PythonUpstream() {
    char pattern[] = "/tmp/varnel-upstream-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) {
      close(fd);
    }
    portFile_ = pattern;
    std::remove(portFile_.c_str());
    const std::string command = std::string(VARNEL_PYTHON) + " " + VARNEL_SOURCE_DIR +
                                "/tests/resolver/fake_upstream.py " + portFile_;
    // popen runs the command through the shell. The write end of the pipe is held open and never
    // written to.
    process_ = popen(command.c_str(), "w");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_ != nullptr && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      // When the file is absent or still empty the extraction fails and port_ keeps 0, so the loop
      // goes on.
      std::ifstream(portFile_) >> port_;
      if (port_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~PythonUpstream() {
    if (process_ != nullptr) {
      pclose(process_);  // closes the script's standard input, which ends it
    }
    std::remove(portFile_.c_str());
  }
  PythonUpstream(const PythonUpstream&) = delete;
  PythonUpstream& operator=(const PythonUpstream&) = delete;

  int Port() const { return port_; }
  std::string Entry() const { return "127.0.0.1#" + std::to_string(port_); }

 private:
  std::string portFile_;
  FILE* process_ = nullptr;
  int port_ = 0;
};

class Lookups : public ::testing::Test {
 protected:
  // One upstream process is started once and shared by every Lookups test. It is deleted once
  // after the last test.
  static void SetUpTestSuite() { upstream_ = new PythonUpstream(); }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override {
    // Asserting in SetUp ends the test before any lookup when the script never reported its port.
    ASSERT_NE(upstream_->Port(), 0) << "fake_upstream.py did not start";
    resolver_.SetServer(upstream_->Entry());
  }

  static PythonUpstream* upstream_;
  TclDnsQuery resolver_;
};
PythonUpstream* Lookups::upstream_ = nullptr;

TEST_F(Lookups, ResolveIPAndIPv6) {
  // dnspython keeps the records of an RRset in no fixed order.
  TclHostInfo* host = resolver_.ResolveIP("www.example.test");
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(resolver_.Hosts().Count(), 2);
  // ResolveIP returns the first entry of Hosts() itself, not a copy.
  EXPECT_EQ(host, &resolver_.Hosts().Items(0));
  EXPECT_EQ(host->Name(), "www.example.test");
  EXPECT_EQ((std::set<std::string>{resolver_.Hosts().Items(0).IPAddress(),
                                   resolver_.Hosts().Items(1).IPAddress()}),
            (std::set<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_TRUE(resolver_.Aliases().empty());

  host = resolver_.ResolveIPv6("www.example.test");
  ASSERT_NE(host, nullptr);
  // The address comes back as "2001:DB8::10", hex digits in upper case.
  EXPECT_EQ(host->IPAddress(), "2001:DB8::10");
  // The returned host is valid even though Hosts() is empty after this lookup; the two entries of
  // the A lookup are gone.
  EXPECT_EQ(resolver_.Hosts().Count(), 0) << "lists start empty at every lookup";
  EXPECT_EQ(resolver_.Query().Queries().Items(0).RecordType(), DnsTypeAAAA);

  // Through a CNAME, the host's name is the target, and Aliases() lists the name that was asked.
  host = resolver_.ResolveIP("alias.example.test");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Name(), "www.example.test");
  EXPECT_EQ(resolver_.Aliases(), std::vector<std::string>{"alias.example.test"});
  // Server() still reports the configured entry after the lookups.
  EXPECT_EQ(resolver_.Server(), upstream_->Entry());
}

TEST_F(Lookups, ResolveHostBothFamilies) {
  TclHostInfo* host = resolver_.ResolveHost("192.0.2.10");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Name(), "www.example.test");
  EXPECT_EQ(host->IPAddress(), "192.0.2.10");
  EXPECT_EQ(resolver_.Query().Queries().Items(0).Name(), "10.2.0.192.in-addr.arpa");

  host = resolver_.ResolveHost("2001:db8::10");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Name(), "v6.example.test");
  EXPECT_EQ(host->IPAddress(), "2001:db8::10");
}

TEST_F(Lookups, ResolveMXOrdersByPreference) {
  // Only the part after '@' is looked up. The best server is the lowest preference, and its
  // address is filled in as well, as is the second server's.
  TclMailServerInfo* best = resolver_.ResolveMX("someone@example.test");
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->Name(), "mx1.example.test");
  EXPECT_EQ(best->Preference(), 10);
  EXPECT_EQ(best->IPAddress(), "192.0.2.25");
  ASSERT_EQ(resolver_.MailServers().Count(), 2);
  EXPECT_EQ(resolver_.MailServers().Items(1).Name(), "mx2.example.test");
  EXPECT_EQ(resolver_.MailServers().Items(1).IPAddress(), "192.0.2.26");

  // Without '@' the whole text is the domain.
  best = resolver_.ResolveMX("example.test");
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->Preference(), 10);
}

TEST_F(Lookups, ResolveNSAndTXT) {
  // The order of name servers is not fixed, so only the first one's position and the set as a
  // whole are checked. The host entry shows that ns1's address is kept in Hosts().
  const std::string first = resolver_.ResolveNS("example.test");
  ASSERT_EQ(resolver_.NameServers().size(), 2u);
  EXPECT_EQ(first, resolver_.NameServers()[0]);
  EXPECT_EQ((std::set<std::string>(resolver_.NameServers().begin(), resolver_.NameServers().end())),
            (std::set<std::string>{"ns1.example.test", "ns2.example.test"}));
  ASSERT_NE(resolver_.Hosts().ItemByName("ns1.example.test"), nullptr);

  // A single TXT string comes back bare. Several are each quoted and joined with a comma, and a
  // name with no TXT record gives an empty string.
  EXPECT_EQ(resolver_.ResolveTXT("one.example.test"), "v=spf1 -all");
  const std::string both = resolver_.ResolveTXT("two.example.test");
  EXPECT_TRUE(both == "\"first\",\"second\"" || both == "\"second\",\"first\"") << both;
  EXPECT_EQ(resolver_.ResolveTXT("www.example.test"), "");
}

TEST_F(Lookups, ResolveCName) {
  EXPECT_EQ(resolver_.ResolveCName("alias.example.test"), "www.example.test");
  EXPECT_EQ(resolver_.Aliases(), std::vector<std::string>{"alias.example.test"});
  // No alias: the name itself.
  EXPECT_EQ(resolver_.ResolveCName("www.example.test"), "www.example.test");
}

TEST(LookupRules, CNameOwnerMustMatchWithLetterCase) {
  // An answer whose owner differs from the question only in letter case does not count; one
  // in the additional section with the exact owner does.
  test::FakeDnsServer upstream(
      "127.0.0.1", 0, test::Answer([](const test::Request& request) {
        // Every reply carries a CNAME whose owner is in lower case. The exact-case CNAME is added
        // only when the question was asked in that exact case, since == on std::string is
        // case-sensitive.
        test::Reply reply = test::Reply::To(request);
        reply.answers = {test::CNAMERecord("alias.example.test", "wrong.example.test")};
        if (request.qname == "ALIAS.example.test") {
          reply.additional = {test::CNAMERecord("ALIAS.example.test", "right.example.test")};
        }
        return reply;
      }));
  TclDnsQuery resolver;
  resolver.SetServer(upstream.Entry());
  EXPECT_EQ(resolver.ResolveCName("ALIAS.example.test"), "right.example.test");
  // Both owners end up in Aliases(), but only the exact-case one decides the result.
  EXPECT_EQ(resolver.Aliases(),
            (std::vector<std::string>{"alias.example.test", "ALIAS.example.test"}));
  // This question matches no owner exactly, so the name itself comes back.
  EXPECT_EQ(resolver.ResolveCName("Alias.example.test"), "Alias.example.test");
}

// An NXDOMAIN reply (code 3) reaches the caller as EclDnsError with that code, while Response()
// still holds the reply header. ADD_FAILURE marks a missing throw as a failure and lets the test
// go on.
TEST_F(Lookups, ErrorsReachTheCaller) {
  try {
    resolver_.ResolveIP("missing.example.test");
    ADD_FAILURE() << "no error";
  } catch (const EclDnsError& error) {
    EXPECT_EQ(error.ErrorCode(), 3);
    EXPECT_EQ(resolver_.Response().Header().ResponseCode(), 3);
  }
  // The fake refuses queries without RD: the flag follows IsRecursiveDesired.
  resolver_.SetIsRecursiveDesired(false);
  try {
    resolver_.ResolveIP("www.example.test");
    ADD_FAILURE() << "no error";
  } catch (const EclDnsError& error) {
    // Code 1 is the refusal the fake sends for a query that lacks RD.
    EXPECT_EQ(error.ErrorCode(), 1);
  }
}

}  // namespace
}  // namespace varnel
