// Names: unpacking with pointers, packing with compression, and the
// compression table.
#include <algorithm>

#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {

namespace wire {

namespace {

// Pointers a single name may follow; the next one fails. Bounds pointer loops.
constexpr int kMaxPtr = 10;
// Largest offset a pointer can hold (14 bits).
constexpr size_t kMaxPtrOffset = 0x3FFF;

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Hash of one suffix for the heap table, eight bytes at a time; the last word
// overlaps the one before it rather than being assembled byte by byte.
inline uint64_t hashSuffix(const uint8_t* p, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
  };
  uint64_t h = n * kMul;
  if (n >= 8) {
    const uint8_t* last = p + n - 8;
    for (; p < last; p += 8) h = mix(h, load64(p));
    return mix(h, load64(last));
  }
  if (n >= 4) return mix(h, load32(p) | load32(p + n - 4) << 32);
  return mix(h, uint64_t{p[0]} | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16);
}

}  // namespace

int CompressionTable::findBig(const uint8_t* p, uint8_t len) const {
  const size_t mask = big_.size() - 1;
  for (size_t i = hashSuffix(p, len) & mask;; i = (i + 1) & mask) {
    const Entry& e = big_[i];
    if (e.len == 0) return -1;
    if (e.len == len && std::memcmp(e.p, p, len) == 0) return e.off;
  }
}

void CompressionTable::place(const Entry& e) {
  const size_t mask = big_.size() - 1;
  size_t i = hashSuffix(e.p, e.len) & mask;
  while (big_[i].len != 0) i = (i + 1) & mask;
  big_[i] = e;
}

void CompressionTable::insertBig(const uint8_t* p, uint8_t len, uint16_t off) {
  if (big_.empty() || 2 * (n_ + 1) > big_.size()) {
    // Move to a table twice as large (the first one holds the inline entries).
    std::vector<Entry> old;
    old.swap(big_);
    big_.assign(old.empty() ? 4 * kInline : 2 * old.size(), Entry{nullptr, 0, 0});
    if (old.empty()) {
      for (size_t k = 0; k < n_; ++k) place(small_[k]);
    } else {
      for (const Entry& e : old) {
        if (e.len != 0) place(e);
      }
    }
  }
  place(Entry{p, len, off});
  ++n_;
}

const Error* packName(const Name& n, Writer& out, CompressionTable* compression,
                      size_t compressionOff) {
  const size_t len = n.Length;
  const uint8_t* d = n.Data.data();
  if (len == 0 || d[len - 1] != '.') return &errNonCanonicalName;
  if (len == 1 && d[0] == '.') {
    out.u8(0);
    return nullptr;
  }
  size_t begin = 0;
  for (size_t i = 0; i < len; ++i) {
    if (d[i] == '.') {
      const size_t segLen = i - begin;
      if (segLen >= 64) return &errSegTooLong;
      if (segLen == 0) return &errZeroSegLen;
      out.u8(static_cast<uint8_t>(segLen));
      out.bytes(d + begin, segLen);
      begin = i + 1;
      continue;
    }
    if ((i == 0 || d[i - 1] == '.') && compression != nullptr) {
      const auto suffixLen = static_cast<uint8_t>(len - i);
      const int ptr = compression->find(d + i, suffixLen);
      if (ptr >= 0) {
        out.u16(static_cast<uint16_t>(0xC000 | ptr));
        return nullptr;
      }
      const size_t here = out.size();
      if (here <= kMaxPtrOffset) {
        compression->insert(d + i, suffixLen, static_cast<uint16_t>(here - compressionOff));
      }
    }
  }
  out.u8(0);
  return nullptr;
}

Error unpackName(Bytes msg, size_t off, bool allowCompression, Name& out, size_t& newOff) {
  size_t pos = off;
  size_t total = 0;  // bytes of text collected; only the first 255 are kept
  int ptrs = 0;
  size_t resume = 0;
  uint8_t* data = out.Data.data();
  for (;;) {
    if (pos >= msg.size()) return errBaseLen;
    const uint8_t c = msg[pos++];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) goto done;
        if (msg.size() - pos < c) return errCalcLen;
        if (total < 255) {
          const size_t room = 255 - total;
          std::memcpy(data + total, msg.data() + pos, std::min<size_t>(c, room));
          if (c < room) data[total + c] = '.';
        }
        total += c + 1;
        pos += c;
        break;
      }
      case 0xC0: {
        if (!allowCompression) return errCompressedSRV;
        if (pos >= msg.size()) return errInvalidPtr;
        const uint8_t c1 = msg[pos++];
        if (ptrs == 0) resume = pos;
        if (++ptrs > kMaxPtr) return errTooManyPtr;
        pos = static_cast<size_t>(c & 0x3F) << 8 | c1;
        break;
      }
      default:
        return errReserved;
    }
  }
done:
  if (total == 0) {
    data[0] = '.';
    total = 1;
  }
  if (total > 255) return errCalcLen;
  out.Length = static_cast<uint8_t>(total);
  newOff = ptrs > 0 ? resume : pos;
  return {};
}

}  // namespace wire

Result<Name> NewName(std::string_view text) {
  if (text.size() > 255) return wire::errCalcLen;
  Name n;
  if (!text.empty()) std::memcpy(n.Data.data(), text.data(), text.size());
  n.Length = static_cast<uint8_t>(text.size());
  return n;
}

}  // namespace vantor::dnsmessage
