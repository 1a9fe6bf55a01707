#include "app/server/answer/loadbalance/loadbalance.h"

#include <string>

#include "library/log/log.h"

namespace vantor::answer::loadbalance {

namespace balance = consts::balance;

pb::Records* All(std::string_view, const cache::Value&, pb::Records* records) { return records; }

pb::Records* WeightRoundRobin::Do(std::string_view, const cache::Value&, pb::Records* records) {
  return records;
}

pb::Records* IntelligentAnalysis::Do(std::string_view, const cache::Value&, pb::Records* records) {
  return records;
}

pb::Records* RoundRobin::Do(std::string_view key, const cache::Value& stored,
                            pb::Records* records) {
  if (records == nullptr || records->items_size() == 0) return records;
  auto* items = records->mutable_items();
  int idx = 0;
  int32_t w = items->Get(0).cnt_weight();
  for (int i = 0; i < items->size(); ++i) {
    if (w >= items->Get(i).cnt_weight()) {
      w = items->Get(i).cnt_weight();
      idx = i;
    }
  }
  if (items->Get(idx).cnt_weight() >= kCounterGuard) {
    for (pb::RecordInfo& item : *items) item.set_cnt_weight(0);
  }
  pb::RecordInfo* chosen = items->Mutable(idx);
  chosen->set_cnt_weight(chosen->cnt_weight() + 1);

  // Written back only in place of the value the set was decoded from: a set
  // stored meanwhile (a change event, a rebuild) is newer and must stay. Not
  // swapping then only drops this query's step of the rotation.
  std::string encoded;
  bool swapped = false;
  if (!records->SerializeToString(&encoded)) {
    log::Warn("marshal record failed", {log::Str("error", "cannot encode record set")});
  } else if (Error err =
                 cache_->CompareAndSet(key, stored, cache::MakeValue(std::move(encoded)), &swapped)) {
    log::Error("cache set failed", {log::Err(err)});
  }

  // The answer is the chosen item alone. RemoveLast keeps the removed items'
  // memory for the next decode into the same set.
  if (idx != 0) items->SwapElements(0, idx);
  while (items->size() > 1) items->RemoveLast();
  return records;
}

std::shared_ptr<RoundRobin> NewRoundRobin(std::shared_ptr<cache::Cache> c) {
  return std::make_shared<RoundRobin>(std::move(c));
}

LoadBalanceImp::LoadBalanceImp(std::shared_ptr<cache::Cache> c) {
  handleMap_[balance::BalanceAll] = std::make_shared<HandleFunc>(All);
  handleMap_[balance::BalanceRoundRobin] = NewRoundRobin(std::move(c));
  handleMap_[balance::BalanceWeightRoundRobin] = std::make_shared<WeightRoundRobin>();
  handleMap_[balance::BalanceIntelligentAnalysis] = std::make_shared<IntelligentAnalysis>();
}

pb::Records* LoadBalanceImp::LoadBalance(std::string_view key, dnsmessage::Type qtype,
                                         const cache::Value& stored, pb::Records* records) {
  if (records == nullptr || records->items_size() <= 1) return records;
  if (qtype != dnsmessage::TypeA && qtype != dnsmessage::TypeAAAA) return records;
  const balance::Type t = records->items(0).balance_type();
  Handler* h = t < handleMap_.size() ? handleMap_[t].get() : nullptr;
  if (h == nullptr) h = handleMap_[balance::BalanceRoundRobin].get();
  return h->Do(key, stored, records);
}

std::shared_ptr<LoadBalance> New(std::shared_ptr<cache::Cache> c) {
  return std::make_shared<LoadBalanceImp>(std::move(c));
}

}  // namespace vantor::answer::loadbalance
