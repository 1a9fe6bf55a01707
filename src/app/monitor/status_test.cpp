/*
 * Tests the path from running answer counters to the status document a node serves. AnswerHistory
 * turns successive totals into per-second rates, StatusJSON writes a Status out as text, and
 * Monitor joins the two: it samples a counter function, collects checks and status callbacks, and
 * answers requests for the JSON and the page. The first tests use fixed times and hand-filled
 * structs, so their expected values are exact. The Monitor test runs on real time and therefore
 * checks a product that does not depend on how long the run took.
 */
#include "app/monitor/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/monitor/history.h"
#include "app/monitor/monitor.h"

namespace vantor::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AnswerHistory::Totals totals(uint64_t noerror, uint64_t nxdomain) {
  // The braces zero every slot, so codes a test does not name count as 0. The slots follow the
  // order of the "rcodes" list in the JSON below: 0 is NOERROR, 3 is NXDOMAIN.
  AnswerHistory::Totals t{};
  t[0] = noerror;
  t[3] = nxdomain;
  return t;
}

TEST(AnswerHistory, PointsAreRatesBetweenSamplesOldestFirst) {
  AnswerHistory h(3);
  const Clock::time_point t0{};
  h.Add(t0, 1000, totals(100, 7));  // the baseline only
  EXPECT_TRUE(h.Points().empty());
  h.Add(t0 + 2500ms, 3500, totals(150, 7));
  h.Add(t0 + 2500ms, 3500, totals(900, 7));  // no time passed: nothing
  h.Add(t0 + 5s, 6000, totals(150, 17));
  ASSERT_EQ(h.Points().size(), 2u);
  EXPECT_EQ(h.Points()[0].unixMs, 3500);
  EXPECT_DOUBLE_EQ(h.Points()[0].seconds, 2.5);
  // 150 - 100 = 50 answers over 2.5 s gives 20 per second.
  EXPECT_DOUBLE_EQ(h.Points()[0].perSecond[0], 20);
  EXPECT_DOUBLE_EQ(h.Points()[1].perSecond[0], 0);
  // 17 - 7 = 10 answers over the 2.5 s since the previous point gives 4 per second.
  EXPECT_DOUBLE_EQ(h.Points()[1].perSecond[3], 4);

  // Totals that went back (counters started again) count as none, and are
  // the baseline of the next point.
  h.Add(t0 + 10s, 11000, totals(10, 0));
  // Measured from the lowered total: (60 - 10) / 5 s = 10 per second. Against the old 150 it would
  // have counted as going back again and given 0.
  h.Add(t0 + 15s, 16000, totals(60, 0));
  const std::vector<AnswerHistory::Point> p = h.Points();
  // Four points have been made by now and the capacity is 3, so the one at 3500 is gone and p[0]
  // is the one at 6000.
  ASSERT_EQ(p.size(), 3u);  // the oldest gave way
  EXPECT_EQ(p[0].unixMs, 6000);
  EXPECT_EQ(p[1].unixMs, 11000);
  EXPECT_DOUBLE_EQ(p[1].perSecond[0], 0);
  EXPECT_DOUBLE_EQ(p[1].perSecond[3], 0);
  EXPECT_EQ(p[2].unixMs, 16000);
  EXPECT_DOUBLE_EQ(p[2].perSecond[0], 10);
}

