// The message header, questions, the section parser and whole-message
// Unpack / AppendPack.
#include "library/dnsmessage/message.h"

#include <algorithm>
#include <array>

#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {

// These two are compared by identity, so they must be returned as they are: another Error with the
// same text, or one wrapped in a context, would not match.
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
// The header stores each section's count in 16 bits; 65536 entries would be announced as 0.
const Error errTooManyQuestions = Error::New("too many Questions to pack (>65535)");
const Error errTooManyAnswers = Error::New("too many Answers to pack (>65535)");
const Error errTooManyAuthorities = Error::New("too many Authorities to pack (>65535)");
const Error errTooManyAdditionals = Error::New("too many Additionals to pack (>65535)");
const Error errNonCanonicalName =
    Error::New("name is not in canonical format (it must end with a .)");
const Error errStringTooLong = Error::New("character string exceeds maximum length (255)");
const Error errCompressedSRV = Error::New("compressed name in SRV resource data");
const Error errNameTooLong = Error::New("name exceeds maximum length (255 octets)");
const Error errCAAFlags = Error::New("CAA flags out of range (0-255)");
const Error errCAATag = Error::New("CAA tag length must be 1 to 255 bytes");
const Error errPackOverflow = Error::New("packed message overflows its buffer");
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
// The stack room AppendPack writes a message into first: every UDP reply
// fits it.
constexpr size_t kStackRoom = 1232;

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
  // A parser used before starts from fresh state, which also drops spareOptions_. Message::Unpack
  // sets that pointer on a new Parser, whose section_ is still sectionNotStarted, so it survives
  // this line.
  if (section_ != sectionNotStarted) *this = Parser();
  msg_ = msg;
  static const char* const kFields[] = {
      "id: ", "bits: ", "questions: ", "answers: ", "authorities: ", "additionals: "};
  // Both arrays follow the wire order, so one loop fills header_ and can name the field that
  // failed. A 5-byte message holds two whole fields and fails at i = 2, with "unpacking header:
  // questions: " before the cause.
  uint16_t* fields[] = {&header_.id,      &header_.bits,        &header_.questions,
                        &header_.answers, &header_.authorities, &header_.additionals};
  size_t off = 0;
  for (size_t i = 0; i < 6; ++i) {
    if (Error err = wire::readUint16(msg, off, *fields[i])) {
      // Counts already read are wiped, and section_ stays sectionNotStarted, so later reads return
      // ErrNotStarted.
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
  // With bits = 0x8583 the shift gives 16, as the response bit lands just above the opcode; the
  // mask drops it and leaves opcode 0.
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

// Gate for the one-by-one reads: an empty Error means an entry of `sec` comes next. With one
// question, the first Question call returns it and the second gets ErrSectionDone and opens the
// answers; Answer called between the two gets ErrNotStarted. A section without entries needs that
// closing read as well.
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

// Works on a copy of the offset and stores it only once name, type and class are read, so a
// failure leaves the parser at the start of the same question.
Error Parser::readQuestion(dnsmessage::Question& q) {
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

Error Parser::readResource(Section sec, Resource& r) {
  size_t off = off_;
  if (Error err = wire::unpackResourceHeader(msg_, off, r.Header)) return err;
  off_ = off;
  if (Error err = wire::unpackResourceBody(msg_, off, r.Header, r.Body, spareOptions_)) {
    return Error::Wrap(kUnpackingContext[sec], err);
  }
  off_ = off;
  ++index_;
  return {};
}

// Skips checkAdvance, so the questions must be the current section. Unpack ensures this by calling
// the fills in wire order right after Start.
Error Parser::fillQuestions(std::vector<dnsmessage::Question>& list) {
  list.clear();
  while (index_ < count(sectionQuestions)) {
    if (Error err = readQuestion(list.emplace_back())) {
      list.clear();
      return err;
    }
  }
  index_ = 0;
  section_ = sectionAnswers;
  return {};
}

Error Parser::fillResources(Section sec, std::vector<Resource>& list, size_t reserveCap) {
  list.clear();
  const uint16_t n = count(sec);
  // reserveCap bounds only this first allocation: with n = 65535 and a cap of 20, room for 20 is
  // reserved, and the list grows further only as records really decode.
  if (list.capacity() < n) list.reserve(std::min<size_t>(n, reserveCap));
  while (index_ < n) {
    if (Error err = readResource(sec, list.emplace_back())) {
      list.clear();
      return err;
    }
  }
  index_ = 0;
  section_ = static_cast<Section>(sec + 1);
  return {};
}

Result<dnsmessage::Question> Parser::Question() {
  if (Error err = checkAdvance(sectionQuestions)) return err;
  dnsmessage::Question q;
  if (Error err = readQuestion(q)) return err;
  return q;
}

// ErrSectionDone is the normal end here; another error discards the questions gathered so far.
// Called again after success, it returns an empty list.
Result<std::vector<dnsmessage::Question>> Parser::AllQuestions() {
  std::vector<dnsmessage::Question> qs;
  for (;;) {
    Result<dnsmessage::Question> q = Question();
    if (!q.ok()) {
      if (q.error() == ErrSectionDone) return qs;
      return q.error();
    }
    qs.push_back(*q);
  }
}

Result<Resource> Parser::Answer() { return resource(sectionAnswers); }
Result<Resource> Parser::Authority() { return resource(sectionAuthorities); }
Result<Resource> Parser::Additional() { return resource(sectionAdditionals); }

Result<Resource> Parser::resource(Section sec) {
  if (Error err = checkAdvance(sec)) return err;
  Resource r;
  if (Error err = readResource(sec, r)) return err;
  return r;
}

Result<std::vector<Resource>> Parser::allResources(Section sec, size_t reserveCap) {
  std::vector<Resource> rs;
  // Before Start the count is 0, so nothing is reserved and the first read reports ErrNotStarted.
  rs.reserve(std::min<size_t>(count(sec), reserveCap));
  for (;;) {
    Result<Resource> r = resource(sec);
    if (!r.ok()) {
      if (r.error() == ErrSectionDone) return rs;
      return r.error();
    }
    rs.push_back(std::move(*r));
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

Error Message::Unpack(std::span<const uint8_t> msg) {
  Parser p;
  p.spareOptions_ = &spareOptions_;
  Result<dnsmessage::Header> h = p.Start(msg);
  if (!h.ok()) {
    Header = dnsmessage::Header();
    return h.error();
  }
  Header = *h;

  // The counts come from untrusted bytes, so reservations are capped.
  if (Error err = p.fillQuestions(Questions)) return err;
  if (Error err = p.fillResources(Parser::sectionAnswers, Answers, 20)) return err;
  if (Error err = p.fillResources(Parser::sectionAuthorities, Authorities, 10)) return err;
  // Only now is the old Additionals section replaced (a failure before
  // leaves it as it was), so only now is its OPT record's list taken.
  keepOptions();
  return p.fillResources(Parser::sectionAdditionals, Additionals, 10);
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

  // A message that fits a UDP reply's bound is written on the stack, which
  // needs no zeroing, and then copied behind b's bytes. Only a larger one has
  // its worst case summed up, b grown to it and the message written again,
  // into b. Either way the writer never writes past the end of its bytes, so
  // a sum that fell short fails the message instead of corrupting memory.
  const size_t off = b.size();
  std::array<uint8_t, kStackRoom> room;  // NOLINT: filled before it is read
  wire::Writer out(room.data(), off, room.size());
  Error err = wire::packMessage(*this, out, off);
  if (!err) {
    // The writer's size includes the bytes already in b: with 2 bytes there and a 30-byte message,
    // out.size() is 32 and 30 bytes are copied.
    b.insert(b.end(), room.data(), room.data() + (out.size() - off));
    return {};
  }
  // Compared by identity, so packMessage must return errPackOverflow without a context. More room
  // would not cure other errors.
  if (err != wire::errPackOverflow) return err;
  // 12 bytes for the header; then 4 per question for type and class, and 10 per record for type,
  // class, TTL and length, besides names and bodies.
  size_t bound = 12;
  for (const dnsmessage::Question& q : Questions) bound += wire::maxNameSize(q.Name) + 4;
  for (const std::vector<Resource>* list : {&Answers, &Authorities, &Additionals}) {
    for (const Resource& r : *list) {
      bound += wire::maxNameSize(r.Header.Name) + 10 + wire::maxBodySize(r.Body);
    }
  }
  b.resize(off + bound);
  // Made after the resize, which may move b's storage.
  wire::Writer big(b.data() + off, off, bound);
  if (Error err = wire::packMessage(*this, big, off)) {
    b.resize(off);
    return err;
  }
  // big.size() counts from the start of b, so this drops only the unused tail of the worst case.
  b.resize(big.size());
  return {};
}

namespace wire {

// Writes header, questions and records in wire order with one compression table for all of them,
// so a record can point back to a name in the question. The table is new on each call, so a second
// pass does not see offsets from the first.
Error packMessage(Message& m, Writer& out, size_t compressionOff) {
  const dnsmessage::Header& h = m.Header;
  // A reply with opcode 0, RCodeNameError and RecursionDesired gives 3 | 0x0100 | 0x8000 = 0x8103.
  uint16_t bits = static_cast<uint16_t>(static_cast<uint16_t>(h.OpCode << 11) | h.RCode);
  if (h.RecursionAvailable) bits |= kBitRA;
  if (h.RecursionDesired) bits |= kBitRD;
  if (h.Truncated) bits |= kBitTC;
  if (h.Authoritative) bits |= kBitAA;
  if (h.Response) bits |= kBitQR;
  if (uint8_t* p = out.take(12)) {
    Writer::store16(p, h.ID);
    Writer::store16(p + 2, bits);
    Writer::store16(p + 4, static_cast<uint16_t>(m.Questions.size()));
    Writer::store16(p + 6, static_cast<uint16_t>(m.Answers.size()));
    Writer::store16(p + 8, static_cast<uint16_t>(m.Authorities.size()));
    Writer::store16(p + 10, static_cast<uint16_t>(m.Additionals.size()));
  }

  CompressionTable compression;
  for (const dnsmessage::Question& q : m.Questions) {
    if (const Error* err = packName(q.Name, out, &compression, compressionOff)) {
      return Error::Wrap("packing Question: ", Error::Wrap("Name: ", *err));
    }
    // Running out of room is not reported here: the fields are skipped, and the overflow check
    // after the next record or at the end returns the error.
    if (uint8_t* p = out.take(4)) {
      Writer::store16(p, q.Type);
      Writer::store16(p + 2, q.Class);
    }
  }
  struct SectionToPack {
    std::vector<Resource>* list;
    const char* context;
  };
  const SectionToPack sections[] = {{&m.Answers, "packing Answer: "},
                                    {&m.Authorities, "packing Authority: "},
                                    {&m.Additionals, "packing Additional: "}};
  for (const SectionToPack& s : sections) {
    for (Resource& r : *s.list) {
      if (Error err = packResource(r, out, &compression, compressionOff)) {
        return Error::Wrap(s.context, err);
      }
      // Past an overflow nothing more is written: stop early, as the caller
      // packs again with more room or gives up.
      if (out.overflowed()) return errPackOverflow;
    }
  }
  if (out.overflowed()) return errPackOverflow;
  return {};
}

}  // namespace wire

void Message::keepOptions() {
  // What a usual query carries fits: a cookie, a client subnet, padding.
  constexpr size_t kKeptOptions = 4;
  constexpr size_t kKeptOptionBytes = 512;
  for (Resource& r : Additionals) {
    auto* opt = std::get_if<OPTResource>(&r.Body);
    // A list is taken only if it brings more room than the spare one. From an empty spare, a list
    // of capacity 2 is taken, a later one of capacity 2 is not, and one of capacity 8 is over the
    // limit.
    if (opt == nullptr || opt->Options.capacity() <= spareOptions_.capacity() ||
        opt->Options.capacity() > kKeptOptions) {
      continue;
    }
    // Capacity is what stays allocated, so a single option with a large buffer rules out its whole
    // list.
    const bool small = std::all_of(opt->Options.begin(), opt->Options.end(), [](const Option& o) {
      return o.Data.capacity() <= kKeptOptionBytes;
    });
    // The move takes the record's options away, so this may run only when Additionals is about to
    // be cleared or refilled.
    if (small) spareOptions_ = std::move(opt->Options);
  }
}

void Message::Reset() {
  // Must come before Additionals.clear(), which destroys the OPT record and its list.
  keepOptions();
  Header = dnsmessage::Header();
  Questions.clear();
  Answers.clear();
  Authorities.clear();
  Additionals.clear();
}

}  // namespace vantor::dnsmessage
