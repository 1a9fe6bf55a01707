#include "app/server/report/data.h"

#include <gtest/gtest.h>

namespace vantor::report {
namespace {

using namespace std::chrono;

std::unique_ptr<dnsmessage::Message> query(std::string_view name) {
  auto m = std::make_unique<dnsmessage::Message>();
  m->Header.ID = 0x1234;
  m->Header.Response = true;
  m->Questions.push_back({*dnsmessage::NewName(name), dnsmessage::TypeA, dnsmessage::ClassINET});
  dnsmessage::Resource r;
  r.Header = {*dnsmessage::NewName(name), dnsmessage::TypeA, dnsmessage::ClassINET, 60};
  r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
  m->Answers.push_back(r);
  return m;
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

// 2001-09-09T01:46:40.000000123Z
const system_clock::time_point kAt = system_clock::time_point(
    duration_cast<system_clock::duration>(seconds(1'000'000'000) + nanoseconds(123)));

TEST(DataTest, TimeFormIsByteExact) {
  // The Unix epoch in UTC: seconds since year 1, no nanoseconds, offset -1.
  auto t = MarshalTime({system_clock::time_point{}, ZonedTime::Zone::kUTC});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, bytes({1, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
  // +05:30:15: version 2 with 330 minutes and 15 seconds.
  t = MarshalTime({system_clock::time_point{}, ZonedTime::Zone::kFixed, 19815});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, bytes({2, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0, 0x01, 0x4A, 15}));
}

TEST(DataTest, PackUnpackRoundTrip) {
  struct Case {
    std::string name;
    ZonedTime time;
    size_t timeLen;
  };
  std::vector<Case> cases = {
      {"utc", {kAt, ZonedTime::Zone::kUTC}, 15},
      {"fixed east", {kAt, ZonedTime::Zone::kFixed, 8 * 3600}, 15},
      {"fixed west with seconds", {kAt, ZonedTime::Zone::kFixed, -(3 * 3600 + 59)}, 16},
      {"before 1970", {system_clock::time_point(-seconds(86400 * 365)), ZonedTime::Zone::kUTC}, 15},
  };
  for (const auto& c : cases) {
    Data d{query("www.example.com."), c.time};
    auto packed = d.Pack();
    ASSERT_TRUE(packed.ok()) << c.name << ": " << packed.error().text();
    ASSERT_EQ((*packed)[0], c.timeLen) << c.name;
    auto wire = d.Msg->Pack();
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(
        std::vector<uint8_t>(packed->begin() + 1 + static_cast<long>(c.timeLen), packed->end()),
        *wire)
        << c.name;

    Data back;
    ASSERT_FALSE(back.Unpack(*packed)) << c.name;
    EXPECT_EQ(back.Time, c.time) << c.name;
    ASSERT_NE(back.Msg, nullptr);
    EXPECT_EQ(back.Msg->GoString(), d.Msg->GoString()) << c.name;
  }
  // The local zone comes back as the local zone.
  Data local{query("a."), ZonedTime{kAt}};
  auto packed = local.Pack();
  ASSERT_TRUE(packed.ok());
  Data back;
  ASSERT_FALSE(back.Unpack(*packed));
  EXPECT_EQ(back.Time.At, kAt);
  EXPECT_EQ(back.Time.OffsetAt(), local.Time.OffsetAt());
}

TEST(DataTest, PackErrors) {
  struct Case {
    std::string name;
    Data data;
    std::string want;  // prefix of the error text
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no message", Data{nullptr, {kAt, ZonedTime::Zone::kUTC}}, "dns message is nil"});
  cases.push_back({"offset of exactly -1 minute",
                   Data{query("a."), {kAt, ZonedTime::Zone::kFixed, -60}},
                   "time marshal failed: unexpected zone offset"});
  cases.push_back({"offset beyond 16 bits of minutes",
                   Data{query("a."), {kAt, ZonedTime::Zone::kFixed, 32768 * 60}},
                   "time marshal failed: unexpected zone offset"});
  cases.push_back({"name without final dot", Data{query("a"), {kAt, ZonedTime::Zone::kUTC}},
                   "dns msg failed: "});
  for (auto& c : cases) {
    auto r = c.data.Pack();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(DataTest, UnpackErrors) {
  auto utc = MarshalTime({kAt, ZonedTime::Zone::kUTC});
  ASSERT_TRUE(utc.ok());
  std::vector<uint8_t> badMsg{15};
  badMsg.insert(badMsg.end(), utc->begin(), utc->end());
  badMsg.push_back(0x00);  // a message cut inside its header

  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string want;  // prefix of the error text
  };
  std::vector<Case> cases = {
      {"empty", {}, "report data unpack from nil bytes"},
      {"shorter than its time form", {15, 1, 0, 0}, "report data shorter than its time form"},
      {"empty time form", {0, 0}, "unmarshal time failed: no data"},
      {"unknown version", {1, 3}, "unmarshal time failed: unsupported version 3"},
      {"version 2 with 15 bytes",
       bytes({15, 2, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       "unmarshal time failed: invalid length"},
      {"beyond the clock's range",
       bytes({15, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}),
       "unmarshal time failed: time out of range"},
      {"bad message", badMsg, "unpack dns message failed:"},
  };
  for (const auto& c : cases) {
    Data d;
    Error err = d.Unpack(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text().rfind(c.want, 0), 0u) << c.name << ": " << err.text();
  }
  Data d;
  Error err = d.Unpack(badMsg);
  ASSERT_GT(err.text().size(), 26u);
  EXPECT_NE(err.text()[26], ' ') << "no space after the colon: " << err.text();
}

}  // namespace
}  // namespace vantor::report
