// The response writer: response code, packing, and the write of one reply.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "app/engine/internal.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::engine {

namespace {

// Packs the server-failure stand-in for a reply that could not be packed: the
// header (response flag, code 2) and the question section, or the header
// alone when the questions do not pack either. False when nothing packs.
bool packServerFailure(const dnsmessage::Message& m, std::vector<uint8_t>& buf) {
  dnsmessage::Message f;
  f.Header = m.Header;
  f.Header.Response = true;
  f.Header.RCode = dnsmessage::RCodeServerFailure;
  f.Questions = m.Questions;
  buf.clear();
  if (!f.AppendPack(buf)) return true;
  f.Questions.clear();
  buf.clear();
  return !f.AppendPack(buf);
}

Error writeError(int e) { return Error::New("write tcp: " + errnoText(e)); }

}  // namespace

ResponseWriter ResponseWriter::ForUDP(UDPReply* slot) {
  ResponseWriter w;
  w.udp_ = slot;
  return w;
}

ResponseWriter ResponseWriter::ForTCP(int fd, std::vector<uint8_t>* packBuf) {
  ResponseWriter w;
  w.tcp_ = fd;
  w.packBuf_ = packBuf;
  return w;
}

std::vector<uint8_t>& ResponseWriter::packBuffer() { return udp_ ? udp_->out : *packBuf_; }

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

  std::vector<uint8_t>& buf = packBuffer();
  buf.clear();
  if (buf.capacity() < kUDPBufSize) buf.reserve(kUDPBufSize);
  Outcome outcome = Outcome::Sent;
  if (Error perr = m.AppendPack(buf)) {
    log::Error("dns pack failed", {log::Err(perr)});
    if (!packServerFailure(m, buf)) return Outcome::NotSent;
    outcome = Outcome::Fallback;
  }
  if (auto n = Write(buf); !n.ok()) {
    log::Error("dns write failed", {log::Err(n.error())});
    return Outcome::NotSent;
  }
  return outcome;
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

  static const Error kTooLong = Error::New("tcp应答包长度超过" + std::to_string(kMaxTCPReply));
  if (b.size() > kMaxTCPReply) return kTooLong;
  const Clock::time_point deadline =
      writeDeadlineFunc ? writeDeadlineFunc() : defaultWriteDeadlineFunc();

  // The length and the message leave in one write; a short write (a full
  // send buffer) continues until the deadline.
  uint8_t hdr[2] = {static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
  iovec iov[2] = {{hdr, 2}, {const_cast<uint8_t*>(b.data()), b.size()}};
  size_t total = 2 + b.size(), sent = 0;
  while (sent < total) {
    msghdr mh{};
    iovec rest[2];
    int cnt = 0;
    size_t skip = sent;
    for (const iovec& v : iov) {
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      rest[cnt++] = iovec{static_cast<uint8_t*>(v.iov_base) + skip, v.iov_len - skip};
      skip = 0;
    }
    mh.msg_iov = rest;
    mh.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t k = ::sendmsg(tcp_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      sent += static_cast<size_t>(k);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return writeError(errno);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::New("write tcp: i/o timeout");
    pollfd pfd{tcp_, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT32_MAX))) < 0 && errno != EINTR) {
      return writeError(errno);
    }
  }
  return b.size();
}

}  // namespace vantor::engine
