// Names: unpacking with pointers, packing with compression, and the
// compression table.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>

#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {

namespace wire {

namespace {

// Pointers a single name may follow; the next one fails. Bounds pointer loops.
constexpr int kMaxPtr = 10;
// Largest offset a pointer can hold (14 bits).
constexpr size_t kMaxPtrOffset = 0x3FFF;
// Longest name in wire form (RFC 1035 section 3.1), length bytes and the
// final zero included, and the text capacity of a Name.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxNameText = sizeof(Name::Data);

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

// Whether any of the n bytes at p (n > 0) is a dot or a backslash, the
// bytes a label cannot hold unescaped in the text form. This runs for every
// label of every unpacked name, so with SSE2 it compares 16 bytes at once: a
// label of up to 16 bytes is read as the 16 bytes that end with it when the
// message (starting at msgStart) has that many, the bytes before the label
// masked off.
inline bool needsEscape(const uint8_t* p, size_t n, const uint8_t* msgStart) {
#if defined(__SSE2__)
  const __m128i dots = _mm_set1_epi8('.');
  const __m128i slashes = _mm_set1_epi8('\\');
  const auto found = [&](const uint8_t* q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, dots), _mm_cmpeq_epi8(v, slashes));
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  };
  if (n >= 16) {
    const uint8_t* last = p + n - 16;
    for (; p < last; p += 16) {
      if (found(p) != 0) return true;
    }
    return found(last) != 0;
  }
  if (static_cast<size_t>(p - msgStart) + n >= 16) return (found(p + n - 16) >> (16 - n)) != 0;
#else
  (void)msgStart;
#endif
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '.' || p[i] == '\\') return true;
  }
  return false;
}

}  // namespace

int CompressionTable::findBig(const uint8_t* p, uint8_t len) const {
  const size_t mask = big_.size() - 1;
  for (size_t i = hashSuffix(p, len) & mask;; i = (i + 1) & mask) {
    const Entry& e = big_[i];
    if (e.len == 0) return -1;
    if (e.len == len && sameBytes(e.p, p, len)) return e.off;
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

namespace {

// Looks up the suffix d[i:len] (which starts a label) in the table and writes
// a pointer to it when found; otherwise records it while the output is short
// enough for a pointer to reach it. True when a pointer ended the name.
inline bool compressSuffix(const uint8_t* d, size_t i, size_t len, Writer& out,
                           CompressionTable* compression, size_t compressionOff) {
  const auto suffixLen = static_cast<uint8_t>(len - i);
  const int ptr = compression->find(d + i, suffixLen);
  if (ptr >= 0) {
    out.u16(static_cast<uint16_t>(0xC000 | ptr));
    return true;
  }
  const size_t here = out.size();
  if (here <= kMaxPtrOffset) {
    compression->insert(d + i, suffixLen, static_cast<uint16_t>(here - compressionOff));
  }
  return false;
}

// Packs the rest of a name whose text holds a backslash, from the label that
// starts at `begin` (the labels before it are written; `looked` says whether
// that label's suffix was already looked up in the table). "\." is a dot
// inside a label and "\\" a backslash; a backslash before any other byte is
// a label byte itself. Labels start only after an unescaped dot, so a suffix
// recorded or looked up here always begins a label, and equal suffix texts
// always stand for equal labels.
const Error* packEscapedName(const uint8_t* d, size_t len, size_t begin, bool looked, Writer& out,
                             CompressionTable* compression, size_t compressionOff) {
  // The whole name's wire length: the text less one byte per escape, plus
  // the length byte of the first label (a pointer stands for the same labels).
  size_t wireLen = len + 1;
  for (size_t i = 0; i + 1 < len; ++i) {
    if (d[i] == '\\' && (d[i + 1] == '.' || d[i + 1] == '\\')) {
      --wireLen;
      ++i;
    }
  }
  if (wireLen > kMaxNameWire) return &errNameTooLong;
  size_t i = begin;
  while (i < len) {
    if (!looked && compression != nullptr &&
        compressSuffix(d, i, len, out, compression, compressionOff)) {
      return nullptr;
    }
    looked = false;
    const size_t lengthByte = out.size();
    out.u8(0);
    size_t segLen = 0;
    bool ended = false;  // an unescaped dot closed the label
    while (i < len) {
      uint8_t c = d[i++];
      if (c == '.') {
        ended = true;
        break;
      }
      if (c == '\\' && i < len && (d[i] == '.' || d[i] == '\\')) c = d[i++];
      if (++segLen >= 64) return &errSegTooLong;
      out.u8(c);
    }
    if (!ended) return &errNonCanonicalName;  // the final dot was escaped
    if (segLen == 0) return &errZeroSegLen;
    out.setU8(lengthByte, static_cast<uint8_t>(segLen));
  }
  out.u8(0);
  return nullptr;
}

}  // namespace

namespace {

// Where the dots of a name's text are (bit i of `dots` for byte i) and
// whether it holds a backslash, over the first `len` bytes. markText reads
// the text in 16-byte blocks: the last block may reach past Length but stays
// inside the Name (Data's 255 bytes and the length byte), and the bits past
// `len` are cleared.
struct TextMarks {
  std::array<uint64_t, 4> dots{};
  bool escaped = false;
};

inline void markText(const uint8_t* d, size_t len, TextMarks& m) {
#if defined(__SSE2__)
  const __m128i dots = _mm_set1_epi8('.');
  const __m128i slashes = _mm_set1_epi8('\\');
  uint32_t slashBits = 0;
  for (size_t at = 0; at < len; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
    uint32_t dotBits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dots)));
    uint32_t sl = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slashes)));
    if (len - at < 16) {
      const uint32_t keep = (1u << (len - at)) - 1;
      dotBits &= keep;
      sl &= keep;
    }
    m.dots[at / 64] |= uint64_t{dotBits} << (at % 64);
    slashBits |= sl;
  }
  m.escaped = slashBits != 0;
