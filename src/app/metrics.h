// The node's metric families, written from the counters each part keeps
// (the listeners, the answer path, the cache, the event handler and consumer,
// the database handle and its readers, the reporter). Each function appends
// its families to one scrape; a part that is off (no reporter) writes nothing.
#pragma once

#include "app/engine/xdp/xdp.h"
#include "app/monitor/exposition.h"
#include "app/server/cache/wrap.h"
#include "app/server/dao/dao.h"
#include "app/server/dnssec/signer.h"
#include "app/server/event/event.h"
#include "app/server/report/report.h"
#include "app/server/server.h"
#include "common/db/db.h"

namespace vantor::app {

void WriteQueryMetrics(monitor::Exposition& e, const server::Server& s);
// Only for a node with the AF_XDP listener.
void WriteXDPMetrics(monitor::Exposition& e, const engine::xdp::Stats& st);
void WriteCacheMetrics(monitor::Exposition& e, cache::Wrap& w, bool snapshots);
void WriteEventMetrics(monitor::Exposition& e, const event::Runner& r);
void WriteDBMetrics(monitor::Exposition& e, const db::DB& d);
void WriteSignerMetrics(monitor::Exposition& e, const dnssec::Signer& s);
void WriteBadRowMetrics(monitor::Exposition& e, const dao::BadRowStats& st);
void WriteReportMetrics(monitor::Exposition& e, const report::Reporter& r);

}  // namespace vantor::app
