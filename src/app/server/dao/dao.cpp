#include "app/server/dao/dao.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "library/log/log.h"
#include "library/text/ascii.h"
#include "library/text/utf8.h"

namespace vantor::dao {
namespace {

using db::SQLValue;
using Kind = Step::Kind;

constexpr std::string_view kOriginTable = model::DNSRecordOrigin::TableName();
constexpr std::string_view kLinkTable = model::DNSRecordLink::TableName();
constexpr std::string_view kSiteTable = model::Site::TableName();
// The alias under which JoinSite joins the site table.
constexpr std::string_view kSiteAlias = "Site";

// readSite reads these by position, so a column added or moved here must change there too. The
// same list serves the plain site query and the join.
constexpr std::string_view kSiteColumns[] = {"f_id",         "f_assigned_domain_cname",
                                             "f_domain",     "f_is_admin_disable",
                                             "f_created_at", "f_updated_at",
                                             "f_deleted_at"};
// readOrigin depends on this order. The length matters as well: joined site columns start right
// after the last entry.
constexpr std::string_view kOriginColumns[] = {
    "f_id",       "f_site_id",  "f_type",       "f_name",       "f_content",   "f_ttl",
    "f_is_proxy", "f_priority", "f_created_at", "f_updated_at", "f_deleted_at"};
// readLink depends on this order.
constexpr std::string_view kLinkColumns[] = {"f_id",         "f_type",       "f_name",
                                             "f_domain",     "f_content",    "f_ttl",
                                             "f_created_at", "f_updated_at", "f_deleted_at"};

// Preloads ask for the sites of at most this many rows per query; the id list
// is padded to a power of two so only a few statement texts exist.
constexpr size_t kPreloadChunk = 512;

// ---- reading columns -------------------------------------------------------
//
// Each reader returns a Fault: empty when the value was read, else the
// column and why not. The row loops test one flag per column, so a row that
// reads costs no more than before bad rows were told apart.

struct Fault {
  std::string_view column;
  BadReason reason = BadReason::kNull;
  bool bad = false;

