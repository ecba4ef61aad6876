/*
 * Exercises the three report queries against a query log and a geo-range database that are created
 * fresh in a temporary directory for each test. Rows go in through test::AddQueries, a Run...Query
 * call reads them back as a TReportDataSet, and the assertions address cells by row index and
 * column name. The tests pin down ordering and limits (100 domains, the first 100 client addresses
 * by text, 1000 records per address), the exclusive bounds of the country lookup, and the errors
 * raised for malformed addresses or a missing geo table.
 */
#include "manager/query_reports.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace varnel {
namespace {

using test::TLoggedQuery;
using test::TTempDir;

// Each test gets its own directory; the constructor creates the program's databases in it first
// and only then opens query.db and geoip.db from it.
class QueryReportsTest : public ::testing::Test {
 protected:
  QueryReportsTest() {
    test::CreateProgramDatabases(dir_.Path());
    queryDb_ = std::make_unique<SqliteDatabase>(dir_.File("query.db"));
    geoDb_ = std::make_unique<SqliteDatabase>(dir_.File("geoip.db"));
  }

  // Declared before the two handles, so it is built first and destroyed last, after both databases
  // are closed.
  TTempDir dir_;
  std::unique_ptr<SqliteDatabase> queryDb_;
  std::unique_ptr<SqliteDatabase> geoDb_;
};

// Counts are grouped by domain alone, so one name queried with A, MX and TXT makes a single row of
// 3.
TEST_F(QueryReportsTest, TopDomainsCountsPerNameAcrossTypes) {
  test::AddQueries(*queryDb_, {
                                  {"2026-01-01 10:00:00", "10.0.0.1", "A", "example.com"},
                                  {"2026-01-01 10:00:01", "10.0.0.1", "MX", "example.com"},
                                  {"2026-01-01 10:00:02", "10.0.0.2", "TXT", "example.com"},
                                  {"2026-01-01 10:00:03", "10.0.0.2", "A", "other.org"},
                                  {"2026-01-01 10:00:04", "10.0.0.3", "A", "other.org"},
                                  {"2026-01-01 10:00:05", "10.0.0.3", "NS", "third.net"},
                              });
  TReportDataSet data = RunTopDomainsQuery(*queryDb_);
  EXPECT_EQ(data.Columns(), (std::vector<std::string>{"type", "count(domain)", "domain"}));
  ASSERT_EQ(data.RowCount(), 3);
  EXPECT_EQ(data.Value(0, "domain"), "example.com");
  EXPECT_EQ(data.Value(0, "count(domain)"), "3");
  EXPECT_EQ(data.Value(1, "domain"), "other.org");
  EXPECT_EQ(data.Value(1, "count(domain)"), "2");
  // third.net is the only name queried once.
  EXPECT_EQ(data.Value(2, "count(domain)"), "1");
  // The type is one of the group's types.
  std::string type = data.Value(0, "type");
  // The type is not fixed: the test accepts any type from the example.com group.
  EXPECT_TRUE(type == "A" || type == "MX" || type == "TXT") << type;
}

TEST_F(QueryReportsTest, TopDomainsStopsAtOneHundred) {
  std::vector<TLoggedQuery> rows;
  // Name i gets i % 7 + 1 rows, so counts run from 1 to 7 over 130 names, 30 more than the report
  // keeps.
  for (int i = 0; i < 130; ++i) {
    for (int k = 0; k <= i % 7; ++k)
      rows.push_back(
          {"2026-01-01 10:00:00", "10.0.0.1", "A", "name" + std::to_string(i) + ".test"});
  }
  test::AddQueries(*queryDb_, rows);
  TReportDataSet data = RunTopDomainsQuery(*queryDb_);
  ASSERT_EQ(data.RowCount(), 100);
  // Rows come back in descending count order.
  for (int row = 1; row < data.RowCount(); ++row)
    EXPECT_GE(std::stoi(data.Value(row - 1, "count(domain)")),
              std::stoi(data.Value(row, "count(domain)")));
  // Names with i % 7 == 6 (i = 6, 13, ... 125) have 7 rows each, and that is the highest count.
  EXPECT_EQ(data.Value(0, "count(domain)"), "7");
}

// Client rows are chosen by address text, not by count. Each 10.0.0.x address appears once and
// each 9.1.1.x address five times, yet "1" sorts before "9", so only the 100 ten-net addresses are
// returned.
TEST_F(QueryReportsTest, TopClientsTakesTheFirstHundredAddressesInTextOrder) {
  // 150 distinct addresses: 9.1.1.x sort after every 10.0.0.x as text, though they are busier.
  std::vector<TLoggedQuery> rows;
  // 100 single rows plus 50 addresses times 5.
  rows.reserve(350);
  for (int i = 0; i < 100; ++i)
    rows.push_back({"2026-01-01 10:00:00", "10.0.0." + std::to_string(i + 2), "A", "a.test"});
  for (int i = 0; i < 50; ++i) {
    for (int k = 0; k < 5; ++k)
      rows.push_back({"2026-01-01 10:00:00", "9.1.1." + std::to_string(i), "A", "b.test"});
  }
  test::AddQueries(*queryDb_, rows);
  TReportDataSet data = RunTopClientsQuery(*queryDb_, *geoDb_);
  ASSERT_EQ(data.RowCount(), 100);
  EXPECT_EQ(data.Columns(),
            (std::vector<std::string>{"count(peerip)", "peerip", "countryname", "countrycode"}));
  for (int row = 0; row < data.RowCount(); ++row) {
    EXPECT_EQ(data.Value(row, "peerip").rfind("10.0.0.", 0), 0u) << data.Value(row, "peerip");
    // Each kept address was logged once.
    EXPECT_EQ(data.Value(row, "count(peerip)"), "1");
    if (row > 0) {
      EXPECT_LT(data.Value(row - 1, "peerip"), data.Value(row, "peerip"));
    }
  }
  EXPECT_EQ(data.Value(0, "peerip"), "10.0.0.10");
}

// A country matches only when the address number lies strictly between ipfrom and ipto. Both end
// points get empty code and name.
TEST_F(QueryReportsTest, CountryLookupIsStrictlyBetweenTheBounds) {
  test::AddGeoRange(*geoDb_, 167772160, 184549375, "TN", "Ten Net");
  // 192.168.1.1 is -1062731519: a range around it in the signed numbering.
  test::AddGeoRange(*geoDb_, -1062731520, -1062731518, "PV", "ABCDEFGHIJKLMNOPQRSTUVWXY");
  test::AddQueries(*queryDb_, {
                                  {"2026-01-01 10:00:00", "10.0.0.0", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "10.0.0.1", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "10.255.255.254", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "10.255.255.255", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "192.168.1.1", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "192.168.1.2", "A", "a.test"},
                              });
  TReportDataSet data = RunTopClientsQuery(*queryDb_, *geoDb_);
  ASSERT_EQ(data.RowCount(), 6);
  // Expected rows, in the order the report returns the peers.
  struct Expect {
    const char* peer;
    const char* code;
    const char* name;
  } expected[] = {
      {"10.0.0.0", "", ""},  // equal to ipfrom: no country
      {"10.0.0.1", "TN", "Ten Net"},
      {"10.255.255.254", "TN", "Ten Net"},
      {"10.255.255.255", "", ""},                     // equal to ipto
      {"192.168.1.1", "PV", "ABCDEFGHIJKLMNOPQRST"},  // 25 characters cut to 20
      {"192.168.1.2", "", ""},                        // equal to ipto
  };
  for (int row = 0; row < 6; ++row) {
    EXPECT_EQ(data.Value(row, "peerip"), expected[row].peer);
    EXPECT_EQ(data.Value(row, "countrycode"), expected[row].code) << expected[row].peer;
    EXPECT_EQ(data.Value(row, "countryname"), expected[row].name) << expected[row].peer;
  }
  // Nothing is written to the query database.
  auto count = queryDb_->Prepare("select count(*) from dnsquery");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Int(0), 6);
}

