// MySQL/MariaDB back end over the MariaDB client library: server-side prepared
// statements (binary protocol), kept per connection, with buffered results.
#include <errmsg.h>
#include <mysql.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/db/backend.h"
#include "common/db/statements.h"

namespace vantor::db {
namespace {

// "Error 1146 (42S02): Table 'x.t_site' doesn't exist".
Error mysqlError(unsigned no, const char* state, const char* msg) {
  return Error::New("Error " + std::to_string(no) + " (" + std::string(state ? state : "HY000") +
                    "): " + std::string(msg ? msg : ""));
}

bool isIntType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool isFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

// Result buffers of one execution, bound to the statement's columns.
struct Column {
  SQLValue::Kind kind = SQLValue::Kind::kText;
  long long i = 0;
  double f = 0;
  std::string buf;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

class MySQLRow final : public Row {
 public:
  explicit MySQLRow(const std::vector<Column>& cols) : cols_(cols) {}
  int Size() const override { return static_cast<int>(cols_.size()); }
  SQLValue Get(int col) const override {
    const Column& c = cols_[static_cast<size_t>(col)];
    SQLValue v;
    if (c.isNull) return v;
    v.kind = c.kind;
    if (c.kind == SQLValue::Kind::kInt) {
      v.i = c.i;
    } else if (c.kind == SQLValue::Kind::kFloat) {
      v.f = c.f;
    } else {
      v.s = std::string_view(c.buf.data(), c.length);
    }
    return v;
  }

 private:
  const std::vector<Column>& cols_;
};

// The client library's read and write timeouts bound every round trip; a
// statement that ends in a lost connection after running that long has run
// out of time.
class MySQLConn final : public Conn {
 public:
  MySQLConn(MYSQL* conn, std::chrono::seconds timeout) : conn_(conn), timeout_(timeout) {}
  ~MySQLConn() override {
    stmts_.Clear();
    mysql_close(conn_);
  }

  Error Ping() override {
    if (mysql_ping(conn_) != 0) return connError();
    return Error();
  }
  bool Broken() const override { return broken_; }
  bool TimedOut() const override { return timedOut_; }

  Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow,
              int64_t* rows) override {
    *rows = 0;
    timedOut_ = false;
    auto start = std::chrono::steady_clock::now();
    auto prepared = stmts_.Get(sql, [&] { return prepare(sql); });
    Error err;
    if (!prepared.ok()) {
      err = prepared.error();
    } else {
      MYSQL_STMT* st = *prepared;
      err = run(st, args, onRow, rows);
      mysql_stmt_free_result(st);
      if (err && stmtFailed_) stmts_.Forget(sql);
    }
    // The read timeout ends a silent server's statement as a lost connection.
    if (err && broken_ && std::chrono::steady_clock::now() - start >= timeout_) {
      timedOut_ = true;
      return StatementTimeout(timeout_, err);
    }
    return err;
  }

