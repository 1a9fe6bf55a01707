// The node's status for an operator on call: the figures of /status.json
// and the page at / that shows them. Status is plain data, filled by the
// monitor (build, start, readiness, health, the answer history) and by the
// node's parts (the StatusPart functions given to Monitor::AddStatus); a
// part that is off leaves its section empty and the JSON writes null.
//
// Thread-safety: plain values; StatusJSON and StatusPage keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/monitor/history.h"
#include "app/monitor/querystats.h"

namespace vantor::monitor {

struct Status {
  std::string version, commit;
  int64_t nowUnixMs = 0;
  int64_t startUnixMs = 0;
  double uptimeSeconds = 0;
  bool ready = false;
  std::vector<std::string> notReady;  // why not
  bool healthy = false;
  std::vector<std::string> failing;  // the failing liveness checks

  // Answers per response code since the start, and per second over the
  // history's window.
  AnswerHistory::Totals answers{};
  double historyIntervalSeconds = 0;
  size_t historyCapacity = 0;
  std::vector<AnswerHistory::Point> history;

  struct Records {
    uint64_t entries = 0;  // record sets and site markers in service
    // Rows read by the latest load, by table name.
    std::vector<std::pair<std::string, uint64_t>> rows;
    bool servingSnapshot = false;
    int64_t lastLoadUnixMs = 0;  // 0: none from the database yet
  };
  std::optional<Records> records;

  struct Rebuild {
    bool running = false;
    uint64_t succeeded = 0, failed = 0, refused = 0;
    // The latest one; endedUnixMs 0: none yet.
    int64_t endedUnixMs = 0;
    double seconds = 0;
    std::string result;  // "success", "failure" or "refused_shrink"
    bool forced = false;
    std::string reason;
  };
  std::optional<Rebuild> rebuild;

  struct Event {
    int64_t unixMs = 0;
    std::string kind, key;
    double lagSeconds = 0;
  };
  struct Events {
    bool connected = false;
    uint64_t applied = 0, failed = 0, malformed = 0, unknown = 0, parked = 0;
    std::vector<Event> recent;  // newest first
  };
  std::optional<Events> events;

  struct Reporter {
    uint64_t queuedRecords = 0, queuedBytes = 0, sent = 0, dropped = 0;
  };
  std::optional<Reporter> reporter;  // empty: no collector configured

  struct Replies {
    uint64_t rateLimitDropped = 0, rateLimitSlipped = 0, truncated = 0;
  };
  std::optional<Replies> replies;
};

// The JSON document of GET /status.json (the README lists its fields).
std::string StatusJSON(const Status& s);

// The self-contained HTML page of GET /: inline CSS and script, nothing
// fetched but /status.json.
std::string_view StatusPage();

}  // namespace vantor::monitor
