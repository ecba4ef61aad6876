// Result lists, reverse names and the reading of the system's resolver configuration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "resolver/dns_query.h"
#include "resolver/host_list.h"

namespace varnel {
namespace {

// Opens the protected reverse-name steps to the tests.
class ReverseNames : public TclDnsQuery {
 public:
  using TclDnsQuery::GetIPv4ArpaName;
  using TclDnsQuery::GetIPv6ArpaName;
};

// Add keeps the list sorted by ascending preference, and equal preferences stay in arrival order.
// So ten-a (added second) comes before ten-b (added fourth), and zero, added last, ends up first.
TEST(MailServerList, KeepsAscendingPreferenceAndArrivalOrderOfEquals) {
  TclMailServerList list;
  list.Add(std::make_unique<TclMailServerInfo>("", "twenty", 20));
  list.Add(std::make_unique<TclMailServerInfo>("", "ten-a", 10));
  list.Add(std::make_unique<TclMailServerInfo>("", "thirty", 30));
  list.Add(std::make_unique<TclMailServerInfo>("", "ten-b", 10));
  list.Add(std::make_unique<TclMailServerInfo>("", "zero", 0));

  std::vector<std::string> names;
  // Items(i) is read by index over 0 to Count() minus 1, giving the order the list holds.
  for (int i = 0; i < list.Count(); ++i) {
    names.push_back(list.Items(i).Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zero", "ten-a", "ten-b", "twenty", "thirty"}));
  EXPECT_EQ(list.Items(1).Preference(), 10);
}

// ItemByName compares names without regard to ASCII letter case and gives nullptr when no entry
// matches. Items throws std::out_of_range for an index equal to Count() (here 2) and for a
// negative one.
TEST(HostList, ItemByNameIgnoresAsciiCaseAndIndexIsChecked) {
  TclHostList list;
  list.Add(std::make_unique<TclHostInfo>("192.0.2.1", "mx1.example.test"));
  list.Add(std::make_unique<TclHostInfo>("192.0.2.2", "MX2.Example.Test"));

  // Asserted first so that the dereferences below never run on a nullptr.
  ASSERT_NE(list.ItemByName("MX1.EXAMPLE.TEST"), nullptr);
  EXPECT_EQ(list.ItemByName("MX1.EXAMPLE.TEST")->IPAddress(), "192.0.2.1");
  EXPECT_EQ(list.ItemByName("mx2.example.test")->IPAddress(), "192.0.2.2");
  EXPECT_EQ(list.ItemByName("mx3.example.test"), nullptr);
  EXPECT_THROW(list.Items(2), std::out_of_range);
  EXPECT_THROW(list.Items(-1), std::out_of_range);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(ReverseNames, BothFamilies) {
  struct Case {
    std::string address;
    std::string expected;
  };
  // Each IPv6 expectation spells out all 32 nibbles of the address, lowest first. For "::1" that
  // is "1" followed by 31 zeros, then ip6.arpa.
  const Case cases[] = {
      {"192.0.2.10", "10.2.0.192.in-addr.arpa"},
      {"10.1.2.3", "3.2.1.10.in-addr.arpa"},
      // Text that is already a reverse name, or not four parts, is used unchanged.
      {"10.2.0.192.IN-ADDR.ARPA", "10.2.0.192.IN-ADDR.ARPA"},
      {"10.1.2", "10.1.2"},
      {"host.example.test", "host.example.test"},
      {"::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
      // RFC 3596, section 2.5; digits above 9 in upper case.
      {"4321:0:1:2:3:4:567:89ab",
       "B.A.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4.ip6.arpa"},
  };
  for (const auto& c : cases) {
    // The family is chosen only by whether the text holds a ':', so the reverse-name and
    // non-address IPv4 cases go through GetIPv4ArpaName.
    const bool ipv6 = c.address.find(':') != std::string::npos;
    EXPECT_EQ(
        ipv6 ? ReverseNames::GetIPv6ArpaName(c.address) : ReverseNames::GetIPv4ArpaName(c.address),
        c.expected)
        << c.address;
  }
}

// Each test gets a fresh empty file from mkstemp, and TearDown deletes it afterwards.
class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp rewrites the XXXXXX in place, so the pattern must be a writable array and holds the
    // real path afterwards.
    char pattern[] = "/tmp/varnel-resolv-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Only the name is needed: Read reopens the file by path, so the descriptor is closed at once.
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The list is taken by value, so each call starts from the case's own start list. GetDerIdez
  // then extends that copy, which is returned.
  std::vector<std::string> Read(const std::string& content, std::vector<std::string> list = {}) {
    // The temporary stream is flushed and closed at the end of this statement, before GetDerIdez
    // reads the file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    TclDnsQuery::GetDerIdez(list, path_);
    return list;
  }

  std::string path_;
};

TEST_F(ResolvConf, ReadsNameserverLinesInOrderWithoutDuplicates) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string content;
    List start;
    List expected;
  };
  const Case cases[] = {
      {"file order", "nameserver 10.0.0.2\nnameserver 10.0.0.1\n", {}, {"10.0.0.2", "10.0.0.1"}},
      {"comments and other keywords",
       "# nameserver 10.9.9.9\n; nameserver 10.9.9.8\nsearch example.test\n"
       "options ndots:2\nnameserver\t10.0.0.1  # office\n",
       {},
       {"10.0.0.1"}},
      {"blanks and commas separate; repeats dropped",
       "nameserver 10.0.0.1, 10.0.0.2 10.0.0.1\nnameserver 10.0.0.2\n",
       {},
       {"10.0.0.1", "10.0.0.2"}},
      {"letter case ignored for repeats",
       "nameserver FE80::1\nnameserver fe80::1\n",
       {},
       {"FE80::1"}},
      {"list kept and extended",
       "nameserver 10.0.0.1\nnameserver 10.0.0.3\n",
       {"10.0.0.1"},
       {"10.0.0.1", "10.0.0.3"}},
      {"CR LF lines",
       "nameserver 10.0.0.1\r\nnameserver 10.0.0.4\r\n",
       {},
       {"10.0.0.1", "10.0.0.4"}},
      {"keyword must start the line and stand alone",
       "  nameserver 10.0.0.5\nnameservers 10.0.0.6\nnameserver\nxnameserver 10.0.0.7\n",
       {},
       {}},
      {"IPv6 with scope", "nameserver fe80::1%eth0\n", {}, {"fe80::1%eth0"}},
  };
  for (const auto& c : cases) {
    // The case's description is printed on failure, so a broken rule is named in the output.
    EXPECT_EQ(Read(c.content, c.start), c.expected) << c.what;
  }
}

TEST_F(ResolvConf, MissingFileLeavesListUnchanged) {
  std::vector<std::string> list{"10.0.0.1"};
  // The path never exists, so the list must come back exactly as passed in.
  TclDnsQuery::GetDerIdez(list, path_ + ".missing");
  EXPECT_EQ(list, std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace varnel
