// RecordMap: record sets being assembled by one loader (or one event), keyed
// by record-set key, flattened with ToKV for the cache's bulk write.
//
// Each set is kept in its encoded form: the proto3 encoding of a repeated
// message field is the concatenation of its items, so appending an encoded
// RecordInfo to a set's bytes gives exactly the encoding of `Records` with
// the items in append order. This keeps a whole database load to about the
// size of the values it produces, instead of one protobuf object per row.
//
// Thread-safety: owned by one task; not for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/server/cache/types/types.h"
#include "app/server/pb/record/record.pb.h"
#include "library/error/error.h"
#include "library/hash/string_hash.h"

namespace vantor::cache {

class RecordMap {
 public:
  // Appends `info` as the last item of the set under `key`, creating the set
  // at the key's first record.
  void Append(std::string_view key, const pb::RecordInfo& info);

  // Number of sets.
  size_t size() const { return sets_.size(); }

  // Every set that encodes as key, encoded `Records` pairs, in no particular
  // order, the bytes moved out (the map is empty afterwards). A set that
  // cannot be encoded (a text field that is not valid UTF-8) is left out with
  // the warn line "marshal record failed".
  types::RecordKV ToKV() &&;

 private:
  struct Set {
    std::string bytes;  // encoded items, in append order
    Error err;          // the first item that could not be encoded
  };
  std::unordered_map<std::string, Set, hash::StringHash, std::equal_to<>> sets_;
};

}  // namespace vantor::cache
