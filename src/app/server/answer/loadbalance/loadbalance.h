// Load balancing of found record sets.
//
// Only sets of more than one record looked up for type A or AAAA are
// balanced; every other type is answered whole, whatever its owner name
// spells. The balance type of the set's first item picks the strategy:
//
//   1 All, 3 WeightRoundRobin, 4 IntelligentAnalysis   the whole set, as stored
//   2 RoundRobin, and any other value                  one record, rotating
//
// RoundRobin keeps its state in the set itself: each item's `cnt_weight`
// counts how often it was answered, and after every query the whole set with
// the updated counters is written back into the cache under the same key,
// but only while the key still holds the value the set was decoded from: a
// set written meanwhile by a change event or a rebuild is never replaced by
// the older one. Two queries racing on one key may lose one step of the
// rotation; queries never wait for each other here beyond the cache's own
// shard lock.
//
// Thread-safety: built once at start-up, then used from every query thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "app/server/answer/answer.h"
#include "app/server/cache/cache.h"
#include "app/server/consts/balance/balance.h"
#include "app/server/pb/record/record.pb.h"

namespace vantor::answer::loadbalance {

// One strategy: returns the set to answer with, `records` itself (possibly
// changed) or another set. `stored` is the cache value under `key` that
// `records` was decoded from.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual pb::Records* Do(std::string_view key, const cache::Value& stored,
                          pb::Records* records) = 0;
};

// A Handler made from a function.
class HandleFunc : public Handler {
 public:
  using Fn = std::function<pb::Records*(std::string_view, const cache::Value&, pb::Records*)>;
  explicit HandleFunc(Fn fn) : fn_(std::move(fn)) {}
  pb::Records* Do(std::string_view key, const cache::Value& stored, pb::Records* records) override {
    return fn_(key, stored, records);
  }

 private:
  Fn fn_;
};

// Answers the whole set.
pb::Records* All(std::string_view key, const cache::Value& stored, pb::Records* records);

class WeightRoundRobin : public Handler {
 public:
  pb::Records* Do(std::string_view key, const cache::Value& stored, pb::Records* records) override;
};

class IntelligentAnalysis : public Handler {
 public:
  pb::Records* Do(std::string_view key, const cache::Value& stored, pb::Records* records) override;
};

// Answers the last item with the smallest counter, adds one to its counter
// (clearing every counter first once the chosen one reaches 2147483000), and
// writes the whole set back under `key` in place of `stored` (compare-and-set:
// when the key no longer holds `stored`, the newer value stays and this
// step of the rotation is dropped). Reduces `records` in place to the chosen
// item. Failures to encode ("marshal record failed") or to write ("cache set
// failed") are logged; the chosen record is answered anyway.
class RoundRobin : public Handler {
 public:
  explicit RoundRobin(std::shared_ptr<cache::Cache> c) : cache_(std::move(c)) {}
  pb::Records* Do(std::string_view key, const cache::Value& stored, pb::Records* records) override;

 private:
  std::shared_ptr<cache::Cache> cache_;
};

std::shared_ptr<RoundRobin> NewRoundRobin(std::shared_ptr<cache::Cache> c);

// The counter value at which RoundRobin clears the counters of a set.
inline constexpr int32_t kCounterGuard = 2147483000;

// The pipeline's strategy. (Named with the Imp suffix because a C++ class
// cannot have a member function of its own name; `LoadBalance` below is the
// type's usual name.)
class LoadBalanceImp : public answer::LoadBalanceStrategy {
 public:
  explicit LoadBalanceImp(std::shared_ptr<cache::Cache> c);
  pb::Records* LoadBalance(std::string_view key, dnsmessage::Type qtype, const cache::Value& stored,
                           pb::Records* records) override;

 private:
  // handleMap: the handler of balance types 1 to 4, indexed by type.
  std::array<std::shared_ptr<Handler>, 5> handleMap_;
};
using LoadBalance = LoadBalanceImp;

std::shared_ptr<LoadBalance> New(std::shared_ptr<cache::Cache> c);

}  // namespace vantor::answer::loadbalance
