// Resource records: the record header, body decoding by type, body packing
// with the record length written back, and the EDNS0 helpers.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {

namespace wire {

namespace {

// Fixed-size byte fields (A, AAAA): fewer bytes left fails with errBaseLen.
template <size_t N>
Error readFixed(Bytes msg, size_t off, std::array<uint8_t, N>& out) {
  if (off >= msg.size() || msg.size() - off < N) return errBaseLen;
  std::memcpy(out.data(), msg.data() + off, N);
  return {};
}

Error unpackMX(Bytes msg, size_t off, MXResource& mx) {
  if (Error err = readUint16(msg, off, mx.Pref)) return Error::Wrap("Pref: ", err);
  if (Error err = unpackName(msg, off, true, mx.MX, off)) return Error::Wrap("MX: ", err);
  return {};
}

Error unpackSOA(Bytes msg, size_t off, SOAResource& soa) {
  if (Error err = unpackName(msg, off, true, soa.NS, off)) return Error::Wrap("NS: ", err);
  if (Error err = unpackName(msg, off, true, soa.MBox, off)) return Error::Wrap("MBox: ", err);
  struct Field {
    const char* context;
    uint32_t* value;
  };
  const Field fields[] = {{"Serial: ", &soa.Serial},
                          {"Refresh: ", &soa.Refresh},
                          {"Retry: ", &soa.Retry},
                          {"Expire: ", &soa.Expire},
                          {"MinTTL: ", &soa.MinTTL}};
  for (const Field& f : fields) {
    if (Error err = readUint32(msg, off, *f.value)) return Error::Wrap(f.context, err);
  }
  return {};
}

Error unpackSRV(Bytes msg, size_t off, SRVResource& srv) {
  if (Error err = readUint16(msg, off, srv.Priority)) return Error::Wrap("Priority: ", err);
  if (Error err = readUint16(msg, off, srv.Weight)) return Error::Wrap("Weight: ", err);
  if (Error err = readUint16(msg, off, srv.Port)) return Error::Wrap("Port: ", err);
  if (Error err = unpackName(msg, off, false, srv.Target, off)) {
    return Error::Wrap("Target: ", err);
  }
  return {};
}

// Character strings bounded by the declared length.
Error unpackTXT(Bytes msg, size_t off, uint16_t length, TXTResource& txt) {
  txt.TXT.reserve(1);
  size_t n = 0;
  while (n < length) {
    if (off >= msg.size()) return Error::Wrap("text: ", errBaseLen);
    const size_t l = msg[off];
    if (msg.size() - off - 1 < l) return Error::Wrap("text: ", errCalcLen);
    if (l + 1 > length - n) return errCalcLen;
    txt.TXT.emplace_back(reinterpret_cast<const char*>(msg.data() + off + 1), l);
    off += l + 1;
    n += l + 1;
  }
  return {};
}

// Options of the record's declared body. Every option must lie inside the
// declared length: reading option data past it would let each record of a few
// bytes copy up to 64 KiB of the rest of the message, so one large message
// could make the decoded copy (and the echoed reply) grow with the square of
// its size.
//
// The list may come with elements from an earlier record: they are
// overwritten in place, keeping their strings' capacity, and any left over
// are dropped at the end.
Error unpackOPT(Bytes msg, size_t off, uint16_t length, OPTResource& opt) {
  const size_t end = off + length;
  const Bytes body = msg.first(std::min(msg.size(), end));
  std::vector<Option>& list = opt.Options;
  size_t n = 0;
  while (off < end) {
    uint16_t code = 0;
    if (Error err = readUint16(body, off, code)) return Error::Wrap("Code: ", err);
    uint16_t l = 0;
    if (Error err = readUint16(body, off, l)) return Error::Wrap("Data: ", err);
    if (body.size() - off < l) return Error::Wrap("Data: ", errCalcLen);
    Option& o = n < list.size() ? list[n] : list.emplace_back();
    ++n;
    o.Code = code;
    o.Data.assign(reinterpret_cast<const char*>(body.data() + off), l);
    off += l;
  }
  list.resize(n);
  return {};
}

Error unpackUnknown(Bytes msg, size_t off, const ResourceHeader& h, UnknownResource& u) {
  if (off > msg.size() || msg.size() - off < h.Length) return errBaseLen;
  u.Type = h.Type;
  u.Data.assign(reinterpret_cast<const char*>(msg.data() + off), h.Length);
  return {};
}

// The decoder for `h.Type`; the returned context names the record kind.
Error decodeBody(Bytes msg, size_t off, const ResourceHeader& h, ResourceBody& body,
                 std::vector<Option>* spareOptions, const char*& kind) {
  switch (h.Type) {
    case TypeA:
      kind = "A record: ";
      return readFixed(msg, off, body.emplace<AResource>().A);
    case TypeNS:
      kind = "NS record: ";
      return unpackName(msg, off, true, body.emplace<NSResource>().NS, off);
    case TypeCNAME:
      kind = "CNAME record: ";
      return unpackName(msg, off, true, body.emplace<CNAMEResource>().CNAME, off);
    case TypeSOA:
      kind = "SOA record: ";
      return unpackSOA(msg, off, body.emplace<SOAResource>());
    case TypePTR:
      kind = "PTR record: ";
      return unpackName(msg, off, true, body.emplace<PTRResource>().PTR, off);
    case TypeMX:
      kind = "MX record: ";
      return unpackMX(msg, off, body.emplace<MXResource>());
    case TypeTXT:
      kind = "TXT record: ";
      return unpackTXT(msg, off, h.Length, body.emplace<TXTResource>());
    case TypeAAAA:
      kind = "AAAA record: ";
      return readFixed(msg, off, body.emplace<AAAAResource>().AAAA);
    case TypeSRV:
      kind = "SRV record: ";
      return unpackSRV(msg, off, body.emplace<SRVResource>());
    case TypeOPT: {
      kind = "OPT record: ";
      OPTResource& opt = body.emplace<OPTResource>();
      if (spareOptions != nullptr) opt.Options.swap(*spareOptions);
      return unpackOPT(msg, off, h.Length, opt);
    }
    default:
      kind = "Unknown record: ";
      return unpackUnknown(msg, off, h, body.emplace<UnknownResource>());
  }
}

// Body packers, writing straight into the message buffer.
struct BodyPacker {
  Writer& out;
  CompressionTable* compression;
  size_t compressionOff;

