// Runs the geoip.db builder on small inputs and looks addresses up as the country report does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "manager/ip4_address.h"
#include "manager/query_reports.h"
#include "test_support.h"

namespace varnel {
namespace {

using test::TTempDir;

int RunBuilder(const std::string& geoip, const std::string& names, const std::string& output) {
  std::string command = std::string(VARNEL_GEOIP_BUILDER) + " '" + geoip + "' '" + names + "' '" +
                        output + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

std::string CodeOf(SqliteDatabase& db, int32_t address) {
  auto country = LookupCountry(db, address);
  return country ? country->Code + "/" + country->Name : "-";
}

std::string CodeOf(SqliteDatabase& db, const char* address) {
  return CodeOf(db, StringToIP4Addr(address));
}

// The country lookup written as a test of every row, for comparison.
std::string CodeByScan(SqliteDatabase& db, int64_t address) {
  auto scan = db.Prepare("select countrycode, countryname from geo where ?1>ipfrom and ?1<ipto");
  scan.Bind(1, address);
  if (!scan.Step())
    return "-";
  std::string found = scan.Text(0) + "/" + scan.Text(1);
  return scan.Step() ? "more than one row" : found;
}

TEST(GeoipBuilder, EveryAddressOfARangeMatchesInTheSignedNumbering) {
  TTempDir dir;
  std::ofstream(dir.File("geoip")) << "# comment line\n"
                                      "16777216,16777471,AU\n"       // 1.0.0.0 - 1.0.0.255
                                      "16777472,16777727,AU\n"       // merged with the one above
                                      "16777600,16777800,NZ\n"       // overlaps: left out
                                      "16777000,16777100,NZ\n"       // out of order: left out
                                      "167772160,184549375,ZZ\n"     // 10.0.0.0/8, unknown code
                                      "2147483392,2147483903,DE\n"   // 127.255.255.0 - 128.0.0.255
                                      "3232235776,3232236031,??\n"   // 192.168.1.0/24 unknown
                                      "4294967040,4294967295,FR\n";  // 255.255.255.0/24
  std::ofstream(dir.File("names.json")) << R"({"3166-1": [{"alpha_2": "AU", "name": "Australia"},
                        {"alpha_2": "DE", "name": "Germany"},
                        {"alpha_2": "FR", "name": "France", "common_name": "France"},
                        {"alpha_2": "CI", "name": "C\u00f4te d'Ivoire"}]})";
  ASSERT_EQ(RunBuilder(dir.File("geoip"), dir.File("names.json"), dir.File("geoip.db")), 0);

  SqliteDatabase db(dir.File("geoip.db"));
  struct Case {
    const char* address;
    const char* expected;
  } cases[] = {
      {"0.255.255.255", "-"},
      {"1.0.0.0", "AU/Australia"},
      {"1.0.0.255", "AU/Australia"},
      {"1.0.1.255", "AU/Australia"},
      {"1.0.2.0", "-"},
      {"10.0.0.0", "ZZ/"},
      {"10.255.255.255", "ZZ/"},
      {"127.255.255.0", "DE/Germany"},
      {"127.255.255.255", "DE/Germany"},
      {"128.0.0.0", "DE/Germany"},
      {"128.0.0.255", "DE/Germany"},
      {"128.0.1.0", "-"},
      {"192.168.1.1", "-"},
      {"255.255.255.0", "FR/France"},
      {"255.255.255.255", "FR/France"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodeOf(db, c.address), c.expected) << c.address;

  auto rows = db.Prepare("select count(*) from geo");
  ASSERT_TRUE(rows.Step());
  EXPECT_EQ(rows.Int(0), 5);  // AU merged, DE split in two, ?? and overlaps left out

  // Around every bound, the lookup answers as testing every row with the strict comparison.
  auto bounds = db.Prepare("select ipfrom, ipto from geo");
  std::vector<int64_t> probes;
  while (bounds.Step()) {
    for (int column = 0; column < 2; ++column) {
      for (int64_t delta = -2; delta <= 2; ++delta)
        probes.push_back(bounds.Int(column) + delta);
    }
  }
  for (int64_t probe : probes) {
    if (probe < INT32_MIN || probe > INT32_MAX)
      continue;
    EXPECT_EQ(CodeOf(db, static_cast<int32_t>(probe)), CodeByScan(db, probe)) << probe;
  }
}

TEST(GeoipBuilder, DeliveredRangesShareNoAddressAndLookupsMatchAScan) {
  if (!std::filesystem::exists("/usr/share/tor/geoip"))
    GTEST_SKIP() << "tor-geoipdb is not installed";
  SqliteDatabase db(std::string(VARNEL_BIN_DIR) + "/geoip.db", true);
  // Each row holds the addresses ipfrom+1 .. ipto-1: at least one, and in ipfrom order each
  // row's last address lies below the next row's first.
  auto broken = db.Prepare(
      "select count(*) from (select ipfrom, ipto, lag(ipto) over (order by ipfrom, ipto) as "
      "previous from geo) where ipto - ipfrom < 2 or previous > ipfrom + 1");
  ASSERT_TRUE(broken.Step());
  EXPECT_EQ(broken.Int(0), 0);

  // A sample of bounds and the addresses beside them; the scan is slow, so only a few.
  auto rows = db.Prepare("select ipfrom, ipto from geo");
  std::vector<int64_t> probes = {0, -1, INT32_MIN, INT32_MAX, 134744072 /* 8.8.8.8 */};
  for (int row = 0; rows.Step(); ++row) {
    if (row % 40000 != 0)
      continue;
    for (int column = 0; column < 2; ++column) {
      for (int64_t delta = -1; delta <= 1; ++delta)
        probes.push_back(rows.Int(column) + delta);
    }
  }
  for (int64_t probe : probes) {
    if (probe < INT32_MIN || probe > INT32_MAX)
      continue;
    EXPECT_EQ(CodeOf(db, static_cast<int32_t>(probe)), CodeByScan(db, probe)) << probe;
  }
}

TEST(GeoipBuilder, MissingInputsStillMakeTheTable) {
  TTempDir dir;
  ASSERT_EQ(RunBuilder(dir.File("none"), dir.File("none.json"), dir.File("geoip.db")), 0);
  SqliteDatabase db(dir.File("geoip.db"));
  EXPECT_EQ(CodeOf(db, "8.8.8.8"), "-");
}

TEST(GeoipBuilder, DeliveredDatabaseKnowsPublicAddresses) {
  if (!std::filesystem::exists("/usr/share/tor/geoip"))
    GTEST_SKIP() << "tor-geoipdb is not installed";
  SqliteDatabase db(std::string(VARNEL_BIN_DIR) + "/geoip.db", true);
  EXPECT_EQ(CodeOf(db, "8.8.8.8"), "US/United States");
  EXPECT_EQ(CodeOf(db, "192.168.1.1"), "-");
  EXPECT_NE(CodeOf(db, "193.0.0.1"), "-");
}

}  // namespace
}  // namespace varnel
