#include "app/server/pb/eventmsg/decode.h"

#include <cstdint>

namespace vantor::eventmsg {

const Error ErrInvalidWire = Error::New("proto: cannot parse invalid wire-format data");

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

bool readVarint(std::string_view& in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Wire type each known field must have; -1 for a field this message lacks.
int eventField(uint64_t num) {
  switch (num) {
    case 1:
      return kVarint;
    case 2:
    case 3:
      return kBytes;
    default:
      return -1;
  }
}
int recordField(uint64_t num) {
  switch (num) {
    case 1:
    case 2:
    case 3:
      return kBytes;
    case 4:
      return kVarint;
    default:
      return -1;
  }
}

// Walks one message level; `nested` checks the payload of a bytes field.
// Groups (wire types 3 and 4) of unknown fields cannot be skipped here; the
// walk stops at them and leaves their checking to the runtime's parser.
template <class FieldType, class Nested>
bool checkWire(std::string_view in, FieldType fieldType, Nested nested) {
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!readVarint(in, &tag)) return false;
    const uint64_t num = tag >> 3;
    const auto wt = static_cast<uint32_t>(tag & 7);
    const int want = fieldType(num);
    if (want >= 0 && static_cast<uint32_t>(want) != wt) return false;
    uint64_t v = 0;
    switch (wt) {
      case kVarint:
        if (!readVarint(in, &v)) return false;
        break;
      case kFixed64:
      case kFixed32: {
        const size_t n = wt == kFixed64 ? 8 : 4;
        if (in.size() < n) return false;
        in.remove_prefix(n);
        break;
      }
      case kBytes:
        if (!readVarint(in, &v) || v > in.size()) return false;
        if (!nested(num, in.substr(0, v))) return false;
        in.remove_prefix(v);
        break;
      default:
        return true;
    }
  }
  return true;
}

}  // namespace

Error Decode(std::string_view body, ::eventmsg::Event* ev) {
  ev->Clear();
  if (!ev->ParseFromArray(body.data(), static_cast<int>(body.size()))) return ErrInvalidWire;
  const bool ok = checkWire(body, eventField, [](uint64_t num, std::string_view payload) {
    if (num != 2) return true;
    return checkWire(payload, recordField, [](uint64_t, std::string_view) { return true; });
  });
  if (!ok) {
    ev->Clear();
    return ErrInvalidWire;
  }
  return Error();
}

}  // namespace vantor::eventmsg
