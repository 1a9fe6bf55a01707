// The message header, questions, the section parser and whole-message
// Unpack / AppendPack.
#include "library/dnsmessage/message.h"

#include <algorithm>

#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {

const Error ErrNotStarted = Error::New("parsing/packing of this type isn't available yet");
const Error ErrSectionDone = Error::New("parsing/packing of this section has completed");

namespace wire {
const Error errBaseLen = Error::New("insufficient data for base length type");
const Error errCalcLen = Error::New("insufficient data for calculated length type");
const Error errReserved = Error::New("segment prefix is reserved");
const Error errTooManyPtr = Error::New("too many pointers (>10)");
const Error errInvalidPtr = Error::New("invalid pointer");
const Error errNilResouceBody = Error::New("nil resource body");
const Error errSegTooLong = Error::New("segment length too long");
const Error errZeroSegLen = Error::New("zero length segment");
const Error errResTooLong = Error::New("resource length too long");
const Error errTooManyQuestions = Error::New("too many Questions to pack (>65535)");
const Error errTooManyAnswers = Error::New("too many Answers to pack (>65535)");
const Error errTooManyAuthorities = Error::New("too many Authorities to pack (>65535)");
const Error errTooManyAdditionals = Error::New("too many Additionals to pack (>65535)");
const Error errNonCanonicalName =
    Error::New("name is not in canonical format (it must end with a .)");
const Error errStringTooLong = Error::New("character string exceeds maximum length (255)");
const Error errCompressedSRV = Error::New("compressed name in SRV resource data");
}  // namespace wire

namespace {

using wire::Buffer;
using wire::Bytes;

// Flag bits of the header's 16-bit flags word.
constexpr uint16_t kBitQR = 0x8000;
constexpr uint16_t kBitAA = 0x0400;
constexpr uint16_t kBitTC = 0x0200;
constexpr uint16_t kBitRD = 0x0100;
constexpr uint16_t kBitRA = 0x0080;
constexpr size_t kMaxCount = 65535;

// Section names used in error contexts ("unpacking Answer", "packing Answer").
constexpr const char* kUnpackingContext[] = {"",
                                             "unpacking header: ",
                                             "unpacking Question: ",
                                             "unpacking Answer: ",
                                             "unpacking Authority: ",
                                             "unpacking Additional: "};

}  // namespace

// ---------------------------------------------------------------------------
// Parser

Result<dnsmessage::Header> Parser::Start(std::span<const uint8_t> msg) {
  if (section_ != sectionNotStarted) *this = Parser();
  msg_ = msg;
  static const char* const kFields[] = {
      "id: ", "bits: ", "questions: ", "answers: ", "authorities: ", "additionals: "};
  uint16_t* fields[] = {&header_.id,      &header_.bits,        &header_.questions,
                        &header_.answers, &header_.authorities, &header_.additionals};
  size_t off = 0;
  for (size_t i = 0; i < 6; ++i) {
    if (Error err = wire::readUint16(msg, off, *fields[i])) {
      header_ = wireHeader();
      return Error::Wrap("unpacking header: ", Error::Wrap(kFields[i], err));
    }
  }
  off_ = off;
  section_ = sectionQuestions;
  const uint16_t bits = header_.bits;
  dnsmessage::Header h;
  h.ID = header_.id;
  h.Response = (bits & kBitQR) != 0;
  h.OpCode = static_cast<dnsmessage::OpCode>((bits >> 11) & 0xF);
  h.Authoritative = (bits & kBitAA) != 0;
  h.Truncated = (bits & kBitTC) != 0;
  h.RecursionDesired = (bits & kBitRD) != 0;
  h.RecursionAvailable = (bits & kBitRA) != 0;
  h.RCode = static_cast<dnsmessage::RCode>(bits & 0xF);
  return h;
}

