/*
 * Turns lists of filter steps into single SELECT statements on the origin, link and site tables
 * and reads the rows back into model structs. The filter methods only record steps; a reader's
 * List walks them, feeds the Select builder, takes the finished text and then its bound values,
 * and runs both. Columns are read by position, so each column list and its read function form a
 * pair. Origin rows can also receive their live site, either from a left join in the same
 * statement or from follow-up queries by id. Every statement skips soft-deleted rows of its main
 * table.
 */
#include "app/server/dao/dao.h"

#include <fmt/format.h>

#include <charconv>
#include <type_traits>
#include <unordered_map>
#include <utility>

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

Error columnError(std::string_view column, const SQLValue& v, std::string_view want) {
  // The message carries the column, the value and its type, so a bad row can be found from the
  // error alone.
  return Error::New(fmt::format("column {}: cannot read {} of type {} as {}", column, v.GoString(),
                                v.GoType(), want));
}

// Integers become decimal text and NULL becomes an empty string, so callers cannot tell NULL from
// "" afterwards. On an error, `out` keeps its earlier value.
Error readText(const SQLValue& v, std::string_view column, std::string* out) {
  switch (v.kind) {
    case SQLValue::Kind::kText:
    case SQLValue::Kind::kBytes:
      out->assign(v.s);
      return Error();
    case SQLValue::Kind::kInt:
      *out = std::to_string(v.i);
      return Error();
    case SQLValue::Kind::kNull:
      out->clear();
      return Error();
    default:
      return columnError(column, v, "text");
  }
}

// The name of a row field's integer type, for errors.
template <class T>
constexpr std::string_view intTypeName() {
  // A row field of another integer type needs its own line here, since no branch would return a
  // name for it.
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
}

// An integer column; NULL reads as 0, an integer written as text is parsed.
// A value outside the row field's type fails the read like any other value
// that is not one of the field's (a TTL of 70000 in a 16-bit field would
// otherwise be answered as 4464).
template <class T>
Error readInt(const SQLValue& v, std::string_view column, T* out) {
  // The starting 0 is what a NULL column ends up as: it passes every branch below untouched.
  int64_t i = 0;
  if (v.kind == SQLValue::Kind::kInt) {
    i = v.i;
  } else if (v.kind == SQLValue::Kind::kText) {
    // from_chars stops at the first character that is not part of the number, so the end check is
    // needed: "600" is accepted, while "600s" would otherwise read as 600. Empty text and numbers
    // beyond 64 bits come back as an error code.
    auto [end, ec] = std::from_chars(v.s.data(), v.s.data() + v.s.size(), i);
    if (ec != std::errc() || end != v.s.data() + v.s.size())
      return columnError(column, v, "integer");
  } else if (v.kind != SQLValue::Kind::kNull) {
    return columnError(column, v, "integer");
  }
  // The check comes before the cast because the cast would wrap silently: 200 does not fit an
  // int8_t field, and -1 does not fit a uint64_t one.
  if (!std::in_range<T>(i)) return columnError(column, v, intTypeName<T>());
  *out = static_cast<T>(i);
  return Error();
}

// SFID::Scan decides which column values count as an id; `out` is written only when it succeeds.
Error readID(const SQLValue& v, SFID* out) {
  auto id = SFID::Scan(v);
  if (!id.ok()) return id.error();
  *out = *id;
  return Error();
}

// Returns from the enclosing function or lambda at the first error, so that must return something
// an Error converts to. The do/while wrapper makes the macro one statement, which keeps it usable
// under an if without braces.
#define VANTOR_TRY(expr)              \
  do {                                \
    if (Error e_ = (expr)) return e_; \
  } while (0)

