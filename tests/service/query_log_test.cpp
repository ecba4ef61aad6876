#include "service/query_log.h"
#include "service/interval_timer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "plain_udp_server.h"
#include "platform/sqlite_db.h"
#include "test_socket.h"
#include "test_support.h"
#include "transport/udp_server.h"
#include "transport/udp_user_connection.h"

namespace varnel::test {
namespace {

class QueryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    db_ = std::make_unique<SqliteDatabase>((dir_.Path() / "query.db").string());
    db_->Execute("create table dnsquery (rectime text, peerip text, type text, domain text)");
  }
  void Export() {
    buffer_.Export(*db_, [this] { ++rowErrors_; });
  }
  size_t Rows() { return ReadQueryRows(dir_.Path() / "query.db").size(); }

  TempDir dir_{"querylog"};
  std::unique_ptr<SqliteDatabase> db_;
  QueryLogBuffer buffer_;
  int rowErrors_ = 0;
};

// 2014-01-05 09:07:03 UTC
constexpr std::time_t kMorning = 1388912823;

TEST_F(QueryLogTest, RowsAreCutToTheirFieldsAndWrittenUnchanged) {
  const std::string longName(70, 'n');
  buffer_.Append(kMorning, "127.0.0.1", 5, "o'neil.example");
  buffer_.Append(kMorning, "127.0.0.1", 65280, longName);
  buffer_.Append(kMorning, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1, "x'); drop table x; --");
  Export();
  EXPECT_EQ(rowErrors_, 0);
  EXPECT_EQ(buffer_.Count(), 0u);
  const auto rows = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rectime, "2014-01-05 09:07:03");
  EXPECT_EQ(rows[0].type, "CNAM");
  EXPECT_EQ(rows[0].domain, "o'neil.example");
  EXPECT_EQ(rows[1].type, "6528");
  EXPECT_EQ(rows[1].domain, longName.substr(0, 64));
  EXPECT_EQ(rows[2].type, "A");
  EXPECT_EQ(rows[2].peerip, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(rows[2].domain, "x'); drop table x; --");
}

TEST_F(QueryLogTest, ALockedDatabaseKeepsTheRowsForTheNextRun) {
  buffer_.Append(kMorning, "127.0.0.1", 1, "a.test");
  buffer_.Append(kMorning, "127.0.0.1", 15, "b.test");
  {
    SqliteDatabase other((dir_.Path() / "query.db").string());
    other.Execute("begin exclusive");
    Export();
    EXPECT_EQ(rowErrors_, 1);
    EXPECT_EQ(buffer_.Count(), 2u);
    Export();
    EXPECT_EQ(rowErrors_, 2);  // one error per run
    other.Execute("rollback");
  }
  Export();
  EXPECT_EQ(rowErrors_, 2);
  EXPECT_EQ(buffer_.Count(), 0u);
  EXPECT_EQ(Rows(), 2u);
}

TEST_F(QueryLogTest, AMissingTableKeepsTheRowsAndAnEmptyBufferNeverMeetsIt) {
  db_->Execute("drop table dnsquery");
  // Nothing to write: begin and end only, so the missing table is no error.
  Export();
  Export();
  EXPECT_EQ(rowErrors_, 0);
  buffer_.Append(kMorning, "127.0.0.1", 1, "a.test");
  Export();
  EXPECT_EQ(rowErrors_, 1);
  EXPECT_EQ(buffer_.Count(), 1u);
}

TEST_F(QueryLogTest, AFailedCommitLosesNoRow) {
  buffer_.Append(kMorning, "127.0.0.1", 1, "a.test");
  // Without write-ahead logging a reader in a transaction holds its lock, so the commit
  // cannot take the database.
  SqliteDatabase reader((dir_.Path() / "query.db").string());
  reader.Execute("begin");
  auto read = reader.Prepare("select count(*) from dnsquery");
  ASSERT_TRUE(read.Step());
  EXPECT_THROW(Export(), SqliteError);
  EXPECT_EQ(buffer_.Count(), 1u);
  read.Reset();
  reader.Execute("commit");
  Export();
  EXPECT_EQ(buffer_.Count(), 0u);
  EXPECT_EQ(Rows(), 1u);
}

