// RecordKV: keys and values travelling together into the cache's bulk write.
//
// `items` alternates key, value, key, value; producers append whole pairs, so
// its length is even. A value may be empty (a disabled-site marker).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "library/error/error.h"

namespace vantor::cache::types {

struct RecordKV {
  std::vector<std::string> items;

  void Append(std::string key, std::string value) {
    items.push_back(std::move(key));
    items.push_back(std::move(value));
  }

  // Visits the pairs in order and stops at the first error the visitor
  // returns, which is returned; an empty list visits nothing.
  template <class Fn>  // Fn: Error(const std::string& key, const std::string& value)
  Error Iteration(Fn&& fn) const {
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      if (Error err = fn(items[i], items[i + 1])) return err;
    }
    return Error();
  }
};

}  // namespace vantor::cache::types
