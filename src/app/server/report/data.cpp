#include "app/server/report/data.h"

#include <ctime>
#include <limits>

namespace vantor::report {
namespace {

// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr size_t kTimeLenV1 = 15;
constexpr size_t kTimeLenV2 = 16;
constexpr size_t kMsgRoom = 512;

int32_t localOffset(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getBE(std::span<const uint8_t> b, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[off + static_cast<size_t>(i)];
  return v;
}

}  // namespace

int32_t ZonedTime::OffsetAt() const {
  switch (zone) {
    case Zone::kUTC:
      return 0;
    case Zone::kFixed:
      return Offset;
    case Zone::kLocal:
      break;
  }
  auto secs = std::chrono::floor<std::chrono::seconds>(At.time_since_epoch()).count();
  return localOffset(secs);
}

Result<std::vector<uint8_t>> MarshalTime(const ZonedTime& t) {
  uint8_t version = 1;
  int16_t offsetMin = -1;  // UTC
  int8_t offsetSec = 0;
  if (t.zone != ZonedTime::Zone::kUTC) {
    int32_t offset = t.OffsetAt();
    if (offset % 60 != 0) {
      version = 2;
      offsetSec = static_cast<int8_t>(offset % 60);
    }
    offset /= 60;
    if (offset < -32768 || offset == -1 || offset > 32767) {
      return Error::New("unexpected zone offset");
    }
    offsetMin = static_cast<int16_t>(offset);
  }
  auto since = t.At.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::vector<uint8_t> out;
  out.reserve(kTimeLenV2);
  out.push_back(version);
  putBE(out, static_cast<uint64_t>(secs.count() + kUnixToInternal), 8);
  putBE(out, static_cast<uint64_t>(nanos), 4);
  putBE(out, static_cast<uint16_t>(offsetMin), 2);
  if (version == 2) out.push_back(static_cast<uint8_t>(offsetSec));
  return out;
}

Result<ZonedTime> UnmarshalTime(std::span<const uint8_t> b) {
  if (b.empty()) return Error::New("no data");
  if (b[0] != 1 && b[0] != 2) {
    return Error::New("unsupported version " + std::to_string(b[0]));
  }
  if (b.size() != (b[0] == 1 ? kTimeLenV1 : kTimeLenV2)) return Error::New("invalid length");
  auto internal = static_cast<int64_t>(getBE(b, 1, 8));
  auto nanos = static_cast<int64_t>(static_cast<int32_t>(getBE(b, 9, 4)));
  int32_t offset = static_cast<int16_t>(getBE(b, 13, 2)) * 60;
  if (b[0] == 2) offset += static_cast<int8_t>(b[15]);

  // The clock counts nanoseconds in 64 bits: about 292 years either side of
  // 1970. Later or earlier times cannot be held.
  constexpr int64_t kMaxUnix = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 3;
  if (internal < std::numeric_limits<int64_t>::min() + kUnixToInternal ||
      internal - kUnixToInternal > kMaxUnix || internal - kUnixToInternal < -kMaxUnix) {
    return Error::New("time out of range");
  }
  int64_t unix = internal - kUnixToInternal;
  ZonedTime t;
  t.At = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix) + std::chrono::nanoseconds(nanos)));
  if (offset == -60) {
    t.zone = ZonedTime::Zone::kUTC;
  } else if (offset == localOffset(unix)) {
    t.zone = ZonedTime::Zone::kLocal;
  } else {
    t.zone = ZonedTime::Zone::kFixed;
    t.Offset = offset;
  }
  return t;
}

Result<std::vector<uint8_t>> Data::Pack() const {
  auto tb = MarshalTime(Time);
  if (!tb.ok()) return Error::Wrap("time marshal failed: ", tb.error());
  if (!Msg) return Error::New("dns message is nil");
  std::vector<uint8_t> msg;
  msg.reserve(kMsgRoom);
  if (Error err = Msg->AppendPack(msg)) return Error::Wrap("dns msg failed: ", err);
  std::vector<uint8_t> out;
  out.reserve(1 + tb->size() + msg.size());
  out.push_back(static_cast<uint8_t>(tb->size()));
  out.insert(out.end(), tb->begin(), tb->end());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

Error Data::Unpack(std::span<const uint8_t> b) {
  if (b.empty()) return Error::New("report data unpack from nil bytes");
  size_t n = b[0];
  if (b.size() < 1 + n) return Error::New("report data shorter than its time form");
  auto t = UnmarshalTime(b.subspan(1, n));
  if (!t.ok()) return Error::Wrap("unmarshal time failed: ", t.error());
  Time = *t;
  if (!Msg) Msg = std::make_unique<dnsmessage::Message>();
  if (Error err = Msg->Unpack(b.subspan(1 + n))) {
    return Error::Wrap("unpack dns message failed:", err);
  }
  return {};
}

}  // namespace vantor::report