TEST_F(QueryLogTest, RowsAppendedDuringExportsAreAllWrittenOnce) {
  constexpr int kThreads = 4;
  constexpr int kRowsPerThread = 200;
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      for (int i = 0; i < kRowsPerThread; ++i) {
        buffer_.Append(kMorning, "127.0.0.1", 1, std::to_string(t) + "." + std::to_string(i));
      }
    });
  }
  std::thread exporter([this] {
    for (int i = 0; i < 20; ++i)
      Export();
  });
  for (auto& worker : workers)
    worker.join();
  exporter.join();
  Export();
  EXPECT_EQ(rowErrors_, 0);
  EXPECT_EQ(Rows(), static_cast<size_t>(kThreads * kRowsPerThread));
}

TEST_F(QueryLogTest, AFullBufferDropsTheNewestRowsAndCountsThem) {
  // While the database stays locked the rows stay buffered, up to the bound; the oldest are
  // kept and written once the lock is gone.
  QueryLogBuffer small(3);
  for (const char* name : {"a.test", "b.test", "c.test", "d.test", "e.test"}) {
    small.Append(kMorning, "127.0.0.1", 1, name);
  }
  EXPECT_EQ(small.Count(), 3u);
  EXPECT_EQ(small.TakeDroppedCount(), 2u);
  EXPECT_EQ(small.TakeDroppedCount(), 0u);
  small.Export(*db_, [this] { ++rowErrors_; });
  const auto rows = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].domain, "a.test");
  EXPECT_EQ(rows[2].domain, "c.test");
  // Room again after the export.
  small.Append(kMorning, "127.0.0.1", 1, "f.test");
  EXPECT_EQ(small.Count(), 1u);
}

TEST_F(QueryLogTest, TheRowReachingTheExportSoonMarkAsksForAnExportOncePerFilling) {
  // A busy server would fill the buffer long before its minute is up: the row that brings it
  // to the mark asks for an export; the rows after it do not, until an export empties it.
  QueryLogBuffer buffer(10, 3);
  std::vector<bool> asked;
  for (int i = 0; i < 5; ++i) {
    asked.push_back(buffer.Append(kMorning, "127.0.0.1", 1, "a.test"));
  }
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true, false, false}));
  buffer.Export(*db_, [this] { ++rowErrors_; });
  asked.clear();
  for (int i = 0; i < 3; ++i) {
    asked.push_back(buffer.Append(kMorning, "127.0.0.1", 1, "b.test"));
  }
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true}));
}

// Rows are kept packed against the row before them: every row comes back as appended (cut
// to its fields) across many blocks, after the oldest are dropped at any point, with rows
// restored in front, and through an export that stops at a row the database refuses.
TEST_F(QueryLogTest, BufferedRowsComeBackExactlyWhereverTheBufferIsCut) {
  using Fields = std::tuple<std::time_t, int32_t, std::string, std::string>;
  const auto fieldsOf = [](const std::vector<QueryLogRow>& rows) {
    std::vector<Fields> fields;
    for (const QueryLogRow& row : rows)
      fields.emplace_back(row.rectime, row.type, row.PeerIP(), row.Domain());
    return fields;
  };
  const std::string peers[] = {"127.0.0.1", "::1", "", std::string(50, 'p')};
  std::vector<QueryLogRow> expected;
  const auto append = [&](int i) {
    const std::time_t time = kMorning + i / 7 - (i % 97 == 0 ? 100000 : 0);
    const int type = i % 5 == 0 ? 28 : (i % 11 == 0 ? -1 : 1);
    const std::string& peer = peers[(i / 3) % 4];
    const std::string name = i % 13 == 0 ? "" : "n" + std::to_string(i) + std::string(i % 70, 'x');
    buffer_.Append(time, peer, type, name);
    expected.push_back(QueryLogRow::Make(time, peer, type, name));
  };
  for (int i = 0; i < 3000; ++i)
    append(i);
  ASSERT_EQ(fieldsOf(buffer_.Rows()), fieldsOf(expected));

  for (const size_t drop : {size_t{1}, size_t{2}, size_t{649}, size_t{1000}}) {
    buffer_.DropFront(drop);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(drop));
    ASSERT_EQ(fieldsOf(buffer_.Rows()), fieldsOf(expected)) << "after dropping " << drop;
  }
  std::vector<QueryLogRow> earlier;
  for (int i = 0; i < 700; ++i)
    earlier.push_back(QueryLogRow::Make(kMorning - 60, peers[i % 2], 15, "e" + std::to_string(i)));
  buffer_.Restore(earlier);
  expected.insert(expected.begin(), earlier.begin(), earlier.end());
  for (int i = 3000; i < 3100; ++i)
    append(i);
  ASSERT_EQ(fieldsOf(buffer_.Rows()), fieldsOf(expected));
  EXPECT_EQ(buffer_.Count(), expected.size());

  // The export stops at the refused row and keeps it and those after it.
  const size_t refused = 1500;
  db_->Execute("create trigger refuse before insert on dnsquery when new.domain = '" +
               std::string(expected[refused].Domain()) +
               "' begin select raise(abort, 'refused'); end");
  Export();
  EXPECT_EQ(rowErrors_, 1);
  // Rows go in statements of several rows: the refused row's statement is undone whole.
  const size_t kept = Rows();
  EXPECT_LE(kept, refused);
  EXPECT_GT(kept + kQueryRowsPerInsert, refused);
  ASSERT_EQ(fieldsOf(buffer_.Rows()),
            fieldsOf({expected.begin() + static_cast<std::ptrdiff_t>(kept), expected.end()}));
  db_->Execute("drop trigger refuse");
  Export();
  EXPECT_EQ(buffer_.Count(), 0u);
  const auto written = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(written[i].rectime, QueryTimestampText(expected[i].rectime)) << i;
    ASSERT_EQ(written[i].peerip, expected[i].PeerIP()) << i;
    ASSERT_EQ(written[i].type, expected[i].TypeText()) << i;
    ASSERT_EQ(written[i].domain, expected[i].Domain()) << i;
  }
}

