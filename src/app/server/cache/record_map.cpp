#include "app/server/cache/record_map.h"

#include <cstdint>
#include <utility>

#include "library/log/log.h"
#include "library/text/utf8.h"

namespace vantor::cache {
namespace {

// proto3 `string` fields must hold valid UTF-8; the encoder refuses others.
const Error errInvalidUTF8 = Error::New("string field contains invalid UTF-8");

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void warnMarshal(const Error& err) { log::Warn("marshal record failed", {log::Err(err)}); }

}  // namespace

void RecordMap::Append(std::string_view key, const pb::RecordInfo& info) {
  auto it = sets_.find(key);
  if (it == sets_.end()) it = sets_.emplace(std::string(key), Set{}).first;
  Set& set = it->second;
  if (set.err) return;
  if (!text::ValidUTF8(info.value()) || !text::ValidUTF8(info.line())) {
    set.err = errInvalidUTF8;
    set.bytes.clear();
    set.bytes.shrink_to_fit();
    return;
  }
  // Field 8, length-delimited (0x42), then the item's own encoding.
  const size_t len = info.ByteSizeLong();
  set.bytes += '\x42';
  appendVarint(set.bytes, len);
  const size_t at = set.bytes.size();
  set.bytes.resize(at + len);
  info.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(set.bytes.data() + at));
}

types::RecordKV RecordMap::ToKV() && {
  types::RecordKV kv;
  kv.items.reserve(sets_.size() * 2);
  while (!sets_.empty()) {
    auto node = sets_.extract(sets_.begin());
    Set& set = node.mapped();
    if (set.err) {
      warnMarshal(set.err);
      continue;
    }
    set.bytes.shrink_to_fit();  // appends leave up to half the buffer unused
    kv.Append(std::move(node.key()), std::move(set.bytes));
  }
  return kv;
}

}  // namespace vantor::cache
