// StringHash: the hash of string-keyed std::unordered_maps that accepts
// std::string and std::string_view alike (with std::equal_to<>), so a lookup
// by view builds no temporary string.
//
// Deliberately not noexcept: libstdc++ then keeps each node's hash, so
// walking a bucket and growing the table compare stored hashes instead of
// rehashing every neighbour's key.
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vantor::hash {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace vantor::hash
