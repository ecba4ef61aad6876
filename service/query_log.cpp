#include "service/query_log.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "dnsmessage/dns_types.h"
#include "platform/sqlite_db.h"
#include "transport/udp_peer.h"

namespace varnel {

namespace {

constexpr const char* kPendingRowsHeader = "Varnel query log rows 1";

// Copies at most `size` bytes of `text` into `field`; returns the length kept.
uint8_t CopyCut(std::string_view text, char* field, size_t size) {
  const size_t length = std::min(text.size(), size);
  std::memcpy(field, text.data(), length);
  return static_cast<uint8_t>(length);
}

// The timestamp text of consecutive rows, made once per distinct second.
class TimestampCache {
 public:
  const std::string& Text(std::time_t time) {
    if (!valid_ || time != time_) {
      text_ = QueryTimestampText(time);
      time_ = time;
      valid_ = true;
    }
    return text_;
  }

 private:
  bool valid_ = false;
  std::time_t time_ = 0;
  std::string text_;
};

bool NeedsEscape(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || byte == '%';
}

void AppendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      line += '%';
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0F];
    } else {
      line += c;
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Undoes AppendEscaped; false on a malformed escape or a text longer than `size`.
bool Unescape(std::string_view text, char* field, size_t size, uint8_t& length) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size())
        return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0)
        return false;
      c = static_cast<char>(high << 4 | low);
      i += 2;
    }
    if (out == size)
      return false;
    field[out++] = c;
  }
  length = static_cast<uint8_t>(out);
  return true;
}

bool ParseNumber(std::string_view text, int64_t& value, int64_t lowest, int64_t highest) {
  if (text.empty() || text.size() > 19)
    return false;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty())
      return false;
  }
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    number = number * 10 + (c - '0');
  }
  value = negative ? -number : number;
  return value >= lowest && value <= highest;
}

bool ParsePendingRow(std::string_view line, QueryLogRow& row) {
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const size_t tab = line.find('\t');
    if ((i < 3) != (tab != std::string_view::npos))
      return false;
    fields[i] = line.substr(0, tab);
    line = i < 3 ? line.substr(tab + 1) : std::string_view();
  }
  int64_t time = 0;
  int64_t type = 0;
  if (!ParseNumber(fields[0], time, INT64_MIN / 2, INT64_MAX / 2) ||
      !ParseNumber(fields[1], type, INT32_MIN, INT32_MAX))
    return false;
  row = QueryLogRow();
  row.rectime = static_cast<std::time_t>(time);
  row.type = static_cast<int32_t>(type);
  return Unescape(fields[2], row.peerip, kPeerIpFieldSize, row.peeripLength) &&
         Unescape(fields[3], row.domain, kDomainFieldSize, row.domainLength);
}

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + path + "\"");
}

}  // namespace

namespace {

// A block holds about 3000 rows of 21 bytes; a new one is begun when the largest row might
// not fit.
constexpr uint32_t kBlockBytes = 65536;
constexpr uint32_t kLargestRow =
    1 + sizeof(int64_t) + sizeof(int32_t) + 1 + kPeerIpFieldSize + 1 + kDomainFieldSize;
enum RowFlags : uint8_t { kSameTime = 1, kSameType = 2, kSamePeer = 4 };

// The sender field of a text, cut to its field.
struct PeerTextField {
  explicit PeerTextField(std::string_view text) {
    bytes[0] = static_cast<char>(CopyCut(text, bytes + 1, kPeerIpFieldSize));
  }
  char bytes[1 + kPeerIpFieldSize];
};

bool SamePeer(const char* a, const char* b) {
  const size_t size = PackedQueryRows::PeerFieldSize(a);
  return size == PackedQueryRows::PeerFieldSize(b) && std::memcmp(a, b, size) == 0;
}

}  // namespace

std::string PackedQueryRows::PeerText(const char* field) {
  const auto tag = static_cast<uint8_t>(*field);
  if (tag != kPeerIPv4 && tag != kPeerIPv6)
    return std::string(field + 1, tag);
  TclUdpPeer peer;
  if (tag == kPeerIPv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer.address);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, field + 1, 4);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer.address);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, field + 1, 16);
  }
  std::string text = peer.IP();
  if (text.size() > kPeerIpFieldSize)
    text.resize(kPeerIpFieldSize);
  return text;
}