TEST(StatusJSON, EveryFieldAndItsEscaping) {
  Status s;
  s.version = "1.2.3";
  s.commit = "abc";
  s.nowUnixMs = 1700000005000;
  s.startUnixMs = 1700000000000;
  s.uptimeSeconds = 5.0004;
  s.ready = false;
  s.notReady = {"cache not loaded"};
  s.healthy = true;
  s.answers = totals(12, 3);
  s.historyIntervalSeconds = 5;
  // The document's window_seconds is the product of these two: 5 s * 180 points = 900.
  s.historyCapacity = 180;
  AnswerHistory::Point pt{.unixMs = 1700000005000, .seconds = 5, .perSecond = {}};
  pt.perSecond[0] = 2.4;
  // Numbers come out rounded to six decimals: 1/3 becomes 0.333333, and the lag 0.0000123 below
  // becomes 0.000012, written as 1.2e-05.
  pt.perSecond[3] = 1.0 / 3;
  s.history = {pt};
  s.records = Status::Records{.entries = 20,
                              .rows = {{"t_dns_record_origin", 18}, {"t_site", 1}},
                              .servingSnapshot = false,
                              .lastLoadUnixMs = 1700000000100};
  s.rebuild = Status::Rebuild{.running = false,
                              .succeeded = 1,
                              .failed = 0,
                              .refused = 2,
                              .endedUnixMs = 1700000004000,
                              .seconds = 0.25,
                              .result = "refused_shrink",
                              .forced = false,
                              .reason = "would shrink: loaded 1 entries, 20 in service"};
  // The section's own lag_seconds is expected to equal that of the first recent entry, which here
  // is also the latest by time. The quotes in its key must come out escaped, while the angle
  // brackets pass through unchanged.
  s.events = Status::Events{
      .connected = true,
      .applied = 2,
      .failed = 1,
      .malformed = 0,
      .unknown = 0,
      .parked = 0,
      .recent = {
          {.unixMs = 1700000003000,
           .kind = "set origin",
           .key = "<i>\"x\"</i>.example.com.typea",
           .lagSeconds = 0.0000123},
          {.unixMs = 1700000002000, .kind = "site disable", .key = "ex.com", .lagSeconds = 0.5}}};
  s.replies = Status::Replies{.rateLimitDropped = 4, .rateLimitSlipped = 5, .truncated = 6};
  // Compares the whole text, so member order, spacing and the final newline are all part of what
  // is checked. The reporter section is left unset and must appear as null rather than be left
  // out.
  EXPECT_EQ(StatusJSON(s),
            "{\"version\": \"1.2.3\", \"commit\": \"abc\", \"now_unix_ms\": 1700000005000, "
            "\"start_unix_ms\": 1700000000000, \"uptime_seconds\": 5.0004, "
            "\"ready\": {\"ok\": false, \"reasons\": [\"cache not loaded\"]}, "
            "\"healthy\": {\"ok\": true, \"reasons\": []}, "
            "\"answers\": {\"interval_seconds\": 5, \"window_seconds\": 900, \"rcodes\": "
            "[\"NOERROR\", \"FORMERR\", \"SERVFAIL\", \"NXDOMAIN\", \"NOTIMP\", \"REFUSED\", "
            "\"BADVERS\", \"other\"], \"totals\": {\"NOERROR\": 12, \"FORMERR\": 0, "
            "\"SERVFAIL\": 0, \"NXDOMAIN\": 3, \"NOTIMP\": 0, \"REFUSED\": 0, \"BADVERS\": 0, "
            "\"other\": 0}, \"points\": [{\"unix_ms\": 1700000005000, \"seconds\": 5, "
            "\"per_second\": [2.4, 0, 0, 0.333333, 0, 0, 0, 0]}]}, "
            "\"records\": {\"entries\": 20, \"rows\": {\"t_dns_record_origin\": 18, "
            "\"t_site\": 1}, \"serving_snapshot\": false, \"last_load_unix_ms\": 1700000000100}, "
            "\"rebuild\": {\"running\": false, \"succeeded\": 1, \"failed\": 0, "
            "\"refused_shrink\": 2, \"last\": {\"end_unix_ms\": 1700000004000, \"seconds\": 0.25, "
            "\"result\": \"refused_shrink\", \"refused_by_shrink_guard\": true, \"forced\": false, "
            "\"reason\": \"would shrink: loaded 1 entries, 20 in service\"}}, "
            "\"events\": {\"connected\": true, \"applied\": 2, \"failed\": 1, \"malformed\": 0, "
            "\"unknown\": 0, \"parked\": 0, \"lag_seconds\": 1.2e-05, \"recent\": "
            "[{\"unix_ms\": 1700000003000, \"kind\": \"set origin\", \"key\": "
            "\"<i>\\\"x\\\"</i>.example.com.typea\", \"lag_seconds\": 1.2e-05}, "
            "{\"unix_ms\": 1700000002000, \"kind\": \"site disable\", \"key\": \"ex.com\", "
            "\"lag_seconds\": 0.5}]}, "
            "\"reporter\": null, "
            "\"replies\": {\"rate_limited_dropped\": 4, \"rate_limited_slipped\": 5, "
            "\"truncated\": 6}}\n");
}

