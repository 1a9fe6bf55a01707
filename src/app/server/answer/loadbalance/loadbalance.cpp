#include "app/server/answer/loadbalance/loadbalance.h"

#include <algorithm>
#include <string>
#include <vector>

#include "library/log/log.h"

namespace vantor::answer::loadbalance {

namespace balance = consts::balance;

pb::Records* All(std::string_view, const cache::StoredValue&, pb::Records* records) {
  return records;
}

pb::Records* WeightRoundRobin::Do(std::string_view, const cache::StoredValue&,
                                  pb::Records* records) {
  return records;
}

pb::Records* IntelligentAnalysis::Do(std::string_view, const cache::StoredValue&,
                                     pb::Records* records) {
  return records;
}

namespace {

// The item the rotation hands out at turn `turn` of a set whose items carry
// the counters `c` (as stored): each turn takes the last item with the
// smallest counter and adds one to it. So the turns go level by level: at
// level v every item whose stored counter is at most v, in descending index
// order. Computed without replaying the turns.
int pickAt(const google::protobuf::RepeatedPtrField<pb::RecordInfo>& items, uint64_t turn) {
  const int n = items.size();
  int32_t lo = items.Get(0).cnt_weight(), hi = lo;
  for (const pb::RecordInfo& it : items) {
    lo = std::min(lo, it.cnt_weight());
    hi = std::max(hi, it.cnt_weight());
  }
  if (lo == hi) return n - 1 - static_cast<int>(turn % static_cast<uint64_t>(n));

  // Distinct counters ascending; between two of them the items taking part
  // stay the same.
  std::vector<int32_t> levels;
  levels.reserve(static_cast<size_t>(n));
  for (const pb::RecordInfo& it : items) levels.push_back(it.cnt_weight());
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  int32_t level = levels[0];
  for (size_t k = 0; k + 1 < levels.size(); ++k) {
    uint64_t active = 0;
    for (const pb::RecordInfo& it : items) active += it.cnt_weight() <= levels[k] ? 1 : 0;
    const uint64_t span = active * static_cast<uint64_t>(levels[k + 1] - levels[k]);
    if (turn < span) {
      level = levels[k];
      turn %= active;
      break;
    }
    turn -= span;
    level = levels[k + 1];
  }
  if (level == levels.back()) turn %= static_cast<uint64_t>(n);
  // The turn-th item, counting down from the last, among those taking part.
  for (int i = n - 1; i >= 0; --i) {
    if (items.Get(i).cnt_weight() > level) continue;
    if (turn == 0) return i;
    --turn;
  }
  return n - 1;  // not reached
}

}  // namespace

pb::Records* RoundRobin::Do(std::string_view, const cache::StoredValue& stored,
                            pb::Records* records) {
  if (records == nullptr || records->items_size() == 0) return records;
  // The turn is counted on the stored value itself: nothing is written back,
  // and a value stored anew (a change event, a rebuild) starts at turn 0.
  const uint64_t turn = stored.turns.fetch_add(1, std::memory_order_relaxed);
  auto* items = records->mutable_items();
  const int idx = pickAt(*items, turn);
  // The answer is the chosen item alone. RemoveLast keeps the removed items'
  // memory for the next decode into the same set.
  if (idx != 0) items->SwapElements(0, idx);
  while (items->size() > 1) items->RemoveLast();
  return records;
}

std::shared_ptr<RoundRobin> NewRoundRobin() { return std::make_shared<RoundRobin>(); }

LoadBalanceImp::LoadBalanceImp() {
  handleMap_[balance::BalanceAll] = std::make_shared<HandleFunc>(All);
  handleMap_[balance::BalanceRoundRobin] = NewRoundRobin();
  handleMap_[balance::BalanceWeightRoundRobin] = std::make_shared<WeightRoundRobin>();
  handleMap_[balance::BalanceIntelligentAnalysis] = std::make_shared<IntelligentAnalysis>();
}

pb::Records* LoadBalanceImp::LoadBalance(std::string_view key, dnsmessage::Type qtype,
                                         const cache::StoredValue& stored, pb::Records* records) {
  if (records == nullptr || records->items_size() <= 1) return records;
  if (qtype != dnsmessage::TypeA && qtype != dnsmessage::TypeAAAA) return records;
  const balance::Type t = records->items(0).balance_type();
  Handler* h = t < handleMap_.size() ? handleMap_[t].get() : nullptr;
  if (h == nullptr) h = handleMap_[balance::BalanceRoundRobin].get();
  return h->Do(key, stored, records);
}

std::shared_ptr<LoadBalance> New() { return std::make_shared<LoadBalanceImp>(); }

}  // namespace vantor::answer::loadbalance
