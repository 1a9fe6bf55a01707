// SQLite back end: one sqlite3 handle per pooled connection.
#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include "common/db/backend.h"

namespace vantor::db {
namespace {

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

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    clearStatements();
    sqlite3_close_v2(db_);
  }

  Error Ping() override { return Error(); }
  bool Broken() const override { return false; }

  Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow,
              int64_t* rows) override {
    *rows = 0;
    auto stmt = prepare(sql);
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
      if (rc != SQLITE_ROW) return lastError();
      ++*rows;
      if (Error err = onRow(row)) return err;
    }
  }

 private:
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kMaxCachedStatements) clearStatements();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &st, nullptr) != SQLITE_OK) {
      return lastError();
    }
    stmts_.emplace(std::move(key), st);
    return st;
  }
  void clearStatements() {
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    stmts_.clear();
  }
  Error lastError() const { return Error::New(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

class SQLiteConnector final : public Connector {
 public:
  explicit SQLiteConnector(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<Conn>> Open() override {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_URI,
                             nullptr);
    if (rc != SQLITE_OK) {
      Error err = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return err;
    }
    // The control plane writes the same file; wait for its locks instead of
    // failing a read at once.
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Conn>(std::make_unique<SQLiteConn>(db));
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<Connector> NewSQLiteConnector(std::string path) {
  return std::make_unique<SQLiteConnector>(std::move(path));
}

}  // namespace vantor::db