// The rows the export writes, as their columns' texts, in the order they were appended.
struct ExportRows {
  using Columns = std::tuple<std::string, std::string, std::string, std::string>;
  std::vector<QueryLogRow> appended;

  void Append(QueryLogBuffer& buffer, size_t count) {
    const std::string peers[] = {"127.0.0.1", "::1", "", std::string(50, 'p')};
    for (size_t i = appended.size(), end = appended.size() + count; i < end; ++i) {
      const std::time_t time = kMorning + static_cast<std::time_t>(i / 50);
      const int type = i % 5 == 0 ? 28 : (i % 7 == 0 ? 65280 : 1);
      const std::string& peer = peers[(i / 3) % 4];
      const std::string name = "n" + std::to_string(i) + ".test" + std::string(i % 60, 'x');
      buffer.Append(time, peer, type, name);
      appended.push_back(QueryLogRow::Make(time, peer, type, name));
    }
  }
  static std::vector<Columns> Texts(const std::vector<QueryLogRow>& rows) {
    std::vector<Columns> texts;
    texts.reserve(rows.size());
    for (const QueryLogRow& row : rows) {
      texts.emplace_back(QueryTimestampText(row.rectime), row.PeerIP(), row.TypeText(),
                         row.Domain());
    }
    return texts;
  }
  // The appended rows from `first` to `end`.
  std::vector<Columns> Expected(size_t first, size_t end) const {
    return Texts({appended.begin() + static_cast<std::ptrdiff_t>(first),
                  appended.begin() + static_cast<std::ptrdiff_t>(end)});
  }
};

// The rows of `dnsquery`, in the order they were written.
std::vector<ExportRows::Columns> WrittenRows(const fs::path& queryDb) {
  const std::vector<QueryRow> read = ReadQueryRows(queryDb);
  std::vector<ExportRows::Columns> rows;
  rows.reserve(read.size());
  for (const QueryRow& row : read)
    rows.emplace_back(row.rectime, row.peerip, row.type, row.domain);
  return rows;
}

TEST_F(QueryLogTest, EveryRowIsWrittenOnceInOrderWhateverTheCountAgainstTheStatementSize) {
  const size_t many = kQueryRowsPerInsert;
  // Empty, the rows after the full statements alone, statements alone, both, and rows over
  // several blocks of the buffer.
  for (const size_t count :
       {size_t{0}, size_t{1}, many - 1, many, many + 1, 2 * many, 3 * many + 5, size_t{10007}}) {
    SCOPED_TRACE(count);
    db_->Execute("delete from dnsquery");
    ExportRows rows;
    rows.Append(buffer_, count);
    Export();
    EXPECT_EQ(rowErrors_, 0);
    EXPECT_EQ(buffer_.Count(), 0u);
    ASSERT_EQ(WrittenRows(dir_.Path() / "query.db"), rows.Expected(0, count));
  }
}

