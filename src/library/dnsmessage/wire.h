// Internal pieces shared by the codec's source files: the fixed error values,
// bounded big-endian readers and writers, the name packer and unpacker and the
// per-message compression table. Not part of the public interface.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "library/dnsmessage/message.h"

namespace vantor::dnsmessage::wire {

// The codec's fixed error values. Each is created once; identity matters only
// for the two public sentinels, texts matter for all.
extern const Error errBaseLen;
extern const Error errCalcLen;
extern const Error errReserved;
extern const Error errTooManyPtr;
extern const Error errInvalidPtr;
extern const Error errNilResouceBody;
extern const Error errSegTooLong;
extern const Error errZeroSegLen;
extern const Error errResTooLong;
extern const Error errTooManyQuestions;
extern const Error errTooManyAnswers;
extern const Error errTooManyAuthorities;
extern const Error errTooManyAdditionals;
extern const Error errNonCanonicalName;
extern const Error errStringTooLong;
extern const Error errCompressedSRV;
extern const Error errNameTooLong;
extern const Error errCAAFlags;
extern const Error errCAATag;
extern const Error errPackOverflow;

using Bytes = std::span<const uint8_t>;
using Buffer = std::vector<uint8_t>;

// Readers: on success store the value and advance `off`; on failure leave
// both alone and return errBaseLen.
inline Error readUint16(Bytes msg, size_t& off, uint16_t& v) {
  if (off >= msg.size() || msg.size() - off < 2) return errBaseLen;
  v = static_cast<uint16_t>(msg[off] << 8 | msg[off + 1]);
  off += 2;
  return {};
}
inline Error readUint32(Bytes msg, size_t& off, uint32_t& v) {
  if (off >= msg.size() || msg.size() - off < 4) return errBaseLen;
  v = static_cast<uint32_t>(msg[off]) << 24 | static_cast<uint32_t>(msg[off + 1]) << 16 |
      static_cast<uint32_t>(msg[off + 2]) << 8 | static_cast<uint32_t>(msg[off + 3]);
  off += 4;
  return {};
}

// The output cursor of one message being packed into `n` bytes at `p`. Every
// write checks the room left first. A write that does not fit writes nothing,
// sets the sticky overflow flag and moves the cursor to the end, so every
// later write fails too: packers write without checks of their own and the
// flag is checked when the message is done. Offsets (for pointers and the
// 16383-byte rule) count from the start of the buffer the message ends up
// in, where p's first byte has offset `off`.
class Writer {
 public:
  Writer(uint8_t* p, size_t off, size_t n) : start_(p), w_(p), end_(p + n), startOff_(off) {}

  // Offset of the next byte to write.
  size_t size() const { return startOff_ + static_cast<size_t>(w_ - start_); }
  bool overflowed() const { return overflow_; }

  // The next n bytes, for the caller to fill; null (and nothing written)
  // when they do not fit. Lets a run of fixed fields pay one check.
  uint8_t* take(size_t n) {
    if (static_cast<size_t>(end_ - w_) < n) {
      overflow();
      return nullptr;
    }
    uint8_t* p = w_;
    w_ += n;
    return p;
  }
  void u8(uint8_t v) {
    if (uint8_t* p = take(1)) *p = v;
  }
  void u16(uint16_t v) {
    if (uint8_t* p = take(2)) store16(p, v);
  }
  void u32(uint32_t v) {
    if (uint8_t* p = take(4)) store32(p, v);
  }
  void bytes(const void* src, size_t n) {
    uint8_t* p = take(n);
    if (p != nullptr && n > 0) std::memcpy(p, src, n);
  }
  static void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static void store32(uint8_t* p, uint32_t v) {
    store16(p, static_cast<uint16_t>(v >> 16));
    store16(p + 2, static_cast<uint16_t>(v));
  }

  // Rewrite bytes written before at offset `at` (a length filled in once
  // known). After an overflow they may never have been written, and nothing
  // is. Requires: this writer wrote the bytes at `at`, or overflowed.
  void setU8(size_t at, uint8_t v) {
    if (!overflow_) start_[at - startOff_] = v;
  }
  void setU16(size_t at, uint16_t v) {
    if (!overflow_) store16(start_ + (at - startOff_), v);
  }

 private:
  [[gnu::cold, gnu::noinline]] void overflow() {
    overflow_ = true;
    w_ = end_;
  }

