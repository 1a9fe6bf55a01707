// Load balancing of found record sets.
//
// Only sets of more than one record looked up for type A or AAAA are
// balanced; every other type is answered whole, whatever its owner name
// spells. The balance type of the set's first item picks the strategy:
//
//   1 All, 3 WeightRoundRobin, 4 IntelligentAnalysis   the whole set, as stored
//   2 RoundRobin, and any other value                  one record, rotating
//
// RoundRobin hands out one record per query: the last item with the smallest
// hand-out counter (`cnt_weight`), whose counter then grows by one. The
// counters are not written back: the stored value counts its turns
// (cache::StoredValue::turns, one relaxed atomic add per query), and the item
// of turn t follows from the counters as stored and t. A value stored anew
// (a change event, a rebuild) starts at turn 0, as its counters start at 0.
// Queries never wait for each other and never write the cache here.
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
// `records` was decoded from, lent for the call (the pipeline balances while
// the cache holds it): keep nothing of it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual pb::Records* Do(std::string_view key, const cache::StoredValue& stored,
                          pb::Records* records) = 0;
};

// A Handler made from a function.
class HandleFunc : public Handler {
 public:
  using Fn = std::function<pb::Records*(std::string_view, const cache::StoredValue&, pb::Records*)>;
  explicit HandleFunc(Fn fn) : fn_(std::move(fn)) {}
  pb::Records* Do(std::string_view key, const cache::StoredValue& stored,
                  pb::Records* records) override {
    return fn_(key, stored, records);
  }

 private:
  Fn fn_;
};

// Answers the whole set.
pb::Records* All(std::string_view key, const cache::StoredValue& stored, pb::Records* records);

class WeightRoundRobin : public Handler {
 public:
  pb::Records* Do(std::string_view key, const cache::StoredValue& stored,
                  pb::Records* records) override;
};

class IntelligentAnalysis : public Handler {
 public:
  pb::Records* Do(std::string_view key, const cache::StoredValue& stored,
                  pb::Records* records) override;
};

// Answers the item of the stored value's next turn (see the file comment) and
// reduces `records` in place to it.
class RoundRobin : public Handler {
 public:
  pb::Records* Do(std::string_view key, const cache::StoredValue& stored,
                  pb::Records* records) override;
};

std::shared_ptr<RoundRobin> NewRoundRobin();

// The pipeline's strategy. (Named with the Imp suffix because a C++ class
// cannot have a member function of its own name; `LoadBalance` below is the
// type's usual name.)
class LoadBalanceImp : public answer::LoadBalanceStrategy {
 public:
  LoadBalanceImp();
  pb::Records* LoadBalance(std::string_view key, dnsmessage::Type qtype,
                           const cache::StoredValue& stored, pb::Records* records) override;

 private:
  // handleMap: the handler of balance types 1 to 4, indexed by type.
  std::array<std::shared_ptr<Handler>, 5> handleMap_;
};
using LoadBalance = LoadBalanceImp;

std::shared_ptr<LoadBalance> New();

}  // namespace vantor::answer::loadbalance