uint16_t Parser::count(Section sec) const {
  switch (sec) {
    case sectionQuestions:
      return header_.questions;
    case sectionAnswers:
      return header_.answers;
    case sectionAuthorities:
      return header_.authorities;
    case sectionAdditionals:
      return header_.additionals;
    default:
      return 0;
  }
}

Error Parser::checkAdvance(Section sec) {
  if (section_ < sec) return ErrNotStarted;
  if (section_ > sec) return ErrSectionDone;
  if (index_ == count(sec)) {
    index_ = 0;
    section_ = static_cast<Section>(section_ + 1);
    return ErrSectionDone;
  }
  return {};
}

Error Parser::questionInto(dnsmessage::Question& q) {
  if (Error err = checkAdvance(sectionQuestions)) return err;
  size_t off = off_;
  if (Error err = wire::unpackName(msg_, off, true, q.Name, off)) {
    return Error::Wrap("unpacking Question.Name: ", err);
  }
  uint16_t v = 0;
  if (Error err = wire::readUint16(msg_, off, v)) {
    return Error::Wrap("unpacking Question.Type: ", err);
  }
  q.Type = static_cast<dnsmessage::Type>(v);
  if (Error err = wire::readUint16(msg_, off, v)) {
    return Error::Wrap("unpacking Question.Class: ", err);
  }
  q.Class = static_cast<dnsmessage::Class>(v);
  off_ = off;
  ++index_;
  return {};
}

Error Parser::resourceInto(Section sec, Resource& r) {
  if (Error err = checkAdvance(sec)) return err;
  size_t off = off_;
  if (Error err = wire::unpackResourceHeader(msg_, off, r.Header)) return err;
  off_ = off;
  if (Error err = wire::unpackResourceBody(msg_, off, r.Header, r.Body)) {
    return Error::Wrap(kUnpackingContext[sec], err);
  }
  off_ = off;
  ++index_;
  return {};
}

Result<dnsmessage::Question> Parser::Question() {
  dnsmessage::Question q;
  if (Error err = questionInto(q)) return err;
  return q;
}

Result<std::vector<dnsmessage::Question>> Parser::AllQuestions() {
  std::vector<dnsmessage::Question> qs;
  for (;;) {
    dnsmessage::Question q;
    Error err = questionInto(q);
    if (err == ErrSectionDone) return qs;
    if (err) return err;
    qs.push_back(q);
  }
}

Result<Resource> Parser::Answer() {
  Resource r;
  if (Error err = resourceInto(sectionAnswers, r)) return err;
  return r;
}
Result<Resource> Parser::Authority() {
  Resource r;
  if (Error err = resourceInto(sectionAuthorities, r)) return err;
  return r;
}
Result<Resource> Parser::Additional() {
  Resource r;
  if (Error err = resourceInto(sectionAdditionals, r)) return err;
  return r;
}

Result<std::vector<Resource>> Parser::allResources(Section sec, size_t reserveCap) {
  std::vector<Resource> rs;
  rs.reserve(std::min<size_t>(count(sec), reserveCap));
  for (;;) {
    Resource r;
    Error err = resourceInto(sec, r);
    if (err == ErrSectionDone) return rs;
    if (err) return err;
    rs.push_back(std::move(r));
  }
}

Result<std::vector<Resource>> Parser::AllAnswers() { return allResources(sectionAnswers, 20); }
Result<std::vector<Resource>> Parser::AllAuthorities() {
  return allResources(sectionAuthorities, 10);
}
Result<std::vector<Resource>> Parser::AllAdditionals() {
  return allResources(sectionAdditionals, 10);
}

// ---------------------------------------------------------------------------
// Message

namespace {

// Fills `list` in place from the parser's current section, as the All* reads
// do: the list holds the whole section on success and nothing on failure.
Error unpackResources(Parser& p, Parser::Section sec, std::vector<Resource>& list, size_t n,
                      size_t reserveCap) {
  list.clear();
  list.reserve(std::min(n, reserveCap));
  for (;;) {
    Resource& r = list.emplace_back();
    Error err = p.resourceInto(sec, r);
    if (err) {
      list.pop_back();
      if (err == ErrSectionDone) return {};
      list.clear();
      return err;
    }
  }
}

}  // namespace