void PackedQueryRows::Unmap::operator()(char* bytes) const {
  ::munmap(bytes, kBlockBytes);
}

void PackedQueryRows::PushBack(std::time_t rectime, int32_t type, const char* peer,
                               std::string_view domain) {
  if (blocks_.empty() || blocks_.back().end + kLargestRow > kBlockBytes) {
    void* mapped =
        ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::bad_alloc();
    }
    Block block;
    block.bytes.reset(static_cast<char*>(mapped));
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  char* at = block.bytes.get() + block.end;
  // The first row of a block refers back to nothing.
  const bool first = block.end == 0;
  uint8_t& flags = *reinterpret_cast<uint8_t*>(at++);
  flags = 0;
  if (!first && rectime == lastTime_) {
    flags |= kSameTime;
  } else {
    const auto time = static_cast<int64_t>(rectime);
    std::memcpy(at, &time, sizeof time);
    at += sizeof time;
  }
  if (!first && type == lastType_) {
    flags |= kSameType;
  } else {
    std::memcpy(at, &type, sizeof type);
    at += sizeof type;
  }
  if (!first && SamePeer(peer, lastPeer_)) {
    flags |= kSamePeer;
  } else {
    const size_t size = PeerFieldSize(peer);
    std::memcpy(at, peer, size);
    lastPeer_ = at;
    at += size;
  }
  *at++ = static_cast<char>(domain.size());
  std::memcpy(at, domain.data(), domain.size());
  at += domain.size();
  block.end = static_cast<uint32_t>(at - block.bytes.get());
  lastTime_ = rectime;
  lastType_ = type;
  ++count_;
}

void PackedQueryRows::PushBack(const QueryLogRow& row) {
  PushBack(row.rectime, row.type, PeerTextField(row.PeerIP()).bytes, row.Domain());
}

void PackedQueryRows::PushFront(const std::vector<QueryLogRow>& rows) {
  PackedQueryRows front;
  for (const QueryLogRow& row : rows)
    front.PushBack(row);
  if (blocks_.empty()) {
    *this = std::move(front);
    return;
  }
  blocks_.insert(blocks_.begin(), std::make_move_iterator(front.blocks_.begin()),
                 std::make_move_iterator(front.blocks_.end()));
  count_ += front.count_;
}

PackedQueryRows::Cursor PackedQueryRows::Front() const {
  Cursor cursor;
  if (!blocks_.empty()) {
    cursor.offset = blocks_.front().front;
    cursor.before = blocks_.front().before;
  }
  return cursor;
}

PackedQueryRows::RowView PackedQueryRows::Read(const char* bytes, uint32_t& offset, RowView row) {
  const char* at = bytes + offset;
  const auto flags = static_cast<uint8_t>(*at++);
  if (!(flags & kSameTime)) {
    int64_t time = 0;
    std::memcpy(&time, at, sizeof time);
    at += sizeof time;
    row.rectime = static_cast<std::time_t>(time);
  }
  if (!(flags & kSameType)) {
    std::memcpy(&row.type, at, sizeof row.type);
    at += sizeof row.type;
  }
  if (!(flags & kSamePeer)) {
    row.peer = at;
    at += PeerFieldSize(at);
  }
  const auto length = static_cast<uint8_t>(*at++);
  row.domain = std::string_view(at, length);
  at += length;
  offset = static_cast<uint32_t>(at - bytes);
  return row;
}

PackedQueryRows::RowView PackedQueryRows::Next(Cursor& cursor) const {
  if (cursor.offset == blocks_[cursor.block].end) {
    // On to the next block, at its first row kept (rows restored in front end before a
    // block that may have lost rows of its own).
    ++cursor.block;
    cursor.offset = blocks_[cursor.block].front;
    cursor.before = blocks_[cursor.block].before;
  }
  cursor.before = Read(blocks_[cursor.block].bytes.get(), cursor.offset, cursor.before);
  return cursor.before;
}

std::vector<PackedQueryRows::Span> PackedQueryRows::Spans() const {
  std::vector<Span> spans;
  spans.reserve(blocks_.size());
  for (const Block& block : blocks_)
    spans.push_back({block.bytes.get(), block.front, block.end, block.before});
  return spans;
}

