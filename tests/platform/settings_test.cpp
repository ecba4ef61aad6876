/*
 * Tests the settings store, kept in an SQLite table of key and value text, and the helpers that
 * turn stored text into booleans, ports, bounds and server lists. Reads give the text -1 for a
 * missing, empty, null or unreadable value. Writes trim key and value, insert a row the first time
 * and update it after that. Each fixture test gets a fresh database file whose table is created by
 * hand.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace varnel {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varnel-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The table has no key constraint, so only write_to_config keeps one row per key, which
    // RowCount checks.
    db_ = std::make_unique<SqliteDatabase>((dir_ / kSettingsDatabaseFile).string());
    db_->Execute("create table settings (key text, value text)");
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Counts rows whose key matches exactly, showing whether a write inserted a row or updated one.
  int RowCount(const std::string& key) {
    auto query = db_->Prepare("select count(*) from settings where key = ?");
    query.Bind(1, key);
    query.Step();
    return static_cast<int>(query.Int(0));
  }
  std::filesystem::path dir_;
  std::unique_ptr<SqliteDatabase> db_;
};

// Missing rows, empty text and NULL all come back as -1, so callers cannot tell them from a stored
// -1.
TEST_F(SettingsTest, MissingEmptyAndNullValuesReadAsMinusOne) {
  db_->Execute("insert into settings values ('empty', ''), ('null', NULL), ('set', ' 53 ')");
  EXPECT_EQ(get_val_from_config(*db_, "absent"), "-1");
  EXPECT_EQ(get_val_from_config(*db_, "empty"), "-1");
  EXPECT_EQ(get_val_from_config(*db_, "null"), "-1");
  // A found value comes back as stored; the key is trimmed before the lookup.
  EXPECT_EQ(get_val_from_config(*db_, "  set\t"), " 53 ");
}

// A file without the settings table, and a database held under an exclusive lock by another
// connection, both read as -1 rather than throwing; after the rollback the stored 53 reads again.
TEST_F(SettingsTest, DatabaseWithoutTableOrLockedReadsAsMinusOne) {
  SqliteDatabase bare((dir_ / "bare.db").string());
  EXPECT_EQ(get_val_from_config(bare, kPortNumberKey), "-1");

  write_to_config(*db_, kPortNumberKey, "53");
  SqliteDatabase other((dir_ / kSettingsDatabaseFile).string());
  other.Execute("begin exclusive");
  EXPECT_EQ(get_val_from_config(*db_, kPortNumberKey), "-1");
  other.Execute("rollback");
  EXPECT_EQ(get_val_from_config(*db_, kPortNumberKey), "53");
}

// The value loses its blanks and line ends before it is stored, and a key written with blanks
// around it updates the same row.
TEST_F(SettingsTest, WriteInsertsOnceThenUpdatesTrimmed) {
  write_to_config(*db_, kBindAddressKey, "  127.0.0.1 \r\n");
  EXPECT_EQ(RowCount(kBindAddressKey), 1);
  EXPECT_EQ(get_val_from_config(*db_, kBindAddressKey), "127.0.0.1");
  write_to_config(*db_, " " + std::string(kBindAddressKey) + " ", "0.0.0.0");
  EXPECT_EQ(RowCount(kBindAddressKey), 1);
  EXPECT_EQ(get_val_from_config(*db_, kBindAddressKey), "0.0.0.0");
  // An empty value is stored empty and reads as "-1".
  write_to_config(*db_, kDnsServersKey, "");
  EXPECT_EQ(RowCount(kDnsServersKey), 1);
  EXPECT_EQ(get_val_from_config(*db_, kDnsServersKey), "-1");
}

// Quotes, SQL text and a byte above 0x7F must be stored and read back byte for byte, as key and as
// value.
TEST_F(SettingsTest, TextWithQuotesAndSqlIsStoredUnchanged) {
  const std::string tricky = "a'b\"c'); drop table settings; --\xE9";
  write_to_config(*db_, tricky, tricky);
  EXPECT_EQ(get_val_from_config(*db_, tricky), tricky);
  write_to_config(*db_, kSaveToDbKey, "0");
  EXPECT_EQ(get_val_from_config(*db_, kSaveToDbKey), "0");
}

// Writing to a database without the table must not throw, and nothing is stored.
TEST_F(SettingsTest, WriteWithoutTableIsSilent) {
  SqliteDatabase bare((dir_ / "bare.db").string());
  EXPECT_NO_THROW(write_to_config(bare, kPortNumberKey, "53"));
  EXPECT_EQ(get_val_from_config(bare, kPortNumberKey), "-1");
}

// Only the trailing CR LF is trimmed, the inner one stays, and the stored text splits into two
// items.
TEST_F(SettingsTest, ServerListSurvivesWriteAndSplitsIntoItems) {
  write_to_config(*db_, kDnsServersKey, "8.8.8.8\r\n8.8.4.4\r\n");
  EXPECT_EQ(get_val_from_config(*db_, kDnsServersKey), "8.8.8.8\r\n8.8.4.4");
  EXPECT_EQ(SplitServerList(get_val_from_config(*db_, kDnsServersKey)),
            (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
}

// Decimal numbers are true unless equal to zero, so -0, 0.0 and 0. are false while -.5 is true;
// TRUE, True, false and FALSE are accepted too. Anything else, including a leading blank or an
// exponent, throws with the text in quotes in the message.
TEST(ConfigValueForms, BooleanText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-1", true},   {"0", false},     {"1", true},      {"2", true},   {"TRUE", true},
      {"True", true}, {"false", false}, {"FALSE", false}, {"-0", false}, {"+3", true},
      {"1.5", true},  {"0.0", false},   {"-.5", true},    {"0.", false}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ConfigTextToBool(text), expected) << text;
  }
  for (const std::string bad : {"yes", "", " 1", ".", "1.2.3", "1e3", "truex"}) {
    try {
      ConfigTextToBool(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const ConfigConversionError& error) {
      EXPECT_NE(std::string(error.what()).find("'" + bad + "'"), std::string::npos);
    }
  }
}

// Only an optional sign and decimal digits up to 2147483647 are accepted; 70000 passes because no
// port range is checked, and 2147483648 throws.
TEST(ConfigValueForms, PortText) {
  EXPECT_EQ(ConfigTextToPort("53"), 53);
  EXPECT_EQ(ConfigTextToPort("-1"), -1);
  EXPECT_EQ(ConfigTextToPort("70000"), 70000);
  EXPECT_EQ(ConfigTextToPort("+5353"), 5353);
  EXPECT_EQ(ConfigTextToPort("2147483647"), 2147483647);
  for (const std::string bad : {"abc", "", "53 ", "0x35", "5.3", "2147483648", "-"}) {
    try {
      ConfigTextToPort(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const ConfigConversionError& error) {
      EXPECT_NE(std::string(error.what()).find("'" + bad + "'"), std::string::npos);
    }
  }
}

// Only a whole number from 1 to 9223372036854775807, with an optional leading plus, replaces the
// default 42. Zero, negatives such as the missing value -1, larger numbers, blanks, fractions, hex
// and words keep the default instead of throwing.
TEST(ConfigValueForms, BoundTextKeepsTheDefaultUnlessAPositiveWholeNumber) {
  const struct {
    std::string text;
    uint64_t expected;
  } cases[] = {
      {"100000", 100000},
      {"+7", 7},
      {"1", 1},
      {"9223372036854775807", 9223372036854775807ull},
      {"-1", 42},  // the missing value
      {"0", 42},
      {"-5", 42},
      {"9223372036854775808", 42},
      {"99999999999999999999999", 42},
      {"1.5", 42},
      {" 10", 42},
      {"10 ", 42},
      {"0x10", 42},
      {"ten", 42},
      {"", 42},
      {"+", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigTextToBound(c.text, 42), c.expected) << "'" << c.text << "'";
  }
}

// Items split at line breaks, commas or runs of blanks and are trimmed. A trailing or doubled
// comma gives empty items, double quotes keep a comma inside an item, a doubled quote inside them
// stands for one quote, and a #port suffix stays part of its item.
TEST(ConfigValueForms, ServerListText) {
  using List = std::vector<std::string>;
  const std::vector<std::pair<std::string, List>> cases = {
      {"8.8.8.8\r\n8.8.4.4", {"8.8.8.8", "8.8.4.4"}},
      {"8.8.8.8, 8.8.4.4", {"8.8.8.8", "8.8.4.4"}},
      {"  \r\n8.8.8.8  \t 8.8.4.4 \r\n", {"8.8.8.8", "8.8.4.4"}},
      {"-1", {"-1"}},
      {"", {}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {"\"x, y\",z", {"x, y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"127.0.0.1#5300", {"127.0.0.1#5300"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(SplitServerList(text), expected) << text;
  }
}

// Blanks and control characters go only at the two ends, so the CR LF inside stays while the
// trailing blank and the \x01 byte go.
TEST(ConfigValueForms, TrimRemovesBlanksAndControlsAtTheEndsOnly) {
  EXPECT_EQ(TrimConfigText(" \t\r\na b\r\nc \x01"), "a b\r\nc");
  EXPECT_EQ(TrimConfigText("   "), "");
}

}  // namespace
}  // namespace varnel