TEST_F(QueryReportsTest, IPv6ClientsGetNoCountryAndIPv4OnesKeepTheirs) {
  // One range over every signed number: only an address read as IPv4 may land in it.
  test::AddGeoRange(*geoDb_, -2147483649LL, 2147483648LL, "ZZ", "Everywhere");
  test::AddQueries(*queryDb_, {
                                  {"2026-01-01 10:00:00", "10.0.0.1", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "2001:db8::1", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "::1", "AAAA", "a.test"},
                                  {"2026-01-01 10:00:00", "fe80::1:2", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "192.168.1.1", "A", "a.test"},
                              });
  TReportDataSet data = RunTopClientsQuery(*queryDb_, *geoDb_);
  ASSERT_EQ(data.RowCount(), 5);
  for (int row = 0; row < data.RowCount(); ++row) {
    const std::string peer = data.Value(row, "peerip");
    // A colon marks the IPv6 peers here.
    const bool ipv4 = peer.find(':') == std::string::npos;
    EXPECT_EQ(data.Value(row, "countrycode"), ipv4 ? "ZZ" : "") << peer;
    EXPECT_EQ(data.Value(row, "countryname"), ipv4 ? "Everywhere" : "") << peer;
  }
}

TEST_F(QueryReportsTest, TopClientsFailsOnTextThatIsNoAddress) {
  // Each malformed peer makes the report throw, and the exception text is matched exactly.
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0", "Invalid IP4 Address string"},
      {"bogus", "Invalid IP4 Address string"},
      {"10.0.0.x", "'x' is not a valid integer value"},
  };
  for (const auto& [peer, message] : cases) {
    // Clearing the log leaves the bad address as the only row.
    queryDb_->Execute("delete from dnsquery");
    test::AddQueries(*queryDb_, {{"2026-01-01 10:00:00", peer, "A", "a.test"}});
    try {
      RunTopClientsQuery(*queryDb_, *geoDb_);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << peer;
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), message) << peer;
    }
  }
}

