// The node's sections of the status page (monitor::Status), read from the
// counters and records each part keeps, as metrics.cpp reads them for
// /metrics. Each function fills its sections of one status; a part that is
// off (no reporter) is not asked.
#pragma once

#include "app/monitor/status.h"
#include "app/server/cache/wrap.h"
#include "app/server/event/event.h"
#include "app/server/report/report.h"
#include "app/server/server.h"

namespace vantor::app {

// The answers per response code since the start, every transport and
// question type together.
monitor::AnswerHistory::Totals AnswerTotals(const server::Server& s);

void FillQueryStatus(monitor::Status& st, const server::Server& s);
void FillCacheStatus(monitor::Status& st, cache::Wrap& w);
void FillEventStatus(monitor::Status& st, const event::Runner& r);
void FillReportStatus(monitor::Status& st, const report::Reporter& r);

}  // namespace vantor::app