// Site columns starting at `at`, in the order of kSiteColumns.
Error readSite(const db::Row& row, int at, model::Site* s) {
  // `at` is 0 when the statement selects only site columns, and 11 when they follow the origin
  // columns of a join, which puts f_deleted_at at 17.
  VANTOR_TRY(readID(row.Get(at), &s->ID));
  VANTOR_TRY(readText(row.Get(at + 1), "f_assigned_domain_cname", &s->AssignedDomainCname));
  VANTOR_TRY(readText(row.Get(at + 2), "f_domain", &s->Domain));
  VANTOR_TRY(readInt(row.Get(at + 3), "f_is_admin_disable", &s->IsAdminDisable));
  VANTOR_TRY(readInt(row.Get(at + 4), "f_created_at", &s->CreatedAt));
  VANTOR_TRY(readInt(row.Get(at + 5), "f_updated_at", &s->UpdatedAt));
  VANTOR_TRY(readInt(row.Get(at + 6), "f_deleted_at", &s->DeletedAt));
  return Error();
}

// Fills the struct field by field, so after an error the fields before the failing column are
// already set and the rest are not.
Error readOrigin(const db::Row& row, model::DNSRecordOrigin* o) {
  VANTOR_TRY(readID(row.Get(0), &o->ID));
  VANTOR_TRY(readID(row.Get(1), &o->SiteID));
  VANTOR_TRY(readText(row.Get(2), "f_type", &o->Type));
  VANTOR_TRY(readText(row.Get(3), "f_name", &o->Name));
  VANTOR_TRY(readText(row.Get(4), "f_content", &o->Content));
  VANTOR_TRY(readInt(row.Get(5), "f_ttl", &o->TTL));
  VANTOR_TRY(readInt(row.Get(6), "f_is_proxy", &o->IsProxy));
  VANTOR_TRY(readInt(row.Get(7), "f_priority", &o->Priority));
  VANTOR_TRY(readInt(row.Get(8), "f_created_at", &o->CreatedAt));
  VANTOR_TRY(readInt(row.Get(9), "f_updated_at", &o->UpdatedAt));
  VANTOR_TRY(readInt(row.Get(10), "f_deleted_at", &o->DeletedAt));
  return Error();
}

Error readLink(const db::Row& row, model::DNSRecordLink* l) {
  VANTOR_TRY(readID(row.Get(0), &l->ID));
  VANTOR_TRY(readText(row.Get(1), "f_type", &l->Type));
  VANTOR_TRY(readText(row.Get(2), "f_name", &l->Name));
  VANTOR_TRY(readText(row.Get(3), "f_domain", &l->Domain));
  VANTOR_TRY(readText(row.Get(4), "f_content", &l->Content));
  VANTOR_TRY(readInt(row.Get(5), "f_ttl", &l->TTL));
  VANTOR_TRY(readInt(row.Get(6), "f_created_at", &l->CreatedAt));
  VANTOR_TRY(readInt(row.Get(7), "f_updated_at", &l->UpdatedAt));
  VANTOR_TRY(readInt(row.Get(8), "f_deleted_at", &l->DeletedAt));
  return Error();
}

// ---- building statements ---------------------------------------------------

// One SELECT on one table: the column list, an optional join, the conditions
// in the order they were added (then the soft-deletion condition), the order
// and the limit. Values go to `args`; the text holds only placeholders.
class Select {
 public:
  // Keeps a reference to the database and a view of the table name; both must outlive the builder.
  Select(const db::DB& db, std::string_view table) : db_(db), table_(table) {}

