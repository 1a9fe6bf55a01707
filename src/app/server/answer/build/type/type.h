// Builders: turn one stored record (`RecordInfo`, its data as text in `value`)
// into the body of an answer record of one type.
//
// Each builder writes the body into `*body` and returns success, or returns an
// error naming the whole stored value and leaves `*body` unspecified. An absent
// record (null) reads as all fields zero. Builders never log.
//
// Stored formats:
//   A          an IPv4 address in dotted-decimal form
//   AAAA       an IPv6 address in text form (an IPv4 tail allowed)
//   CNAME, NS  a host name, the final "." optional
//   MX         the mail host name; `priority` gives the preference
//   TXT        any bytes
//   SOA        "<primary ns>,<mailbox>", the final "." of each optional
//   SRV        "<priority> <weight> <port> <target>", single spaces; the
//              target's final "." optional
//   CAA        "<flags> <tag> <value>", single spaces; flags 0 to 255, a tag
//              of at most 255 bytes
//
// A value of the other address family (an IPv6 text for A, an IPv4 text for
// AAAA) does not build: answering it as some other address would be wrong.
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/server/pb/record/record.pb.h"
#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::answer::build::type {

Error BuildA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildAAAA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildCNAME(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildMX(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildNS(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildSOA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildSRV(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildTXT(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);
Error BuildCAA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body);

// Reads an SRV number: a trailing "." followed only by zeros is dropped, then
// the text is a signed 64-bit integer literal (decimal; 0x, 0o or a leading 0,
// 0b prefixes; single underscores between digits). Negative values fail; the
// result is the low 16 bits. The error is the cause text only.
Error ParseUint16(std::string_view text, uint16_t* out);

}  // namespace vantor::answer::build::type
