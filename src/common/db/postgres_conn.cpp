// PostgreSQL back end over libpq: statements are prepared once per connection
// under generated names and run with text parameters and text results.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "common/db/backend.h"
#include "common/db/statements.h"

namespace vantor::db {
namespace {

// Type OIDs of the built-in types the node can meet.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kBytea = 17, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;

// libpq's messages end with a line feed and may continue on tab-indented
// lines; the node logs one line per error.
std::string oneLine(const char* msg) {
  std::string out;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "ERROR: relation \"t_site\" does not exist (SQLSTATE 42P01)".
Error resultError(const PGresult* res, PGconn* conn) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return Error::New(oneLine(PQerrorMessage(conn)));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string text = severity ? std::string(severity) + ": " : std::string();
  text += primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return Error::New(std::move(text));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresRow final : public Row {
 public:
  PostgresRow(const PGresult* res, const std::vector<SQLValue::Kind>& kinds)
      : res_(res), kinds_(kinds) {}
  void at(int row) { row_ = row; }
  int Size() const override { return static_cast<int>(kinds_.size()); }
  SQLValue Get(int col) const override {
    SQLValue v;
    if (PQgetisnull(res_, row_, col)) return v;
    std::string_view text(PQgetvalue(res_, row_, col),
                          static_cast<size_t>(PQgetlength(res_, row_, col)));
    v.kind = kinds_[static_cast<size_t>(col)];
    if (v.kind == SQLValue::Kind::kInt) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v.i);
      if (ec != std::errc() || end != text.data() + text.size()) {
        v.kind = SQLValue::Kind::kText;  // an unsigned value beyond int64
        v.s = text;
      }
    } else if (v.kind == SQLValue::Kind::kFloat) {
      v.f = std::strtod(std::string(text).c_str(), nullptr);
    } else {
      v.s = text;
    }
    return v;
  }

 private:
  const PGresult* res_;
  const std::vector<SQLValue::Kind>& kinds_;
  int row_ = 0;
};

using Clock = std::chrono::steady_clock;

// How long past the statement timeout the client still waits for the server's
// own "canceling statement due to statement timeout" before it gives the
// connection up as unanswering.
constexpr auto kServerGrace = std::chrono::seconds(2);

// SQLSTATE of a statement the server cancelled (query_canceled).
constexpr std::string_view kQueryCanceled = "57014";

// Every command is sent and its result awaited with a deadline: the server
// ends a long statement itself (statement_timeout); when it does not answer
// at all, the client stops waiting, and the connection is given up.
class PostgresConn final : public Conn {
 public:
  PostgresConn(PGconn* conn, std::chrono::seconds timeout) : conn_(conn), timeout_(timeout) {}
  ~PostgresConn() override { PQfinish(conn_); }

  Error Ping() override {
    timedOut_ = false;
    deadline_ = Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
    auto res = exec([&] { return PQsendQuery(conn_, ""); });
    if (!res.ok()) return res.error();
    ExecStatusType st = PQresultStatus(res->get());
    if (st == PGRES_EMPTY_QUERY || st == PGRES_COMMAND_OK) return Error();
    return resultError(res->get(), conn_);
  }
  bool Broken() const override { return lost_ || PQstatus(conn_) != CONNECTION_OK; }
  bool TimedOut() const override { return timedOut_; }

  Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow,
              int64_t* rows) override {
    timedOut_ = false;
    deadline_ = Clock::now() + timeout_ + kServerGrace;
    Error err = run(sql, args, onRow, rows);
    if (timedOut_) return StatementTimeout(timeout_, err);
    return err;
  }

 private:
  // Sends one command with `send` and returns its result (the first error, or
  // the last result), waiting no later than the deadline.
  template <class Send>
  Result<ResultPtr> exec(Send send) {
    if (!send()) return Error::New(oneLine(PQerrorMessage(conn_)));
    ResultPtr kept;
    for (;;) {
      if (Error err = awaitInput()) return err;
      ResultPtr r(PQgetResult(conn_));
      if (!r) break;
      ExecStatusType st = PQresultStatus(r.get());
      bool failed = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE;
      if (!kept || (failed && PQresultStatus(kept.get()) != PGRES_FATAL_ERROR)) {
        kept = std::move(r);
      }
    }
    if (!kept) return Error::New(oneLine(PQerrorMessage(conn_)));
    const char* state = PQresultErrorField(kept.get(), PG_DIAG_SQLSTATE);
    if (state && state == kQueryCanceled) timedOut_ = true;
    return kept;
  }