  explicit operator bool() const { return bad; }
};

constexpr Fault fault(std::string_view column, BadReason reason) { return {column, reason, true}; }

// Whether NULL is a fault or reads as 0 / "".
enum class Null : uint8_t { kBad, kZero };

Fault readText(const SQLValue& v, std::string_view column, Null null, std::string* out) {
  switch (v.kind) {
    case SQLValue::Kind::kText:
    case SQLValue::Kind::kBytes:
      out->assign(v.s);
      return Fault();
    case SQLValue::Kind::kInt:
      *out = std::to_string(v.i);
      return Fault();
    case SQLValue::Kind::kNull:
      if (null == Null::kBad) return fault(column, BadReason::kNull);
      out->clear();
      return Fault();
    default:
      return fault(column, BadReason::kNotText);
  }
}

// Record content: also valid UTF-8, the one text of a row that the stored
// record keeps in a protobuf string field.
Fault readContent(const SQLValue& v, std::string* out) {
  if (Fault f = readText(v, "f_content", Null::kBad, out)) return f;
  if (!text::ValidUTF8(*out)) return fault("f_content", BadReason::kInvalidUTF8);
  return Fault();
}

// An integer column; an integer written as text is parsed. A value outside
// the row field's type is a fault like any other value that is not one of
// the field's (a TTL of 70000 in a 16-bit field would otherwise be answered
// as 4464).
template <class T>
Fault readInt(const SQLValue& v, std::string_view column, Null null, T* out) {
  int64_t i = 0;
  switch (v.kind) {
    case SQLValue::Kind::kInt:
      i = v.i;
      break;
    case SQLValue::Kind::kText: {
      auto [end, ec] = std::from_chars(v.s.data(), v.s.data() + v.s.size(), i);
      if (ec == std::errc::result_out_of_range && end == v.s.data() + v.s.size()) {
        return fault(column, BadReason::kOutOfRange);
      }
      if (ec != std::errc() || end != v.s.data() + v.s.size()) {
        return fault(column, BadReason::kNotInteger);
      }
      break;
    }
    case SQLValue::Kind::kNull:
      if (null == Null::kBad) return fault(column, BadReason::kNull);
      break;
    default:
      return fault(column, BadReason::kNotInteger);
  }
  if (!std::in_range<T>(i)) return fault(column, BadReason::kOutOfRange);
  *out = static_cast<T>(i);
  return Fault();
}

// Ids are integers as stored: a site id written as text is not an id, and
// the row is bad instead of being given an invented one.
Fault readID(const SQLValue& v, std::string_view column, SFID* out) {
  switch (v.kind) {
    case SQLValue::Kind::kInt:
      *out = SFID(v.i);
      return Fault();
    case SQLValue::Kind::kNull:
      return fault(column, BadReason::kNull);
    case SQLValue::Kind::kText: {
      // PostgreSQL hands over an unsigned value beyond int64 as its text.
      int64_t i = 0;
      auto [end, ec] = std::from_chars(v.s.data(), v.s.data() + v.s.size(), i);
      if (ec == std::errc::result_out_of_range && end == v.s.data() + v.s.size()) {
        return fault(column, BadReason::kOutOfRange);
      }
      return fault(column, BadReason::kNotInteger);
    }
    default:
      return fault(column, BadReason::kNotInteger);
  }
}

#define VANTOR_TRY(expr)              \
  do {                                \
    if (Fault f_ = (expr)) return f_; \
  } while (0)

// Site columns starting at `at`, in the order of kSiteColumns.
Fault readSite(const db::Row& row, int at, model::Site* s) {
  VANTOR_TRY(readID(row.Get(at), "f_id", &s->ID));
  VANTOR_TRY(
      readText(row.Get(at + 1), "f_assigned_domain_cname", Null::kZero, &s->AssignedDomainCname));
  VANTOR_TRY(readText(row.Get(at + 2), "f_domain", Null::kBad, &s->Domain));
  VANTOR_TRY(readInt(row.Get(at + 3), "f_is_admin_disable", Null::kZero, &s->IsAdminDisable));
  VANTOR_TRY(readInt(row.Get(at + 4), "f_created_at", Null::kZero, &s->CreatedAt));
  VANTOR_TRY(readInt(row.Get(at + 5), "f_updated_at", Null::kZero, &s->UpdatedAt));
  VANTOR_TRY(readInt(row.Get(at + 6), "f_deleted_at", Null::kZero, &s->DeletedAt));
  return Fault();
}

Fault readOrigin(const db::Row& row, model::DNSRecordOrigin* o) {
  VANTOR_TRY(readID(row.Get(0), "f_id", &o->ID));
  VANTOR_TRY(readID(row.Get(1), "f_site_id", &o->SiteID));
  VANTOR_TRY(readText(row.Get(2), "f_type", Null::kBad, &o->Type));
  VANTOR_TRY(readText(row.Get(3), "f_name", Null::kBad, &o->Name));
  VANTOR_TRY(readContent(row.Get(4), &o->Content));
  VANTOR_TRY(readInt(row.Get(5), "f_ttl", Null::kBad, &o->TTL));
  VANTOR_TRY(readInt(row.Get(6), "f_is_proxy", Null::kZero, &o->IsProxy));
  VANTOR_TRY(readInt(row.Get(7), "f_priority", Null::kZero, &o->Priority));
  VANTOR_TRY(readInt(row.Get(8), "f_created_at", Null::kZero, &o->CreatedAt));
  VANTOR_TRY(readInt(row.Get(9), "f_updated_at", Null::kZero, &o->UpdatedAt));
  VANTOR_TRY(readInt(row.Get(10), "f_deleted_at", Null::kZero, &o->DeletedAt));
  return Fault();
}

Fault readLink(const db::Row& row, model::DNSRecordLink* l) {
  VANTOR_TRY(readID(row.Get(0), "f_id", &l->ID));
  VANTOR_TRY(readText(row.Get(1), "f_type", Null::kBad, &l->Type));
  VANTOR_TRY(readText(row.Get(2), "f_name", Null::kBad, &l->Name));
  VANTOR_TRY(readText(row.Get(3), "f_domain", Null::kBad, &l->Domain));
  VANTOR_TRY(readContent(row.Get(4), &l->Content));
  VANTOR_TRY(readInt(row.Get(5), "f_ttl", Null::kBad, &l->TTL));
  VANTOR_TRY(readInt(row.Get(6), "f_created_at", Null::kZero, &l->CreatedAt));
  VANTOR_TRY(readInt(row.Get(7), "f_updated_at", Null::kZero, &l->UpdatedAt));
  VANTOR_TRY(readInt(row.Get(8), "f_deleted_at", Null::kZero, &l->DeletedAt));
  return Fault();
}

#undef VANTOR_TRY

// The bad row of `table` whose id is the value at column `idAt`.
BadRow badRow(BadTable table, const db::Row& row, int idAt, const Fault& f) {
  BadRow b;
  b.table = table;
  const SQLValue id = row.Get(idAt);
  b.id = id.kind == SQLValue::Kind::kInt ? std::to_string(id.i) : id.GoString();
  b.column = f.column;
  b.reason = f.reason;
  return b;
}

// Tracks where a page ended: every row the database returned counts, and
// the position is the last integer id (rows come in id order when paging).
void notePageRow(PageInfo* page, const db::Row& row, int idAt) {
  if (page == nullptr) return;
  ++page->read;
  const SQLValue id = row.Get(idAt);
  if (id.kind == SQLValue::Kind::kInt) {
    page->last = SFID(id.i);
    page->hasLast = true;
  }
}

BadRowFunc orLog(BadRowFunc onBad) { return onBad ? std::move(onBad) : BadRowFunc(LogBadRow); }

// ---- building statements ---------------------------------------------------

// One SELECT on one table: the column list, an optional join, the conditions
// in the order they were added (then the soft-deletion condition), the order
// and the limit. Values go to `args`; the text holds only placeholders.
class Select {
 public:
  // Keeps a reference to the database and a view of the table name; both must outlive the builder.
  Select(const db::DB& db, std::string_view table) : db_(db), table_(table) {}

