#include "app/server/answer/loadbalance/loadbalance.h"

#include <gtest/gtest.h>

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

Outcome balance(LoadBalance& lb, cache::Cache& c, const std::string& key,
                dnsmessage::Type qtype = dnsmessage::TypeA) {
  cache::Value before;
  bool found = false;
  EXPECT_TRUE(c.Get(key, &before, &found).ok());
  pb::Records set;
  set.ParseFromString(*before);
  Outcome o{values(lb.LoadBalance(key, qtype, before, &set)), false};
  cache::Value after;
  EXPECT_TRUE(c.Get(key, &after, &found).ok());
  o.written = after != before;
  return o;
}

TEST(LoadBalanceTest, StrategyByBalanceTypeAndKey) {
  auto c = cache::mapcache::New();
  auto lb = New(c);
  const std::vector<std::string> abc = {"a", "b", "c"};
  struct Case {
    std::string name;  // owner name in example.com
    dnsmessage::Type type;
    std::vector<Rec> items;
    std::vector<std::string> want;
    bool written;
  };
  const std::vector<Case> cases = {
      {"t1", dm::TypeA, {{"a", 300, 1}, {"b", 300, 1}, {"c", 300, 1}}, abc, false},
      {"t3", dm::TypeA, {{"a", 300, 3}, {"b"}, {"c"}}, abc, false},
      {"t4", dm::TypeAAAA, {{"a", 300, 4}, {"b"}, {"c"}}, abc, false},
      {"t7", dm::TypeA, {{"a", 300, 7}, {"b", 300, 7}, {"c", 300, 7}}, {"c"}, true},
      {"t0", dm::TypeAAAA, {{"a", 300, 0}, {"b", 300, 0}, {"c", 300, 0}}, {"c"}, true},
      // The first item's type decides for the whole set.
      {"first", dm::TypeA, {{"a", 300, 1}, {"b", 300, 2}, {"c", 300, 2}}, abc, false},
      {"one", dm::TypeA, {{"a"}}, {"a"}, false},
      {"mx", dm::TypeMX, {{"a"}, {"b"}, {"c"}}, abc, false},
      {"ns", dm::TypeNS, {{"a"}, {"b"}, {"c"}}, abc, false},
      // Only the type decides: owner names that spell a type change nothing.
      {"typeahead", dm::TypeMX, {{"a"}, {"b"}, {"c"}}, abc, false},
      {"typeahead", dm::TypeTXT, {{"a"}, {"b"}, {"c"}}, abc, false},
      {"x.typeaaaa", dm::TypeCNAME, {{"a"}, {"b"}, {"c"}}, abc, false},
      {"typetxt", dm::TypeA, {{"a"}, {"b"}, {"c"}}, {"c"}, true},
  };
  for (const Case& cs : cases) {
    const std::string key =
        testing::Put(*c, cs.name, "example.com", dm::String(cs.type).substr(4), cs.items);
    Outcome o = balance(*lb, *c, key, cs.type);
    EXPECT_EQ(o.answered, cs.want) << cs.name;
    EXPECT_EQ(o.written, cs.written) << cs.name;
  }
}

TEST(LoadBalanceTest, RoundRobinOrderAndCounters) {
  auto c = cache::mapcache::New();
  auto lb = New(c);
  // The last item with the smallest counter is answered; a later item with a
  // counter of 0 is answered until it has caught up.
  const std::string key =
      testing::Put(*c, "www", "example.com", "A", {{"a"}, {"b", 300, 2, 1}, {"c", 300, 2, 1}});
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(balance(*lb, *c, key).answered.at(0));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "b", "a"}));
  EXPECT_EQ(counters(testing::Read(*c, key)), (std::vector<int32_t>{2, 2, 2}));
  // The whole set, in stored order, with all its other fields, is written back.
  pb::Records stored = testing::Read(*c, key);
  EXPECT_EQ(stored.items(1).value(), "b");
  EXPECT_EQ(stored.items(1).line(), "default");
  EXPECT_EQ(stored.items(1).ttl(), 300u);
}

TEST(LoadBalanceTest, CounterGuardClearsTheSet) {
  auto c = cache::mapcache::New();
  auto lb = New(c);
  const std::string key = testing::Put(
      *c, "www", "example.com", "A",
      {{"a", 300, 2, 2147483600}, {"b", 300, 2, 2147483000}, {"c", 300, 2, 2147483001}});
  EXPECT_EQ(balance(*lb, *c, key).answered, std::vector<std::string>{"b"});
  EXPECT_EQ(counters(testing::Read(*c, key)), (std::vector<int32_t>{0, 1, 0}));

  // Just below the guard nothing is cleared.
  const std::string key2 = testing::Put(
      *c, "www2", "example.com", "A", {{"a", 300, 2, 2147482999}, {"b", 300, 2, 2147483001}});
  balance(*lb, *c, key2);
  EXPECT_EQ(counters(testing::Read(*c, key2)), (std::vector<int32_t>{2147483000, 2147483001}));
}

TEST(LoadBalanceTest, RoundRobinKeepsASetStoredAfterTheRead) {
  auto c = cache::mapcache::New();
  auto lb = New(c);
  const std::string key = testing::Put(*c, "www", "example.com", "A", {{"a"}, {"b"}});
  cache::Value read;
  bool found = false;
  ASSERT_TRUE(c->Get(key, &read, &found).ok());
  pb::Records set;
  set.ParseFromString(*read);

  // A change event stores a new set between the read and the write-back: the
  // answer comes from the set read, and the new set stays as written.
  testing::Put(*c, "www", "example.com", "A", {{"x"}, {"y"}, {"z"}});
  EXPECT_EQ(values(lb->LoadBalance(key, dm::TypeA, read, &set)), std::vector<std::string>{"b"});
  pb::Records stored = testing::Read(*c, key);
  EXPECT_EQ(values(&stored), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(counters(stored), (std::vector<int32_t>{0, 0, 0}));

  // The next query rotates the new set.
  EXPECT_EQ(balance(*lb, *c, key).answered, std::vector<std::string>{"z"});
  EXPECT_EQ(counters(testing::Read(*c, key)), (std::vector<int32_t>{0, 0, 1}));

  // A key deleted meanwhile is not brought back.
  ASSERT_TRUE(c->Get(key, &read, &found).ok());
  set.ParseFromString(*read);
  ASSERT_TRUE(c->Del(key).ok());
  lb->LoadBalance(key, dm::TypeA, read, &set);
  cache::Value after;
  ASSERT_TRUE(c->Get(key, &after, &found).ok());
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace vantor::answer::loadbalance
