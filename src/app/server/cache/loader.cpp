#include "app/server/cache/loader.h"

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
#include "library/sync/mutex.h"

namespace vantor::cache {

namespace {

// Pages through one record table by ascending id until the pages end (bad
// rows, which the reader leaves out and reports, still move the position),
// groups the rows into record sets and writes them with one MSet at the end.
// `toRecord` builds a row's key and record and returns false to skip the row;
// `domainOf` names the domain of a row kept. With `zoneMarkers` one zone
// marker per domain goes into the same write.
template <class Row, class ReadPage, class ToRecord, class DomainOf>
Error loadRecordSets(Writer& target, std::string_view failure, bool zoneMarkers, ReadPage readPage,
                     ToRecord toRecord, DomainOf domainOf) {
  snowflake::SFID last = 0;
  RecordMap records;
  std::unordered_set<std::string, hash::StringHash, std::equal_to<>> zones;
  std::string key;      // reused for every row
  std::string zone;     // likewise
  pb::RecordInfo info;  // likewise
  for (;;) {
    dao::PageInfo page;
    Result<std::vector<Row>> rows = readPage(last, &page);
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
  return target.MSet(std::move(kvs));
}

}  // namespace

dao::OriginFilter originPage(snowflake::SFID last) {
  return dao::NewOriginFilter().IDgt(last).Order("f_id asc").Proxy(2).WithSite().Limit(kPageSize);
}

dao::LinkFilter linkPage(snowflake::SFID last) {
  return dao::NewLinkFilter().IDgt(last).Order("f_id asc").Limit(kPageSize);
}

bool servedOrigin(const model::DNSRecordOrigin& row) { return !row.Site.Domain.empty(); }

Loader initOrigin(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers) {
  return [db = std::move(db), target = std::move(target), zoneMarkers]() -> Error {
    auto reader = dao::NewOriginDao(db);
    return loadRecordSets<model::DNSRecordOrigin>(
        *target, "get origin records failed: ", zoneMarkers,
        [&](snowflake::SFID last, dao::PageInfo* page) {
          return reader->List(originPage(last), page);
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

Loader initLink(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers) {
  return [db = std::move(db), target = std::move(target), zoneMarkers]() -> Error {
    auto reader = dao::NewLinkDao(db);
    return loadRecordSets<model::DNSRecordLink>(
        *target, "get link records failed: ", zoneMarkers,
        [&](snowflake::SFID last, dao::PageInfo* page) {
          return reader->List(linkPage(last), page);
        },
        [](const model::DNSRecordLink& row, std::string& key, pb::RecordInfo* info) {
          util::AppendRecordKey(key, row.Name, row.Domain, row.Type);
          util::LinkToRecordInfo(row, info);
          return true;
        },
        [](const model::DNSRecordLink& row) -> std::string_view { return row.Domain; });
  };
}

Loader initDisableSite(std::shared_ptr<db::DB> db, WriterPtr target) {
  return [db = std::move(db), target = std::move(target)]() -> Error {
    auto reader = dao::NewSiteDao(db);
    snowflake::SFID last = 0;
    types::RecordKV markers;
    for (;;) {
      dao::PageInfo page;
      auto sites = reader->DisableList(last, kPageSize, &page);
      if (!sites.ok()) return Error::Wrap("get disable site records failed: ", sites.error());
      for (const model::Site& site : *sites) {
        markers.Append(util::SiteKey(site.Domain), std::string());
      }
      if (!dao::NextPage(page, &last)) return target->MSet(std::move(markers));
    }
  };
}

Error initCache(std::shared_ptr<db::DB> db, WriterPtr target, const memory::Arena& arena,
                bool zoneMarkers) {
  Loader loaders[] = {initOrigin(db, target, zoneMarkers), initLink(db, target, zoneMarkers),
                      initDisableSite(db, target)};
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