  // Appends to the select list, so the order of calls fixes the positions the read functions use.
  // The table's own columns must be added before JoinLiveSite adds those of the site.
  void Columns(std::string_view qualifier, std::span<const std::string_view> cols) {
    for (auto c : cols) {
      if (!columns_.empty()) columns_ += ", ";
      columns_ += db_.Quote(qualifier);
      columns_ += '.';
      columns_ += db_.Quote(c);
    }
  }
  void JoinLiveSite() {
    // A second join step would otherwise select the site columns twice.
    if (joined_) return;
    joined_ = true;
    Columns(kSiteAlias, kSiteColumns);
    // The deletion test belongs to the ON clause: in WHERE it would drop the rows whose site is
    // deleted or missing, while here they stay, with NULL site columns.
    join_ = fmt::format(" LEFT JOIN {} {} ON {}.{} = {}.{} AND {}.{} = 0", db_.Quote(kSiteTable),
                        db_.Quote(kSiteAlias), db_.Quote(table_), db_.Quote("f_site_id"),
                        db_.Quote(kSiteAlias), db_.Quote("f_id"), db_.Quote(kSiteAlias),
                        db_.Quote("f_deleted_at"));
  }
  // "<qualifier>.<column> <op> <placeholder>" with the value bound.
  void Where(std::string_view qualifier, std::string_view column, std::string_view op, db::Arg v) {
    // The value is stored first so that args_.size() is already its placeholder number, counted
    // from 1.
    args_.push_back(std::move(v));
    addCondition(fmt::format("{}.{} {} {}", db_.Quote(qualifier), db_.Quote(column), op,
                             db_.Placeholder(static_cast<int>(args_.size()))));
  }
  // Binds one placeholder per id: with one value already bound, ids 7 and 9 get placeholders 2 and
  // 3. `ids` must not be empty, or the list would read "IN ()".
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
  // The text enters the statement as it is, neither quoted nor bound, so it must be a valid sort
  // expression such as "f_id asc". Further calls add lower-ranking sort keys.
  void Order(std::string_view order) {
    if (!order_.empty()) order_ += ", ";
    order_ += order;
  }
  // The last call wins. Zero asks for no rows, and a negative number means no limit.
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
    // Besides hiding deleted rows, this guarantees at least one condition, so the WHERE below is
    // valid even for a filter without steps.
    addCondition(fmt::format("{}.{} = 0", db_.Quote(table_), db_.Quote("f_deleted_at")));
    std::string sql = "SELECT " + columns_ + " FROM " + db_.Quote(table_);
    // The hint is MySQL syntax and has to stand directly after the table name, before any join.
    if (pageByID_ && db_.dialect() == db::Dialect::kMySQL) sql += " FORCE INDEX (PRIMARY)";
    sql += join_ + " WHERE " + where_;
    if (!order_.empty()) sql += " ORDER BY " + order_;
    if (limit_ >= 0) {
      // The limit is bound last because its placeholder comes last in the text; values and
      // placeholders must keep the same order.
      args_.emplace_back(std::in_place_type<int64_t>, limit_);
      sql += " LIMIT " + db_.Placeholder(static_cast<int>(args_.size()));
    }
    return sql;
  }
  // Complete only after SQL() has run, since that call adds the limit value.
  const std::vector<db::Arg>& args() const { return args_; }

 private:
  void addCondition(std::string cond) {
    if (!where_.empty()) where_ += " AND ";
    where_ += cond;
  }

  const db::DB& db_;
  std::string_view table_;
  std::string columns_;
  std::string join_;
  std::string where_;
  std::string order_;
  // In the order of the placeholders in the final text.
  std::vector<db::Arg> args_;
  // Negative means the statement gets no LIMIT clause.
  int64_t limit_ = -1;
  bool joined_ = false;
  bool pageByID_ = false;
};

// Applies the steps shared by both record filters; false when the step is
// not one of them.
bool applyCommon(Select& q, std::string_view table, const Step& s) {
  switch (s.kind) {
    // Adds the condition and the index hint but no ordering; a caller that reads page by page must
    // add the order and limit steps itself.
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
      q.Where(table, "f_type", "=", s.text);
      return true;
    case Kind::kName:
      q.Where(table, "f_name", "=", s.text);
      return true;
    default:
      return false;
  }
}

// ---- readers -----------------------------------------------------------------