  void Columns(std::string_view qualifier, std::span<const std::string_view> cols) {
    for (auto c : cols) {
      if (!columns_.empty()) columns_ += ", ";
      columns_ += db_.Quote(qualifier);
      columns_ += '.';
      columns_ += db_.Quote(c);
    }
  }
  void JoinLiveSite() {
    if (joined_) return;
    joined_ = true;
    Columns(kSiteAlias, kSiteColumns);
    joinOn_ = fmt::format("{}.{} = {}.{} AND {}.{} = 0", db_.Quote(table_), db_.Quote("f_site_id"),
                          db_.Quote(kSiteAlias), db_.Quote("f_id"), db_.Quote(kSiteAlias),
                          db_.Quote("f_deleted_at"));
  }
  // "<qualifier>.<column> <op> <placeholder>" with the value bound.
  void Where(std::string_view qualifier, std::string_view column, std::string_view op, db::Arg v) {
    siteCondition_ = siteCondition_ || qualifier == kSiteAlias;
    args_.push_back(std::move(v));
    addCondition(fmt::format("{}.{} {} {}", db_.Quote(qualifier), db_.Quote(column), op,
                             db_.Placeholder(static_cast<int>(args_.size()))));
  }
  // A text equality: exact, or with `fold` in any letter case (see FoldCase
  // in dao.h): "lower(<column>) = <lower-cased value>" on PostgreSQL and
  // SQLite, the plain equality under MySQL's case-insensitive collation, and
  // no condition for a value outside ASCII.
  void WhereText(std::string_view qualifier, std::string_view column, const std::string& v,
                 bool fold) {
    if (!fold || db_.dialect() == db::Dialect::kMySQL) {
      if (fold && !isASCII(v)) return;
      Where(qualifier, column, "=", v);
      return;
    }
    if (!isASCII(v)) return;
    siteCondition_ = siteCondition_ || qualifier == kSiteAlias;
    args_.emplace_back(text::ToLowerASCII(v));
    addCondition(fmt::format("lower({}.{}) = {}", db_.Quote(qualifier), db_.Quote(column),
                             db_.Placeholder(static_cast<int>(args_.size()))));
  }
  void WhereIn(std::string_view column, std::span<const int64_t> ids) {
    std::string cond = fmt::format("{}.{} IN (", db_.Quote(table_), db_.Quote(column));
    for (size_t k = 0; k < ids.size(); ++k) {
      args_.emplace_back(std::in_place_type<int64_t>, ids[k]);
      if (k) cond += ", ";
      cond += db_.Placeholder(static_cast<int>(args_.size()));
    }
    cond += ')';
    addCondition(std::move(cond));
  }
  void Order(std::string_view order) {
    if (!order_.empty()) order_ += ", ";
    order_ += order;
  }
  void Limit(int64_t n) { limit_ = n; }
  // The query pages through the table by id. MariaDB otherwise reads such
  // pages through the f_deleted_at index (every live row has the same value
  // there) and scans all lower ids for each page, which makes a full read
  // quadratic; the primary key gives each page directly.
  void PageByID() { pageByID_ = true; }
  bool joined() const { return joined_; }
  // Room to reserve for the result: the limit when there is a small one.
  size_t reserve() const { return limit_ > 0 && limit_ <= 10000 ? static_cast<size_t>(limit_) : 0; }

