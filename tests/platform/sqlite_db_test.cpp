/*
 * Exercises the SQLite wrapper against real files in a per-test temporary directory: creating a
 * missing database, round-tripping bound text, rolling back an uncommitted transaction, reporting
 * errors, and write-ahead logging with one reader and one writer. Each test opens SqliteDatabase
 * on a path from File, prepares statements and steps them. It reads result columns by zero-based
 * index, while Bind takes one-based parameter positions.
 */
#include "platform/sqlite_db.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace varnel {
namespace {

class SqliteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name so that parallel test processes
    // and separate tests do not share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("varnel-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // remove_all runs before create_directories so leftovers from an earlier aborted run start out
    // cleared.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(SqliteDbTest, OpeningAMissingFileCreatesAnEmptyDatabase) {
  SqliteDatabase db(File("new.db"));
  EXPECT_TRUE(std::filesystem::exists(File("new.db")));
  auto count = db.Prepare("select count(*) from sqlite_master");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Int(0), 0);
}

TEST_F(SqliteDbTest, BoundTextIsStoredAndFoundUnchanged) {
  SqliteDatabase db(File("t.db"));
  db.Execute("create table t (v text)");
  // The value mixes quotes, a semicolon, an SQL comment marker and a byte above 0x7F. Finding it
  // again by equality shows the binding passed it as data rather than as SQL text.
  const std::string tricky = "it's \"quoted\"; drop table t; --\xE9";
  db.Prepare("insert into t values (?)").Bind(1, tricky).Run();
  auto find = db.Prepare("select v from t where v = ?");
  find.Bind(1, tricky);
  ASSERT_TRUE(find.Step());
  EXPECT_EQ(find.Text(0), tricky);
}

TEST_F(SqliteDbTest, TransactionRollsBackUnlessCommitted) {
  SqliteDatabase db(File("t.db"));
  db.Execute("create table t (v integer)");
  {
    // This tx leaves scope without Commit, so its destructor rolls back and the value 1 is
    // dropped; group_concat then yields only "2".
    SqliteTransaction tx(db);
    db.Prepare("insert into t values (?)").Bind(1, int64_t{1}).Run();
  }
  {
    SqliteTransaction tx(db);
    db.Prepare("insert into t values (?)").Bind(1, int64_t{2}).Run();
    tx.Commit();
  }
  auto rows = db.Prepare("select group_concat(v) from t");
  ASSERT_TRUE(rows.Step());
  EXPECT_EQ(rows.Text(0), "2");
}

TEST_F(SqliteDbTest, ErrorsCarrySqlitesMessage) {
  SqliteDatabase db(File("t.db"));
  try {
    db.Execute("select * from missing_table");
    FAIL() << "no exception";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos);
  }
  // The parent directories do not exist, so opening fails and the constructor reports it by
  // throwing.
  EXPECT_THROW(SqliteDatabase(File("no/such/dir/x.db")), SqliteError);
}

TEST_F(SqliteDbTest, WriteAheadLoggingStaysInTheFileAndLetsAReaderBeWhileOneWrites) {
  {
    SqliteDatabase db(File("w.db"));
    db.Execute("create table t (v integer)");
    // The mode is set on one connection and then read back from a fresh one, which shows it is
    // kept in the database file.
    EXPECT_TRUE(db.UseWriteAheadLog());
  }
  SqliteDatabase writer(File("w.db"));
  auto mode = writer.Prepare("pragma journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.Text(0), "wal");
  SqliteDatabase reader(File("w.db"));
  // Inside an explicit transaction, the first Step fixes the reader's snapshot. The writer's
  // insert then completes, and repeating the count in the same transaction still sees 0 rows.
  reader.Execute("begin");
  auto count = reader.Prepare("select count(*) from t");
  ASSERT_TRUE(count.Step());
  writer.Prepare("insert into t values (1)").Run();  // no busy error: the reader holds no lock
  count.Reset();
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Int(0), 0);  // the reader's snapshot
  count.Reset();
  reader.Execute("commit");

  SqliteDatabase memory(":memory:");
  // An in-memory database cannot switch to a write-ahead log, so the call reports false.
  EXPECT_FALSE(memory.UseWriteAheadLog());
}

}  // namespace
}  // namespace varnel
