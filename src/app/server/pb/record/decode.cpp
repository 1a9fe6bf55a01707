#include "app/server/pb/record/decode.h"

#include <cstdint>

namespace vantor::pbrecord {
namespace {

// Tags (field number << 3 | wire type) of the fields the fast path reads.
constexpr uint8_t kTagItem = 8 << 3 | 2;
constexpr uint8_t kTagValue = 1 << 3 | 2;
constexpr uint8_t kTagTTL = 2 << 3 | 0;
constexpr uint8_t kTagWeight = 3 << 3 | 0;
constexpr uint8_t kTagBalanceType = 4 << 3 | 0;
constexpr uint8_t kTagLine = 5 << 3 | 2;
constexpr uint8_t kTagPriority = 6 << 3 | 0;
constexpr uint8_t kTagCntWeight = 7 << 3 | 0;

// A cursor over one message's bytes. Every read that meets anything but the
// plain shape fails, and the caller leaves the bytes to the runtime.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // A varint of at most ten bytes, whose tenth byte ends it; the value is
  // kept modulo 2^64 as the runtime keeps it.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70 && p < end; shift += 7) {
      const uint8_t b = *p++;
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return shift < 63 || b <= 1;
    }
    return false;
  }
  // A length-delimited field's bytes, which must lie inside the message.
  bool bytes(std::string_view& s) {
    uint64_t n = 0;
    if (!varint(n) || n > static_cast<uint64_t>(end - p)) return false;
    s = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return true;
  }
};

// Only ASCII text is taken here: the runtime checks UTF-8 for string fields,
// and leaving every other byte to it keeps its verdict.
bool ascii(std::string_view s) {
  uint8_t any = 0;
  for (char c : s) any |= static_cast<uint8_t>(c);
  return (any & 0x80) == 0;
}

bool decodeItem(Reader r, pb::RecordInfo* info) {
  while (r.p < r.end) {
    const uint8_t tag = *r.p++;
    uint64_t v = 0;
    std::string_view s;
    switch (tag) {
      case kTagValue:
        if (!r.bytes(s) || !ascii(s)) return false;
        info->mutable_value()->assign(s.data(), s.size());  // keeps the string's memory
        break;
      case kTagLine:
        if (!r.bytes(s) || !ascii(s)) return false;
        info->mutable_line()->assign(s.data(), s.size());
        break;
      // 32-bit fields keep the low 32 bits of the varint, as the runtime does.
      case kTagTTL:
        if (!r.varint(v)) return false;
        info->set_ttl(static_cast<uint32_t>(v));
        break;
      case kTagWeight:
        if (!r.varint(v)) return false;
        info->set_weight(static_cast<int32_t>(static_cast<uint32_t>(v)));
        break;
      case kTagBalanceType:
        if (!r.varint(v)) return false;
        info->set_balance_type(static_cast<uint32_t>(v));
        break;
      case kTagPriority:
        if (!r.varint(v)) return false;
        info->set_priority(static_cast<uint32_t>(v));
        break;
      case kTagCntWeight:
        if (!r.varint(v)) return false;
        info->set_cnt_weight(static_cast<int32_t>(static_cast<uint32_t>(v)));
        break;
      default:
        return false;  // another field, wire type or a multi-byte tag
    }
  }
  return true;
}

bool decodeFast(std::string_view bytes, pb::Records* out) {
  Reader r{reinterpret_cast<const uint8_t*>(bytes.data()),
           reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
  while (r.p < r.end) {
    if (*r.p++ != kTagItem) return false;
    std::string_view item;
    if (!r.bytes(item)) return false;
    const auto* start = reinterpret_cast<const uint8_t*>(item.data());
    if (!decodeItem(Reader{start, start + item.size()}, out->add_items())) return false;
  }
  return true;
}

}  // namespace

bool DecodeRecords(std::string_view bytes, pb::Records* out) {
  out->Clear();
  if (decodeFast(bytes, out)) return true;
  return out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace vantor::pbrecord
