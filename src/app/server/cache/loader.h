// The three loaders that read every servable record set and disabled-site
// marker from the database into a cache, and initCache, which runs them.
//
// Each loader pages through its table by ascending id ("f_id > last", pages
// of kPageSize, until dao::NextPage ends it), assembles everything in memory
// and writes it with one MSet at the end, so a loader that fails writes
// nothing. A row the reader cannot read is left out and reported there
// (dao.h); the rest of its set, its site and its table load as usual.
//
// With a LoadContext a loader also waits for the pacer before each page
// (smaller pages at a low limit, see pacer.h), counts the rows of each page
// it reads into LoadStats, and logs "table loaded" (fields table, rows,
// seconds, rows_per_second) once its table is written. A pacer that is
// stopped ends the loader with "<its failure text>load stopped".
//
// Thread-safety: a loader runs on one thread; the three of initCache share
// only the database handle (its pool is thread-safe), the target cache and
// the context (the pacer and the counters are thread-safe).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/server/cache/cache.h"
#include "app/server/cache/pacer.h"
#include "app/server/dao/dao.h"
#include "common/db/db.h"
#include "library/clock/clock.h"
#include "library/error/error.h"
#include "library/memory/memory.h"

namespace vantor::cache {

inline constexpr int kPageSize = 300;

// Rows read so far by the load that runs, or by the latest one when none
// does: each loader sets its table's count to 0 when it starts and adds each
// page's rows (bad ones too). Relaxed atomics, read with load().
struct LoadStats {
  std::atomic<uint64_t> OriginRows{0};  // t_dns_record_origin
  std::atomic<uint64_t> LinkRows{0};    // t_dns_record_link
  std::atomic<uint64_t> SiteRows{0};    // t_site, the disabled sites
};

// What a load is paced, counted and timed by. Borrowed: each must outlive
// the load.
struct LoadContext {
  LoadPacer* pacer = nullptr;            // null: pages of kPageSize, unpaced
  LoadStats* stats = nullptr;            // null: not counted
  clock::Clock* clock = &clock::Real();  // the seconds of "table loaded"
};

// The error a loader returns (wrapped in its failure text) when the pacer
// was stopped while it loaded.
const Error& LoadStopped();

// A task body: runs one load and returns its error.
using Loader = std::function<Error()>;

// Origin rows with f_is_proxy = 2 and a live site, keyed by RecordKey(name,
// site domain, type). Error: "get origin records failed: " + the reader's.
// With `zoneMarkers` (a signing node), a ZoneKey marker with an empty value
// for each site domain the rows name.
Loader initOrigin(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers = false,
                  LoadContext ctx = {});
// Link rows, keyed by RecordKey(name, own domain, type); with `zoneMarkers`
// a ZoneKey marker for each domain. Error: "get link records failed: " + the
// reader's.
Loader initLink(std::shared_ptr<db::DB> db, WriterPtr target, bool zoneMarkers = false,
                LoadContext ctx = {});
// One SiteKey marker with an empty value per live disabled site.
// Error: "get disable site records failed: " + the reader's.
Loader initDisableSite(std::shared_ptr<db::DB> db, WriterPtr target, LoadContext ctx = {});

// The page queries of initOrigin and initLink (rows after `last`, by
// ascending id, `rows` at a time), and whether initOrigin keeps an origin
// row it read: only one whose live site was found. The configuration check
// counts rows with the same queries, unpaced.
dao::OriginFilter originPage(snowflake::SFID last, int rows = kPageSize);
dao::LinkFilter linkPage(snowflake::SFID last, int rows = kPageSize);
bool servedOrigin(const model::DNSRecordOrigin& row);

// Runs the three loaders at once into `target`, waits for all of them (none is
// cancelled when another fails) and returns the error of the one that failed
// first in time, or success. The loaders allocate from `arena` (see
// memory::Arena): a load is freed as a whole when the next one replaces it.
// The three share `ctx`: one pacer's budget, one LoadStats.
Error initCache(std::shared_ptr<db::DB> db, WriterPtr target, const memory::Arena& arena = {},
                bool zoneMarkers = false, LoadContext ctx = {});

}  // namespace vantor::cache