// A row the database refuses in the middle of a statement of many rows: the rows written stay
// written and leave the buffer, the others stay buffered, the refused one among them, and the
// next export writes them: every row once. SQLite undoes a failed statement's rows, but a FAIL
// conflict or trigger keeps those before the failing one.
TEST_F(QueryLogTest, ARowRefusedWithinAStatementLosesAndRepeatsNoRow) {
  struct Fault {
    const char* name;
    std::string set;
    std::string clear;
    size_t written;  // rows the first export writes
  };
  const size_t statement = 2 * kQueryRowsPerInsert;  // the third statement's first row
  const size_t refused = statement + 30;             // in the middle of it
  const std::string refusedName = "n" + std::to_string(refused) + ".test";
  const std::string matches = "new.domain like '" + refusedName + "%'";
  const Fault faults[] = {
      {"trigger abort",
       "create trigger refuse before insert on dnsquery when " + matches +
           " begin select raise(abort, 'refused'); end",
       "drop trigger refuse", statement},
      {"trigger fail",
       "create trigger refuse before insert on dnsquery when " + matches +
           " begin select raise(fail, 'refused'); end",
       "drop trigger refuse", refused},
      // The row itself is in the table when the trigger fails after it.
      {"trigger fail after the insert",
       "create trigger refuse after insert on dnsquery when " + matches +
           " begin select raise(fail, 'refused'); end",
       "drop trigger refuse", refused + 1},
      {"check constraint",
       "alter table dnsquery rename to old; create table dnsquery (rectime text, peerip text, "
       "type text, domain text check (domain not like '" +
           refusedName + "%'))",
       "insert into old select * from dnsquery; drop table dnsquery; alter table old rename to "
       "dnsquery",
       statement},
      {"unique on conflict fail",
       "create table seen (hit integer unique on conflict fail); insert into seen values (1); "
       "create trigger refuse after insert on dnsquery when " +
           matches + " begin insert into seen values (1); end",
       "drop trigger refuse; drop table seen", refused + 1},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    db_->Execute("delete from dnsquery");
    rowErrors_ = 0;
    ExportRows rows;
    rows.Append(buffer_, 5 * kQueryRowsPerInsert + 3);
    const size_t count = rows.appended.size();
    db_->Execute(fault.set);
    Export();
    EXPECT_EQ(rowErrors_, 1);
    const auto written = WrittenRows(dir_.Path() / "query.db");
    ASSERT_EQ(written, rows.Expected(0, fault.written));
    ASSERT_EQ(ExportRows::Texts(buffer_.Rows()), rows.Expected(written.size(), count));
    db_->Execute(fault.clear);
    Export();
    EXPECT_EQ(rowErrors_, 1);
    EXPECT_EQ(buffer_.Count(), 0u);
    ASSERT_EQ(WrittenRows(dir_.Path() / "query.db"), rows.Expected(0, count));
  }
}

TEST_F(QueryLogTest, AFullDatabaseKeepsTheRowsItHasNoRoomFor) {
  // Room for a few statements' rows past the pages in use, not for all of them.
  auto pages = db_->Prepare("pragma page_count");
  ASSERT_TRUE(pages.Step());
  const int64_t inUse = pages.Int(0);
  pages.Reset();
  db_->Execute("pragma max_page_count = " + std::to_string(inUse + 3));
  ExportRows rows;
  rows.Append(buffer_, 40 * kQueryRowsPerInsert);
  const size_t count = rows.appended.size();
  try {
    Export();
    EXPECT_EQ(rowErrors_, 1);
  } catch (const SqliteError&) {
    // SQLite may give up the whole transaction: then nothing is written.
  }
  const auto written = WrittenRows(dir_.Path() / "query.db");
  ASSERT_LT(written.size(), count);
  ASSERT_EQ(written, rows.Expected(0, written.size()));
  ASSERT_EQ(ExportRows::Texts(buffer_.Rows()), rows.Expected(written.size(), count));
  db_->Execute("pragma max_page_count = 1000000");
  Export();
  EXPECT_EQ(buffer_.Count(), 0u);
  ASSERT_EQ(WrittenRows(dir_.Path() / "query.db"), rows.Expected(0, count));
}

