// Helpers for the codec's tests: building wire messages byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "library/dnsmessage/message.h"

namespace vantor::dnsmessage::testing {

using Bytes = std::vector<uint8_t>;

inline Name N(std::string_view s) { return *NewName(s); }

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// The 12-byte wire header.
inline Bytes header(uint16_t id, uint16_t bits, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
                    uint16_t ar = 0) {
  Bytes b;
  for (uint16_t v : {id, bits, qd, an, ns, ar}) put16(b, v);
  return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A message with one answer owned by the root: header, then the record with
// the given type, declared length and body bytes.
inline Bytes answerMsg(uint16_t type, uint16_t length, const Bytes& body) {
  Bytes b = header(1, 0x8000, 0, 1);
  b.push_back(0);  // root owner
  put16(b, type);
  put16(b, ClassINET);
  put32(b, 300);
  put16(b, length);
  return cat(b, body);
}

// A record of class INET with the given owner, body and TTL.
inline Resource rr(std::string_view owner, ResourceBody body, uint32_t ttl = 300) {
  Resource r;
  r.Header.Name = N(owner);
  r.Header.Class = ClassINET;
  r.Header.TTL = ttl;
  r.Body = std::move(body);
  return r;
}

inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vantor::dnsmessage::testing
