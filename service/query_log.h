#pragma once
// The query log's in-memory buffer: one row per logged query, appended by the worker threads
// and moved into the table `dnsquery` of "query.db" by the export, in one transaction. Rows
// that the stop's export cannot write are kept in a file of the program directory and read
// back into the buffer at the next start.

#include <sys/socket.h>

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

// One row as the buffer gives it out and takes it back (the file of pending rows), without heap
// memory. The texts are already cut to their fields; the record type stays a number until the
// export names it (RecordTypeToText, cut to kTypeFieldSize).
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
// the time, type and sender only where they differ from the row before it in its block, and
// the name's length and bytes (about 25 bytes for a query from a known peer). The sender is
// kept as its address bytes (formatted only when read) or as text (rows read back from the
// file of pending rows).
class PackedQueryRows {
 public:
  // One row as read, its sender and name inside the block's bytes, valid while its block is
  // kept.
  struct RowView {
    std::time_t rectime = 0;
    int32_t type = 0;
    const char* peer = nullptr;  // the sender field: a tag byte, then its bytes
    std::string_view domain;
  };
  // A place in the rows, with what the row there refers back to.
  struct Cursor {
    size_t block = 0;
    uint32_t offset = 0;
    RowView before;
  };
  // The bytes of one block, from its first row kept to its end when taken: they stay put and
  // unchanged (rows are only appended behind them) until the rows are removed.
  struct Span {
    const char* bytes = nullptr;
    uint32_t front = 0;
    uint32_t end = 0;
    RowView before;  // what the row at `front` refers back to
  };

  // A sender field: the tag byte, then the text or the address bytes.
  static constexpr uint8_t kPeerIPv4 = 0x80 | 4;   // then the 4 bytes of an IPv4 address
  static constexpr uint8_t kPeerIPv6 = 0x80 | 16;  // then the 16 bytes of an IPv6 address
  // Any other tag is the length of a text (at most kPeerIpFieldSize).
  static size_t PeerFieldSize(const char* field) {
    const auto tag = static_cast<uint8_t>(*field);
    return 1 + (tag & 0x80 ? tag & 0x7F : tag);
  }
  // The sender's text, as TclUdpPeer::IP gives it for an address, cut to its field.
  static std::string PeerText(const char* field);

  size_t Size() const { return count_; }
  // Appends a row whose sender is the field `peer` (PeerFieldSize bytes); the domain is cut
  // to its field by the caller.
  void PushBack(std::time_t rectime, int32_t type, const char* peer, std::string_view domain);
  void PushBack(const QueryLogRow& row);
  // Puts `rows` in front of the kept ones.
  void PushFront(const std::vector<QueryLogRow>& rows);
  // The first row.
  Cursor Front() const;
  // The row at `cursor`, moving it on to the next one; there must be one.
  RowView Next(Cursor& cursor) const;
  // The blocks that hold the rows, from the first one kept.
  std::vector<Span> Spans() const;
  // The row at `cursor` in `spans`, moving it on to the next one; there must be one.
  static RowView Next(const std::vector<Span>& spans, Cursor& cursor);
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
    RowView before;      // what that row refers back to
  };
  static RowView Read(const char* bytes, uint32_t& offset, RowView row);
  std::deque<Block> blocks_;
  // The last row of the last block (its sender field inside that block).
  std::time_t lastTime_ = 0;
  int32_t lastType_ = 0;
  const char* lastPeer_ = nullptr;
  size_t count_ = 0;
};

// Most rows the buffer holds (at most 124 bytes each, most about 25: between 12 and 62 MB). Rows
// stay buffered while the export fails (a locked or unwritable "query.db"); without a bound a busy
// server would grow without end.
inline constexpr size_t kMaxBufferedQueryRows = 500000;
// A buffer that reaches this many rows asks for an export before its minute is up, so a busy
// server (tens of thousands of queries a second) exports before the buffer fills and drops rows.
inline constexpr size_t kExportSoonQueryRows = 100000;

// Rows per insert statement of the export: one statement of many rows costs SQLite far less
// per row than one statement per row. The rows after the last full statement go one by one.
inline constexpr size_t kQueryRowsPerInsert = 64;

class QueryLogBuffer {
 public:
  explicit QueryLogBuffer(size_t maxRows = kMaxBufferedQueryRows,
                          size_t exportSoonRows = kExportSoonQueryRows)
      : maxRows_(maxRows), exportSoonRows_(exportSoonRows) {}

  // Appends one row, cutting each text to its field size; the whole row under the lock. A
  // row that finds the buffer full is dropped and counted. Returns true for the row that
  // brings the buffer to exportSoonRows: time to export early.
  bool Append(std::time_t rectime, std::string_view peerip, int type, std::string_view domain);
  // The same with the sender's address, kept as its bytes: the export writes it as the text
  // TclUdpPeer::IP (the connection's PeerIP) gives, formatted once per run of rows from one
  // sender.
  bool Append(std::time_t rectime, const sockaddr_storage& peer, int type, std::string_view domain);
  size_t Count() const;
  // Rows dropped with the buffer full since the last call; resets the count.
  uint64_t TakeDroppedCount() { return dropped_.exchange(0); }

  // Moves the buffered rows into `dnsquery`: begin, inserts of many rows each, end. An insert
  // that fails calls onRowError once and ends the loop; its rows (but those a FAIL conflict or
  // trigger kept written) and the rows after it stay buffered for the next run. Rows leave the
  // buffer only once their transaction has committed. An error of the begin or end statement is
  // thrown (after a rollback), and every row stays buffered. With no row buffered only the begin
  // and end statements run. Runs never overlap.
  void Export(SqliteDatabase& db, const std::function<void()>& onRowError);

  // A copy of every buffered row, oldest first.
  std::vector<QueryLogRow> Rows() const;
  // Puts rows from an earlier run in front of the buffered ones. Restore and DropFront must
  // not run while an export runs: it relies on the rows in front staying where they are.
  void Restore(const std::vector<QueryLogRow>& rows);
  // Removes the oldest `count` rows (those kept elsewhere).
  void DropFront(size_t count);

 private:
  // Appends a row whose sender is a field as PackedQueryRows keeps it.
  bool AppendField(std::time_t rectime, const char* peer, int type, std::string_view domain);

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