PackedQueryRows::RowView PackedQueryRows::Next(const std::vector<Span>& spans, Cursor& cursor) {
  if (cursor.offset == spans[cursor.block].end) {
    ++cursor.block;
    cursor.offset = spans[cursor.block].front;
    cursor.before = spans[cursor.block].before;
  }
  cursor.before = Read(spans[cursor.block].bytes, cursor.offset, cursor.before);
  return cursor.before;
}

void PackedQueryRows::PopFront(const Cursor& cursor, size_t count) {
  count_ -= count;
  if (count_ == 0) {
    blocks_.clear();
    lastPeer_ = nullptr;
    return;
  }
  size_t done = cursor.block;
  if (cursor.offset == blocks_[done].end)
    ++done;  // the cursor's block is used up
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(done));
  if (done == cursor.block) {
    blocks_.front().front = cursor.offset;
    blocks_.front().before = cursor.before;
  }
}

QueryLogRow QueryLogRow::Make(std::time_t rectime, std::string_view peerip, int type,
                              std::string_view domain) {
  QueryLogRow row;
  row.rectime = rectime;
  row.type = type;
  row.peeripLength = CopyCut(peerip, row.peerip, kPeerIpFieldSize);
  row.domainLength = CopyCut(domain, row.domain, kDomainFieldSize);
  return row;
}

std::string QueryLogRow::TypeText() const {
  std::string text = RecordTypeToText(type);
  if (text.size() > kTypeFieldSize)
    text.resize(kTypeFieldSize);
  return text;
}