// Sections a node has not filled are null; so are a rebuild that never ran,
// the lag before any event and a load that never happened.
TEST(StatusJSON, WhatIsNotKnownIsNull) {
  Status s;
  std::string json = StatusJSON(s);
  for (const char* part : {"\"records\": null", "\"rebuild\": null", "\"events\": null",
                           "\"reporter\": null", "\"replies\": null", "\"points\": []"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  // Now the sections exist but hold defaults, so the nulls move inside them: the section is
  // written as an object and just the unknown member is null.
  s.rebuild = Status::Rebuild{};
  s.events = Status::Events{};
  s.records = Status::Records{};
  json = StatusJSON(s);
  for (const char* part : {"\"last\": null}", "\"lag_seconds\": null, \"recent\": []",
                           "\"last_load_unix_ms\": null"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
}

TEST(Monitor, StatusDocumentAndPage) {
  auto made = Monitor::Start("", BuildInfo{"1.2.3", "abc"});
  ASSERT_TRUE(made.ok()) << made.error().text();
  Monitor& m = **made;
  m.AddCheck([] { return std::string("tcp loop stalled"); });
  uint64_t answered = 10;
  // Captured by reference, so each sample reads the current value. The first reading, 10, is the
  // baseline; raising the variable to 30 afterwards is what the next sample sees.
  m.SampleAnswers([&answered] { return totals(answered, 0); });
  m.AddStatus([](Status& s) { s.replies = Status::Replies{.truncated = 9}; });
  answered = 30;
  // A sample taken with no time passed adds no point, so the clock has to move before the second
  // one.
  std::this_thread::sleep_for(2ms);
  m.sampleAnswers();

  const Status s = m.CurrentStatus();
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_FALSE(s.ready);
  // Nothing here has reported the cache as loaded or the listeners as up, so both reasons stand,
  // in this order.
  EXPECT_EQ(s.notReady, (std::vector<std::string>{"cache not loaded", "listeners not up"}));
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.failing, std::vector<std::string>{"tcp loop stalled"});
  EXPECT_GE(s.nowUnixMs, s.startUnixMs);
  ASSERT_EQ(s.history.size(), 1u);
  // Rate times duration gives back the count, 30 - 10 = 20, however long the sleep really took;
  // the tolerance covers floating-point rounding.
  EXPECT_NEAR(s.history[0].perSecond[0] * s.history[0].seconds, 20, 1e-6);
  ASSERT_TRUE(s.replies.has_value());
  EXPECT_EQ(s.replies->truncated, 9u);

  std::string body, type;
  EXPECT_EQ(m.Handle("/status.json", &body, &type), 200);
  EXPECT_EQ(type, "application/json");
  // The closing brace in the pattern pins truncated as the last member of its section. The 9 comes
  // from the AddStatus callback, so this also shows that callbacks reach the served document.
  EXPECT_NE(body.find("\"truncated\": 9}"), std::string::npos) << body;

  // The page is one document that loads nothing: no src or href, and the
  // only address in it is the SVG namespace.
  EXPECT_EQ(m.Handle("/", &body, &type), 200);
  EXPECT_EQ(type, "text/html; charset=utf-8");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(body.rfind("<!doctype html>", 0), 0u);
  EXPECT_EQ(body.find("src="), std::string::npos);
  EXPECT_EQ(body.find("href"), std::string::npos);
  // The index is that of the opening quote, so the first "http" must sit at svg + 1 and a search
  // from svg + 2 must find no other. Were the namespace absent, npos + 1 would wrap to 0 and the
  // next check would fail.
  const size_t svg = body.find("\"http://www.w3.org/2000/svg\"");
  EXPECT_EQ(body.find("http"), svg + 1);
  EXPECT_EQ(body.find("http", svg + 2), std::string::npos);
  // The address is relative, so the page asks the same server that handles "/status.json" above.
  EXPECT_NE(body.find("fetch(\"status.json\""), std::string::npos);
  // Event keys can contain angle brackets, which the JSON does not escape, so the page must not
  // insert such text as markup.
  EXPECT_EQ(body.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace vantor::monitor
