// Readers of the three tables and their filters.
//
// A filter is an ordered list of query steps; each operation appends one step
// and returns the same filter, so calls chain:
//
//   dao::NewOriginFilter().IDgt(last).Proxy(2).Order("f_id asc").Limit(300).WithSite()
//
// Conditions are joined with AND in the order of their steps, followed by the
// soft-deletion condition of the table (f_deleted_at = 0). Every value is a
// bound parameter. A filter is built for one query and not shared.
//
// A row that holds a value its field cannot take is skipped alone (see "Rows
// that cannot be read" below): the rest of the result, of its record set and
// of its table is read as usual.
//
// Thread-safety: readers are safe for concurrent use (they hold only the
// shared handle); filters and result lists belong to the caller. The bad-row
// counts are relaxed atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/model/model.h"
#include "common/db/db.h"
#include "library/error/error.h"

namespace vantor::dao {

using snowflake::SFID;

// ---- rows that cannot be read ------------------------------------------------
//
// A value is unreadable when it is
//   - NULL in a column the node needs: every id (f_id, f_site_id), f_type,
//     f_name, f_domain, f_content and f_ttl;
//   - an integer outside its field's type (a TTL of 70000 in a link row's
//     16-bit field), or an integer column's text that is a number too large
//     for 64 bits;
//   - not an integer in an integer column (text such as "abc", a fraction, a
//     blob), or an id that is not stored as an integer;
//   - neither text nor an integer in a text column;
//   - in f_content, text that is not valid UTF-8: the stored record carries
//     it in a protobuf string field, which cannot encode it.
// NULL still reads as 0 or "" where the node has no use for a value or reads
// 0 on purpose: f_assigned_domain_cname, f_is_admin_disable, f_is_proxy,
// f_priority and the time stamps.
//
// The row is then left out of the result and reported once per read that met
// it, with the first unreadable column.

enum class BadTable : uint8_t { kSite, kOrigin, kLink };
enum class BadReason : uint8_t { kNull, kOutOfRange, kNotInteger, kNotText, kInvalidUTF8 };
inline constexpr size_t kBadTables = 3;
inline constexpr size_t kBadReasons = 5;

// "t_site", "t_dns_record_origin", "t_dns_record_link".
std::string_view BadTableName(BadTable t);
// "null", "out_of_range", "not_integer", "not_text", "invalid_utf8".
std::string_view BadReasonName(BadReason r);

struct BadRow {
  BadTable table = BadTable::kOrigin;
  // The row's f_id: the integer, or the stored value as Go prints it
  // ("<nil>", "\"abc\"") when the id itself is unreadable.
  std::string id;
  std::string_view column;  // the first unreadable column
  BadReason reason = BadReason::kNull;
};

// Receives each row a reader leaves out, on the reading thread, before the
// read returns.
using BadRowFunc = std::function<void(const BadRow&)>;

// Bad rows met, by table and reason.
class BadRowStats {
 public:
  void Add(BadTable t, BadReason r) {
    counts_[static_cast<size_t>(t)][static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Count(BadTable t, BadReason r) const {
    return counts_[static_cast<size_t>(t)][static_cast<size_t>(r)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::array<std::atomic<uint64_t>, kBadReasons>, kBadTables> counts_{};
};

// What readers made without a BadRowFunc do with a bad row: the warn line
// "skip bad row" (fields table, id, column, reason; limited per second like
// every per-row line) and one count in ProcessBadRows(). Like the process
// log they serve, the counts are one per process: the loaders, the event
// handler and every rebuild add to them.
void LogBadRow(const BadRow& row);
const BadRowStats& ProcessBadRows();

// Where one page of a table ended, bad rows included, so that a pager moves
// past a page whatever its rows held.
struct PageInfo {
  size_t read = 0;       // rows the database returned, the bad ones too
  SFID last = 0;         // the highest f_id among them that is an integer
  bool hasLast = false;  // false: no row of the page had an integer f_id
};

// The position after a page read with "f_id > *last ... ORDER BY f_id":
// false when paging ends. It ends at an empty page, and at a page none of
// whose rows has an integer f_id: such rows exist only in SQLite tables whose
// id is not the rowid (the other back ends keep ids as integers), and SQLite
// sorts text and blobs after every number and never returns a NULL id to
// "f_id > ?", so no readable row follows them. (Only a full page of nothing
// but fractional ids, which sort among the integers, would end it early.)
bool NextPage(const PageInfo& page, SFID* last);

// One step of a filter, applied in order when the query is built.
struct Step {
  enum class Kind : uint8_t {
    kIDgt,        // "f_id > ?"
    kOrder,       // ORDER BY <text>, unchanged
    kLimit,       // a row limit
    kType,        // f_type = ?
    kName,        // f_name = ?
    kDomain,      // f_domain = ? (link)
    kFoldCase,    // the text steps after it match the value in any letter case
    kProxy,       // f_is_proxy = ? (origin)
    kWithSite,    // preload of the live sites (origin)
    kJoinSite,    // left join of the live site as "Site" (origin); an inner join
                  // when a condition on the site leaves no row without one
    kSiteDomain,  // Site.f_domain = ? (origin, with kJoinSite)
  };
  Kind kind;
  int64_t num = 0;
  std::string text;
};

class OriginFilter {
 public:
  OriginFilter& IDgt(SFID id);
  OriginFilter& Order(std::string order);
  OriginFilter& Limit(int limit);
  OriginFilter& Type(std::string type);
  OriginFilter& Name(std::string name);
  OriginFilter& Proxy(model::ProxyStatus proxy);
  OriginFilter& WithSite();
  OriginFilter& JoinSite();
  OriginFilter& SiteDomain(std::string domain);
  // The Type, Name and SiteDomain steps after it match without regard to
  // letter case (see FoldCase below).
  OriginFilter& FoldCase();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  OriginFilter& addScopes(Step step);
  std::vector<Step> steps_;
};

class LinkFilter {
 public:
  LinkFilter& IDgt(SFID id);
  LinkFilter& Order(std::string order);
  LinkFilter& Limit(int limit);
  LinkFilter& Type(std::string type);
  LinkFilter& Name(std::string name);
  LinkFilter& Domain(std::string domain);
  // The Type, Name and Domain steps after it match without regard to letter
  // case (see FoldCase below).
  LinkFilter& FoldCase();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  LinkFilter& addScopes(Step step);
  std::vector<Step> steps_;
};

OriginFilter NewOriginFilter();
LinkFilter NewLinkFilter();

// FoldCase: keys fold letter case (util::AppendLower), so the reads of one
// record set must find its rows in any spelling. On PostgreSQL and SQLite the
// condition becomes "lower(column) = ?" with the value lower-cased; an index
// on lower(column) serves it. MySQL/MariaDB compare with the column's
// collation, which the node's tables declare case-insensitive (utf8mb4's
// default), so the plain "column = ?" keeps its index there. A value with
// bytes outside ASCII gets no condition at all: the back ends' lower() differ
// from each other and from AppendLower beyond ASCII, and a condition that
// missed a row would lose it. The rows read are therefore a superset of the
// set's rows (other accents, other letter cases beyond ASCII, trailing
// spaces under MySQL's collations): the caller keeps those whose folded key
// is the set's.

// ---- indexes of the case-folding reads ---------------------------------------
//
// On PostgreSQL and SQLite the FoldCase reads filter on lower(column); without
// an index on those expressions every change event scans its table. The node
// never creates indexes: it looks for them and says which are missing.

struct FoldIndex {
  std::string_view table;        // "t_site"
  std::string_view expressions;  // "lower(f_domain)"
  std::string_view create;       // the statement that creates it
};

// The indexes the FoldCase reads need are on t_site (lower(f_domain)),
// t_dns_record_origin (lower(f_name)), recommended with f_site_id as its
// second key so that a read that starts from the site finds its records
// directly, and t_dns_record_link (lower(f_type), lower(f_name),
// lower(f_domain)).
//
// Those of them that `db` lacks, read from its catalogue (sqlite_master;
// pg_index with pg_get_indexdef on the tables the node's unqualified names
// resolve to). An index serves when its first key is one of the needed
// expressions and its keys hold all of them, in any order; spelling does not
// matter (letter case, quotes, spaces, PostgreSQL's casts such as
// lower(f_name::text)); an index's ordering, collation, operator class and
// a partial index's WHERE are not examined. PostgreSQL indexes not yet valid (a failed CREATE INDEX
// CONCURRENTLY) do not count. MySQL/MariaDB need none: always empty there.
// Errors: "index check: " + the cause.
Result<std::vector<FoldIndex>> MissingFoldIndexes(db::DB& db);

class DNSRecordOriginDao {
 public:
  virtual ~DNSRecordOriginDao() = default;
  // The live rows the filter selects, bad rows left out and reported.
  // `page`, when given, receives where the read ended (for pagers).
  // Errors: "DNSRecordOrigin Find failed, " + the cause.
  virtual Result<std::vector<model::DNSRecordOrigin>> List(const OriginFilter& filter,
                                                           PageInfo* page = nullptr) = 0;
};

class DNSRecordLinkDao {
 public:
  virtual ~DNSRecordLinkDao() = default;
  // As the origin reader. Errors: "DNSRecordLink Find failed, " + the cause.
  virtual Result<std::vector<model::DNSRecordLink>> List(const LinkFilter& filter,
                                                         PageInfo* page = nullptr) = 0;
};

class SiteDao {
 public:
  virtual ~SiteDao() = default;
  // Live disabled sites (f_is_admin_disable = 2) with f_id > id, lowest id
  // first, at most `limit`, bad rows left out and reported. Errors:
  // "find disable site: " + the cause.
  virtual Result<std::vector<model::Site>> DisableList(SFID id, int limit,
                                                       PageInfo* page = nullptr) = 0;
};

// `onBad` receives the rows each read leaves out; empty: LogBadRow. An
// origin row whose site (preloaded or joined) is bad keeps an empty site, as
// when no live site matches; the site is reported.
std::unique_ptr<DNSRecordOriginDao> NewOriginDao(std::shared_ptr<db::DB> db, BadRowFunc onBad = {});
std::unique_ptr<DNSRecordLinkDao> NewLinkDao(std::shared_ptr<db::DB> db, BadRowFunc onBad = {});
std::unique_ptr<SiteDao> NewSiteDao(std::shared_ptr<db::DB> db, BadRowFunc onBad = {});

}  // namespace vantor::dao