  // Reads until a result is complete, up to the deadline.
  Error awaitInput() {
    while (PQisBusy(conn_)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return giveUp();
      pollfd pfd{PQsocket(conn_), POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return Error::New("poll on the PostgreSQL connection failed");
      if (n > 0 && !PQconsumeInput(conn_)) return Error::New(oneLine(PQerrorMessage(conn_)));
    }
    return Error();
  }

  // The server has not answered in time: the connection is closed with the
  // statement still pending on it.
  Error giveUp() {
    lost_ = true;
    timedOut_ = true;
    return Error::New("no answer from the PostgreSQL server");
  }

  Error run(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow, int64_t* rows) {
    *rows = 0;
    auto name = stmts_.Get(sql, [&] { return prepare(sql, static_cast<int>(args.size())); });
    if (!name.ok()) return name.error();
    std::vector<std::string> ints;
    ints.reserve(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size());
    for (size_t k = 0; k < args.size(); ++k) {
      if (auto* i = std::get_if<int64_t>(&args[k])) {
        ints.push_back(std::to_string(*i));
        values[k] = ints.back().c_str();
        lengths[k] = static_cast<int>(ints.back().size());
      } else {
        const auto& s = std::get<std::string>(args[k]);
        values[k] = s.c_str();
        lengths[k] = static_cast<int>(s.size());
      }
    }
    auto done = exec([&] {
      return PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(args.size()), values.data(),
                                 lengths.data(), nullptr, 0);
    });
    if (!done.ok()) {
      stmts_.Forget(sql);
      return done.error();
    }
    ResultPtr res = std::move(*done);
    ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      Error err = resultError(res.get(), conn_);
      stmts_.Forget(sql);  // a statement that failed is prepared afresh next time
      return err;
    }
    int nfields = PQnfields(res.get());
    kinds_.assign(static_cast<size_t>(nfields), SQLValue::Kind::kText);
    for (int c = 0; c < nfields; ++c) {
      switch (PQftype(res.get(), c)) {
        case kInt8:
        case kInt2:
        case kInt4:
        case kOid:
          kinds_[static_cast<size_t>(c)] = SQLValue::Kind::kInt;
          break;
        case kFloat4:
        case kFloat8:
        case kNumeric:
          kinds_[static_cast<size_t>(c)] = SQLValue::Kind::kFloat;
          break;
        case kBytea:
          kinds_[static_cast<size_t>(c)] = SQLValue::Kind::kBytes;
          break;
        default:
          break;
      }
    }
    PostgresRow row(res.get(), kinds_);
    int n = PQntuples(res.get());
    for (int r = 0; r < n; ++r) {
      row.at(r);
      ++*rows;
      if (Error err = onRow(row)) return err;
    }
    return Error();
  }

 private:
  Result<std::string> prepare(std::string_view sql, int nparams) {
    const std::string text(sql);
    std::string name = "vantor_" + std::to_string(++seq_);
    auto res =
        exec([&] { return PQsendPrepare(conn_, name.c_str(), text.c_str(), nparams, nullptr); });
    if (!res.ok()) return res.error();
    if (PQresultStatus(res->get()) != PGRES_COMMAND_OK) return resultError(res->get(), conn_);
    return name;
  }
  void deallocate(const std::string& name) {
    if (!Broken()) (void)exec([&] { return PQsendQuery(conn_, ("DEALLOCATE " + name).c_str()); });
  }
  Error deallocateAll() {
    auto res = exec([&] { return PQsendQuery(conn_, "DEALLOCATE ALL"); });
    return res.ok() ? Error() : res.error();
  }

  PGconn* conn_;
  const std::chrono::seconds timeout_;
  Clock::time_point deadline_;
  bool lost_ = false;
  bool timedOut_ = false;
  uint64_t seq_ = 0;
  // Statements are named vantor_<seq>; the server drops them with the session.
  StatementCache<std::string> stmts_{[this](std::string& name) { deallocate(name); },
                                     [this] { return deallocateAll(); }};
  std::vector<SQLValue::Kind> kinds_;
};