  // The statement text; call once, after every step.
  std::string SQL() {
    addCondition(fmt::format("{}.{} = 0", db_.Quote(table_), db_.Quote("f_deleted_at")));
    const std::string site = db_.Quote(kSiteTable) + " " + db_.Quote(kSiteAlias);
    std::string sql = "SELECT " + columns_ + " FROM ";
    if (joined_ && siteCondition_ && db_.dialect() == db::Dialect::kSQLite) {
      // A condition on the site names one site: start from it. SQLite keeps
      // the order of a CROSS JOIN; without it, having no statistics, it
      // starts from the records whose name matches, which for a name every
      // site has (www, @) is a row of every site.
      sql += site + " CROSS JOIN " + db_.Quote(table_) + " ON " + joinOn_;
    } else {
      sql += db_.Quote(table_);
      if (pageByID_ && db_.dialect() == db::Dialect::kMySQL) sql += " FORCE INDEX (PRIMARY)";
      // A condition on the site keeps only rows that have one: the inner
      // join says so to the planner, which then starts from the site.
      if (joined_) sql += (siteCondition_ ? " JOIN " : " LEFT JOIN ") + site + " ON " + joinOn_;
    }
    sql += " WHERE " + where_;
    if (!order_.empty()) sql += " ORDER BY " + order_;
    if (limit_ >= 0) {
      args_.emplace_back(std::in_place_type<int64_t>, limit_);
      sql += " LIMIT " + db_.Placeholder(static_cast<int>(args_.size()));
    }
    return sql;
  }
  const std::vector<db::Arg>& args() const { return args_; }

 private:
  static bool isASCII(std::string_view v) {
    for (char c : v) {
      if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
    }
    return true;
  }
  void addCondition(std::string cond) {
    if (!where_.empty()) where_ += " AND ";
    where_ += cond;
  }

  const db::DB& db_;
  std::string_view table_;
  std::string columns_;
  std::string joinOn_;  // the join's condition, with joined_
  std::string where_;
  std::string order_;
  std::vector<db::Arg> args_;
  int64_t limit_ = -1;
  bool joined_ = false;
  bool siteCondition_ = false;  // a condition on the joined site
  bool pageByID_ = false;
};

// Applies the steps shared by both record filters; false when the step is
// not one of them. `fold` turns true at a FoldCase step.
bool applyCommon(Select& q, std::string_view table, const Step& s, bool* fold) {
  switch (s.kind) {
    case Kind::kFoldCase:
      *fold = true;
      return true;
    case Kind::kIDgt:
      q.Where(table, "f_id", ">", s.num);
      q.PageByID();
      return true;
    case Kind::kOrder:
      q.Order(s.text);
      return true;
    case Kind::kLimit:
      q.Limit(s.num);
      return true;
    case Kind::kType:
      q.WhereText(table, "f_type", s.text, *fold);
      return true;
    case Kind::kName:
      q.WhereText(table, "f_name", s.text, *fold);
      return true;
    default:
      return false;
  }
}

// ---- readers -----------------------------------------------------------------

class originDaoImp final : public DNSRecordOriginDao {
 public:
  originDaoImp(std::shared_ptr<db::DB> db, BadRowFunc onBad)
      : db_(std::move(db)), onBad_(orLog(std::move(onBad))) {}

  Result<std::vector<model::DNSRecordOrigin>> List(const OriginFilter& filter,
                                                   PageInfo* page) override {
    auto rows = list(filter, page);
    if (!rows.ok()) return Error::Wrap("DNSRecordOrigin Find failed, ", rows.error());
    return rows;
  }