  Error operator()(const std::monostate&) const { return errNilResouceBody; }
  // packResource writes A and AAAA bodies itself; these two keep the
  // visitor whole, as std::visit needs every alternative.
  Error operator()(const AResource& a) const {
    out.bytes(a.A.data(), a.A.size());
    return {};
  }
  Error operator()(const AAAAResource& a) const {
    out.bytes(a.AAAA.data(), a.AAAA.size());
    return {};
  }
  Error operator()(const CNAMEResource& r) const { return name(r.CNAME); }
  Error operator()(const NSResource& r) const { return name(r.NS); }
  Error operator()(const PTRResource& r) const { return name(r.PTR); }
  Error operator()(const MXResource& r) const {
    out.u16(r.Pref);
    if (Error err = name(r.MX)) return Error::Wrap("MXResource.MX: ", err);
    return {};
  }
  Error operator()(const SOAResource& r) const {
    if (Error err = name(r.NS)) return Error::Wrap("SOAResource.NS: ", err);
    if (Error err = name(r.MBox)) return Error::Wrap("SOAResource.MBox: ", err);
    for (uint32_t v : {r.Serial, r.Refresh, r.Retry, r.Expire, r.MinTTL}) out.u32(v);
    return {};
  }
  Error operator()(const SRVResource& r) const {
    out.u16(r.Priority);
    out.u16(r.Weight);
    out.u16(r.Port);
    // RFC 2782: the target is never compressed, and later names must not
    // point into it.
    if (const Error* err = packName(r.Target, out, nullptr, compressionOff)) {
      return Error::Wrap("SRVResource.Target: ", *err);
    }
    return {};
  }
  Error operator()(const TXTResource& r) const {
    for (const std::string& s : r.TXT) {
      if (s.size() > 255) return errStringTooLong;
      out.u8(static_cast<uint8_t>(s.size()));
      out.bytes(s.data(), s.size());
    }
    return {};
  }
  Error operator()(const CAAResource& r) const {
    // RFC 8659: one flags byte, then a tag of 1 to 255 bytes behind its length.
    if (r.Flags < 0 || r.Flags > 255) return errCAAFlags;
    if (r.Tag.empty() || r.Tag.size() > 255) return errCAATag;
    out.u8(static_cast<uint8_t>(r.Flags));
    out.u8(static_cast<uint8_t>(r.Tag.size()));
    out.bytes(r.Tag.data(), r.Tag.size());
    for (char c : r.Value) {
      if (c != '"') out.u8(static_cast<uint8_t>(c));
    }
    return {};
  }
  Error operator()(const OPTResource& r) const {
    for (const Option& o : r.Options) {
      out.u16(o.Code);
      out.u16(static_cast<uint16_t>(o.Data.size()));
      out.bytes(o.Data.data(), o.Data.size());
    }
    return {};
  }
  Error operator()(const UnknownResource& r) const {
    out.bytes(r.Data.data(), r.Data.size());
    return {};
  }