  uint8_t* start_;
  uint8_t* w_;  // next byte to write
  uint8_t* end_;
  size_t startOff_;
  bool overflow_ = false;
};

// Upper bounds of packed sizes, used to size the buffer once (a bound that
// fell short would fail the message with errPackOverflow). A name never takes
// more than its text plus one byte: each dot becomes a length byte, one length
// byte leads, an escape's backslash is dropped, and a pointer replaces at
// least two bytes of text.
inline size_t maxNameSize(const Name& n) { return size_t{n.Length} + 1; }
size_t maxBodySize(const ResourceBody& body);

// Whether the n bytes at a and b are equal. Suffixes are short, and a call
// to memcmp costs more than comparing them in place, eight bytes at a time
// (the last word overlapping the one before it).
inline bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  const auto load = [](const uint8_t* p, auto v) {
    std::memcpy(&v, p, sizeof(v));
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load(a + i, uint64_t{}) != load(b + i, uint64_t{})) return false;
    }
    return load(a + n - 8, uint64_t{}) == load(b + n - 8, uint64_t{});
  }
  if (n >= 4) {
    return load(a, uint32_t{}) == load(b, uint32_t{}) &&
           load(a + n - 4, uint32_t{}) == load(b + n - 4, uint32_t{});
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Suffix -> offset map of one message being packed. Suffixes are compared byte
// for byte (case-sensitive). Keys point into the names of the message being
// packed, which stay in place while it is packed. A usual reply records a
// handful of suffixes: those live in an inline array searched by length and
// bytes, with no hashing and no allocation. Past kInline entries a hashed,
// open-addressed table on the heap takes over, so large messages stay linear.
class CompressionTable {
 public:
  // Offset recorded for the suffix, or -1.
  int find(const uint8_t* p, uint8_t len) const {
    if (!big_.empty()) return findBig(p, len);
    for (size_t i = 0; i < n_; ++i) {
      const Entry& e = small_[i];
      if (e.len == len && sameBytes(e.p, p, len)) return e.off;
    }
    return -1;
  }
  // Records a suffix known to be absent.
  void insert(const uint8_t* p, uint8_t len, uint16_t off) {
    if (big_.empty() && n_ < kInline) {
      small_[n_++] = Entry{p, len, off};
      return;
    }
    insertBig(p, len, off);
  }

 private:
  struct Entry {
    const uint8_t* p;
    uint8_t len;  // 0 marks a free slot of the heap table
    uint16_t off;
  };
  static constexpr size_t kInline = 16;
  int findBig(const uint8_t* p, uint8_t len) const;
  void insertBig(const uint8_t* p, uint8_t len, uint16_t off);
  void place(const Entry& e);  // into big_, which has a free slot

  std::array<Entry, kInline> small_;  // first n_ used while big_ is empty
  size_t n_ = 0;
  std::vector<Entry> big_;  // power-of-two size, at most half full
};

// Writes the wire form of `n` (at most maxNameSize bytes), turning the text
// escapes \. and \\ back into the label bytes they stand for. Fails
// when the wire form is longer than 255 octets. With a table,
// suffixes are looked up and recorded (while the output is at most 16383
// bytes long); without one, the name is written uncompressed and nothing is
// recorded. On failure the cursor may have moved; the caller drops the output.
const Error* packName(const Name& n, Writer& out, CompressionTable* compression,
                      size_t compressionOff);

// Reads a name at `off`; on success sets `newOff` to the offset after it (after
// the first pointer when one was followed). A dot or a backslash inside a
// label gets a backslash in front of it in the text. Fails with errCalcLen
// when the wire form is longer than 255 octets or the text does not fit the
// Name. `out` holds garbage on failure.
Error unpackName(Bytes msg, size_t off, bool allowCompression, Name& out, size_t& newOff);

// Writes the header and the sections of `m`. Fails with the first record
// that cannot be packed, wrapped in its section's context, or with
// errPackOverflow when the output did not fit `out` (out's bytes are then
// garbage, but none past its end is touched). Writes each resource's body
// type and length back into its Header. Requires: no section holds more than
// 65535 entries. (message.cpp)
Error packMessage(Message& m, Writer& out, size_t compressionOff);

// Resource header and body codec (resource.cpp).
Error unpackResourceHeader(Bytes msg, size_t& off, ResourceHeader& h);
// An OPT record's options are read into `spareOptions` (when given), whose
// elements and capacity are reused; it is left empty.
Error unpackResourceBody(Bytes msg, size_t& off, const ResourceHeader& h, ResourceBody& body,
                         std::vector<Option>* spareOptions = nullptr);
Error packResource(Resource& r, Writer& out, CompressionTable* compression, size_t compressionOff);

// Text helpers (text.cpp).
void appendDecimal(std::string& out, uint64_t v);
void appendSigned(std::string& out, int64_t v);
void appendEscaped(std::string& out, std::string_view s);           // printString
void appendByteList(std::string& out, const uint8_t* p, size_t n);  // printByteSlice
void appendNameGo(std::string& out, const Name& n);

}  // namespace vantor::dnsmessage::wire
