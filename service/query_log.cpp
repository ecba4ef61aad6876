#include "service/query_log.h"

#include <cstdio>

#include "platform/sqlite_db.h"

namespace varnel {

namespace {

std::string Cut(const std::string& text, size_t size) {
  return text.size() > size ? text.substr(0, size) : text;
}

}  // namespace

std::string QueryTimestampText(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void QueryLogBuffer::Append(std::time_t rectime, const std::string& peerip, const std::string& type,
                            const std::string& domain) {
  QueryLogRow row{rectime, Cut(peerip, kPeerIpFieldSize), Cut(type, kTypeFieldSize),
                  Cut(domain, kDomainFieldSize)};
  std::lock_guard<std::mutex> lock(rowsMutex_);
  // The newest row is the one dropped: the export relies on only itself removing rows from the
  // front.
  if (rows_.size() >= maxRows_) {
    dropped_.fetch_add(1);
    return;
  }
  rows_.push_back(std::move(row));
}

size_t QueryLogBuffer::Count() const {
  std::lock_guard<std::mutex> lock(rowsMutex_);
  return rows_.size();
}

void QueryLogBuffer::Export(SqliteDatabase& db, const std::function<void()>& onRowError) {
  std::lock_guard<std::mutex> exportLock(exportMutex_);
  // Only the export removes rows and exports do not overlap, so the first `count` rows stay
  // the same while the workers append behind them; the buffer lock is taken per row only.
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(rowsMutex_);
    count = rows_.size();
  }
  db.Execute("Begin Transaction; ");
  size_t written = 0;
  try {
    auto insert =
        db.Prepare("insert into dnsquery (rectime, peerip, type, domain) values (?, ?, ?, ?)");
    for (; written < count; ++written) {
      QueryLogRow row;
      {
        std::lock_guard<std::mutex> lock(rowsMutex_);
        row = rows_[written];
      }
      insert.Reset();
      insert.Bind(1, QueryTimestampText(row.rectime))
          .Bind(2, row.peerip)
          .Bind(3, row.type)
          .Bind(4, row.domain);
      insert.Run();
    }
  } catch (const std::exception&) {
    if (onRowError)
      onRowError();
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
  std::lock_guard<std::mutex> lock(rowsMutex_);
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(written));
}

}  // namespace varnel