std::string QueryTimestampText(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool QueryLogBuffer::Append(std::time_t rectime, std::string_view peerip, int type,
                            std::string_view domain) {
  const PeerTextField peer(peerip);
  return AppendField(rectime, peer.bytes, type, domain);
}

bool QueryLogBuffer::Append(std::time_t rectime, const sockaddr_storage& peer, int type,
                            std::string_view domain) {
  char field[1 + 16];
  if (peer.ss_family == AF_INET) {
    field[0] = static_cast<char>(PackedQueryRows::kPeerIPv4);
    std::memcpy(field + 1, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    field[0] = static_cast<char>(PackedQueryRows::kPeerIPv6);
    std::memcpy(field + 1, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
  } else {
    field[0] = 0;  // no address: the empty text, as TclUdpPeer::IP gives it
  }
  return AppendField(rectime, field, type, domain);
}

bool QueryLogBuffer::AppendField(std::time_t rectime, const char* peer, int type,
                                 std::string_view domain) {
  domain = domain.substr(0, kDomainFieldSize);
  std::lock_guard<std::mutex> lock(rowsMutex_);
  // The newest row is the one dropped: the export relies on only itself removing rows from the
  // front.
  if (rows_.Size() >= maxRows_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  rows_.PushBack(rectime, type, peer, domain);
  return rows_.Size() == exportSoonRows_;
}

size_t QueryLogBuffer::Count() const {
  std::lock_guard<std::mutex> lock(rowsMutex_);
  return rows_.Size();
}

std::vector<QueryLogRow> QueryLogBuffer::Rows() const {
  std::lock_guard<std::mutex> lock(rowsMutex_);
  std::vector<QueryLogRow> rows;
  rows.reserve(rows_.Size());
  auto cursor = rows_.Front();
  for (size_t i = 0; i < rows_.Size(); ++i) {
    const PackedQueryRows::RowView row = rows_.Next(cursor);
    rows.push_back(
        QueryLogRow::Make(row.rectime, PackedQueryRows::PeerText(row.peer), row.type, row.domain));
  }
  return rows;
}

void QueryLogBuffer::Restore(const std::vector<QueryLogRow>& rows) {
  std::lock_guard<std::mutex> lock(rowsMutex_);
  rows_.PushFront(rows);
}

void QueryLogBuffer::DropFront(size_t count) {
  std::lock_guard<std::mutex> lock(rowsMutex_);
  count = std::min(count, rows_.Size());
  auto cursor = rows_.Front();
  for (size_t i = 0; i < count; ++i)
    rows_.Next(cursor);
  rows_.PopFront(cursor, count);
}

namespace {

std::string InsertSql(size_t rows) {
  std::string sql = "insert into dnsquery (rectime, peerip, type, domain) values ";
  for (size_t i = 0; i < rows; ++i)
    sql += i == 0 ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
  return sql;
}

// The type column's text of each type up to 255, made at its first use in one export.
class TypeTexts {
 public:
  std::string_view Text(int32_t type) {
    if (type < 0 || type >= kCached) {
      other_ = RecordTypeToText(type).substr(0, kTypeFieldSize);
      return other_;
    }
    auto& entry = cached_[static_cast<size_t>(type)];
    if (!entry.made) {
      const std::string text = RecordTypeToText(type);
      entry.length = CopyCut(text, entry.text, kTypeFieldSize);
      entry.made = true;
    }
    return {entry.text, entry.length};
  }

 private:
  static constexpr int32_t kCached = 256;
  struct Entry {
    bool made = false;
    uint8_t length = 0;
    char text[kTypeFieldSize] = {};
  };
  Entry cached_[kCached];
  std::string other_;
};

// The texts of the rows one statement inserts, bound without copies: they stay put until the
// statement has run.
class InsertBatch {
 public:
  // Makes the texts of `row` for place `index`.
  void Set(size_t index, const PackedQueryRows::RowView& row) {
    Texts& texts = texts_[index];
    if (row.rectime != stampTime_ || !stampMade_) {
      stamp_ = QueryTimestampText(row.rectime);
      stampTime_ = row.rectime;
      stampMade_ = true;
    }
    texts.stampLength = CopyCut(stamp_, texts.stamp, sizeof texts.stamp);
    const std::string_view type = types_.Text(row.type);
    texts.typeLength = CopyCut(type, texts.type, kTypeFieldSize);
    const auto tag = static_cast<uint8_t>(*row.peer);
    if (tag != PackedQueryRows::kPeerIPv4 && tag != PackedQueryRows::kPeerIPv6) {
      texts.peer = std::string_view(row.peer + 1, tag);
    } else {
      // An address is formatted once per run of rows from the same sender.
      if (row.peer != peerField_ && !(peerField_ && SamePeer(row.peer, peerField_))) {
        peerText_ = PackedQueryRows::PeerText(row.peer);
      }
      peerField_ = row.peer;
      const uint8_t length = CopyCut(peerText_, texts.peerCopy, kPeerIpFieldSize);
      texts.peer = std::string_view(texts.peerCopy, length);
    }
    texts.domain = row.domain;
  }
  // Binds the texts of places [0, count) to the parameters of `insert`, four per row.
  void Bind(SqliteStatement& insert, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
      const Texts& texts = texts_[i];
      const int first = static_cast<int>(i) * 4 + 1;
      insert.BindStatic(first, {texts.stamp, texts.stampLength})
          .BindStatic(first + 1, texts.peer)
          .BindStatic(first + 2, {texts.type, texts.typeLength})
          .BindStatic(first + 3, texts.domain);
    }
  }

 private:
  struct Texts {
    char stamp[64];  // QueryTimestampText's longest
    uint8_t stampLength;
    char type[kTypeFieldSize];
    uint8_t typeLength;
    char peerCopy[kPeerIpFieldSize];
    std::string_view peer;
    std::string_view domain;
  };
  Texts texts_[kQueryRowsPerInsert] = {};
  TypeTexts types_;
  bool stampMade_ = false;
  std::time_t stampTime_ = 0;
  std::string stamp_;
  const char* peerField_ = nullptr;
  std::string peerText_;
};

// How many rows of a failed insert of `rows` rows stay written: none when SQLite undid the
// statement (the usual outcome), those before the failing one when a conflict or trigger says
// FAIL, which keeps them. The statement's own count leaves out rows its triggers wrote; the
// total's growth rules out a count left from an earlier statement when the failed one never
// got to run.
size_t RowsKeptByFailedInsert(SqliteDatabase& db, int64_t totalChangesBefore, size_t rows) {
  const int64_t total = db.TotalChanges() - totalChangesBefore;
  const int64_t own = db.Changes();
  const int64_t kept = std::min(total, own);
  return kept <= 0 ? 0 : std::min(static_cast<size_t>(kept), rows);
}

}  // namespace

void QueryLogBuffer::Export(SqliteDatabase& db, const std::function<void()>& onRowError) {
  std::lock_guard<std::mutex> exportLock(exportMutex_);
  // Only the export removes rows and exports do not overlap, so the first `count` rows stay
  // where they are, unchanged, while the workers append behind them: their blocks are read
  // without the buffer lock, which is taken only here and to remove the written rows.
  size_t count = 0;
  std::vector<PackedQueryRows::Span> spans;
  PackedQueryRows::Cursor cursor;
  {
    std::lock_guard<std::mutex> lock(rowsMutex_);
    count = rows_.Size();
    if (count > 0) {
      spans = rows_.Spans();
      cursor = rows_.Front();
    }
  }
  // The export only appends: a few pages of cache serve it, where sqlite's default would
  // hold 2 MB of a busy minute's pages.
  db.Execute("PRAGMA cache_size = -256; ");
  db.Execute("Begin Transaction; ");
  size_t written = 0;
  if (count > 0) {
    try {
      std::optional<SqliteStatement> many;
      std::optional<SqliteStatement> one;
      auto batch = std::make_unique<InsertBatch>();
      while (written < count) {
        const size_t rows = count - written >= kQueryRowsPerInsert ? kQueryRowsPerInsert : 1;
        SqliteStatement* insert = nullptr;
        if (rows == kQueryRowsPerInsert) {
          if (!many)
            many.emplace(db.Prepare(InsertSql(kQueryRowsPerInsert)));
          insert = &*many;
        } else {
          if (!one)
            one.emplace(db.Prepare(InsertSql(1)));
          insert = &*one;
        }
        // The cursor moves past the rows once they are inserted.
        PackedQueryRows::Cursor next = cursor;
        for (size_t i = 0; i < rows; ++i)
          batch->Set(i, PackedQueryRows::Next(spans, next));
        batch->Bind(*insert, rows);
        const int64_t totalChanges = db.TotalChanges();
        try {
          insert->Run();
        } catch (const std::exception&) {
          const size_t kept = RowsKeptByFailedInsert(db, totalChanges, rows);
          for (size_t i = 0; i < kept; ++i)
            PackedQueryRows::Next(spans, cursor);
          written += kept;
          insert->Reset();
          throw;
        }
        insert->Reset();
        cursor = next;
        written += rows;
      }
    } catch (const std::exception&) {
      if (onRowError)
        onRowError();
    }
  }
  try {
    db.Execute("End Transaction; ");
  } catch (...) {
    // Nothing was committed: keep every row for the next run.
    try {
      db.Execute("Rollback Transaction; ");
    } catch (const std::exception&) {
    }
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(rowsMutex_);
    rows_.PopFront(cursor, written);
  }
  if (written > 0) {
    // A busy minute's rows and the pages the inserts cached would otherwise stay resident
    // until the next busy minute: they go back to the system.
    sqlite3_db_release_memory(db.Handle());
    ::malloc_trim(0);
  }
}

void WritePendingQueryRows(const std::string& path, const std::vector<QueryLogRow>& rows) {
  std::string text = kPendingRowsHeader;
  text += '\n';
  for (const QueryLogRow& row : rows) {
    text += std::to_string(static_cast<int64_t>(row.rectime));
    text += '\t';
    text += std::to_string(row.type);
    text += '\t';
    AppendEscaped(text, row.PeerIP());
    text += '\t';
    AppendEscaped(text, row.Domain());
    text += '\n';
  }
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    ThrowFileError("Cannot create", temporary);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = error;
      ThrowFileError("Cannot write", temporary);
    }
    done += static_cast<size_t>(written);
  }
  // The rows exist nowhere else: they reach the disk before the file takes the old one's name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    ThrowFileError("Cannot write", temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    ThrowFileError("Cannot replace", path);
  }
}

PendingQueryRows ReadPendingQueryRows(const std::string& path) {
  PendingQueryRows result;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT)
      return result;
    ThrowFileError("Cannot read", path);
  }
  std::string text;
  char buffer[65536];
  size_t length = 0;
  while ((length = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, length);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed)
    ThrowFileError("Cannot read", path);

  std::string_view rest(text);
  const auto nextLine = [&rest](std::string_view& line) {
    if (rest.empty())
      return false;
    const size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return true;
  };
  std::string_view line;
  if (!nextLine(line) || line != kPendingRowsHeader)
    throw std::runtime_error("\"" + path + "\" is not a file of pending query rows");
  while (nextLine(line)) {
    QueryLogRow row;
    if (ParsePendingRow(line, row))
      result.rows.push_back(row);
    else
      ++result.damagedLines;
  }
  return result;
}

}  // namespace varnel
