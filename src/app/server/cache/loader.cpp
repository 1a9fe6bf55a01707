#include "app/server/cache/loader.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/server/cache/record_map.h"
#include "app/server/dao/dao.h"
#include "app/server/util/util.h"
#include "library/hash/string_hash.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::cache {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// One table's read within a load: the pace of its pages, their rows counted
// into the load's progress, and the "table loaded" line at the end.
class tableRead {
 public:
  tableRead(const LoadContext& ctx, std::atomic<uint64_t> LoadStats::*count, std::string_view table)
      : ctx_(ctx),
        count_(ctx.stats != nullptr ? &(ctx.stats->*count) : nullptr),
        table_(table),
        started_(ctx.clock->Now()) {
    if (count_ != nullptr) count_->store(0, kRelaxed);
  }

  // Waits for the pace; the rows the next page may ask for, 0 when the load
  // was stopped.
  int next() {
    if (ctx_.pacer == nullptr) return kPageSize;
    grant_ = ctx_.pacer->Take(kPageSize);
    return grant_.rows;
  }
  // After each page, read or failed: a short page gives its unused rows back
  // to the other loaders' budget.
  void read(const dao::PageInfo& page) {
    if (ctx_.pacer != nullptr) ctx_.pacer->Settle(grant_, page.read);
    rows_ += page.read;
    if (count_ != nullptr) count_->fetch_add(page.read, kRelaxed);
  }
  // Once the table's entries are written.
  void loaded() const {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(ctx_.clock->Now() - started_).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(ns) / 1e9);
    const uint64_t perSecond =
        ns > 0 ? static_cast<uint64_t>(static_cast<double>(rows_) * 1e9 / static_cast<double>(ns))
               : 0;
    log::Info("table loaded",
              {log::Str("table", table_), log::Uint("rows", rows_), log::Raw("seconds", seconds),
               log::Uint("rows_per_second", perSecond)});
  }

 private:
  const LoadContext& ctx_;
  std::atomic<uint64_t>* const count_;
  const std::string_view table_;
  const clock::Clock::TimePoint started_;
  LoadPacer::Grant grant_;
  uint64_t rows_ = 0;
};

// Pages through one record table by ascending id until the pages end (bad
// rows, which the reader leaves out and reports, still move the position),
// groups the rows into record sets and writes them with one MSet at the end.
// `readPage` reads the rows after an id, at most the number given;
// `toRecord` builds a row's key and record and returns false to skip the row;
// `domainOf` names the domain of a row kept. With `zoneMarkers` one zone
// marker per domain goes into the same write.
template <class Row, class ReadPage, class ToRecord, class DomainOf>
Error loadRecordSets(Writer& target, std::string_view failure, bool zoneMarkers, tableRead& table,
                     ReadPage readPage, ToRecord toRecord, DomainOf domainOf) {
  snowflake::SFID last = 0;
  RecordMap records;
  std::unordered_set<std::string, hash::StringHash, std::equal_to<>> zones;
  std::string key;      // reused for every row
  std::string zone;     // likewise
  pb::RecordInfo info;  // likewise
  for (;;) {
    const int want = table.next();
    if (want == 0) return Error::Wrap(failure, LoadStopped());
    dao::PageInfo page;
    Result<std::vector<Row>> rows = readPage(last, want, &page);
    table.read(page);
    if (!rows.ok()) return Error::Wrap(failure, rows.error());
    for (const Row& row : *rows) {
      key.clear();
      if (!toRecord(row, key, &info)) continue;
      records.Append(key, info);
      if (zoneMarkers) {
        zone.clear();
        util::AppendZoneKey(zone, domainOf(row));
        if (!zones.contains(zone)) zones.insert(zone);
      }
    }
    if (!dao::NextPage(page, &last)) break;
  }
  types::RecordKV kvs = std::move(records).ToKV();
  for (const std::string& z : zones) kvs.Append(z, std::string());
  if (Error err = target.MSet(std::move(kvs))) return err;
  table.loaded();
  return Error();
}

}  // namespace

const Error& LoadStopped() {
  static const Error kStopped = Error::New("load stopped");
  return kStopped;
}

dao::OriginFilter originPage(snowflake::SFID last, int rows) {
  return dao::NewOriginFilter().IDgt(last).Order("f_id asc").Proxy(2).WithSite().Limit(rows);
}