 private:
  Error run(MYSQL_STMT* st, std::span<const Arg> args, const RowFunc& onRow, int64_t* rows) {
    stmtFailed_ = false;
    std::vector<MYSQL_BIND> params(args.size());
    std::vector<long long> ints(args.size());
    std::vector<unsigned long> lengths(args.size());
    for (size_t k = 0; k < args.size(); ++k) {
      MYSQL_BIND& b = params[k];
      std::memset(&b, 0, sizeof b);
      if (auto* i = std::get_if<int64_t>(&args[k])) {
        ints[k] = *i;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[k];
      } else {
        const auto& s = std::get<std::string>(args[k]);
        lengths[k] = s.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length = &lengths[k];
      }
    }
    if (!params.empty() && mysql_stmt_bind_param(st, params.data())) return stmtError(st);
    if (mysql_stmt_execute(st)) return stmtError(st);

    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) return Error();  // not a row-returning statement
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cols_.assign(n, Column{});
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned c = 0; c < n; ++c) {
      Column& col = cols_[c];
      MYSQL_BIND& b = binds[c];
      std::memset(&b, 0, sizeof b);
      b.is_null = &col.isNull;
      b.error = &col.error;
      b.length = &col.length;
      if (isIntType(fields[c].type)) {
        col.kind = SQLValue::Kind::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &col.i;
        b.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) != 0;
      } else if (isFloatType(fields[c].type)) {
        col.kind = SQLValue::Kind::kFloat;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.f;
      } else {
        bool binary = fields[c].charsetnr == 63;
        col.kind = binary ? SQLValue::Kind::kBytes : SQLValue::Kind::kText;
        col.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.buf.data();
        b.buffer_length = col.buf.size();
      }
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st, binds.data())) return stmtError(st);
    if (mysql_stmt_store_result(st)) return stmtError(st);

    MySQLRow row(cols_);
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) return Error();
      if (rc == 1) return stmtError(st);
      if (rc == MYSQL_DATA_TRUNCATED) {
        // A text longer than its buffer: grow the buffer and fetch the column again.
        for (unsigned c = 0; c < n; ++c) {
          Column& col = cols_[c];
          if (!col.error || col.kind == SQLValue::Kind::kInt ||
              col.kind == SQLValue::Kind::kFloat) {
            continue;
          }
          col.buf.resize(col.length);
          binds[c].buffer = col.buf.data();
          binds[c].buffer_length = col.buf.size();
          if (mysql_stmt_fetch_column(st, &binds[c], c, 0)) return stmtError(st);
        }
        // Rebind so later rows use the larger buffers.
        if (mysql_stmt_bind_result(st, binds.data())) return stmtError(st);
      }
      ++*rows;
      if (Error err = onRow(row)) return err;
    }
  }

  Result<MYSQL_STMT*> prepare(std::string_view sql) {
    MYSQL_STMT* st = mysql_stmt_init(conn_);
    if (!st) return connError();
    if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
      Error err = stmtError(st);
      mysql_stmt_close(st);
      return err;
    }
    return st;
  }
  void noteLost(unsigned no) {
    constexpr unsigned kConnectionKilled = 1927;  // ER_CONNECTION_KILLED
    if (no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == CR_CONNECTION_ERROR ||
        no == CR_CONN_HOST_ERROR || no == kConnectionKilled) {
      broken_ = true;
    }
  }
  Error stmtError(MYSQL_STMT* st) {
    stmtFailed_ = true;
    unsigned no = mysql_stmt_errno(st);
    noteLost(no);
    return mysqlError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }
  Error connError() {
    unsigned no = mysql_errno(conn_);
    noteLost(no);
    return mysqlError(no, mysql_sqlstate(conn_), mysql_error(conn_));
  }

  MYSQL* conn_;
  const std::chrono::seconds timeout_;
  bool timedOut_ = false;
  StatementCache<MYSQL_STMT*> stmts_{[](MYSQL_STMT*& st) { mysql_stmt_close(st); }};
  std::vector<Column> cols_;
  bool broken_ = false;
  bool stmtFailed_ = false;
};

class MySQLConnector final : public Connector {
 public:
  MySQLConnector(MySQLParams p, std::shared_ptr<HostSet> hosts)
      : p_(std::move(p)), hosts_(std::move(hosts)) {}

  Result<Opened> Open(size_t first) override {
    const std::vector<Host>& list = hosts_->hosts();
    std::string failures;
    for (size_t k = 0; k < list.size(); ++k) {
      const size_t i = (first + k) % list.size();
      Result<std::unique_ptr<Conn>> conn = openHost(list[i]);
      hosts_->Attempted(i, conn.ok() ? Error() : conn.error());
      if (conn.ok()) return Opened{std::move(*conn), i};
      if (list.size() == 1) return conn.error();
      if (!failures.empty()) failures += "; ";
      failures += HostLabel(list[i]) + ": " + conn.error().text();
    }
    return Error::New("no database host answered: " + failures);
  }