Error Message::Unpack(std::span<const uint8_t> msg) {
  Parser p;
  Result<dnsmessage::Header> h = p.Start(msg);
  if (!h) {
    Header = dnsmessage::Header();
    return h.error();
  }
  Header = *h;

  Questions.clear();
  for (;;) {
    dnsmessage::Question& q = Questions.emplace_back();
    Error err = p.questionInto(q);
    if (err) {
      Questions.pop_back();
      if (err == ErrSectionDone) break;
      Questions.clear();
      return err;
    }
  }
  // The counts come from untrusted bytes, so reservations are capped.
  const auto counts = [&msg](size_t at) -> size_t { return msg[at] << 8 | msg[at + 1]; };
  if (Error err = unpackResources(p, Parser::sectionAnswers, Answers, counts(6), 20)) return err;
  if (Error err = unpackResources(p, Parser::sectionAuthorities, Authorities, counts(8), 10)) {
    return err;
  }
  return unpackResources(p, Parser::sectionAdditionals, Additionals, counts(10), 10);
}

Result<std::vector<uint8_t>> Message::Pack() {
  std::vector<uint8_t> b;
  b.reserve(512);
  if (Error err = AppendPack(b)) return err;
  return b;
}

Error Message::AppendPack(std::vector<uint8_t>& b) {
  if (Questions.size() > kMaxCount) return wire::errTooManyQuestions;
  if (Answers.size() > kMaxCount) return wire::errTooManyAnswers;
  if (Authorities.size() > kMaxCount) return wire::errTooManyAuthorities;
  if (Additionals.size() > kMaxCount) return wire::errTooManyAdditionals;

  const size_t compressionOff = b.size();
  uint16_t bits = static_cast<uint16_t>(static_cast<uint16_t>(Header.OpCode << 11) | Header.RCode);
  if (Header.RecursionAvailable) bits |= kBitRA;
  if (Header.RecursionDesired) bits |= kBitRD;
  if (Header.Truncated) bits |= kBitTC;
  if (Header.Authoritative) bits |= kBitAA;
  if (Header.Response) bits |= kBitQR;
  const uint16_t words[6] = {Header.ID,
                             bits,
                             static_cast<uint16_t>(Questions.size()),
                             static_cast<uint16_t>(Answers.size()),
                             static_cast<uint16_t>(Authorities.size()),
                             static_cast<uint16_t>(Additionals.size())};
  uint8_t head[12];
  for (size_t i = 0; i < 6; ++i) {
    head[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    head[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  wire::appendBytes(b, head, sizeof head);

  wire::CompressionTable compression;
  const auto fail = [&b, compressionOff](const char* context, const Error& err) {
    b.resize(compressionOff);
    return Error::Wrap(context, err);
  };
  for (const dnsmessage::Question& q : Questions) {
    if (Error err = wire::packName(q.Name, b, &compression, compressionOff)) {
      return fail("packing Question: ", Error::Wrap("Name: ", err));
    }
    wire::appendUint16(b, q.Type);
    wire::appendUint16(b, q.Class);
  }
  struct SectionToPack {
    std::vector<Resource>* list;
    const char* context;
  };
  const SectionToPack sections[] = {{&Answers, "packing Answer: "},
                                    {&Authorities, "packing Authority: "},
                                    {&Additionals, "packing Additional: "}};
  for (const SectionToPack& s : sections) {
    for (Resource& r : *s.list) {
      if (Error err = wire::packResource(r, b, &compression, compressionOff)) {
        return fail(s.context, err);
      }
    }
  }
  return {};
}

void Message::Reset() {
  Header = dnsmessage::Header();
  Questions.clear();
  Answers.clear();
  Authorities.clear();
  Additionals.clear();
}

}  // namespace vantor::dnsmessage
