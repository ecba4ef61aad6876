#pragma once
// The query log's in-memory buffer: one row per logged query, appended by the worker threads
// and moved into the table `dnsquery` of "query.db" by the export, in one transaction. Rows
// that the stop's export cannot write are kept in a file of the program directory and read
// back into the buffer at the next start.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_names.h"

namespace varnel {

class SqliteDatabase;

// Field sizes of a row; longer text is cut to them.
inline constexpr size_t kPeerIpFieldSize = 45;  // the longest IPv6 address text
inline constexpr size_t kTypeFieldSize = 4;     // "CNAME" is kept as "CNAM"
inline constexpr size_t kDomainFieldSize = 64;

// One buffered row, kept without heap memory so that appending it is one copy under the lock.
// The texts are already cut to their fields; the record type stays a number until the export
// names it (RecordTypeToText, cut to kTypeFieldSize).
struct QueryLogRow {
  std::time_t rectime = 0;
  int32_t type = 0;
  uint8_t peeripLength = 0;
  uint8_t domainLength = 0;
  char peerip[kPeerIpFieldSize] = {};
  char domain[kDomainFieldSize] = {};

  static QueryLogRow Make(std::time_t rectime, std::string_view peerip, int type,
                          std::string_view domain);
  std::string_view PeerIP() const { return {peerip, peeripLength}; }
  std::string_view Domain() const { return {domain, domainLength}; }
  // The type column: the type's name or number, cut to its field.
  std::string TypeText() const;
};

static_assert(sizeof(QueryLogRow) <= 128);

// Rows packed one after another in blocks, each row as few bytes as it takes: a flag byte,
// the time, type and address only where they differ from the row before it in its block,
// and the texts' lengths and bytes (about 25 bytes for a query from a known peer).
class PackedQueryRows {
 public:
  // A place in the rows, with what the row there refers back to.
  struct Cursor {
    size_t block = 0;
    uint32_t offset = 0;
    QueryLogRow before;
  };

  size_t Size() const { return count_; }
  void PushBack(const QueryLogRow& row);
  // Puts `rows` in front of the kept ones.
  void PushFront(const std::vector<QueryLogRow>& rows);
  // The first row.
  Cursor Front() const;
  // The row at `cursor`, moving it on to the next one; there must be one.
  QueryLogRow Next(Cursor& cursor) const;
  // Removes the rows before `cursor`, `count` of them.
  void PopFront(const Cursor& cursor, size_t count);

 private:
  // Blocks are mapped on their own, so that exported rows go back to the system whole
  // instead of leaving holes among the heap's other allocations.
  struct Unmap {
    void operator()(char* bytes) const;
  };
  struct Block {
    std::unique_ptr<char[], Unmap> bytes;
    uint32_t end = 0;
    uint32_t front = 0;  // where the first row kept starts
    QueryLogRow before;  // what that row refers back to
  };
  std::deque<Block> blocks_;
  QueryLogRow last_;  // the last row of the last block
  size_t count_ = 0;
};

// Most rows the buffer holds (at most 124 bytes each, most about 25: between 12 and 62 MB). Rows
// stay buffered while the export fails (a locked or unwritable "query.db"); without a bound a busy
// server would grow without end.
inline constexpr size_t kMaxBufferedQueryRows = 500000;
// A buffer that reaches this many rows asks for an export before its minute is up, so a busy
// server (tens of thousands of queries a second) exports before the buffer fills and drops rows.
inline constexpr size_t kExportSoonQueryRows = 100000;

class QueryLogBuffer {
 public:
  explicit QueryLogBuffer(size_t maxRows = kMaxBufferedQueryRows,
                          size_t exportSoonRows = kExportSoonQueryRows)
      : maxRows_(maxRows), exportSoonRows_(exportSoonRows) {}

  // Appends one row, cutting each text to its field size; the whole row under the lock. A
  // row that finds the buffer full is dropped and counted. Returns true for the row that
  // brings the buffer to exportSoonRows: time to export early.
  bool Append(std::time_t rectime, std::string_view peerip, int type, std::string_view domain);
  size_t Count() const;
  // Rows dropped with the buffer full since the last call; resets the count.
  uint64_t TakeDroppedCount() { return dropped_.exchange(0); }

  // Moves the buffered rows into `dnsquery`: begin, one insert per row, end. A row that fails
  // to insert calls onRowError once and ends the loop; it and the rows after it stay buffered
  // for the next run. Rows leave the buffer only once their transaction has committed. An
  // error of the begin or end statement is thrown (after a rollback), and every row stays
  // buffered. With no row buffered only the begin and end statements run. Runs never overlap.
  void Export(SqliteDatabase& db, const std::function<void()>& onRowError);

  // A copy of every buffered row, oldest first.
  std::vector<QueryLogRow> Rows() const;
  // Puts rows from an earlier run in front of the buffered ones. Restore and DropFront must
  // not run while an export runs: it relies on the rows in front staying where they are.
  void Restore(const std::vector<QueryLogRow>& rows);
  // Removes the oldest `count` rows (those kept elsewhere).
  void DropFront(size_t count);

 private:
  mutable std::mutex rowsMutex_;  // guards rows_
  PackedQueryRows rows_;
  const size_t maxRows_;
  const size_t exportSoonRows_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex exportMutex_;  // one export at a time
};

// "yyyy-mm-dd hh:nn:ss" of the local time.
std::string QueryTimestampText(std::time_t time);

// The file of pending rows: a header line, then one line per row: the time as seconds since
// the epoch, the type number, the address and the name, separated by tabs; bytes of the texts
// that would break a line (controls, DEL, tab, "%") are written as "%XX". Written to a
// temporary file that replaces the old one, so a crash leaves the old file or the new one.
// Throws std::system_error when the file cannot be written.
void WritePendingQueryRows(const std::string& path, const std::vector<QueryLogRow>& rows);
struct PendingQueryRows {
  std::vector<QueryLogRow> rows;
  size_t damagedLines = 0;  // lines that did not read as a row, skipped
};
// Reads the file written by WritePendingQueryRows; a missing file reads as no rows. Throws
// std::runtime_error when the file is not such a file.
PendingQueryRows ReadPendingQueryRows(const std::string& path);

}  // namespace varnel
