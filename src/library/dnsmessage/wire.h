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

inline void appendUint16(Buffer& b, uint16_t v) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  b.insert(b.end(), bytes, bytes + 2);
}
inline void appendUint32(Buffer& b, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  b.insert(b.end(), bytes, bytes + 4);
}
inline void appendBytes(Buffer& b, const void* p, size_t n) {
  const auto* u = static_cast<const uint8_t*>(p);
  b.insert(b.end(), u, u + n);
}

// Suffix -> offset map of one message being packed. Suffixes are compared byte
// for byte (case-sensitive). Keys point into the names of the message being
// packed, which stay in place while it is packed. Small messages use an inline
// array (no allocation); past kInline entries an open-addressed table on the
// heap takes over.
class CompressionTable {
 public:
  // Offset recorded for the suffix, or -1.
  int find(uint64_t hash, const uint8_t* p, uint8_t len) const;
  // Records a suffix known to be absent.
  void insert(uint64_t hash, const uint8_t* p, uint8_t len, uint16_t off);

 private:
  struct Entry {
    uint64_t hash;
    const uint8_t* p;
    uint8_t len;  // 0 marks a free slot of the heap table
    uint16_t off;
  };
  static constexpr size_t kInline = 24;
  void grow();

  std::array<Entry, kInline> small_;  // first n_ used while big_ is empty
  size_t n_ = 0;
  std::vector<Entry> big_;  // power-of-two size, at most half full
};

// Appends the wire form of `n`. With a table, suffixes are looked up and
// recorded (while the buffer is at most 16383 bytes long); without one, the
// name is written uncompressed and nothing is recorded.
Error packName(const Name& n, Buffer& msg, CompressionTable* compression, size_t compressionOff);

// Reads a name at `off`; on success sets `newOff` to the offset after it (after
// the first pointer when one was followed). `out` holds garbage on failure.
Error unpackName(Bytes msg, size_t off, bool allowCompression, Name& out, size_t& newOff);

// Resource header and body codec (resource.cpp).
Error unpackResourceHeader(Bytes msg, size_t& off, ResourceHeader& h);
Error unpackResourceBody(Bytes msg, size_t& off, const ResourceHeader& h, ResourceBody& body);
Error packResource(Resource& r, Buffer& msg, CompressionTable* compression, size_t compressionOff);

// Text helpers (text.cpp).
void appendDecimal(std::string& out, uint64_t v);
void appendSigned(std::string& out, int64_t v);
void appendEscaped(std::string& out, std::string_view s);           // printString
void appendByteList(std::string& out, const uint8_t* p, size_t n);  // printByteSlice
void appendNameGo(std::string& out, const Name& n);

}  // namespace vantor::dnsmessage::wire
