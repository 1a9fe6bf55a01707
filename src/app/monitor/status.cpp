/*
 * Turns a Status into one JSON document by joining strings. StatusJSON writes the top level and
 * calls one helper per section; optional sections go through orNull, and the helpers share num,
 * boolean, stamp and verdict for single values. Text values go through log::JSONString or
 * log::JSONStringList for quoting. The key names are a contract with the script in StatusPage,
 * which looks values up by the same paths, so renaming one here has to be matched there.
 */
#include "app/monitor/status.h"

#include <fmt/format.h>

#include <cmath>

#include "library/log/log.h"

namespace vantor::monitor {

namespace {

// A figure rounded to millionths (a microsecond for times), in its shortest
// form ("0.333333", "12").
std::string num(double d) {
  // JSON has no way to write NaN or infinity, and the bare words would make the whole document
  // unreadable to the parser, so such a figure becomes 0.
  if (!std::isfinite(d)) return "0";
  // Scales up, rounds and scales back: 1.0 / 3 becomes 333333.33, then 333333, then 0.333333. A
  // positive value under half a millionth comes out as 0.
  return fmt::format("{}", std::round(d * 1e6) / 1e6);
}

// Integers have their own overloads so that large counters keep every digit; a double is exact
// only up to 2^53. There is no overload for plain int, and such a call would be ambiguous and not
// compile.
std::string num(uint64_t n) { return std::to_string(n); }
std::string num(int64_t n) { return std::to_string(n); }

const char* boolean(bool b) { return b ? "true" : "false"; }

// A wall-clock stamp in milliseconds; 0 (not yet) as null.
std::string stamp(int64_t unixMs) { return unixMs > 0 ? std::to_string(unixMs) : "null"; }

// {"ok": bool, "reasons": [...]}
std::string verdict(bool ok, const std::vector<std::string>& reasons) {
  // The first piece is made a std::string because boolean() returns a plain char pointer, and two
  // char pointers cannot be joined with +. The flag and the reasons are written as given, with no
  // check that they agree.
  return std::string("{\"ok\": ") + boolean(ok) + ", \"reasons\": " + log::JSONStringList(reasons) +
         "}";
}

// Writes the totals as an object keyed by code name, but each point's rates as a bare array to
// keep the repeated part short. The "rcodes" list tells a reader which position belongs to which
// name.
std::string answers(const Status& s) {
  // The window is the full span the history can hold, not what it holds so far: an interval of 5 s
  // and a capacity of 180 give 900 even just after the start. The page's time axis therefore keeps
  // its width while the points fill in.
  std::string out =
      "{\"interval_seconds\": " + num(s.historyIntervalSeconds) + ", \"window_seconds\": " +
      num(s.historyIntervalSeconds * static_cast<double>(s.historyCapacity)) + ", \"rcodes\": [";
  for (int i = 0; i < QueryStats::kRCodes; ++i) {
    // The comma goes before each item except the first, since JSON allows none after the last. The
    // other loops here do the same.
    if (i > 0) out += ", ";
    out += log::JSONString(QueryStats::RCodeName(i));
  }
  out += "], \"totals\": {";
  for (int i = 0; i < QueryStats::kRCodes; ++i) {
    if (i > 0) out += ", ";
    out += log::JSONString(QueryStats::RCodeName(i)) + ": " + num(s.answers[i]);
  }
  out += "}, \"points\": [";
  // Points keep the order of s.history. The page takes the last one as the current rate, so the
  // newest has to be at the end.
  for (size_t p = 0; p < s.history.size(); ++p) {
    const AnswerHistory::Point& pt = s.history[p];
    if (p > 0) out += ", ";
    out += "{\"unix_ms\": " + num(pt.unixMs) + ", \"seconds\": " + num(pt.seconds) +
           ", \"per_second\": [";
    // Zero rates are written too. Leaving one out would shift the later ones to the wrong code.
    for (int i = 0; i < QueryStats::kRCodes; ++i) {
      if (i > 0) out += ", ";
      out += num(pt.perSecond[i]);
    }
    out += "]}";
  }
  return out + "]}";
}

std::string records(const Status::Records& r) {
  std::string out = "{\"entries\": " + num(r.entries) + ", \"rows\": {";
  // Table names become object keys, which the page uses in paths such as records.rows.t_site. If a
  // name came twice, both would be written and a browser's parser would keep the last.
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::JSONString(r.rows[i].first) + ": " + num(r.rows[i].second);
  }
  // A load time of 0 becomes null through stamp, and the page then shows a dash instead of a date
  // in 1970.
  return out + "}, \"serving_snapshot\": " + boolean(r.servingSnapshot) +
         ", \"last_load_unix_ms\": " + stamp(r.lastLoadUnixMs) + "}";
}

std::string rebuild(const Status::Rebuild& r) {
  std::string out = std::string("{\"running\": ") + boolean(r.running) +
                    ", \"succeeded\": " + num(r.succeeded) + ", \"failed\": " + num(r.failed) +
                    ", \"refused_shrink\": " + num(r.refused) + ", \"last\": ";
  // With no rebuild ended yet, "last" is null and the brace closes the outer object. The page
  // tests for this null to show its "none since the start" line.
  if (r.endedUnixMs <= 0) return out + "null}";
  // The shrink guard flag is worked out from the result text, so it depends on the exact word
  // "refused_shrink" in Status::Rebuild::result. The two closing braces end "last" and then the
  // section.
  return out + "{\"end_unix_ms\": " + num(r.endedUnixMs) + ", \"seconds\": " + num(r.seconds) +
         ", \"result\": " + log::JSONString(r.result) +
         ", \"refused_by_shrink_guard\": " + boolean(r.result == "refused_shrink") +
         ", \"forced\": " + boolean(r.forced) + ", \"reason\": " + log::JSONString(r.reason) + "}}";
}

// The lag at section level is that of the first entry, because recent is held newest first. With
// no event yet it is null, which keeps "nothing seen" apart from a lag of 0.
std::string events(const Status::Events& e) {
  std::string out =
      std::string("{\"connected\": ") + boolean(e.connected) + ", \"applied\": " + num(e.applied) +
      ", \"failed\": " + num(e.failed) + ", \"malformed\": " + num(e.malformed) +
      ", \"unknown\": " + num(e.unknown) + ", \"parked\": " + num(e.parked) +
      ", \"lag_seconds\": " + (e.recent.empty() ? "null" : num(e.recent.front().lagSeconds)) +
      ", \"recent\": [";
  // The order is passed on unchanged, and the page adds its table rows in the same order, so the
  // newest event stands at the top.
  for (size_t i = 0; i < e.recent.size(); ++i) {
    const Status::Event& ev = e.recent[i];
    if (i > 0) out += ", ";
    out += "{\"unix_ms\": " + num(ev.unixMs) + ", \"kind\": " + log::JSONString(ev.kind) +
           ", \"key\": " + log::JSONString(ev.key) + ", \"lag_seconds\": " + num(ev.lagSeconds) +
           "}";
  }
  return out + "]}";
}

std::string reporter(const Status::Reporter& r) {
  return "{\"queued_records\": " + num(r.queuedRecords) +
         ", \"queued_bytes\": " + num(r.queuedBytes) + ", \"sent\": " + num(r.sent) +
         ", \"dropped\": " + num(r.dropped) + "}";
}

std::string replies(const Status::Replies& r) {
  return "{\"rate_limited_dropped\": " + num(r.rateLimitDropped) +
         ", \"rate_limited_slipped\": " + num(r.rateLimitSlipped) +
         ", \"truncated\": " + num(r.truncated) + "}";
}

// Writes null for an empty optional and calls the writer only when there is a value, so writers
// can take a plain reference. The writer is passed by its function name, which must not be
// overloaded, or F could not be deduced.
template <class T, class F>
std::string orNull(const std::optional<T>& v, F write) {
  return v ? write(*v) : "null";
}

}  // namespace

// Every top-level key is present in each document; a part that is off shows as null rather than as
// a missing key. The page relies on this, since it compares doc.reporter with null to choose
// between the figures and the "off" line.
std::string StatusJSON(const Status& s) {
  return "{\"version\": " + log::JSONString(s.version) +
         ", \"commit\": " + log::JSONString(s.commit) + ", \"now_unix_ms\": " + num(s.nowUnixMs) +
         ", \"start_unix_ms\": " + num(s.startUnixMs) +
         ", \"uptime_seconds\": " + num(s.uptimeSeconds) +
         ", \"ready\": " + verdict(s.ready, s.notReady) +
         ", \"healthy\": " + verdict(s.healthy, s.failing) + ", \"answers\": " + answers(s) +
         ", \"records\": " + orNull(s.records, records) +
         ", \"rebuild\": " + orNull(s.rebuild, rebuild) +
         ", \"events\": " + orNull(s.events, events) +
         ", \"reporter\": " + orNull(s.reporter, reporter) +
         ", \"replies\": " + orNull(s.replies, replies) + "}\n";
}

}  // namespace vantor::monitor
