// Unit tests of the pieces of the loader that need no database: record-set
// assembly and the rebuild ticks; and the Reader's own borrowing read.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/server/cache/record_map.h"
#include "app/server/cache/wrap.h"
#include "library/log/log.h"

namespace vantor::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

pb::RecordInfo info(const std::string& value, uint32_t ttl) {
  pb::RecordInfo i;
  i.set_value(value);
  i.set_ttl(ttl);
  i.set_balance_type(2);
  i.set_line("default");
  return i;
}

TEST(RecordMapTest, SetsEncodeAsRecordsInAppendOrder) {
  RecordMap m;
  m.Append("www.example.com.typea", info("192.0.2.5", 600));
  m.Append("mail.example.com.typea", info("192.0.2.9", 300));
  m.Append("www.example.com.typea", info("192.0.2.7", 600));
  m.Append("empty.example.com.typetxt", pb::RecordInfo());

  pb::Records www;
  *www.add_items() = info("192.0.2.5", 600);
  *www.add_items() = info("192.0.2.7", 600);
  pb::Records empty;
  empty.add_items();

  types::RecordKV kv = std::move(m).ToKV();
  ASSERT_EQ(kv.items.size(), 6u);  // three key, value pairs
  std::map<std::string, std::string> got;
  (void)kv.Iteration([&](const std::string& k, const std::string& v) {
    got[k] = v;
    return Error();
  });
  EXPECT_EQ(got["www.example.com.typea"], www.SerializeAsString());
  EXPECT_EQ(got["empty.example.com.typetxt"], std::string("\x42\x00", 2));
  pb::Records mail;
  ASSERT_TRUE(mail.ParseFromString(got["mail.example.com.typea"]));
  ASSERT_EQ(mail.items_size(), 1);
  EXPECT_EQ(mail.items(0).value(), "192.0.2.9");
  EXPECT_EQ(m.size(), 0u);  // moved out
}

TEST(RecordMapTest, SetThatCannotBeEncodedIsLeftOutWithAWarning) {
  RecordMap m;
  m.Append("bad.example.com.typetxt", info("ok", 1));
  m.Append("bad.example.com.typetxt", info("not \xff utf-8", 1));
  m.Append("good.example.com.typetxt", info("fine", 1));
  log::Flush();
  testing::internal::CaptureStdout();
  types::RecordKV kv = std::move(m).ToKV();
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(kv.items.size(), 2u);
  EXPECT_EQ(kv.items[0], "good.example.com.typetxt");
  EXPECT_NE(out.find("marshal record failed"), std::string::npos) << out;
  EXPECT_NE(out.find("invalid UTF-8"), std::string::npos) << out;
}

// A reader that implements only Get, over a map, failing when told to.
class mapReader : public Reader {
 public:
  Error Get(std::string_view key, Value* value, bool* found) override {
    if (fail) return fail;
    auto it = values.find(std::string(key));
    *found = it != values.end();
    *value = *found ? it->second : nullptr;
    return Error();
  }
  std::map<std::string, Value> values;
  Error fail;
};

// The default VisitHashed reads through Get, so every reader can be visited.
TEST(CacheReaderTest, DefaultVisitHashedReadsThroughGet) {
  mapReader r;
  r.values["k"] = MakeValue("bytes");
  r.values["null"] = nullptr;
  struct Case {
    std::string key;
    bool fail;
    bool found;
    std::vector<std::string> seen;
  } cases[] = {
      {"k", false, true, {"bytes"}},
      {"absent", false, false, {}},
      {"null", false, true, {}},  // present with a null value: nothing to lend
      {"k", true, false, {}},     // a failed lookup lends nothing
  };
  for (const Case& c : cases) {
    r.fail = c.fail ? Error::New("shard unavailable") : Error();
    std::vector<std::string> seen;
    bool found = false;
    Error err = r.VisitHashed(
        {c.key, hash::FNV1_32(c.key)}, [&](const StoredValue& v) { seen.emplace_back(v); }, &found);
    EXPECT_EQ(err, r.fail) << c.key;
    if (!c.fail) {
      EXPECT_EQ(found, c.found) << c.key;
    }
    EXPECT_EQ(seen, c.seen) << c.key;
  }
}

TEST(WrapTest, TicksDuringARebuildMergeIntoOne) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Case {
    milliseconds rebuildEnds;  // since t0; the next tick is due at t0 + 1 s
    bool pending;              // another rebuild starts at once
    milliseconds nextTick;
  } cases[] = {
      {milliseconds(300), false, milliseconds(1000)},  // short rebuild: wait for the tick
      {milliseconds(1000), true, milliseconds(2000)},  // ended right on a tick
      {milliseconds(1500), true, milliseconds(2000)},  // one tick missed
      {milliseconds(3700), true, milliseconds(4000)},  // three ticks missed: still one rebuild
  };
  for (const Case& c : cases) {
    Clock::time_point next = t0 + seconds(1);
    EXPECT_EQ(mergeTicks(&next, t0 + c.rebuildEnds, seconds(1)), c.pending)
        << c.rebuildEnds.count();
    EXPECT_EQ(next - t0, c.nextTick) << c.rebuildEnds.count();
  }
}

}  // namespace
}  // namespace vantor::cache