// A sender's address is kept as its bytes and written as the text its connection gives
// (TclUdpPeer::IP): IPv4, IPv6 in its shortest form, IPv4-mapped as IPv4, and no address as
// the empty text. Rows from one sender and from senders in turn, and the rows given out for
// the file of pending rows, carry the same texts.
TEST_F(QueryLogTest, ASendersAddressIsWrittenAsItsConnectionsText) {
  const auto peerOf = [](int family, const char* text) {
    TclUdpPeer peer;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(peer.address);
      v4.sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    } else if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(peer.address);
      v6.sin6_family = AF_INET6;
      EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    }
    return peer;
  };
  const TclUdpPeer peers[] = {
      peerOf(AF_INET, "127.0.0.1"),
      peerOf(AF_INET, "0.0.0.0"),
      peerOf(AF_INET, "255.255.255.255"),
      peerOf(AF_INET, "10.0.200.9"),
      peerOf(AF_INET6, "::1"),
      peerOf(AF_INET6, "::"),
      peerOf(AF_INET6, "2001:db8::1"),
      peerOf(AF_INET6, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"),
      peerOf(AF_INET6, "fe80::1:0:0:1"),
      peerOf(AF_INET6, "::ffff:192.0.2.33"),
      peerOf(AF_INET6, "::192.0.2.33"),
      peerOf(AF_INET6, "64:ff9b::c000:221"),
      peerOf(AF_UNSPEC, ""),
  };
  std::vector<std::string> expected;
  const auto append = [&](const TclUdpPeer& peer) {
    buffer_.Append(kMorning, peer.address, 1, "a.test");
    expected.push_back(peer.IP());
  };
  for (const TclUdpPeer& peer : peers) {
    append(peer);
    append(peer);
  }
  for (size_t i = 0; i < 3 * kQueryRowsPerInsert; ++i)
    append(peers[i % std::size(peers)]);
  for (size_t i = 0; i < buffer_.Count(); ++i)
    ASSERT_EQ(buffer_.Rows()[i].PeerIP(), expected[i]) << i;
  Export();
  EXPECT_EQ(rowErrors_, 0);
  const auto rows = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_EQ(rows[i].peerip, expected[i]) << i;
}

// The same through real sockets: the row of each datagram a server receives carries its
// connection's PeerIP(), from IPv4 and IPv6 senders and from IPv4 ones to a dual-stack socket.
TEST_F(QueryLogTest, TheRowOfAReceivedDatagramCarriesItsConnectionsPeerIP) {
  struct Case {
    std::string binding, client;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}, {"", "127.0.0.3"}};
  if (HaveIPv6Loopback()) {
    cases.push_back({"::", "::1"});
    cases.push_back({"::", "127.0.0.2"});  // IPv4-mapped on a dual-stack socket
  }
  std::mutex mutex;
  std::vector<std::string> peerIPs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " <- " + c.client);
    PlainUdpServer server;
    server.SetLocalBinding(c.binding);
    server.SetOnReadPacket(
        [&](TclUdpServer&, TclUdpUserConnection& connection, const TclByteArray&) {
          buffer_.Append(kMorning, connection.Peer().address, 1, "a.test");
          std::lock_guard lock(mutex);
          peerIPs.push_back(connection.PeerIP());
        });
    StartOnFreePort(server);
    const size_t before = peerIPs.size();
    TestSocket client(c.client);
    const std::string to = c.client.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    client.SendTo(to, server.Port(), ToBytes("query"));
    client.SendTo(to, server.Port(), ToBytes("query"));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return peerIPs.size() == before + 2;
    }));
    server.StopAndWait();
  }
  Export();
  EXPECT_EQ(rowErrors_, 0);
  const auto rows = ReadQueryRows(dir_.Path() / "query.db");
  ASSERT_EQ(rows.size(), peerIPs.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].peerip, peerIPs[i]) << i;
  EXPECT_EQ(peerIPs.front(), "127.0.0.1");
}