 private:
  Result<std::unique_ptr<Conn>> openHost(const Host& host) {
    MYSQL* conn = mysql_init(nullptr);
    if (!conn) return Error::New("out of memory allocating a MySQL connection");
    // Always TCP, also for "localhost" (which the client library would
    // otherwise take as its local socket), and UTF-8 in full.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Connecting, and every read and write of a statement, give up in time.
    unsigned connectTimeout = kConnectTimeoutSeconds;
    auto ioTimeout = static_cast<unsigned>(p_.timeout.count());
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    setTLS(conn);
    if (!mysql_real_connect(conn, host.name.c_str(), p_.user.c_str(), p_.password.c_str(),
                            p_.dbname.c_str(), static_cast<unsigned>(host.port), nullptr, 0)) {
      const unsigned no = mysql_errno(conn);
      Error err = mysqlError(no, mysql_sqlstate(conn), mysql_error(conn));
      mysql_close(conn);
      if (no == CR_SSL_CONNECTION_ERROR) return tlsError(err);
      return err;
    }
    // The client library asked for TLS but goes on in plain text when the
    // server does not offer it (unless it verifies the certificate): refuse.
    if (p_.tls != MySQLTLS::kOff && mysql_get_ssl_cipher(conn) == nullptr) {
      mysql_close(conn);
      return Error::New("MySQL TLS: DB.SSLMode is " + modeName() +
                        " but the server does not offer TLS");
    }
    auto c = std::make_unique<MySQLConn>(conn, p_.timeout);
    if (Error err = c->Ping()) return err;
    return std::unique_ptr<Conn>(std::move(c));
  }

  // No TLS option at all for kOff (the library's default: plain). Otherwise
  // TLS is asked for; a CA file (set for the verifying modes, from the system
  // when DB.CAFile is empty) makes the library check the chain, and
  // MYSQL_OPT_SSL_VERIFY_SERVER_CERT adds the host name.
  void setTLS(MYSQL* conn) const {
    if (p_.tls == MySQLTLS::kOff) return;
    my_bool on = 1;
    mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &on);
    if (!p_.caFile.empty()) {
      mysql_optionsv(conn, MYSQL_OPT_SSL_CA, p_.caFile.c_str());
    } else if (p_.tls != MySQLTLS::kRequire) {
      mysql_optionsv(conn, MYSQL_OPT_SSL_CA, X509_get_default_cert_file());
      mysql_optionsv(conn, MYSQL_OPT_SSL_CAPATH, X509_get_default_cert_dir());
    }
    if (p_.tls == MySQLTLS::kVerifyFull)
      mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }

  std::string modeName() const {
    switch (p_.tls) {
      case MySQLTLS::kRequire:
        return "require";
      case MySQLTLS::kVerifyCA:
        return "verify-ca";
      case MySQLTLS::kVerifyFull:
        return "verify-full";
      default:
        return "disable";
    }
  }

  Error tlsError(const Error& cause) const {
    std::string text = "MySQL TLS: ";
    if (cause.text().find("certificate") != std::string::npos) {
      text += "server certificate failed to verify (DB.SSLMode " + modeName() + ", trusted: " +
              (p_.caFile.empty() ? std::string("the system's trust store")
                                 : "CA file \"" + p_.caFile + "\"") +
              "): ";
    }
    return Error::New(text + cause.text());
  }

  MySQLParams p_;
  const std::shared_ptr<HostSet> hosts_;
};

}  // namespace

Result<MySQLTLS> ParseMySQLSSLMode(std::string_view mode) {
  std::string m;
  for (char c : mode) m += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (m.empty() || m == "disable") return MySQLTLS::kOff;
  if (m == "require") return MySQLTLS::kRequire;
  if (m == "verify-ca") return MySQLTLS::kVerifyCA;
  if (m == "verify-full") return MySQLTLS::kVerifyFull;
  return Error::New("DB.SSLMode \"" + std::string(mode) +
                    "\" is not a MySQL TLS mode: use disable, require, verify-ca or verify-full");
}

std::unique_ptr<Connector> NewMySQLConnector(MySQLParams params, std::shared_ptr<HostSet> hosts) {
  return std::make_unique<MySQLConnector>(std::move(params), std::move(hosts));
}

}  // namespace vantor::db
