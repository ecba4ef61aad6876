#pragma once
// The query log's in-memory buffer: one row per logged query, appended by the worker threads
// and moved into the table `dnsquery` of "query.db" by the export, in one transaction.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace varnel {

class SqliteDatabase;

inline constexpr const char* kQueryDatabaseFile = "query.db";

// Field sizes of a row; longer text is cut to them.
inline constexpr size_t kPeerIpFieldSize = 45;  // the longest IPv6 address text
inline constexpr size_t kTypeFieldSize = 4;     // "CNAME" is kept as "CNAM"
inline constexpr size_t kDomainFieldSize = 64;

struct QueryLogRow {
  std::time_t rectime = 0;
  std::string peerip;
  std::string type;
  std::string domain;
};

// Most rows the buffer holds (about 100 MB). Rows stay buffered while the export fails (a
// locked or unwritable "query.db"); without a bound a busy server would grow without end.
inline constexpr size_t kMaxBufferedQueryRows = 500000;

class QueryLogBuffer {
 public:
  explicit QueryLogBuffer(size_t maxRows = kMaxBufferedQueryRows) : maxRows_(maxRows) {}

  // Appends one row, cutting each text to its field size; the whole row under the lock. A
  // row that finds the buffer full is dropped and counted.
  void Append(std::time_t rectime, const std::string& peerip, const std::string& type,
              const std::string& domain);
  size_t Count() const;
  // Rows dropped with the buffer full since the last call; resets the count.
  uint64_t TakeDroppedCount() { return dropped_.exchange(0); }

  // Moves the buffered rows into `dnsquery`: begin, one insert per row, end. A row that fails
  // to insert calls onRowError once and ends the loop; it and the rows after it stay buffered
  // for the next run. Rows leave the buffer only once their transaction has committed. An
  // error of the begin or end statement is thrown (after a rollback), and every row stays
  // buffered. Runs never overlap.
  void Export(SqliteDatabase& db, const std::function<void()>& onRowError);

 private:
  mutable std::mutex rowsMutex_;  // guards rows_
  std::deque<QueryLogRow> rows_;
  const size_t maxRows_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex exportMutex_;  // one export at a time
};

// "yyyy-mm-dd hh:nn:ss" of the local time.
std::string QueryTimestampText(std::time_t time);

}  // namespace varnel