TEST(IntervalTimerTest, RunSoonRunsTheHandlerLongBeforeItsTick) {
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  IntervalTimer timer(
      std::chrono::hours(1),
      [&] {
        std::lock_guard lock(mutex);
        ++runs;
        ran.notify_all();
      },
      nullptr);
  timer.RunSoon();
  std::unique_lock lock(mutex);
  // A generous bound: this checks that the run happens, not how fast.
  EXPECT_TRUE(ran.wait_for(lock, std::chrono::seconds(30), [&] { return runs == 1; }));
}

TEST_F(QueryLogTest, WithWriteAheadLoggingAReaderNeverBlocksTheExport) {
  ASSERT_TRUE(db_->UseWriteAheadLog());
  buffer_.Append(kMorning, "127.0.0.1", 1, "a.test");
  Export();
  // A reader that keeps its transaction open, as a report or a sqlite3 shell may.
  SqliteDatabase reader((dir_.Path() / "query.db").string());
  reader.Execute("begin");
  auto read = reader.Prepare("select count(*) from dnsquery");
  ASSERT_TRUE(read.Step());
  EXPECT_EQ(read.Int(0), 1);
  buffer_.Append(kMorning, "127.0.0.1", 1, "b.test");
  Export();
  EXPECT_EQ(rowErrors_, 0);
  EXPECT_EQ(buffer_.Count(), 0u);
  read.Reset();
  reader.Execute("commit");
  EXPECT_EQ(Rows(), 2u);
}

TEST_F(QueryLogTest, ABusyTimeOutWaitsOutAShortWriteLock) {
  db_->SetBusyTimeout(10000);
  buffer_.Append(kMorning, "127.0.0.1", 1, "a.test");
  SqliteDatabase writer((dir_.Path() / "query.db").string());
  writer.Execute("begin exclusive");
  std::thread release([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.Execute("commit");
  });
  Export();
  release.join();
  EXPECT_EQ(rowErrors_, 0);
  EXPECT_EQ(Rows(), 1u);
}

TEST(PendingQueryRows, EveryByteValueReadsBackUnchanged) {
  TempDir dir("pending");
  const std::string path = (dir.Path() / "pending.txt").string();
  std::vector<QueryLogRow> rows;
  // Names carrying every byte value, 64 at a time; separators and escapes among them.
  for (int first = 0; first < 256; first += 64) {
    std::string name;
    for (int byte = first; byte < first + 64; ++byte)
      name += static_cast<char>(byte);
    rows.push_back(QueryLogRow::Make(kMorning + first, "::1", first, name));
  }
  rows.push_back(QueryLogRow::Make(-1, "", 65535, "%41\t"));
  WritePendingQueryRows(path, rows);
  const PendingQueryRows read = ReadPendingQueryRows(path);
  EXPECT_EQ(read.damagedLines, 0u);
  ASSERT_EQ(read.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read.rows[i].rectime, rows[i].rectime) << i;
    EXPECT_EQ(read.rows[i].type, rows[i].type) << i;
    EXPECT_EQ(read.rows[i].PeerIP(), rows[i].PeerIP()) << i;
    EXPECT_EQ(read.rows[i].Domain(), rows[i].Domain()) << i;
  }
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(PendingQueryRows, DamagedLinesAreSkippedAndOtherFilesRefused) {
  TempDir dir("pending");
  const fs::path path = dir.Path() / "pending.txt";
  EXPECT_TRUE(ReadPendingQueryRows(path.string()).rows.empty());  // missing: no rows
  const std::string good = "1388912823\t1\t127.0.0.1\ta.test\n";
  WriteFile(path, "Varnel query log rows 1\n" + good +
                      "x\t1\t127.0.0.1\ta.test\n"  // time not a number
                      "1\t1\t127.0.0.1\n"          // a field short
                      "1\t1\t127.0.0.1\ta%4\n"     // cut escape
                      "1\t1\t127.0.0.1\t" +
                      std::string(65, 'n') + "\n" +      // longer than its field
                      good.substr(0, good.size() - 1));  // last line without its end
  const PendingQueryRows read = ReadPendingQueryRows(path.string());
  EXPECT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.damagedLines, 4u);
  WriteFile(path, "rectime,peerip\n");
  EXPECT_THROW(ReadPendingQueryRows(path.string()), std::runtime_error);
}

TEST(QueryTimestamp, IsZeroPaddedLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(QueryTimestampText(kMorning), "2014-01-05 09:07:03");
  EXPECT_EQ(QueryTimestampText(0), "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace varnel::test