dao::LinkFilter linkPage(snowflake::SFID last, int rows) {
  return dao::NewLinkFilter().IDgt(last).Order("f_id asc").Limit(rows);
}

bool servedOrigin(const model::DNSRecordOrigin& row) { return !row.Site.Domain.empty(); }

Loader initOrigin(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers, LoadContext ctx) {
  return [db = std::move(db), target = std::move(target), zoneMarkers, ctx]() -> Error {
    auto reader = dao::NewOriginDao(db);
    tableRead table(ctx, &LoadStats::OriginRows, dao::BadTableName(dao::BadTable::kOrigin));
    return loadRecordSets<model::DNSRecordOrigin>(
        *target, "get origin records failed: ", zoneMarkers, table,
        [&](snowflake::SFID last, int rows, dao::PageInfo* page) {
          return reader->List(originPage(last, rows), page);
        },
        [](const model::DNSRecordOrigin& row, std::string& key, pb::RecordInfo* info) {
          if (!servedOrigin(row)) return false;  // no live site for this row
          util::AppendRecordKey(key, row.Name, row.Site.Domain, row.Type);
          util::OriginToRecordInfo(row, info);
          return true;
        },
        [](const model::DNSRecordOrigin& row) -> std::string_view { return row.Site.Domain; });
  };
}

Loader initLink(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers, LoadContext ctx) {
  return [db = std::move(db), target = std::move(target), zoneMarkers, ctx]() -> Error {
    auto reader = dao::NewLinkDao(db);
    tableRead table(ctx, &LoadStats::LinkRows, dao::BadTableName(dao::BadTable::kLink));
    return loadRecordSets<model::DNSRecordLink>(
        *target, "get link records failed: ", zoneMarkers, table,
        [&](snowflake::SFID last, int rows, dao::PageInfo* page) {
          return reader->List(linkPage(last, rows), page);
        },
        [](const model::DNSRecordLink& row, std::string& key, pb::RecordInfo* info) {
          util::AppendRecordKey(key, row.Name, row.Domain, row.Type);
          util::LinkToRecordInfo(row, info);
          return true;
        },
        [](const model::DNSRecordLink& row) -> std::string_view { return row.Domain; });
  };
}

Loader initDisableSite(std::shared_ptr<db::DB> db, WriterPtr target, LoadContext ctx) {
  return [db = std::move(db), target = std::move(target), ctx]() -> Error {
    static constexpr std::string_view kFailure = "get disable site records failed: ";
    auto reader = dao::NewSiteDao(db);
    tableRead table(ctx, &LoadStats::SiteRows, dao::BadTableName(dao::BadTable::kSite));
    snowflake::SFID last = 0;
    types::RecordKV markers;
    for (;;) {
      const int want = table.next();
      if (want == 0) return Error::Wrap(kFailure, LoadStopped());
      dao::PageInfo page;
      auto sites = reader->DisableList(last, want, &page);
      table.read(page);
      if (!sites.ok()) return Error::Wrap(kFailure, sites.error());
      for (const model::Site& site : *sites) {
        markers.Append(util::SiteKey(site.Domain), std::string());
      }
      if (!dao::NextPage(page, &last)) break;
    }
    if (Error err = target->MSet(std::move(markers))) return err;
    table.loaded();
    return Error();
  };
}

Error initCache(std::shared_ptr<db::DB> db, WriterPtr target, const memory::Arena& arena,
                bool zoneMarkers, LoadContext ctx) {
  Loader loaders[] = {initOrigin(db, target, zoneMarkers, ctx),
                      initLink(db, target, zoneMarkers, ctx), initDisableSite(db, target, ctx)};
  Mutex mu;
  Error first;
  std::vector<std::thread> tasks;
  tasks.reserve(std::size(loaders));
  for (Loader& load : loaders) {
    tasks.emplace_back([&load, &mu, &first, &arena] {
      const memory::ArenaBinding bind(arena);
      Error err;
      try {
        err = load();
      } catch (const std::exception& e) {
        // A loader that throws (out of memory, a driver fault) fails like any
        // other instead of ending the process from a worker thread.
        err = Error::New(std::string("loader crashed: ") + e.what());
      }
      if (err) {
        MutexLock lock(mu);
        if (!first) first = err;
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  return first;
}

}  // namespace vantor::cache
