#include "app/metrics.h"

#include <algorithm>
#include <chrono>

#include "app/monitor/querystats.h"
#include "library/log/log.h"

namespace vantor::app {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

double load(const std::atomic<uint64_t>& c) { return static_cast<double>(c.load(kRelaxed)); }

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void WriteQueryMetrics(monitor::Exposition& e, const server::Server& s) {
  using monitor::QueryStats;
  const QueryStats::Totals t = s.Queries().Sum();
  e.Family("vantor_queries_total",
           "Queries answered, by transport, question type and response code.", "counter");
  for (int tr = 0; tr < QueryStats::kTransports; ++tr) {
    for (int ty = 0; ty < QueryStats::kTypes; ++ty) {
      for (int rc = 0; rc < QueryStats::kRCodes; ++rc) {
        const uint64_t n = t.queries[tr][ty][rc];
        if (n == 0) continue;
        e.Sample("vantor_queries_total",
                 {{"transport", QueryStats::TransportName(tr)},
                  {"qtype", QueryStats::TypeName(ty)},
                  {"rcode", QueryStats::RCodeName(rc)}},
                 static_cast<double>(n));
      }
    }
  }
  e.Family("vantor_query_duration_seconds", "Time from receiving a query to its reply written.",
           "histogram");
  e.Histogram("vantor_query_duration_seconds", {}, QueryStats::kBounds, t.buckets,
              static_cast<double>(t.durationNs) / 1e9);

  const engine::Counters& c = s.EdgeCounters();
  e.Family("vantor_dropped_total", "Requests, connections and log lines dropped, by reason.",
           "counter");
  e.Sample("vantor_dropped_total", {{"reason", "noise"}}, load(c.NoiseDropped));
  e.Sample("vantor_dropped_total", {{"reason", "rate_limited"}}, load(c.RateLimitDropped));
  e.Sample("vantor_dropped_total", {{"reason", "tcp_source_limit"}}, load(c.TCPSourceRefused));
  e.Sample("vantor_dropped_total", {{"reason", "tcp_evicted"}}, load(c.TCPEvicted));
  e.Sample("vantor_dropped_total", {{"reason", "tcp_timeout"}}, load(c.TCPTimedOut));
  e.Sample("vantor_dropped_total", {{"reason", "log_lines"}},
           static_cast<double>(log::DroppedLines()));
  e.Family("vantor_truncated_total",
           "UDP replies sent truncated: over their size bound, or rate-limit slips.", "counter");
  e.Sample("vantor_truncated_total", {{"reason", "size"}}, load(c.Truncated));
  e.Sample("vantor_truncated_total", {{"reason", "slip"}}, load(c.RateLimitSlipped));
  e.Family("vantor_oversize_total", "UDP datagrams larger than the receive buffer.", "counter");
  e.Sample("vantor_oversize_total", {}, load(c.Oversize));
}

void WriteXDPMetrics(monitor::Exposition& e, const engine::xdp::Stats& st) {
  using engine::xdp::Drop;
  const int active = std::min(st.Active.load(kRelaxed), engine::xdp::Stats::kQueues);
  e.Family("vantor_xdp_dropped_total",
           "Frames the AF_XDP listener took and dropped without a reply, by reason.", "counter");
  for (size_t r = 1; r < engine::xdp::kDropReasons; ++r) {
    double n = 0;
    for (int q = 0; q < active; ++q) n += load(st.Queues[q].Dropped[r]);
    e.Sample("vantor_xdp_dropped_total", {{"reason", engine::xdp::DropName(static_cast<Drop>(r))}},
             n);
  }
  e.Family("vantor_xdp_socket_drops_total",
           "Frames the kernel dropped at the AF_XDP sockets before the listener saw them, by "
           "reason (the sockets' own statistics, copied about once a second).",
           "counter");
  for (size_t r = 0; r < engine::xdp::kSocketDropReasons; ++r) {
    double n = 0;
    for (int q = 0; q < active; ++q) n += load(st.Queues[q].Kernel[r]);
    e.Sample("vantor_xdp_socket_drops_total",
             {{"reason", engine::xdp::SocketDropName(static_cast<engine::xdp::SocketDrop>(r))}}, n);
  }
  e.Family("vantor_xdp_frames_total",
           "Frames of the AF_XDP listener, by receive queue and direction (received: taken from "
           "the RX ring; sent: replies put on the TX ring).",
           "counter");
  for (int q = 0; q < active; ++q) {
    const std::string queue = std::to_string(q);
    e.Sample("vantor_xdp_frames_total", {{"queue", queue}, {"direction", "received"}},
             load(st.Queues[q].Received));
    e.Sample("vantor_xdp_frames_total", {{"queue", queue}, {"direction", "sent"}},
             load(st.Queues[q].Sent));
  }
}

void WriteCacheMetrics(monitor::Exposition& e, cache::Wrap& w, bool snapshots) {
  const cache::WrapStats& st = w.Stats();
  e.Family("vantor_cache_record_sets",
           "Entries in the cache in service (record sets and site markers).", "gauge");
  e.Sample("vantor_cache_record_sets", {}, static_cast<double>(w.Entries()));
  e.Family("vantor_rebuilds_total", "Full rebuilds of the cache from the database, by result.",
           "counter");
  e.Sample("vantor_rebuilds_total", {{"result", "success"}}, load(st.RebuildsSucceeded));
  e.Sample("vantor_rebuilds_total", {{"result", "failure"}}, load(st.RebuildsFailed));
  e.Sample("vantor_rebuilds_total", {{"result", "refused_shrink"}}, load(st.RebuildsRefused));
  e.Family("vantor_rebuild_duration_seconds", "Duration of the latest rebuild, retries included.",
           "gauge");
  e.Sample("vantor_rebuild_duration_seconds", {},
           static_cast<double>(st.LastRebuildNs.load(kRelaxed)) / 1e9);
  e.Family("vantor_last_rebuild_success_timestamp_seconds",
           "When the cache was last loaded from the database (initial load or rebuild).", "gauge");
  e.Sample("vantor_last_rebuild_success_timestamp_seconds", {},
           static_cast<double>(st.LastLoadUnixMs.load(kRelaxed)) / 1e3);
  const int64_t snap = st.SnapshotUnix.load(kRelaxed);
  if (snapshots && snap > 0) {
    e.Family("vantor_snapshot_age_seconds", "Age of the latest snapshot written or served.",
             "gauge");
    e.Sample("vantor_snapshot_age_seconds", {}, unixNow() - static_cast<double>(snap));
  }
  e.Family("vantor_serving_snapshot", "1 while the cache in service came from the snapshot.",
           "gauge");
  e.Sample("vantor_serving_snapshot", {}, w.servingSnapshot() ? 1 : 0);
  // A gauge that starts at 0 with each load: against the table's size it
  // says how far a slow rebuild has come, which a counter would not without
  // the value at the load's start.
  const cache::LoadStats& ls = w.Loading();
  e.Family("vantor_load_rows",
           "Rows read so far by the load from the database that runs (or ran last), by table.",
           "gauge");
  e.Sample("vantor_load_rows", {{"table", dao::BadTableName(dao::BadTable::kOrigin)}},
           load(ls.OriginRows));
  e.Sample("vantor_load_rows", {{"table", dao::BadTableName(dao::BadTable::kLink)}},
           load(ls.LinkRows));
  e.Sample("vantor_load_rows", {{"table", dao::BadTableName(dao::BadTable::kSite)}},
           load(ls.SiteRows));
}

void WriteEventMetrics(monitor::Exposition& e, const event::Runner& r) {
  const event::EventStats& st = r.Stats();
  e.Family("vantor_events_total",
           "Change events handled, by result (failed ones go back to the queue, parked ones "
           "failed too often and are left to a rebuild).",
           "counter");
  e.Sample("vantor_events_total", {{"result", "applied"}}, load(st.Applied));
  e.Sample("vantor_events_total", {{"result", "failed"}}, load(st.Failed));
  e.Sample("vantor_events_total", {{"result", "malformed"}}, load(st.Malformed));
  e.Sample("vantor_events_total", {{"result", "unknown"}}, load(st.Unknown));
  e.Sample("vantor_events_total", {{"result", "parked"}}, load(st.Parked));
  e.Family("vantor_event_apply_seconds", "Time to apply one change event (one attempt).",
           "histogram");
  const auto counts = st.Apply.Counts();
  e.Histogram("vantor_event_apply_seconds", {}, st.Apply.Bounds(), counts, st.Apply.SumSeconds());
  e.Family("vantor_amqp_connected", "1 while the broker connection is up.", "gauge");
  e.Sample("vantor_amqp_connected", {}, r.Connected() ? 1 : 0);
  e.Family("vantor_amqp_reconnects_total", "Broker connections made again after a loss.",
           "counter");
  e.Sample("vantor_amqp_reconnects_total", {}, static_cast<double>(r.Reconnects()));
}

void WriteSignerMetrics(monitor::Exposition& e, const dnssec::Signer& s) {
  const dnssec::SignerStats& st = s.Stats();
  e.Family("vantor_dnssec_signatures_total",
           "RRsets of signed replies, by where their signatures came from (hit: the signature "
           "cache; miss: signed while answering; refreshed: signed again in the background).",
           "counter");
  e.Sample("vantor_dnssec_signatures_total", {{"result", "hit"}}, load(st.Hits));
  e.Sample("vantor_dnssec_signatures_total", {{"result", "miss"}}, load(st.Misses));
  e.Sample("vantor_dnssec_signatures_total", {{"result", "refreshed"}}, load(st.Refreshed));
  e.Family("vantor_dnssec_sign_failures_total",
           "Signatures that could not be made (the reply went out as a server failure).",
           "counter");
  e.Sample("vantor_dnssec_sign_failures_total", {}, load(st.Failed));
  e.Family("vantor_dnssec_sign_seconds", "Time to make one signature.", "histogram");
  const auto counts = st.Sign.Counts();
  e.Histogram("vantor_dnssec_sign_seconds", {}, st.Sign.Bounds(), counts, st.Sign.SumSeconds());
  e.Family("vantor_dnssec_denials_total",
           "Compact denials sent, by kind (nxname: the name does not exist; nodata: the type).",
           "counter");
  e.Sample("vantor_dnssec_denials_total", {{"kind", "nxname"}}, load(st.NXName));
  e.Sample("vantor_dnssec_denials_total", {{"kind", "nodata"}}, load(st.NoData));
  const dnssec::SignatureCache& c = s.Cache();
  e.Family("vantor_dnssec_cache_bytes", "Bytes the signature cache holds (bound: DNSSEC.CacheMB).",
           "gauge");
  e.Sample("vantor_dnssec_cache_bytes", {}, static_cast<double>(c.Bytes()));
  e.Family("vantor_dnssec_cache_entries", "RRsets whose signatures the cache holds.", "gauge");
  e.Sample("vantor_dnssec_cache_entries", {}, static_cast<double>(c.Entries()));
  e.Family("vantor_dnssec_cache_evictions_total",
           "Entries the signature cache let go to stay within its bound.", "counter");
  e.Sample("vantor_dnssec_cache_evictions_total", {}, static_cast<double>(c.Evictions()));
  e.Family("vantor_dnssec_keys", "Keys in force, by role.", "gauge");
  const std::shared_ptr<const dnssec::KeySet> keys = s.Keys();
  for (config::KeyRole role : {config::KeyRole::kCSK, config::KeyRole::kKSK, config::KeyRole::kZSK,
                               config::KeyRole::kPublish}) {
    double n = 0;
    for (const dnssec::SigningKey& k : keys->Keys()) n += k.Role == role ? 1 : 0;
    e.Sample("vantor_dnssec_keys", {{"role", std::string(config::KeyRoleName(role))}}, n);
  }
}

void WriteDBMetrics(monitor::Exposition& e, const db::DB& d) {
  e.Family("vantor_db_errors_total",
           "Failed database operations (timeouts included), by operation.", "counter");
  e.Sample("vantor_db_errors_total", {{"op", "query"}}, static_cast<double>(d.QueryErrors()));
  e.Sample("vantor_db_errors_total", {{"op", "ping"}}, static_cast<double>(d.PingErrors()));
  const std::vector<db::HostState> hosts = d.HostStates();
  if (hosts.empty()) return;
  e.Family("vantor_db_host_up",
           "1 when the last connection attempt on a database host of DB.Host succeeded, 0 when "
           "it failed; a host not tried yet is left out.",
           "gauge");
  for (const db::HostState& h : hosts)
    e.Sample("vantor_db_host_up", {{"host", h.host}}, h.up ? 1 : 0);
}

void WriteBadRowMetrics(monitor::Exposition& e, const dao::BadRowStats& st) {
  e.Family("vantor_bad_rows_total",
           "Database rows left out because a value could not be read, by table and reason "
           "(counted at each read that meets them).",
           "counter");
  for (size_t t = 0; t < dao::kBadTables; ++t) {
    for (size_t r = 0; r < dao::kBadReasons; ++r) {
      const auto table = static_cast<dao::BadTable>(t);
      const auto reason = static_cast<dao::BadReason>(r);
      e.Sample("vantor_bad_rows_total",
               {{"table", dao::BadTableName(table)}, {"reason", dao::BadReasonName(reason)}},
               static_cast<double>(st.Count(table, reason)));
    }
  }
}

void WriteReportMetrics(monitor::Exposition& e, const report::Reporter& r) {
  const report::RecordCounters& c = r.Counters();
  e.Family("vantor_report_records_total",
           "Query records for the collector, by what became of them.", "counter");
  e.Sample("vantor_report_records_total", {{"result", "sent"}}, load(c.Sent));
  e.Sample("vantor_report_records_total", {{"result", "queue_full"}}, load(c.QueueFull));
  e.Sample("vantor_report_records_total", {{"result", "bytes_full"}}, load(c.BytesFull));
  e.Sample("vantor_report_records_total", {{"result", "encode_failed"}}, load(c.EncodeFailed));
  e.Sample("vantor_report_records_total", {{"result", "send_failed"}}, load(c.SendFailed));
  e.Sample("vantor_report_records_total", {{"result", "backlog_full"}}, load(c.BacklogFull));
  e.Sample("vantor_report_records_total", {{"result", "stopped"}}, load(c.Stopped));
  const report::Stats st = r.GetStats();
  e.Family("vantor_report_batches_total", "Batches of query records, by result.", "counter");
  e.Sample("vantor_report_batches_total", {{"result", "sent"}},
           static_cast<double>(st.SentBatches));
  e.Sample("vantor_report_batches_total", {{"result", "failed"}},
           static_cast<double>(st.FailedBatches));
  e.Sample("vantor_report_batches_total", {{"result", "dropped"}},
           static_cast<double>(st.DroppedBatches));
  e.Family("vantor_report_queue_records", "Query records waiting to be batched or sent.", "gauge");
  e.Sample("vantor_report_queue_records", {}, static_cast<double>(st.PendingItems));
  e.Family("vantor_report_queue_bytes",
           "Bytes of query records and encoded batches held until they are sent.", "gauge");
  e.Sample("vantor_report_queue_bytes", {}, static_cast<double>(st.PendingBytes));
}

}  // namespace vantor::app