 private:
  Result<std::vector<model::DNSRecordOrigin>> list(const OriginFilter& filter, PageInfo* page) {
    Select q(*db_, kOriginTable);
    q.Columns(kOriginTable, kOriginColumns);
    bool preload = false;
    bool fold = false;
    for (const Step& s : filter.steps()) {
      if (applyCommon(q, kOriginTable, s, &fold)) continue;
      switch (s.kind) {
        case Kind::kProxy:
          q.Where(kOriginTable, "f_is_proxy", "=", s.num);
          break;
        case Kind::kWithSite:
          preload = true;
          break;
        case Kind::kJoinSite:
          q.JoinLiveSite();
          break;
        case Kind::kSiteDomain:
          q.WhereText(kSiteAlias, "f_domain", s.text, fold);
          break;
        default:
          break;
      }
    }
    if (page != nullptr) *page = PageInfo();
    std::string sql = q.SQL();
    const bool joined = q.joined();
    std::vector<model::DNSRecordOrigin> out;
    out.reserve(q.reserve());
    Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
      notePageRow(page, row, 0);
      model::DNSRecordOrigin& o = out.emplace_back();
      if (Fault f = readOrigin(row, &o)) {
        out.pop_back();
        onBad_(badRow(BadTable::kOrigin, row, 0, f));
        return Error();
      }
      constexpr int kSiteAt = static_cast<int>(std::size(kOriginColumns));
      // No live site matched the left join: the relation stays zero. A bad
      // site leaves it zero too; the origin row itself is good.
      if (joined && row.Get(kSiteAt).kind != SQLValue::Kind::kNull) {
        if (Fault f = readSite(row, kSiteAt, &o.Site)) {
          o.Site = model::Site();
          onBad_(badRow(BadTable::kSite, row, kSiteAt, f));
        }
      }
      return Error();
    });
    if (err) return err;
    if (preload && !out.empty()) {
      if (Error e = preloadSites(out)) return e;
    }
    return out;
  }

  // Reads the live sites of the rows and attaches each to its rows.
  Error preloadSites(std::vector<model::DNSRecordOrigin>& rows) {
    std::vector<int64_t> ids;
    std::unordered_map<int64_t, model::Site> sites;
    for (const auto& r : rows) {
      if (sites.try_emplace(r.SiteID).second) ids.push_back(r.SiteID);
    }
    sites.clear();
    for (size_t at = 0; at < ids.size(); at += kPreloadChunk) {
      std::vector<int64_t> chunk(
          ids.begin() + static_cast<ptrdiff_t>(at),
          ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kPreloadChunk)));
      size_t padded = 1;
      while (padded < chunk.size()) padded *= 2;
      chunk.resize(padded, chunk.back());  // repeats change nothing in an IN list
      Select q(*db_, kSiteTable);
      q.Columns(kSiteTable, kSiteColumns);
      q.WhereIn("f_id", chunk);
      std::string sql = q.SQL();
      Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
        model::Site s;
        if (Fault f = readSite(row, 0, &s)) {
          onBad_(badRow(BadTable::kSite, row, 0, f));
          return Error();
        }
        sites.insert_or_assign(s.ID, std::move(s));
        return Error();
      });
      if (err) return err;
    }
    for (auto& r : rows) {
      if (auto it = sites.find(r.SiteID); it != sites.end()) r.Site = it->second;
    }
    return Error();
  }

  std::shared_ptr<db::DB> db_;
  BadRowFunc onBad_;
};

class LinkDaoImp final : public DNSRecordLinkDao {
 public:
  LinkDaoImp(std::shared_ptr<db::DB> db, BadRowFunc onBad)
      : db_(std::move(db)), onBad_(orLog(std::move(onBad))) {}

