// Helpers for the answer pipeline's tests: fill a cache with encoded record
// sets under the keys the loader writes, read them back, and print answers
// compactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/server/cache/cache.h"
#include "app/server/pb/record/record.pb.h"
#include "app/server/util/util.h"
#include "library/dnsmessage/message.h"

namespace vantor::answer::testing {

// Tests fill this by position, as in {"b", 300, 2, 1}, so the field order is part of its use.
struct Rec {
  std::string value;
  uint32_t ttl = 300;
  // 2 is round robin: a set of several records left at this default answers an A or AAAA question
  // with one record.
  uint32_t balance = 2;
  // Stored as `cnt_weight`, where the rotation starts from; the lowest counter goes first.
  int32_t counter = 0;
  uint32_t priority = 0;
};

// Keeps the order of `items`, which matters to balancing: the first item's type picks the
// strategy, and among equal counters the last item is handed out first.
inline pb::Records Set(const std::vector<Rec>& items) {
  pb::Records set;
  for (const Rec& r : items) {
    pb::RecordInfo* item = set.add_items();
    item->set_value(r.value);
    item->set_ttl(r.ttl);
    item->set_balance_type(r.balance);
    item->set_line("default");
    item->set_priority(r.priority);
    item->set_cnt_weight(r.counter);
  }
  return set;
}

// Stores the items under RecordKey(name, domain, type), as the loader does.
inline std::string Put(cache::Writer& c, std::string_view name, std::string_view domain,
                       std::string_view type, const std::vector<Rec>& items) {
  std::string key = util::RecordKey(name, domain, type);
  std::string bytes;
  Set(items).SerializeToString(&bytes);
  (void)c.Set(key, cache::MakeValue(std::move(bytes)));
  // Returned so that the test can read or balance the same entry without building the key again.
  return key;
}

// A failed read, an absent key and a null value all give an empty set, so callers can't tell them
// apart.
inline pb::Records Read(cache::Reader& c, std::string_view key) {
  cache::Value v;
  bool found = false;
  pb::Records set;
  if (c.Get(key, &v, &found).ok() && found && v)
    set.ParseFromArray(v->data(), static_cast<int>(v->size()));
  return set;
}

inline dnsmessage::Question Q(std::string_view name, dnsmessage::Type t,
                              dnsmessage::Class c = dnsmessage::ClassINET) {
  // The result of NewName is dereferenced unchecked, so `name` must be one it accepts, such as
  // "example.com.".
  return dnsmessage::Question{*dnsmessage::NewName(name), t, c};
}

// "<owner> <type> <data>", data in a short form for the common types.
inline std::string Show(const dnsmessage::Resource& r) {
  std::string s(r.Header.Name.String());
  s += ' ';
  std::string t = dnsmessage::String(r.Header.Type);
  // Drops the prefix only at the very start: "TypeSOA" prints as "SOA", and text without it stays
  // whole.
  s += t.rfind("Type", 0) == 0 ? t.substr(4) : t;
  s += ' ';
  if (const auto* a = std::get_if<dnsmessage::AResource>(&r.Body)) {
    s += std::to_string(a->A[0]) + "." + std::to_string(a->A[1]) + "." + std::to_string(a->A[2]) +
         "." + std::to_string(a->A[3]);
  } else if (const auto* c = std::get_if<dnsmessage::CNAMEResource>(&r.Body)) {
    s += c->CNAME.String();
  } else if (const auto* soa = std::get_if<dnsmessage::SOAResource>(&r.Body)) {
    // Only the two names are printed; the SOA counters, like the TTL and class of any record, need
    // their own checks.
    s += std::string(soa->NS.String()) + " " + std::string(soa->MBox.String());
  } else if (const auto* mx = std::get_if<dnsmessage::MXResource>(&r.Body)) {
    s += std::to_string(mx->Pref) + " " + std::string(mx->MX.String());
  } else {
    s += dnsmessage::GoString(r.Body);
  }
  return s;
}

// Keeps the order of the records, so comparing the result with a list also checks their order.
inline std::vector<std::string> Show(const std::vector<dnsmessage::Resource>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(Show(r));
  return out;
}

}  // namespace vantor::answer::testing
