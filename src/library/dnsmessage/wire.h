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

// The output cursor of one AppendPack. The caller's buffer is sized once for
// the worst case of the whole message, so packers write without size checks;
// offsets (for pointers and the 16383-byte rule) count from the buffer start.
struct Writer {
  uint8_t* base;  // start of the caller's buffer
  uint8_t* w;     // next byte to write

  size_t size() const { return static_cast<size_t>(w - base); }
  void u8(uint8_t v) { *w++ = v; }
  void u16(uint16_t v) {
    w[0] = static_cast<uint8_t>(v >> 8);
    w[1] = static_cast<uint8_t>(v);
    w += 2;
  }
  void u32(uint32_t v) {
    w[0] = static_cast<uint8_t>(v >> 24);
    w[1] = static_cast<uint8_t>(v >> 16);
    w[2] = static_cast<uint8_t>(v >> 8);
    w[3] = static_cast<uint8_t>(v);
    w += 4;
  }
  void bytes(const void* p, size_t n) {
    if (n > 0) std::memcpy(w, p, n);
    w += n;
  }
};

// Upper bounds of packed sizes, used to size the buffer once. A name never
// takes more than its text plus one byte: each dot becomes a length byte, one
// length byte leads, an escape's backslash is dropped, and a pointer replaces
// at least two bytes of text.
inline size_t maxNameSize(const Name& n) { return size_t{n.Length} + 1; }
size_t maxBodySize(const ResourceBody& body);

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
      if (e.len == len && std::memcmp(e.p, p, len) == 0) return e.off;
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

// Resource header and body codec (resource.cpp).
Error unpackResourceHeader(Bytes msg, size_t& off, ResourceHeader& h);
Error unpackResourceBody(Bytes msg, size_t& off, const ResourceHeader& h, ResourceBody& body);
Error packResource(Resource& r, Writer& out, CompressionTable* compression, size_t compressionOff);

// Text helpers (text.cpp).
void appendDecimal(std::string& out, uint64_t v);
void appendSigned(std::string& out, int64_t v);
void appendEscaped(std::string& out, std::string_view s);           // printString
void appendByteList(std::string& out, const uint8_t* p, size_t n);  // printByteSlice
void appendNameGo(std::string& out, const Name& n);

}  // namespace vantor::dnsmessage::wire
