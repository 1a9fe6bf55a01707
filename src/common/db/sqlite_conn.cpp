// SQLite back end: one sqlite3 handle per pooled connection.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "common/db/backend.h"
#include "common/db/statements.h"

namespace vantor::db {
namespace {

using Clock = std::chrono::steady_clock;

// Virtual-machine steps between two looks at the clock of a running statement.
constexpr int kProgressSteps = 1000;

class SQLiteRow final : public Row {
 public:
  explicit SQLiteRow(sqlite3_stmt* st) : st_(st), n_(sqlite3_column_count(st)) {}
  int Size() const override { return n_; }
  SQLValue Get(int col) const override {
    SQLValue v;
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
        v.kind = SQLValue::Kind::kInt;
        v.i = sqlite3_column_int64(st_, col);
        break;
      case SQLITE_FLOAT:
        v.kind = SQLValue::Kind::kFloat;
        v.f = sqlite3_column_double(st_, col);
        break;
      case SQLITE_TEXT: {
        v.kind = SQLValue::Kind::kText;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        v.s = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
        break;
      }
      case SQLITE_BLOB: {
        v.kind = SQLValue::Kind::kBytes;
        auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
        v.s = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
        break;
      }
      default:
        break;
    }
    return v;
  }

 private:
  sqlite3_stmt* st_;
  int n_;
};

// Every statement has a deadline: a lock held by another connection is waited
// for only until then (the busy handler), and a statement still running then
// is interrupted (the progress handler).
class SQLiteConn final : public Conn {
 public:
  SQLiteConn(sqlite3* db, std::chrono::seconds timeout) : db_(db), timeout_(timeout) {
    sqlite3_busy_handler(db_, &SQLiteConn::onBusy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SQLiteConn::onProgress, this);
  }
  ~SQLiteConn() override {
    stmts_.Clear();
    sqlite3_close_v2(db_);
  }

  Error Ping() override { return Error(); }
  bool Broken() const override { return false; }
  bool TimedOut() const override { return timedOut_; }

  Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow,
              int64_t* rows) override {
    timedOut_ = false;
    deadline_ = Clock::now() + timeout_;
    Error err = run(sql, args, onRow, rows);
    if (timedOut_) return StatementTimeout(timeout_, err);
    return err;
  }

 private:
  // The busy handler: waits in short steps while the deadline allows.
  static int onBusy(void* self, int count) {
    auto* c = static_cast<SQLiteConn*>(self);
    auto left = c->deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto step = std::chrono::milliseconds(count < 10 ? 1 + count : 20);
    std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
    return 1;
  }
  // The progress handler: a non-zero return interrupts the statement.
  static int onProgress(void* self) {
    auto* c = static_cast<SQLiteConn*>(self);
    return Clock::now() >= c->deadline_ ? 1 : 0;
  }

  Error run(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow, int64_t* rows) {
    *rows = 0;
    auto stmt = stmts_.Get(sql, [&] { return prepare(sql); });
    if (!stmt.ok()) return stmt.error();
    sqlite3_stmt* st = *stmt;
    // Reset on every way out so the statement can be reused by the next query.
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    for (size_t k = 0; k < args.size(); ++k) {
      int idx = static_cast<int>(k) + 1;
      int rc;
      if (auto* i = std::get_if<int64_t>(&args[k])) {
        rc = sqlite3_bind_int64(st, idx, *i);
      } else {
        const auto& s = std::get<std::string>(args[k]);
        rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) return lastError();
    }
    SQLiteRow row(st);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return Error();
      if (rc != SQLITE_ROW) return stepError(rc);
      ++*rows;
      if (Error err = onRow(row)) return err;
      // The caller's time with a row is its own: the deadline bounds the
      // library's work towards the next one.
      deadline_ = Clock::now() + timeout_;
    }
  }

  // A lock not released in time or an interrupt at the deadline is a timeout.
  Error stepError(int rc) {
    int primary = rc & 0xff;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_INTERRUPT) &&
        Clock::now() >= deadline_) {
      timedOut_ = true;
    }
    return lastError();
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &st, nullptr) != SQLITE_OK) {
      return stepError(sqlite3_extended_errcode(db_));
    }
    return st;
  }
  Error lastError() const { return Error::New(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  const std::chrono::seconds timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timedOut_ = false;
  StatementCache<sqlite3_stmt*> stmts_{[](sqlite3_stmt*& st) { sqlite3_finalize(st); }};
};

class SQLiteConnector final : public Connector {
 public:
  SQLiteConnector(std::string path, std::chrono::seconds timeout)
      : path_(std::move(path)), timeout_(timeout) {}
  // One file: `first` has nothing to choose from.
  Result<Opened> Open(size_t /*first*/) override {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        path_.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
        nullptr);
    if (rc != SQLITE_OK) {
      Error err = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return err;
    }
    // The control plane writes the same file; a read waits for its locks
    // (up to the statement's deadline) instead of failing at once.
    return Opened{std::make_unique<SQLiteConn>(db, timeout_), 0};
  }

 private:
  std::string path_;
  std::chrono::seconds timeout_;
};

}  // namespace

std::unique_ptr<Connector> NewSQLiteConnector(std::string path, std::chrono::seconds timeout) {
  return std::make_unique<SQLiteConnector>(std::move(path), timeout);
}

}  // namespace vantor::db
