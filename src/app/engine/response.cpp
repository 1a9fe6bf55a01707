// The response writer: response code, packing, the size bounds of a reply,
// and queueing its bytes for the listener that sends them.
#include <algorithm>
#include <string>

#include "app/engine/internal.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::engine {

namespace {

// How long a TCP reply may take to leave, from its first frame.
constexpr std::chrono::milliseconds kTCPWriteTimeout(500);

// Packs the server-failure stand-in for a reply that could not be packed
// after the first `base` bytes of `buf`: the header (response flag, code 2)
// and the question section, or the header alone when the questions do not
// pack either. False when nothing packs.
bool packServerFailure(const dnsmessage::Message& m, std::vector<uint8_t>& buf, size_t base) {
  dnsmessage::Message f;
  f.Header = m.Header;
  f.Header.Response = true;
  f.Header.RCode = dnsmessage::RCodeServerFailure;
  f.Questions = m.Questions;
  buf.resize(base);
  if (!f.AppendPack(buf)) return true;
  f.Questions.clear();
  buf.resize(base);
  return !f.AppendPack(buf);
}

// The first OPT record of the additional section, or null.
const dnsmessage::Resource* findOPT(const dnsmessage::Message& m) {
  for (const dnsmessage::Resource& r : m.Additionals) {
    if (r.Header.Type == dnsmessage::TypeOPT) return &r;
  }
  return nullptr;
}

// The largest UDP reply to `m`: kMinUDPReply without an OPT record, else the
// payload size it advertises within kMinUDPReply..kMaxUDPReply.
size_t udpLimit(const dnsmessage::Message& m) {
  const dnsmessage::Resource* opt = findOPT(m);
  if (opt == nullptr) return kMinUDPReply;
  return std::clamp<size_t>(static_cast<uint16_t>(opt->Header.Class), kMinUDPReply, kMaxUDPReply);
}

const Error& tooLongError() {
  static const Error kTooLong = Error::New("tcp应答包长度超过" + std::to_string(kMaxTCPReply));
  return kTooLong;
}

}  // namespace

ResponseWriter ResponseWriter::ForUDP(UDPReply* slot, bool slip, Counters* counters) {
  ResponseWriter w;
  w.udp_ = slot;
  w.slip_ = slip;
  w.counters_ = counters;
  return w;
}

ResponseWriter ResponseWriter::ForTCP(TCPReply* reply, const clock::Clock& clock) {
  ResponseWriter w;
  w.tcp_ = reply;
  w.clock_ = &clock;
  return w;
}

// Packs the truncated form of `m` after `base` bytes of `buf`: the header
// with TC set, the questions and the OPT record. When that is longer than
// `limit` (a query with large options or many questions), the OPT record is
// left out, then the questions. `m` is unchanged afterwards.
ResponseWriter::Outcome ResponseWriter::packTruncated(dnsmessage::Message& m,
                                                      std::vector<uint8_t>& buf, size_t base,
                                                      size_t limit) {
  dnsmessage::Message t;
  t.Header = m.Header;
  t.Header.Truncated = true;
  if (const dnsmessage::Resource* opt = findOPT(m)) t.Additionals.push_back(*opt);
  // The questions are lent to `t` rather than copied, and given back below.
  t.Questions.swap(m.Questions);
  auto fits = [&] {
    buf.resize(base);
    return !t.AppendPack(buf) && buf.size() - base <= limit;
  };
  bool ok = fits();
  if (!ok && !t.Additionals.empty()) {
    t.Additionals.clear();
    ok = fits();
  }
  t.Questions.swap(m.Questions);
  if (!ok) {
    buf.resize(base);
    if (t.AppendPack(buf)) return Outcome::NotSent;  // a bare header always packs
  }
  return Outcome::Truncated;
}

ResponseWriter::Outcome ResponseWriter::Response(dnsmessage::Message& m, const Error& err) {
  if (err) {
    // Only the outermost error decides: a derror wrapped inside another error
    // is an ordinary failure.
    if (auto* d = err.As<derror::Error>()) {
      m.Header.RCode = d->Code();
    } else {
      m.Header.RCode = dnsmessage::RCodeServerFailure;
    }
  }
  m.Header.Response = true;

  // UDP packs into the slot's buffer; TCP packs after the frames already
  // queued and a 2-byte gap for the length, so the frame needs no copy.
  std::vector<uint8_t>& buf = udp_ ? udp_->out : tcp_->out;
  const size_t base = udp_ ? 0 : buf.size() + 2;
  buf.resize(base);
  if (buf.capacity() < kMinUDPReply) buf.reserve(kMinUDPReply);

  Outcome outcome = Outcome::Sent;
  if (slip_) {
    outcome = packTruncated(m, buf, base, udpLimit(m));
  } else if (Error perr = m.AppendPack(buf)) {
    log::Limited(log::Level::Error, "dns pack failed", {log::Err(perr)});
    outcome = packServerFailure(m, buf, base) ? Outcome::Fallback : Outcome::NotSent;
  }
  if (outcome != Outcome::NotSent) {
    const size_t n = buf.size() - base;
    if (udp_) {
      // The bound is at least kMinUDPReply, so most replies skip looking for OPT.
      if (n > kMinUDPReply && !slip_) {
        const size_t limit = udpLimit(m);
        if (n > limit) {
          outcome = packTruncated(m, buf, base, limit);
          if (outcome == Outcome::Truncated && counters_) {
            counters_->Truncated.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    } else if (n > kMaxTCPReply) {
      log::Limited(log::Level::Error, "dns pack failed", {log::Err(tooLongError())});
      outcome = packServerFailure(m, buf, base) ? Outcome::Fallback : Outcome::NotSent;
    }
  }
  if (outcome == Outcome::NotSent) {
    buf.resize(udp_ ? 0 : base - 2);
    return outcome;
  }
  // The reply is already where the listener sends it from.
  if (udp_) {
    udp_->ready = true;
  } else {
    frameTCP(base - 2, buf.size() - base);
  }
  return outcome;
}

void ResponseWriter::frameTCP(size_t at, size_t len) {
  if (at == 0) tcp_->deadline = clock_->Now() + kTCPWriteTimeout;
  tcp_->out[at] = static_cast<uint8_t>(len >> 8);
  tcp_->out[at + 1] = static_cast<uint8_t>(len);
}

Result<size_t> ResponseWriter::Write(std::span<const uint8_t> b) {
  if (udp_) {
    std::vector<uint8_t>& out = udp_->out;
    if (b.data() == out.data() && b.size() <= out.size()) {
      out.resize(b.size());
    } else {
      std::vector<uint8_t> copy(b.begin(), b.end());
      out.swap(copy);
    }
    udp_->ready = true;
    return b.size();
  }

  if (b.size() > kMaxTCPReply) return tooLongError();
  std::vector<uint8_t>& out = tcp_->out;
  const size_t at = out.size();
  out.resize(at + 2);
  out.insert(out.end(), b.begin(), b.end());
  frameTCP(at, b.size());
  return b.size();
}

}  // namespace vantor::engine
