// One reported query in full (`Data`): the message as answered and the time
// its request was received, with a stored binary form (Pack/Unpack). The
// reporter itself does not hold Data: it keeps only each query's record
// (records.h).
//
// Thread-safety: a Data is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::report {

// A point in time with the zone it was taken in.
struct ZonedTime {
  enum class Zone : uint8_t {
    kLocal,  // the process's local zone (offset looked up for At)
    kUTC,
    kFixed,  // a zone with the fixed offset `Offset`
  };
  std::chrono::system_clock::time_point At{};
  Zone zone = Zone::kLocal;
  int32_t Offset = 0;  // seconds east of UTC; used by kFixed only

  // Seconds east of UTC in effect at At.
  int32_t OffsetAt() const;
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The binary time form: version byte (1, or 2 when the zone offset has a
// seconds part), seconds since 0001-01-01T00:00:00Z (int64), nanoseconds
// (int32), zone offset in minutes (int16, -1 for UTC), and for version 2 the
// offset's remaining seconds (int8); all big-endian. 15 or 16 bytes.
// Error: "unexpected zone offset" when the offset has no such form.
Result<std::vector<uint8_t>> MarshalTime(const ZonedTime& t);
// Reverses MarshalTime. An offset equal to the local zone's at that instant
// comes back as kLocal. Errors name the fault (no data, unsupported version,
// invalid length, time out of range).
Result<ZonedTime> UnmarshalTime(std::span<const uint8_t> b);

struct Data {
  std::unique_ptr<dnsmessage::Message> Msg;
  ZonedTime Time;  // when the request was received

  // Stored form: one byte n, the n-byte time form, then Msg's wire form.
  // Errors: "time marshal failed: <cause>", "dns message is nil",
  // "dns msg failed: <cause>". Packing writes each answer's type and length
  // back into Msg, as packing a message always does.
  Result<std::vector<uint8_t>> Pack() const;
  // Fills this Data from the stored form, making Msg when it is absent.
  // Errors: "report data unpack from nil bytes" (empty input), "report data
  // shorter than its time form" (fewer than 1 + n bytes), "unmarshal time
  // failed: <cause>", "unpack dns message failed:<cause>".
  Error Unpack(std::span<const uint8_t> b);
};

}  // namespace vantor::report
