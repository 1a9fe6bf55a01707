#include "app/status.h"

#include <chrono>

#include "app/monitor/querystats.h"

namespace vantor::app {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

const char* resultName(cache::RebuildOutcome o) {
  switch (o) {
    case cache::RebuildOutcome::kSwapped:
      return "success";
    case cache::RebuildOutcome::kFailed:
      return "failure";
    case cache::RebuildOutcome::kRefused:
      return "refused_shrink";
  }
  return "failure";
}

}  // namespace

monitor::AnswerHistory::Totals AnswerTotals(const server::Server& s) {
  using monitor::QueryStats;
  const QueryStats::Totals t = s.Queries().Sum();
  monitor::AnswerHistory::Totals out{};
  for (int tr = 0; tr < QueryStats::kTransports; ++tr) {
    for (int ty = 0; ty < QueryStats::kTypes; ++ty) {
      for (int rc = 0; rc < QueryStats::kRCodes; ++rc) out[rc] += t.queries[tr][ty][rc];
    }
  }
  return out;
}

void FillQueryStatus(monitor::Status& st, const server::Server& s) {
  st.answers = AnswerTotals(s);
  const engine::Counters& c = s.EdgeCounters();
  st.replies = monitor::Status::Replies{.rateLimitDropped = c.RateLimitDropped.load(kRelaxed),
                                        .rateLimitSlipped = c.RateLimitSlipped.load(kRelaxed),
                                        .truncated = c.Truncated.load(kRelaxed)};
}

void FillCacheStatus(monitor::Status& st, cache::Wrap& w) {
  const cache::WrapStats& ws = w.Stats();
  const cache::LoadStats& ls = w.Loading();
  st.records = monitor::Status::Records{
      .entries = w.Entries(),
      .rows = {{std::string(dao::BadTableName(dao::BadTable::kOrigin)),
                ls.OriginRows.load(kRelaxed)},
               {std::string(dao::BadTableName(dao::BadTable::kLink)), ls.LinkRows.load(kRelaxed)},
               {std::string(dao::BadTableName(dao::BadTable::kSite)), ls.SiteRows.load(kRelaxed)}},
      .servingSnapshot = w.servingSnapshot(),
      .lastLoadUnixMs = ws.LastLoadUnixMs.load(kRelaxed)};
  const cache::RebuildRecord last = w.LastRebuild();
  st.rebuild = monitor::Status::Rebuild{.running = w.Rebuilding(),
                                        .succeeded = ws.RebuildsSucceeded.load(kRelaxed),
                                        .failed = ws.RebuildsFailed.load(kRelaxed),
                                        .refused = ws.RebuildsRefused.load(kRelaxed),
                                        .endedUnixMs = last.EndedUnixMs,
                                        .seconds = seconds(last.Took),
                                        .result = resultName(last.Outcome),
                                        .forced = last.Forced,
                                        .reason = last.Reason};
}

void FillEventStatus(monitor::Status& st, const event::Runner& r) {
  const event::EventStats& es = r.Stats();
  monitor::Status::Events e{.connected = r.Connected(),
                            .applied = es.Applied.load(kRelaxed),
                            .failed = es.Failed.load(kRelaxed),
                            .malformed = es.Malformed.load(kRelaxed),
                            .unknown = es.Unknown.load(kRelaxed),
                            .parked = es.Parked.load(kRelaxed),
                            .recent = {}};
  for (event::AppliedEvent& a : r.Recent()) {
    e.recent.push_back({.unixMs = a.UnixMs,
                        .kind = std::move(a.Kind),
                        .key = std::move(a.Key),
                        .lagSeconds = seconds(a.Lag)});
  }
  st.events = std::move(e);
}

void FillReportStatus(monitor::Status& st, const report::Reporter& r) {
  const report::RecordCounters& c = r.Counters();
  const report::Stats rs = r.GetStats();
  st.reporter = monitor::Status::Reporter{.queuedRecords = rs.PendingItems,
                                          .queuedBytes = rs.PendingBytes,
                                          .sent = c.Sent.load(kRelaxed),
                                          .dropped = c.Dropped()};
}

}  // namespace vantor::app