  Result<std::vector<model::DNSRecordLink>> List(const LinkFilter& filter,
                                                 PageInfo* page) override {
    Select q(*db_, kLinkTable);
    q.Columns(kLinkTable, kLinkColumns);
    bool fold = false;
    for (const Step& s : filter.steps()) {
      if (applyCommon(q, kLinkTable, s, &fold)) continue;
      if (s.kind == Kind::kDomain) q.WhereText(kLinkTable, "f_domain", s.text, fold);
    }
    if (page != nullptr) *page = PageInfo();
    std::string sql = q.SQL();
    std::vector<model::DNSRecordLink> out;
    out.reserve(q.reserve());
    Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
      notePageRow(page, row, 0);
      if (Fault f = readLink(row, &out.emplace_back())) {
        out.pop_back();
        onBad_(badRow(BadTable::kLink, row, 0, f));
      }
      return Error();
    });
    if (err) return Error::Wrap("DNSRecordLink Find failed, ", err);
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
  BadRowFunc onBad_;
};

class SiteDaoImp final : public SiteDao {
 public:
  SiteDaoImp(std::shared_ptr<db::DB> db, BadRowFunc onBad)
      : db_(std::move(db)), onBad_(orLog(std::move(onBad))) {}

  Result<std::vector<model::Site>> DisableList(SFID id, int limit, PageInfo* page) override {
    Select q(*db_, kSiteTable);
    q.Columns(kSiteTable, kSiteColumns);
    q.Where(kSiteTable, "f_is_admin_disable", "=", int64_t{model::SiteStatusDisable});
    q.Where(kSiteTable, "f_id", ">", id.Int64());
    q.PageByID();
    q.Order("f_id asc");
    q.Limit(limit);
    if (page != nullptr) *page = PageInfo();
    std::string sql = q.SQL();
    std::vector<model::Site> out;
    out.reserve(q.reserve());
    Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
      notePageRow(page, row, 0);
      if (Fault f = readSite(row, 0, &out.emplace_back())) {
        out.pop_back();
        onBad_(badRow(BadTable::kSite, row, 0, f));
      }
      return Error();
    });
    if (err) return Error::Wrap("find disable site: ", err);
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
  BadRowFunc onBad_;
};

}  // namespace

// ---- filters -----------------------------------------------------------------

OriginFilter& OriginFilter::addScopes(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}
OriginFilter& OriginFilter::IDgt(SFID id) { return addScopes({Kind::kIDgt, id, {}}); }
OriginFilter& OriginFilter::Order(std::string o) {
  return addScopes({Kind::kOrder, 0, std::move(o)});
}
OriginFilter& OriginFilter::Limit(int n) { return addScopes({Kind::kLimit, n, {}}); }
OriginFilter& OriginFilter::Type(std::string t) {
  return addScopes({Kind::kType, 0, std::move(t)});
}
OriginFilter& OriginFilter::Name(std::string n) {
  return addScopes({Kind::kName, 0, std::move(n)});
}
OriginFilter& OriginFilter::Proxy(model::ProxyStatus p) { return addScopes({Kind::kProxy, p, {}}); }
OriginFilter& OriginFilter::WithSite() { return addScopes({Kind::kWithSite, 0, {}}); }
OriginFilter& OriginFilter::JoinSite() { return addScopes({Kind::kJoinSite, 0, {}}); }
OriginFilter& OriginFilter::SiteDomain(std::string d) {
  return addScopes({Kind::kSiteDomain, 0, std::move(d)});
}
OriginFilter& OriginFilter::FoldCase() { return addScopes({Kind::kFoldCase, 0, {}}); }

LinkFilter& LinkFilter::addScopes(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}
LinkFilter& LinkFilter::IDgt(SFID id) { return addScopes({Kind::kIDgt, id, {}}); }
LinkFilter& LinkFilter::Order(std::string o) { return addScopes({Kind::kOrder, 0, std::move(o)}); }
LinkFilter& LinkFilter::Limit(int n) { return addScopes({Kind::kLimit, n, {}}); }
LinkFilter& LinkFilter::Type(std::string t) { return addScopes({Kind::kType, 0, std::move(t)}); }
LinkFilter& LinkFilter::Name(std::string n) { return addScopes({Kind::kName, 0, std::move(n)}); }
LinkFilter& LinkFilter::Domain(std::string d) {
  return addScopes({Kind::kDomain, 0, std::move(d)});
}
LinkFilter& LinkFilter::FoldCase() { return addScopes({Kind::kFoldCase, 0, {}}); }

OriginFilter NewOriginFilter() { return OriginFilter(); }
LinkFilter NewLinkFilter() { return LinkFilter(); }

