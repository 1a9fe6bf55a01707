#include "app/server/answer/loadbalance/loadbalance.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "app/server/answer/testing.h"
#include "app/server/cache/mapcache/mapcache.h"

namespace vantor::answer::loadbalance {
namespace {

using testing::Rec;
namespace dm = dnsmessage;

std::vector<std::string> values(const pb::Records* set) {
  std::vector<std::string> out;
  for (const auto& item : set->items()) out.push_back(item.value());
  return out;
}

std::vector<int32_t> counters(const pb::Records& set) {
  std::vector<int32_t> out;
  for (const auto& item : set.items()) out.push_back(item.cnt_weight());
  return out;
}

// Balances the set stored under `key` the way the pipeline does: decode,
// LoadBalance, and report the values answered and whether the cache changed.
struct Outcome {
  std::vector<std::string> answered;
  bool written;
};

Outcome balance(LoadBalance& lb, cache::Reader& c, const std::string& key,
                dnsmessage::Type qtype = dnsmessage::TypeA) {
  cache::Value before;
  bool found = false;
  EXPECT_TRUE(c.Get(key, &before, &found).ok());
  pb::Records set;
  set.ParseFromArray(before->data(), static_cast<int>(before->size()));
  Outcome o{values(lb.LoadBalance(key, qtype, *before, &set)), false};
  cache::Value after;
  EXPECT_TRUE(c.Get(key, &after, &found).ok());
  o.written = after != before;
  return o;
}

TEST(LoadBalanceTest, StrategyByBalanceTypeAndKey) {
  auto c = cache::mapcache::New();
  auto lb = New();
  const std::vector<std::string> abc = {"a", "b", "c"};
  struct Case {
    std::string name;  // owner name in example.com
    dnsmessage::Type type;
    std::vector<Rec> items;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"t1", dm::TypeA, {{"a", 300, 1}, {"b", 300, 1}, {"c", 300, 1}}, abc},
      {"t3", dm::TypeA, {{"a", 300, 3}, {"b"}, {"c"}}, abc},
      {"t4", dm::TypeAAAA, {{"a", 300, 4}, {"b"}, {"c"}}, abc},
      {"t7", dm::TypeA, {{"a", 300, 7}, {"b", 300, 7}, {"c", 300, 7}}, {"c"}},
      {"t0", dm::TypeAAAA, {{"a", 300, 0}, {"b", 300, 0}, {"c", 300, 0}}, {"c"}},
      // The first item's type decides for the whole set.
      {"first", dm::TypeA, {{"a", 300, 1}, {"b", 300, 2}, {"c", 300, 2}}, abc},
      {"one", dm::TypeA, {{"a"}}, {"a"}},
      {"mx", dm::TypeMX, {{"a"}, {"b"}, {"c"}}, abc},
      {"ns", dm::TypeNS, {{"a"}, {"b"}, {"c"}}, abc},
      // Only the type decides: owner names that spell a type change nothing.
      {"typeahead", dm::TypeMX, {{"a"}, {"b"}, {"c"}}, abc},
      {"typeahead", dm::TypeTXT, {{"a"}, {"b"}, {"c"}}, abc},
      {"x.typeaaaa", dm::TypeCNAME, {{"a"}, {"b"}, {"c"}}, abc},
      {"typetxt", dm::TypeA, {{"a"}, {"b"}, {"c"}}, {"c"}},
  };
  for (const Case& cs : cases) {
    const std::string key =
        testing::Put(*c, cs.name, "example.com", dm::String(cs.type).substr(4), cs.items);
    Outcome o = balance(*lb, *c, key, cs.type);
    EXPECT_EQ(o.answered, cs.want) << cs.name;
    EXPECT_FALSE(o.written) << cs.name;  // no strategy writes the cache
  }
}

// The rotation as a set that carries its counters hands it out: the last
// item with the smallest counter, whose counter then grows by one.
std::vector<std::string> counterRotation(std::vector<Rec> items, int turns) {
  std::vector<std::string> out;
  for (int t = 0; t < turns; ++t) {
    size_t idx = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].counter <= items[idx].counter) idx = i;
    }
    items[idx].counter++;
    out.push_back(items[idx].value);
  }
  return out;
}

TEST(LoadBalanceTest, RoundRobinFollowsTheCountersWithoutWritingTheCache) {
  auto c = cache::mapcache::New();
  auto lb = New();
  const std::vector<std::vector<Rec>> sets = {
      {{"a"}, {"b"}, {"c"}},
      {{"a"}, {"b"}},
      {{"a"}, {"b", 300, 2, 1}, {"c", 300, 2, 1}},  // a later item catches up first
      {{"a", 300, 2, 1}, {"b"}, {"c", 300, 2, 1}},
      {{"a", 300, 2, 5}, {"b"}, {"c", 300, 2, 3}, {"d", 300, 2, 3}},
      {{"a", 300, 2, 2147483600}, {"b", 300, 2, 2147483000}, {"c", 300, 2, 2147483001}},
  };
  int n = 0;
  for (const auto& items : sets) {
    SCOPED_TRACE(n);
    const std::string key = testing::Put(*c, "rr" + std::to_string(n++), "example.com", "A", items);
    std::vector<std::string> got;
    for (int i = 0; i < 40; ++i) {
      Outcome o = balance(*lb, *c, key);
      ASSERT_EQ(o.answered.size(), 1u);
      EXPECT_FALSE(o.written);
      got.push_back(o.answered[0]);
    }
    EXPECT_EQ(got, counterRotation(items, 40));
  }
}

TEST(LoadBalanceTest, ASetStoredAnewStartsItsRotationAgain) {
  auto c = cache::mapcache::New();
  auto lb = New();
  const std::string key = testing::Put(*c, "www", "example.com", "A", {{"a"}, {"b"}});
  cache::Value read;
  bool found = false;
  ASSERT_TRUE(c->Get(key, &read, &found).ok());
  pb::Records set;
  set.ParseFromArray(read->data(), static_cast<int>(read->size()));

  // A change event stores a new set between the read and the answer: the
  // answer comes from the set read, and the new set stays as written.
  testing::Put(*c, "www", "example.com", "A", {{"x"}, {"y"}, {"z"}});
  EXPECT_EQ(values(lb->LoadBalance(key, dm::TypeA, *read, &set)), std::vector<std::string>{"b"});
  pb::Records stored = testing::Read(*c, key);
  EXPECT_EQ(values(&stored), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(counters(stored), (std::vector<int32_t>{0, 0, 0}));

  // The new set rotates from its first turn.
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(balance(*lb, *c, key).answered.at(0));
  EXPECT_EQ(got, (std::vector<std::string>{"z", "y", "x", "z"}));
}

// Queries of every thread share one rotation: over many turns each item is
// handed out equally often.
TEST(LoadBalanceTest, ConcurrentQueriesShareTheRotation) {
  auto c = cache::mapcache::New();
  auto lb = New();
  const std::string key = testing::Put(*c, "www", "example.com", "A", {{"a"}, {"b"}, {"c"}});
  std::mutex mu;
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::string got = balance(*lb, *c, key).answered.at(0);
        std::lock_guard<std::mutex> lk(mu);
        seen[got]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 400}, {"b", 400}, {"c", 400}}));
}

}  // namespace
}  // namespace vantor::answer::loadbalance
