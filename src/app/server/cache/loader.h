// The three loaders that read every servable record set and disabled-site
// marker from the database into a cache, and initCache, which runs them.
//
// Each loader pages through its table by ascending id ("f_id > last", pages
// of kPageSize, until dao::NextPage ends it), assembles everything in memory
// and writes it with one MSet at the end, so a loader that fails writes
// nothing. A row the reader cannot read is left out and reported there
// (dao.h); the rest of its set, its site and its table load as usual.
//
// Thread-safety: a loader runs on one thread; the three of initCache share
// only the database handle (its pool is thread-safe) and the target cache.
#pragma once

#include <functional>
#include <memory>

#include "app/server/cache/cache.h"
#include "app/server/dao/dao.h"
#include "common/db/db.h"
#include "library/error/error.h"
#include "library/memory/memory.h"

namespace vantor::cache {

inline constexpr int kPageSize = 300;

// A task body: runs one load and returns its error.
using Loader = std::function<Error()>;

// Origin rows with f_is_proxy = 2 and a live site, keyed by RecordKey(name,
// site domain, type). Error: "get origin records failed: " + the reader's.
// With `zoneMarkers` (a signing node), a ZoneKey marker with an empty value
// for each site domain the rows name.
Loader initOrigin(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers = false);
// Link rows, keyed by RecordKey(name, own domain, type); with `zoneMarkers`
// a ZoneKey marker for each domain. Error: "get link records failed: " + the
// reader's.
Loader initLink(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers = false);
// One SiteKey marker with an empty value per live disabled site.
// Error: "get disable site records failed: " + the reader's.
Loader initDisableSite(std::shared_ptr<db::DB> db, WriterPtr target);

// The page queries of initOrigin and initLink (rows after `last`, by
// ascending id, kPageSize at a time), and whether initOrigin keeps an origin
// row it read: only one whose live site was found. The configuration check
// counts rows with the same queries.
dao::OriginFilter originPage(snowflake::SFID last);
dao::LinkFilter linkPage(snowflake::SFID last);
bool servedOrigin(const model::DNSRecordOrigin& row);

// Runs the three loaders at once into `target`, waits for all of them (none is
// cancelled when another fails) and returns the error of the one that failed
// first in time, or success. The loaders allocate from `arena` (see
// memory::Arena): a load is freed as a whole when the next one replaces it.
Error initCache(std::shared_ptr<db::DB> db, WriterPtr target, const memory::Arena& arena = {},
                bool zoneMarkers = false);

}  // namespace vantor::cache