#else
  for (size_t i = 0; i < len; ++i) {
    if (d[i] == '.') m.dots[i / 64] |= uint64_t{1} << (i % 64);
    if (d[i] == '\\') m.escaped = true;
  }
#endif
}

}  // namespace

const Error* packName(const Name& n, Writer& out, CompressionTable* compression,
                      size_t compressionOff) {
  const size_t len = n.Length;
  const uint8_t* d = n.Data.data();
  if (len == 0 || d[len - 1] != '.') return &errNonCanonicalName;
  if (len == 1 && d[0] == '.') {
    out.u8(0);
    return nullptr;
  }
  // Most names in a reply repeat one packed before (the question's, in
  // every answer): a whole name recorded in the table was checked when it
  // was first packed, and becomes a pointer straight away.
  if (compression != nullptr) {
    const int whole = compression->find(d, static_cast<uint8_t>(len));
    if (whole >= 0) {
      out.u16(static_cast<uint16_t>(0xC000 | whole));
      return nullptr;
    }
  }
  TextMarks marks;
  markText(d, len, marks);
  if (marks.escaped) {
    return packEscapedName(d, len, 0, false, out, compression, compressionOff);
  }
  // Without escapes the wire form is the text plus one leading length byte.
  if (len >= kMaxNameWire) return &errNameTooLong;

  // The label that starts at text offset s has its length byte at wire
  // offset s too (the dot before it turns into that byte), so every suffix's
  // offset is known before anything is written. Labels are checked and their
  // suffixes looked up in order; the first suffix found ends the name with a
  // pointer, and only the labels before it are written.
  const size_t base = out.size();
  std::array<uint8_t, 128> starts;  // NOLINT: the first `labels` are set
  size_t labels = 0;
  size_t begin = 0;
  int ptr = -1;
  for (size_t w = 0; w < marks.dots.size() && ptr < 0; ++w) {
    for (uint64_t bits = marks.dots[w]; bits != 0; bits &= bits - 1) {
      const size_t dot = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      const size_t segLen = dot - begin;
      if (segLen == 0) return &errZeroSegLen;
      if (compression != nullptr) {
        const auto suffixLen = static_cast<uint8_t>(len - begin);
        if (begin > 0) ptr = compression->find(d + begin, suffixLen);  // 0: looked up above
        if (ptr >= 0) break;
        if (base + begin <= kMaxPtrOffset) {
          compression->insert(d + begin, suffixLen,
                              static_cast<uint16_t>(base + begin - compressionOff));
        }
      }
      if (segLen >= 64) return &errSegTooLong;
      starts[labels++] = static_cast<uint8_t>(begin);
      begin = dot + 1;
    }
  }
  // Written: the text up to `begin` (where the pointer or the final zero
  // goes), shifted one byte right, with each label's length over the dot
  // before it.
  if (uint8_t* p = out.take(begin + (ptr >= 0 ? 2 : 1))) {
    if (begin > 0) std::memcpy(p + 1, d, begin - 1);
    for (size_t k = 0; k < labels; ++k) {
      const size_t next = k + 1 < labels ? starts[k + 1] : begin;
      p[starts[k]] = static_cast<uint8_t>(next - starts[k] - 1);
    }
    if (ptr >= 0) {
      Writer::store16(p + begin, static_cast<uint16_t>(0xC000 | ptr));
    } else {
      p[begin] = 0;
    }
  }
  return nullptr;
}

namespace {

// Appends the text of a label holding a dot or a backslash at data[total],
// each such byte behind a backslash so that the text never reads as other
// labels, then the separating dot; bytes past the Name's capacity are only
// counted. Returns the new text length. Kept out of line: the loop of
// unpackName stays small for the usual labels.
[[gnu::noinline]] size_t appendEscapedLabel(uint8_t* data, size_t total, const uint8_t* label,
                                            size_t c) {
  for (size_t j = 0; j < c; ++j) {
    if (label[j] == '.' || label[j] == '\\') {
      if (total < kMaxNameText) data[total] = '\\';
      ++total;
    }
    if (total < kMaxNameText) data[total] = label[j];
    ++total;
  }
  if (total < kMaxNameText) data[total] = '.';
  return total + 1;
}

}  // namespace

Error unpackName(Bytes msg, size_t off, bool allowCompression, Name& out, size_t& newOff) {
  size_t pos = off;
  size_t total = 0;    // bytes of text collected; only the first 255 are kept
  size_t escapes = 0;  // backslashes in the text: the wire form is total - escapes + 1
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
        const uint8_t* label = msg.data() + pos;
        pos += c;
        if (needsEscape(label, c, msg.data())) {
          const size_t before = total;
          total = appendEscapedLabel(data, total, label, c);
          escapes += total - before - c - 1;
        } else {
          if (total < kMaxNameText) {
            const size_t room = kMaxNameText - total;
            std::memcpy(data + total, label, std::min<size_t>(c, room));
            if (c < room) data[total + c] = '.';
          }
          total += c + 1;
        }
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
  } else if (total - escapes + 1 > kMaxNameWire) {
    return errCalcLen;
  }
  if (total > kMaxNameText) return errCalcLen;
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