TEST_F(QueryReportsTest, TopClientsFailsWithoutTheGeoTable) {
  test::AddQueries(*queryDb_, {{"2026-01-01 10:00:00", "10.0.0.1", "A", "a.test"}});
  SqliteDatabase emptyGeo(dir_.File("empty.db"));
  // A database without the geo table makes the lookup fail with SqliteError rather than return
  // empty countries.
  EXPECT_THROW(RunTopClientsQuery(*queryDb_, emptyGeo), SqliteError);
}

// Address lookups return at most 1000 rows and match the stored peer text exactly.
TEST_F(QueryReportsTest, AddressQueriesMatchTheTextAsTyped) {
  std::vector<TLoggedQuery> rows;
  rows.reserve(1007);
  for (int i = 0; i < 1005; ++i)
    rows.push_back({"2026-01-01 10:00:00", "10.0.0.1", "A", "n" + std::to_string(i) + ".test"});
  rows.push_back({"2026-01-02 11:00:00", "10.0.0.2", "MX", "two.test"});
  rows.push_back({"2026-01-02 11:00:00", "x' or '1'='1", "A", "quote.test"});
  test::AddQueries(*queryDb_, rows);

  // 1005 matching rows are cut to 1000.
  EXPECT_EQ(RunAddressQueriesQuery(*queryDb_, "10.0.0.1").RowCount(), 1000);
  TReportDataSet two = RunAddressQueriesQuery(*queryDb_, "10.0.0.2");
  EXPECT_EQ(two.Columns(), (std::vector<std::string>{"rectime", "type", "domain"}));
  ASSERT_EQ(two.RowCount(), 1);
  EXPECT_EQ(two.Value(0, "rectime"), "2026-01-02 11:00:00");
  EXPECT_EQ(two.Value(0, "type"), "MX");
  EXPECT_EQ(two.Value(0, "domain"), "two.test");
  // Not trimmed, and an apostrophe is part of the looked-up text.
  EXPECT_EQ(RunAddressQueriesQuery(*queryDb_, " 10.0.0.2").RowCount(), 0);
  // The whole string, quotes included, is compared as one value. Only its own row comes back, not
  // the whole log.
  TReportDataSet quoted = RunAddressQueriesQuery(*queryDb_, "x' or '1'='1");
  ASSERT_EQ(quoted.RowCount(), 1);
  EXPECT_EQ(quoted.Value(0, "domain"), "quote.test");
  // An address that was never logged gives an empty set.
  EXPECT_EQ(RunAddressQueriesQuery(*queryDb_, "10.9.9.9").RowCount(), 0);
}

}  // namespace
}  // namespace varnel
