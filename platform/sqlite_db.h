#pragma once
// A small RAII layer over the SQLite 3 C library, shared by both programs. Every value goes
// through a bound parameter, so any text is stored and looked up unchanged.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace varnel {

// A failed SQLite call; what() holds SQLite's own message.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

class SqliteStatement;

class SqliteDatabase {
 public:
  // How the connection is used: from any thread at any time (SQLite then locks the connection
  // around every call), or by one thread at a time, which the owner makes sure of with a lock
  // of its own (no lock per call: binding a parameter or stepping costs less).
  enum class Threading { kSerialized, kOneThreadAtATime };

  // Opens (and creates when missing) the database file.
  explicit SqliteDatabase(const std::string& path, bool readOnly = false,
                          Threading threading = Threading::kSerialized);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs statements without parameters (schema, BEGIN/COMMIT, VACUUM).
  void Execute(std::string_view sql);
  SqliteStatement Prepare(std::string_view sql);
  // Milliseconds SQLite waits on a locked database before failing with SQLITE_BUSY.
  void SetBusyTimeout(int milliseconds);
  // Switches the file to write-ahead logging, so that readers and the one writer never block
  // each other; the mode is kept in the file for every later connection. True when the file
  // uses it afterwards (an in-memory database cannot). Throws SqliteError when another
  // connection holds the database past the busy time-out.
  bool UseWriteAheadLog();
  int64_t LastInsertRowId() const;
  // Rows the last INSERT, UPDATE or DELETE changed itself (also after it failed: those it
  // kept), and rows changed since the database was opened, triggers' changes included.
  int Changes() const;
  int64_t TotalChanges() const;
  const std::string& Path() const { return path_; }
  sqlite3* Handle() const { return db_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;

  // Parameters are numbered from 1. Text is bound as bytes, unchanged.
  SqliteStatement& Bind(int index, std::string_view text);
  // Binds text without a copy: its bytes must stay put until the statement has run and been
  // reset (or the parameter bound again).
  SqliteStatement& BindStatic(int index, std::string_view text);
  SqliteStatement& Bind(int index, int64_t value);
  SqliteStatement& BindNull(int index);
  // Advances to the next row; false when the statement is done.
  bool Step();
  // Runs a statement that returns no rows.
  void Run();
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool IsNull(int column) const;
  // NULL reads as the empty text / 0.
  std::string Text(int column) const;
  int64_t Int(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Begins a transaction and rolls it back unless Commit() was called.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void Commit();

 private:
  SqliteDatabase& db_;
  bool done_ = false;
};

}  // namespace varnel