  Error name(const Name& n) const {
    const Error* err = packName(n, out, compression, compressionOff);
    return err != nullptr ? *err : Error();
  }
};

// Worst-case sizes of the bodies, matching the packers above.
struct BodyBound {
  size_t operator()(const std::monostate&) const { return 0; }
  size_t operator()(const AResource&) const { return 4; }
  size_t operator()(const AAAAResource&) const { return 16; }
  size_t operator()(const CNAMEResource& r) const { return maxNameSize(r.CNAME); }
  size_t operator()(const NSResource& r) const { return maxNameSize(r.NS); }
  size_t operator()(const PTRResource& r) const { return maxNameSize(r.PTR); }
  size_t operator()(const MXResource& r) const { return 2 + maxNameSize(r.MX); }
  size_t operator()(const SOAResource& r) const {
    return maxNameSize(r.NS) + maxNameSize(r.MBox) + 20;
  }
  size_t operator()(const SRVResource& r) const { return 6 + maxNameSize(r.Target); }
  size_t operator()(const TXTResource& r) const {
    size_t n = 0;
    for (const std::string& s : r.TXT) n += 1 + s.size();
    return n;
  }
  size_t operator()(const CAAResource& r) const { return 2 + r.Tag.size() + r.Value.size(); }
  size_t operator()(const OPTResource& r) const {
    size_t n = 0;
    for (const Option& o : r.Options) n += 4 + o.Data.size();
    return n;
  }
  size_t operator()(const UnknownResource& r) const { return r.Data.size(); }
};

}  // namespace

Error unpackResourceHeader(Bytes msg, size_t& off, ResourceHeader& h) {
  size_t o = off;
  if (Error err = unpackName(msg, o, true, h.Name, o)) return Error::Wrap("Name: ", err);
  uint16_t v = 0;
  if (Error err = readUint16(msg, o, v)) return Error::Wrap("Type: ", err);
  h.Type = static_cast<Type>(v);
  if (Error err = readUint16(msg, o, v)) return Error::Wrap("Class: ", err);
  h.Class = static_cast<Class>(v);
  if (Error err = readUint32(msg, o, h.TTL)) return Error::Wrap("TTL: ", err);
  if (Error err = readUint16(msg, o, h.Length)) return Error::Wrap("Length: ", err);
  off = o;
  return {};
}

Error unpackResourceBody(Bytes msg, size_t& off, const ResourceHeader& h, ResourceBody& body,
                         std::vector<Option>* spareOptions) {
  const char* kind = "";
  if (Error err = decodeBody(msg, off, h, body, spareOptions, kind)) {
    body = std::monostate();
    return Error::Wrap(kind, err);
  }
  // Reading resumes at the declared end, whatever the decoder consumed.
  off += h.Length;
  return {};
}

size_t maxBodySize(const ResourceBody& body) { return std::visit(BodyBound{}, body); }

namespace {

// A record's type, class, TTL and length, 10 bytes at `p`.
void storeFixedFields(uint8_t* p, const ResourceHeader& h) {
  Writer::store16(p, h.Type);
  Writer::store16(p + 2, h.Class);
  Writer::store32(p + 4, h.TTL);
  Writer::store16(p + 8, h.Length);
}

// A body of a fixed size (A, AAAA: most of every answer) goes out with the
// fixed fields in one write, its length known before it is written.
template <size_t N>
void packFixedBody(ResourceHeader& h, const std::array<uint8_t, N>& body, Writer& out) {
  static_assert(N <= 0xFFFF);
  h.Length = static_cast<uint16_t>(N);
  if (uint8_t* p = out.take(10 + N)) {
    storeFixedFields(p, h);
    std::memcpy(p + 10, body.data(), N);
  }
}

}  // namespace

Error packResource(Resource& r, Writer& out, CompressionTable* compression, size_t compressionOff) {
  if (std::holds_alternative<std::monostate>(r.Body)) return errNilResouceBody;
  r.Header.Type = RealType(r.Body);
  if (const Error* err = packName(r.Header.Name, out, compression, compressionOff)) {
    return Error::Wrap("ResourceHeader: ", Error::Wrap("Name: ", *err));
  }
  if (const auto* a = std::get_if<AResource>(&r.Body)) {
    packFixedBody(r.Header, a->A, out);
    return {};
  }
  if (const auto* a = std::get_if<AAAAResource>(&r.Body)) {
    packFixedBody(r.Header, a->AAAA, out);
    return {};
  }
  // Any other body: the length field is written once the body's size is known.
  if (uint8_t* p = out.take(10)) storeFixedFields(p, r.Header);
  const size_t bodyStart = out.size();
  const size_t lengthField = bodyStart - 2;
  if (Error err = std::visit(BodyPacker{out, compression, compressionOff}, r.Body)) {
    return Error::Wrap("content: ", err);
  }
  if (out.overflowed()) return {};  // the length is unknown; the message fails when done
  const size_t length = out.size() - bodyStart;
  if (length > 0xFFFF) return errResTooLong;
  out.setU16(lengthField, static_cast<uint16_t>(length));
  r.Header.Length = static_cast<uint16_t>(length);
  return {};
}

}  // namespace wire

