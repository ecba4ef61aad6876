/*
 * Wraps the SQLite C library. SqliteDatabase owns the connection, Prepare returns SqliteStatement
 * objects that each own one prepared statement, and SqliteTransaction issues BEGIN and then
 * ROLLBACK on destruction unless Commit ran. Every failing call throws SqliteError carrying
 * SQLite's message and result code. The destructor uses sqlite3_close_v2, which defers the actual
 * close until the remaining statements are finalized.
 */
#include "platform/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace varnel {

namespace {

[[noreturn]] void Fail(sqlite3* db, int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  // With a connection, the message is taken from it, so it describes the call that just failed.
  // Without one, the generic text for the code is used. Being [[noreturn]] lets Step end without a
  // return after calling Fail.
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(message, code);
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::string& path, bool readOnly, Threading threading)
    : path_(path) {
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= threading == Threading::kSerialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "Cannot open database \"" + path +
                          "\": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    // sqlite3_open_v2 may hand back a handle even when it fails. The handle is closed and nulled
    // here because a constructor that throws never runs the destructor.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(message, rc);
  }
}

SqliteDatabase::~SqliteDatabase() {
  sqlite3_close_v2(db_);
}

void SqliteDatabase::Execute(std::string_view sql) {
  char* error = nullptr;
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // SQLite allocates the error text itself, so it is copied into the message before sqlite3_free
    // releases it.
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(message, rc);
  }
}

SqliteStatement SqliteDatabase::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit size means the view need not be zero-terminated. Only the first statement in the
  // text is compiled; the tail pointer is not requested, so any further text is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK)
    Fail(db_, rc, "Cannot prepare statement");
  return SqliteStatement(db_, stmt);
}

void SqliteDatabase::SetBusyTimeout(int milliseconds) {
  sqlite3_busy_timeout(db_, milliseconds);
}

bool SqliteDatabase::UseWriteAheadLog() {
  auto pragma = Prepare("pragma journal_mode=wal");
  return pragma.Step() && pragma.Text(0) == "wal";
}

int64_t SqliteDatabase::LastInsertRowId() const {
  return sqlite3_last_insert_rowid(db_);
}

int SqliteDatabase::Changes() const {
  return sqlite3_changes(db_);
}

int64_t SqliteDatabase::TotalChanges() const {
  return sqlite3_total_changes64(db_);
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK)
    Fail(db_, rc, "Cannot bind parameter");
  return *this;
}

SqliteStatement& SqliteStatement::BindStatic(int index, std::string_view text) {
  // A null pointer would bind NULL, not the empty text.
  const char* bytes = text.data() ? text.data() : "";
  const int rc =
      sqlite3_bind_text(stmt_, index, bytes, static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK)
    Fail(db_, rc, "Cannot bind parameter");
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK)
    Fail(db_, rc, "Cannot bind parameter");
  return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK)
    Fail(db_, rc, "Cannot bind parameter");
  return *this;
}

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  Fail(db_, rc, "Statement failed");
}

void SqliteStatement::Run() {
  while (Step()) {
  }
}

void SqliteStatement::Reset() {
  // Clearing the bindings resets every parameter to NULL, so a reused statement carries no values
  // from its last run.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string SqliteStatement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

bool SqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SqliteStatement::Text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!bytes)
    return {};
  // column_bytes is called after column_text, so it gives the length of that same text form.
  // Passing the length keeps embedded zero bytes.
  return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t SqliteStatement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) {
  db_.Execute("BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
  // done_ becomes true only after COMMIT succeeds. Any exception from ROLLBACK is caught, so none
  // leaves the destructor.
  if (!done_) {
    try {
      db_.Execute("ROLLBACK");
    } catch (const SqliteError&) {
      // The transaction is gone already (for example after a failed COMMIT).
    }
  }
}

void SqliteTransaction::Commit() {
  db_.Execute("COMMIT");
  done_ = true;
}

}  // namespace varnel