class originDaoImp final : public DNSRecordOriginDao {
 public:
  explicit originDaoImp(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Both the main query and the site preload fail through here, so their errors share one prefix.
  Result<std::vector<model::DNSRecordOrigin>> List(const OriginFilter& filter) override {
    auto rows = list(filter);
    if (!rows.ok()) return Error::Wrap("DNSRecordOrigin Find failed, ", rows.error());
    return rows;
  }

 private:
  // Steps may come in any order as far as joins are concerned, because the builder puts the
  // clauses in place only when SQL() is called.
  Result<std::vector<model::DNSRecordOrigin>> list(const OriginFilter& filter) {
    Select q(*db_, kOriginTable);
    q.Columns(kOriginTable, kOriginColumns);
    bool preload = false;
    for (const Step& s : filter.steps()) {
      if (applyCommon(q, kOriginTable, s)) continue;
      switch (s.kind) {
        case Kind::kProxy:
          q.Where(kOriginTable, "f_is_proxy", "=", s.num);
          break;
        case Kind::kWithSite:
          // Only noted here: the preload needs the site ids of the finished result.
          preload = true;
          break;
        case Kind::kJoinSite:
          q.JoinLiveSite();
          break;
        case Kind::kSiteDomain:
          // Rows without a live site have NULL in this column and fail the comparison, so this
          // condition undoes the left join's keeping of them.
          q.Where(kSiteAlias, "f_domain", "=", s.text);
          break;
        default:
          break;
      }
    }
    std::string sql = q.SQL();
    const bool joined = q.joined();
    std::vector<model::DNSRecordOrigin> out;
    out.reserve(q.reserve());
    Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
      model::DNSRecordOrigin& o = out.emplace_back();
      VANTOR_TRY(readOrigin(row, &o));
      // The 11 origin columns take positions 0 to 10, so the site's f_id is at 11. The join
      // matches on that id, so NULL there can only mean that no site matched.
      constexpr int kSiteAt = static_cast<int>(std::size(kOriginColumns));
      // No live site matched the left join: the relation stays zero.
      if (joined && row.Get(kSiteAt).kind != SQLValue::Kind::kNull) {
        VANTOR_TRY(readSite(row, kSiteAt, &o.Site));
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
    // The map serves as a set first: try_emplace succeeds only for the first row of each site, so
    // `ids` holds every site once, in row order.
    for (const auto& r : rows) {
      if (sites.try_emplace(r.SiteID).second) ids.push_back(r.SiteID);
    }
    // Drops the empty placeholders, so that the lookup at the end finds only sites the database
    // returned.
    sites.clear();
    for (size_t at = 0; at < ids.size(); at += kPreloadChunk) {
      // With 1300 distinct ids the chunks hold 512, 512 and 276.
      std::vector<int64_t> chunk(
          ids.begin() + static_cast<ptrdiff_t>(at),
          ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kPreloadChunk)));
      // Five ids are padded to 8 and 276 to 512, so at most ten list lengths occur. The chunk size
      // must stay a power of two, or padding could exceed it.
      size_t padded = 1;
      while (padded < chunk.size()) padded *= 2;
      chunk.resize(padded, chunk.back());  // repeats change nothing in an IN list
      // Each chunk needs a new builder, because SQL() may be called only once on each.
      Select q(*db_, kSiteTable);
      q.Columns(kSiteTable, kSiteColumns);
      q.WhereIn("f_id", chunk);
      std::string sql = q.SQL();
      Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
        model::Site s;
        VANTOR_TRY(readSite(row, 0, &s));
        sites.insert_or_assign(s.ID, std::move(s));
        return Error();
      });
      if (err) return err;
    }
    // Rows sharing a site each get their own copy. A row whose site is deleted or missing keeps
    // the Site it had.
    for (auto& r : rows) {
      if (auto it = sites.find(r.SiteID); it != sites.end()) r.Site = it->second;
    }
    return Error();
  }

  std::shared_ptr<db::DB> db_;
};