Type RealType(const ResourceBody& body) {
  // Indexed by the variant's alternatives, in their order.
  static constexpr Type kTypes[] = {Type{},  TypeA,    TypeNS,  TypeCNAME, TypeSOA, TypePTR, TypeMX,
                                    TypeTXT, TypeAAAA, TypeSRV, TypeOPT,   TypeCAA, Type{}};
  static_assert(std::size(kTypes) == std::variant_size_v<ResourceBody>);
  if (const auto* u = std::get_if<UnknownResource>(&body)) return u->Type;
  return kTypes[body.index()];
}

Error ResourceHeader::SetEDNS0(int udpPayloadLen, dnsmessage::RCode extRCode, bool dnssecOK) {
  Name = dnsmessage::Name();
  Name.Data[0] = '.';
  Name.Length = 1;
  Type = TypeOPT;
  Class = static_cast<dnsmessage::Class>(static_cast<uint16_t>(udpPayloadLen));
  TTL = static_cast<uint32_t>(extRCode >> 4) << 24;
  if (dnssecOK) TTL |= 0x00008000;
  return {};
}

bool ResourceHeader::DNSSECAllowed() const { return (TTL & 0x00FF8000) == 0x00008000; }

dnsmessage::RCode ResourceHeader::ExtendedRCode(dnsmessage::RCode rcode) const {
  if ((TTL & 0x00FF0000) == 0) {
    return static_cast<dnsmessage::RCode>((TTL >> 24) << 4 | rcode);
  }
  return rcode;
}

}  // namespace vantor::dnsmessage