std::unique_ptr<DNSRecordOriginDao> NewOriginDao(std::shared_ptr<db::DB> db, BadRowFunc onBad) {
  return std::make_unique<originDaoImp>(std::move(db), std::move(onBad));
}
std::unique_ptr<DNSRecordLinkDao> NewLinkDao(std::shared_ptr<db::DB> db, BadRowFunc onBad) {
  return std::make_unique<LinkDaoImp>(std::move(db), std::move(onBad));
}
std::unique_ptr<SiteDao> NewSiteDao(std::shared_ptr<db::DB> db, BadRowFunc onBad) {
  return std::make_unique<SiteDaoImp>(std::move(db), std::move(onBad));
}

// ---- indexes of the case-folding reads ---------------------------------------

namespace {

struct foldNeed {
  FoldIndex index;
  std::span<const std::string_view> columns;  // each read through lower()
};

constexpr std::string_view kSiteFold[] = {"f_domain"};
constexpr std::string_view kOriginFold[] = {"f_name"};
constexpr std::string_view kLinkFold[] = {"f_type", "f_name", "f_domain"};

const foldNeed kFoldNeeds[] = {
    {{kSiteTable, "lower(f_domain)",
      "CREATE INDEX i_site_domain_lower ON t_site (lower(f_domain));"},
     kSiteFold},
    {{kOriginTable, "lower(f_name)",
      "CREATE INDEX i_dns_record_origin_name_lower ON t_dns_record_origin (lower(f_name), "
      "f_site_id);"},
     kOriginFold},
    {{kLinkTable, "lower(f_type), lower(f_name), lower(f_domain)",
      "CREATE INDEX i_t_dns_record_link_lower ON t_dns_record_link "
      "(lower(f_type), lower(f_name), lower(f_domain));"},
     kLinkFold},
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The column of an index key written as lower(<column>) in any spelling
// ("LOWER( \"f_name\" ) DESC", PostgreSQL's "lower(f_name::text)"), else
// empty. What follows the call (ordering, collation, operator class) does not
// matter.
std::string loweredColumn(std::string_view key) {
  std::string s;
  for (char c : key) {
    if (!isSpace(c) && c != '"' && c != '`' && c != '[' && c != ']') s += c;
  }
  s = text::ToLowerASCII(s);
  constexpr std::string_view kCall = "lower(";
  if (s.compare(0, kCall.size(), kCall) != 0) return "";
  size_t depth = 1;
  size_t end = kCall.size();
  for (; end < s.size() && depth > 0; ++end) {
    if (s[end] == '(') ++depth;
    if (s[end] == ')') --depth;
  }
  if (depth != 0) return "";
  // The argument without parentheses and casts ("::text",
  // "::charactervarying" once the spaces are gone).
  std::string col;
  const std::string_view arg = std::string_view(s).substr(kCall.size(), end - 1 - kCall.size());
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '(' || arg[i] == ')') continue;
    if (arg.compare(i, 2, "::") == 0) {
      i += 2;
      while (i < arg.size() && isIdent(arg[i])) ++i;
      --i;
      continue;
    }
    col += arg[i];
  }
  if (const size_t dot = col.rfind('.'); dot != std::string::npos) col.erase(0, dot + 1);
  for (char c : col) {
    if (!isIdent(c)) return "";
  }
  return col;
}