class PostgresConnector final : public Connector {
 public:
  PostgresConnector(std::vector<std::string> conninfos, std::shared_ptr<HostSet> hosts,
                    std::chrono::seconds timeout)
      : conninfos_(std::move(conninfos)), hosts_(std::move(hosts)), timeout_(timeout) {}

  Result<Opened> Open(size_t first) override {
    const size_t n = hosts_->hosts().size();
    first = first < conninfos_.size() ? first : 0;
    PGconn* conn = PQconnectdb(conninfos_[first].c_str());
    if (!conn) return Error::New("out of memory allocating a PostgreSQL connection");
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string text = oneLine(PQerrorMessage(conn));
      // libpq's TLS failures all speak of a certificate (verify failed, host
      // name mismatch, a root certificate file missing); say which link.
      if (text.find("certificate") != std::string::npos) text = "PostgreSQL TLS: " + text;
      Error err = Error::New(std::move(text));
      PQfinish(conn);
      // libpq went through the whole list; its text names each host.
      for (size_t k = 0; k < n; ++k) hosts_->Attempted((first + k) % n, err);
      return err;
    }
    const size_t reached = reachedPosition(conn, first);
    // libpq clears the failures of the hosts before the one that answered.
    static const Error kSkipped =
        Error::New("libpq could not connect and went on to the next host");
    for (size_t k = 0; k < reached; ++k) hosts_->Attempted((first + k) % n, kSkipped);
    const size_t host = (first + reached) % n;
    auto c = std::make_unique<PostgresConn>(conn, timeout_);
    Error err = c->Ping();
    hosts_->Attempted(host, err);
    if (err) return err;
    return Opened{std::move(c), host};
  }

 private:
  // Which of the hosts, counted from `first`, libpq connected to: the first
  // that PQhost and PQport name.
  size_t reachedPosition(PGconn* conn, size_t first) const {
    const std::vector<Host>& list = hosts_->hosts();
    if (list.size() <= 1) return 0;
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    for (size_t k = 0; k < list.size(); ++k) {
      const Host& h = list[(first + k) % list.size()];
      if (host && port && h.name == host && std::to_string(h.port) == port) return k;
    }
    return 0;
  }

  const std::vector<std::string> conninfos_;
  const std::shared_ptr<HostSet> hosts_;
  std::chrono::seconds timeout_;
};

// Appends `key=value`, single-quoting the value when libpq would misread it.
void appendKV(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  bool plain = !value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  if (plain) {
    out += value;
    return;
  }
  out += '\'';
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string PostgresConnInfo(const DBConfig& cfg, std::span<const Host> hosts) {
  std::string names, ports;
  for (size_t k = 0; k < hosts.size(); ++k) {
    if (k > 0) {
      names += ',';
      ports += ',';
    }
    names += hosts[k].name;
    ports += std::to_string(hosts[k].port);
  }
  std::string out;
  appendKV(out, "host", names);
  out += ' ';
  appendKV(out, "port", ports);
  // libpq's default, written out so that PGTARGETSESSIONATTRS in the
  // environment cannot make it skip the read-only replicas.
  if (hosts.size() > 1) out += " target_session_attrs=any";
  out += "  ";
  appendKV(out, "user", cfg.User);
  out += ' ';
  appendKV(out, "dbname", cfg.DbName);
  if (!cfg.SslMode.empty()) {
    out += ' ';
    appendKV(out, "sslmode", cfg.SslMode);
  }
  if (!cfg.CaFile.empty()) {
    out += ' ';
    appendKV(out, "sslrootcert", cfg.CaFile);
  }
  out += "  ";
  appendKV(out, "password", cfg.Password);
  int64_t timeout = cfg.Timeout > 0 ? cfg.Timeout : kDefaultTimeoutSeconds;
  fmt::format_to(std::back_inserter(out),
                 " connect_timeout={} keepalives=1 keepalives_idle=30 keepalives_interval=10"
                 " keepalives_count=3 tcp_user_timeout={}"
                 " options='-c TimeZone=Asia/Shanghai -c statement_timeout={}'",
                 kConnectTimeoutSeconds, timeout * 1000, timeout * 1000);
  return out;
}

std::unique_ptr<Connector> NewPostgresConnector(std::vector<std::string> conninfos,
                                                std::shared_ptr<HostSet> hosts,
                                                std::chrono::seconds timeout) {
  return std::make_unique<PostgresConnector>(std::move(conninfos), std::move(hosts), timeout);
}

}  // namespace vantor::db