// Link rows have no site relation, so one statement is enough, with the domain as the only
// condition beyond the shared steps.
class LinkDaoImp final : public DNSRecordLinkDao {
 public:
  explicit LinkDaoImp(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  Result<std::vector<model::DNSRecordLink>> List(const LinkFilter& filter) override {
    Select q(*db_, kLinkTable);
    q.Columns(kLinkTable, kLinkColumns);
    for (const Step& s : filter.steps()) {
      if (applyCommon(q, kLinkTable, s)) continue;
      if (s.kind == Kind::kDomain) q.Where(kLinkTable, "f_domain", "=", s.text);
    }
    std::string sql = q.SQL();
    std::vector<model::DNSRecordLink> out;
    out.reserve(q.reserve());
    Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
      // The row is added first and filled in place, which avoids a copy.
      return readLink(row, &out.emplace_back());
    });
    if (err) return Error::Wrap("DNSRecordLink Find failed, ", err);
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
};

class SiteDaoImp final : public SiteDao {
 public:
  explicit SiteDaoImp(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // Returns one page of disabled sites with ids above `id`; the caller passes the last id it
  // received to get the next page. With disabled sites 3, 8 and 20 and a limit of 2, id 0 gives 3
  // and 8, and id 8 then gives 20.
  Result<std::vector<model::Site>> DisableList(SFID id, int limit) override {
    Select q(*db_, kSiteTable);
    q.Columns(kSiteTable, kSiteColumns);
    q.Where(kSiteTable, "f_is_admin_disable", "=", int64_t{model::SiteStatusDisable});
    q.Where(kSiteTable, "f_id", ">", id.Int64());
    q.PageByID();
    // Paging relies on this order: an unordered page could end on a high id, and the next call
    // would skip the lower ones not yet returned.
    q.Order("f_id asc");
    q.Limit(limit);
    std::string sql = q.SQL();
    std::vector<model::Site> out;
    out.reserve(q.reserve());
    Error err = db_->Query(sql, q.args(), [&](const db::Row& row) -> Error {
      return readSite(row, 0, &out.emplace_back());
    });
    if (err) return Error::Wrap("find disable site: ", err);
    return out;
  }

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace

// ---- filters -----------------------------------------------------------------

OriginFilter& OriginFilter::addScopes(Step step) {
  // Steps are kept in call order and nothing touches the database until List reads them. Returning
  // the filter itself lets calls be chained.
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
// Costs extra queries after the main one, but leaves the main statement free of a join.
OriginFilter& OriginFilter::WithSite() { return addScopes({Kind::kWithSite, 0, {}}); }
// Fetches the site in the same statement and makes its columns available to conditions.
OriginFilter& OriginFilter::JoinSite() { return addScopes({Kind::kJoinSite, 0, {}}); }
// Needs a JoinSite step in the same filter, before or after it, because the condition names the
// joined table's alias.
OriginFilter& OriginFilter::SiteDomain(std::string d) {
  return addScopes({Kind::kSiteDomain, 0, std::move(d)});
}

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

OriginFilter NewOriginFilter() { return OriginFilter(); }
LinkFilter NewLinkFilter() { return LinkFilter(); }

// The reader shares ownership of the database handle and dereferences it on each List, so `db`
// must not be null. The same holds for the two readers below.
std::unique_ptr<DNSRecordOriginDao> NewOriginDao(std::shared_ptr<db::DB> db) {
  return std::make_unique<originDaoImp>(std::move(db));
}
std::unique_ptr<DNSRecordLinkDao> NewLinkDao(std::shared_ptr<db::DB> db) {
  return std::make_unique<LinkDaoImp>(std::move(db));
}
std::unique_ptr<SiteDao> NewSiteDao(std::shared_ptr<db::DB> db) {
  return std::make_unique<SiteDaoImp>(std::move(db));
}

}  // namespace vantor::dao