// The key expressions of a CREATE INDEX statement as SQLite keeps it: the
// top-level items of the first parenthesised list.
std::vector<std::string> indexKeys(std::string_view sql) {
  std::vector<std::string> keys;
  const size_t open = sql.find('(');
  if (open == std::string_view::npos) return keys;
  int depth = 0;
  char quote = 0;
  std::string cur;
  for (size_t i = open + 1; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) break;
    if (c == ',' && depth == 0) {
      keys.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  keys.push_back(std::move(cur));
  return keys;
}

// Whether an index with these keys serves the need: its first key is one of
// the needed lower() expressions and its keys hold all of them.
bool serves(const std::vector<std::string>& keys, const foldNeed& need) {
  if (keys.empty()) return false;
  std::vector<std::string> lowered;
  for (const std::string& k : keys) lowered.push_back(loweredColumn(k));
  auto has = [&](std::string_view col) {
    return std::find(lowered.begin(), lowered.end(), col) != lowered.end();
  };
  if (std::find(need.columns.begin(), need.columns.end(), lowered.front()) == need.columns.end()) {
    return false;
  }
  return std::all_of(need.columns.begin(), need.columns.end(), has);
}

// The key lists of the indexes on `table`, one per index.
Result<std::vector<std::vector<std::string>>> tableIndexKeys(db::DB& db, std::string_view table) {
  std::vector<std::vector<std::string>> out;
  std::string text;
  switch (db.dialect()) {
    case db::Dialect::kSQLite: {
      // Indexes made for constraints have no statement: plain columns only.
      const db::Arg args[] = {std::string(table)};
      Error err = db.Query(
          "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
          "AND tbl_name = ? COLLATE NOCASE",
          args, [&](const db::Row& row) -> Error {
            if (readText(row.Get(0), "sql", Null::kZero, &text)) return Error();
            out.push_back(indexKeys(text));
            return Error();
          });
      if (err) return err;
      break;
    }
    case db::Dialect::kPostgres: {
      // The table the node's quoted, unqualified name resolves to; one row
      // per key column of each valid index, in order.
      const db::Arg args[] = {db.Quote(table)};
      std::unordered_map<int64_t, size_t> at;
      Error err = db.Query(
          "SELECT i.indexrelid::int8, pg_get_indexdef(i.indexrelid, k, true) "
          "FROM pg_index i CROSS JOIN LATERAL generate_series(1, i.indnkeyatts) AS k "
          "WHERE i.indrelid = to_regclass($1) AND i.indisvalid "
          "ORDER BY i.indexrelid, k",
          args, [&](const db::Row& row) -> Error {
            int64_t id = 0;
            if (readInt(row.Get(0), "indexrelid", Null::kBad, &id)) return Error();
            if (readText(row.Get(1), "indexdef", Null::kZero, &text)) return Error();
            auto [it, added] = at.try_emplace(id, out.size());
            if (added) out.emplace_back();
            out[it->second].push_back(text);
            return Error();
          });
      if (err) return err;
      break;
    }
    case db::Dialect::kMySQL:
      break;
  }
  return out;
}

}  // namespace

Result<std::vector<FoldIndex>> MissingFoldIndexes(db::DB& db) {
  std::vector<FoldIndex> missing;
  // MySQL/MariaDB compare with the columns' case-insensitive collation and
  // use the plain indexes.
  if (db.dialect() == db::Dialect::kMySQL) return missing;
  for (const foldNeed& need : kFoldNeeds) {
    auto indexes = tableIndexKeys(db, need.index.table);
    if (!indexes.ok()) return Error::Wrap("index check: ", indexes.error());
    if (std::none_of(indexes->begin(), indexes->end(),
                     [&](const auto& keys) { return serves(keys, need); })) {
      missing.push_back(need.index);
    }
  }
  return missing;
}

// ---- bad rows ----------------------------------------------------------------

std::string_view BadTableName(BadTable t) {
  switch (t) {
    case BadTable::kSite:
      return kSiteTable;
    case BadTable::kOrigin:
      return kOriginTable;
    case BadTable::kLink:
      return kLinkTable;
  }
  return "";
}

std::string_view BadReasonName(BadReason r) {
  switch (r) {
    case BadReason::kNull:
      return "null";
    case BadReason::kOutOfRange:
      return "out_of_range";
    case BadReason::kNotInteger:
      return "not_integer";
    case BadReason::kNotText:
      return "not_text";
    case BadReason::kInvalidUTF8:
      return "invalid_utf8";
  }
  return "";
}

namespace {
BadRowStats& processBadRows() {
  static BadRowStats stats;
  return stats;
}
}  // namespace

const BadRowStats& ProcessBadRows() { return processBadRows(); }

void LogBadRow(const BadRow& row) {
  processBadRows().Add(row.table, row.reason);
  log::Limited(log::Level::Warn, "skip bad row",
               {log::Str("table", BadTableName(row.table)), log::Str("id", row.id),
                log::Str("column", row.column), log::Str("reason", BadReasonName(row.reason))});
}

bool NextPage(const PageInfo& page, SFID* last) {
  if (page.read == 0 || !page.hasLast) return false;
  *last = page.last;
  return true;
}

}  // namespace vantor::dao
