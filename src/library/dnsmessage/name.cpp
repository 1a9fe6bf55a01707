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

// Suffix hashes are built from the last label forwards, so every suffix of a
// name is hashed in one pass over its bytes.
inline uint64_t hashBytes(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h = (h ^ p[i]) * 0x100000001b3ULL;
  }
  return h;
}
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;

}  // namespace

int CompressionTable::find(uint64_t hash, const uint8_t* p, uint8_t len) const {
  if (big_.empty()) {
    for (size_t i = 0; i < n_; ++i) {
      const Entry& e = small_[i];
      if (e.hash == hash && e.len == len && std::memcmp(e.p, p, len) == 0) return e.off;
    }
    return -1;
  }
  const size_t mask = big_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Entry& e = big_[i];
    if (e.len == 0) return -1;
    if (e.hash == hash && e.len == len && std::memcmp(e.p, p, len) == 0) return e.off;
  }
}

void CompressionTable::insert(uint64_t hash, const uint8_t* p, uint8_t len, uint16_t off) {
  if (big_.empty()) {
    if (n_ < kInline) {
      small_[n_++] = Entry{hash, p, len, off};
      return;
    }
    big_.assign(4 * kInline, Entry{0, nullptr, 0, 0});
    const size_t mask = big_.size() - 1;
    for (size_t k = 0; k < n_; ++k) {
      size_t i = static_cast<size_t>(small_[k].hash) & mask;
      while (big_[i].len != 0) i = (i + 1) & mask;
      big_[i] = small_[k];
    }
  } else if (2 * (n_ + 1) > big_.size()) {
    grow();
  }
  const size_t mask = big_.size() - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (big_[i].len != 0) i = (i + 1) & mask;
  big_[i] = Entry{hash, p, len, off};
  ++n_;
}

void CompressionTable::grow() {
  std::vector<Entry> old(2 * big_.size(), Entry{0, nullptr, 0, 0});
  old.swap(big_);
  const size_t mask = big_.size() - 1;
  for (const Entry& e : old) {
    if (e.len == 0) continue;
    size_t i = static_cast<size_t>(e.hash) & mask;
    while (big_[i].len != 0) i = (i + 1) & mask;
    big_[i] = e;
  }
}

Error packName(const Name& n, Buffer& msg, CompressionTable* compression, size_t compressionOff) {
  const size_t len = n.Length;
  const uint8_t* d = n.Data.data();
  if (len == 0 || d[len - 1] != '.') return errNonCanonicalName;
  if (len == 1 && d[0] == '.') {
    msg.push_back(0);
    return {};
  }

  // Hashes of the suffixes starting at each label start (i == 0 or after a
  // dot), indexed by their order in the name.
  std::array<uint64_t, 256> suffixHash;
  if (compression != nullptr) {
    std::array<uint8_t, 256> starts;
    size_t count = 0;
    for (size_t i = 0; i < len; ++i) {
      if (i == 0 || d[i - 1] == '.') starts[count++] = static_cast<uint8_t>(i);
    }
    uint64_t h = kHashSeed;
    size_t end = len;
    for (size_t k = count; k-- > 0;) {
      h = hashBytes(h, d + starts[k], end - starts[k]);
      suffixHash[k] = h;
      end = starts[k];
    }
  }

  size_t labelIndex = 0;
  size_t begin = 0;
  for (size_t i = 0; i < len; ++i) {
    const bool labelStart = i == 0 || d[i - 1] == '.';
    const size_t k = labelIndex;
    if (labelStart) ++labelIndex;
    if (d[i] == '.') {
      const size_t segLen = i - begin;
      if (segLen >= 64) return errSegTooLong;
      if (segLen == 0) return errZeroSegLen;
      msg.push_back(static_cast<uint8_t>(segLen));
      appendBytes(msg, d + begin, segLen);
      begin = i + 1;
      continue;
    }
    if (labelStart && compression != nullptr) {
      const auto suffixLen = static_cast<uint8_t>(len - i);
      const int ptr = compression->find(suffixHash[k], d + i, suffixLen);
      if (ptr >= 0) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(0xC0 | (ptr >> 8)),
                                  static_cast<uint8_t>(ptr & 0xFF)};
        appendBytes(msg, bytes, 2);
        return {};
      }
      if (msg.size() <= kMaxPtrOffset) {
        compression->insert(suffixHash[k], d + i, suffixLen,
                            static_cast<uint16_t>(msg.size() - compressionOff));
      }
    }
  }
  msg.push_back(0);
  return {};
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
