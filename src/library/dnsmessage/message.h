// DNS messages in wire form (RFC 1035 section 4, with EDNS0 of RFC 6891).
//
// A `Message` is unpacked from received bytes and packed whole into a byte
// buffer; there is no incremental builder. `Parser` reads a message section by
// section. Names are fixed-capacity inline values (no allocation per name), and
// every name but an SRV target is compressed on packing.
//
// Errors: every failure is a returned `vantor::Error` whose text is a fixed
// codec text behind contexts joined by ": " (outermost first), for example
// "unpacking Answer: MX record: MX: invalid pointer". The fixed error values
// are shared immutable objects created once; contexts are built only on
// failure. `ErrNotStarted` and `ErrSectionDone` are compared by identity.
//
// Ownership: a `Message` owns all its data; `Unpack` copies everything it keeps,
// so the input may be reused as soon as it returns. A `Parser` borrows the
// bytes given to `Start` until the next `Start`.
//
// Thread-safety: a Message or Parser is used by one thread at a time; the text
// tables and error values may be used from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "library/error/error.h"

namespace vantor::dnsmessage {

// Resource record type (RR TYPE / QTYPE).
enum Type : uint16_t {
  TypeA = 1,
  TypeNS = 2,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypeWKS = 11,
  TypePTR = 12,
  TypeHINFO = 13,
  TypeMINFO = 14,
  TypeMX = 15,
  TypeTXT = 16,
  TypeAAAA = 28,
  TypeSRV = 33,
  TypeOPT = 41,
  TypeAXFR = 252,
  TypeALL = 255,
  TypeCAA = 257,
};

enum Class : uint16_t {
  ClassINET = 1,
  ClassCSNET = 2,
  ClassCHAOS = 3,
  ClassHESIOD = 4,
  ClassANY = 255,
};

// The 4-bit header response code (wider values only through EDNS0).
enum RCode : uint16_t {
  RCodeSuccess = 0,
  RCodeFormatError = 1,
  RCodeServerFailure = 2,
  RCodeNameError = 3,
  RCodeNotImplemented = 4,
  RCodeRefused = 5,
};

// Operation code; no named values.
enum OpCode : uint16_t {};

// String: the value's name ("TypeA"), or its decimal digits when it has none.
// GoString: "dnsmessage." + the name, or the bare decimal digits.
// The Type text is part of the cache-key scheme.
std::string String(Type t);
std::string GoString(Type t);
void AppendString(std::string& out, Type t);  // String, appended without allocating
std::string String(Class c);
std::string GoString(Class c);
std::string String(RCode r);
std::string GoString(RCode r);
std::string GoString(OpCode o);  // always decimal

// A domain name in presentation form, stored inline: labels separated by '.',
// ending with '.' (the root is "."). Label bytes are raw except two escapes: a
// dot inside a label is written "\." and a backslash "\\", so the text of
// one name never equals the text of another. Unpacking writes them and
// packing reads them back (a backslash before any other byte is a plain label
// byte). A name is at most 255 octets in wire form.
struct Name {
  // Only the first Length bytes are ever read, so a new name leaves Data as
  // it finds it: names sit in every record and question, and zero-filling
  // 255 bytes for each one made up a large part of decoding a query.
  Name() {}  // NOLINT: Data is deliberately left uninitialized

  std::array<uint8_t, 255> Data;
  uint8_t Length = 0;  // number of meaningful bytes of Data

  // The first Length bytes of Data, unchanged.
  std::string_view String() const {
    return std::string_view(reinterpret_cast<const char*>(Data.data()), Length);
  }
  // dnsmessage.MustNewName("<escaped text>")
  std::string GoString() const;
};

// Makes a Name from text without checking labels or the final dot (a name
// that is not canonical is refused when packed). Fails with "insufficient
// data for calculated length type" when the text is longer than 255 bytes.
Result<Name> NewName(std::string_view text);

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  dnsmessage::OpCode OpCode{};
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  dnsmessage::RCode RCode = RCodeSuccess;

  std::string GoString() const;
};

struct Question {
  dnsmessage::Name Name;
  dnsmessage::Type Type{};
  dnsmessage::Class Class{};

  std::string GoString() const;
};

struct ResourceHeader {
  dnsmessage::Name Name;
  dnsmessage::Type Type{};
  dnsmessage::Class Class{};  // for OPT: the sender's UDP payload size
  uint32_t TTL = 0;           // for OPT: extended RCode, version, DNSSEC-OK
  uint16_t Length = 0;        // RDATA length; set by packing

  std::string GoString() const;

  // Makes this the header of an EDNS0 OPT record: root owner, TypeOPT,
  // Class = payload size, TTL = upper 8 bits of the extended code, version 0,
  // DNSSEC-OK. Length is left as it was. Never fails.
  Error SetEDNS0(int udpPayloadLen, dnsmessage::RCode extRCode, bool dnssecOK);
  // True when DNSSEC-OK is set and the EDNS version is 0.
  bool DNSSECAllowed() const;
  // The full response code for the header's 4-bit `rcode` (version 0 only;
  // other versions return `rcode` unchanged).
  dnsmessage::RCode ExtendedRCode(dnsmessage::RCode rcode) const;
};

struct AResource {
  std::array<uint8_t, 4> A{};
};
struct AAAAResource {
  std::array<uint8_t, 16> AAAA{};
};
struct CNAMEResource {
  Name CNAME;
};
struct NSResource {
  Name NS;
};
struct PTRResource {
  Name PTR;
};
struct MXResource {
  uint16_t Pref = 0;
  Name MX;
};
struct SOAResource {
  Name NS;
  Name MBox;
  uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, MinTTL = 0;
};
struct TXTResource {
  std::vector<std::string> TXT;
};
// The target is never compressed and never serves as a compression target.
struct SRVResource {
  uint16_t Priority = 0, Weight = 0, Port = 0;
  Name Target;
};
// Packed only; a CAA record read from a message becomes an UnknownResource.
// Flags (0-255) and the tag length (1-255) are written as single bytes; other
// values fail to pack. Double quotes are removed from Value when packing.
struct CAAResource {
  int64_t Flags = 0;
  std::string Tag;
  std::string Value;
};
struct Option {
  uint16_t Code = 0;
  std::string Data;
};
struct OPTResource {
  std::vector<Option> Options;
};
struct UnknownResource {
  dnsmessage::Type Type{};
  std::string Data;
};

// The body of a record; monostate means "no body" (packing refuses it).
using ResourceBody = std::variant<std::monostate, AResource, NSResource, CNAMEResource, SOAResource,
                                  PTRResource, MXResource, TXTResource, AAAAResource, SRVResource,
                                  OPTResource, CAAResource, UnknownResource>;

// The record type a body packs as (an UnknownResource's own Type).
Type RealType(const ResourceBody& body);

// Text forms of the bodies (used in the access log).
std::string GoString(const ResourceBody& body);
std::string GoString(const Option& o);

struct Resource {
  // Member-wise: a value-initialized Resource (`emplace_back()`) would
  // otherwise be zero-filled whole, some 800 bytes, before its members are set.
  Resource() {}  // NOLINT

  ResourceHeader Header;
  ResourceBody Body;

  std::string GoString() const;
};

struct Message {
  dnsmessage::Header Header;
  std::vector<dnsmessage::Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  std::vector<Resource> Additionals;

  // Decodes `msg`. On failure the message keeps what was decoded before it:
  // the header once read, and every section list that completed; the failing
  // section is empty and later sections keep their previous content. Section
  // lists are filled in place, so a Message reused after Reset does not
  // allocate for a query with one question and no records. Bytes after the
  // last counted record are ignored.
  Error Unpack(std::span<const uint8_t> msg);
  // AppendPack onto a new buffer of capacity 512.
  Result<std::vector<uint8_t>> Pack();
  // Appends the wire form to `b`; the bytes already in `b` stay in front and
  // compression offsets count from the start of the message. On failure `b`
  // keeps its old size. Packing writes each resource's body type and body
  // length back into its Header.
  Error AppendPack(std::vector<uint8_t>& b);
  // Clears every field, keeping the lists' capacity.
  void Reset();

  std::string GoString() const;

 private:
  // Moves the option list of an OPT record in Additionals to spareOptions_.
  void keepOptions();

  // The option list of the previous message's OPT record, elements and all,
  // handed to the next OPT record decoded: a worker that reuses its Message
  // decodes queries with EDNS options without allocating. Only a small list
  // is kept (see keepOptions), so one large query does not pin its memory.
  std::vector<Option> spareOptions_;
};

// Sentinels recognised by identity (Error::Is or ==).
extern const Error ErrNotStarted;   // a section is read before the parser reached it
extern const Error ErrSectionDone;  // a section is read after its last entry

// Reads one message section by section: Start, then the questions, answers,
// authorities and additionals in order. The end of a section is reported once
// (ErrSectionDone) by the read that finds it exhausted, and only that read
// moves the parser on to the next section.
class Parser {
 public:
  // Reads the header; on failure returns the error and the parser is unusable
  // until the next Start. Starting again resets the parser.
  Result<dnsmessage::Header> Start(std::span<const uint8_t> msg);

  Result<dnsmessage::Question> Question();
  Result<std::vector<dnsmessage::Question>> AllQuestions();

  Result<Resource> Answer();
  Result<std::vector<Resource>> AllAnswers();
  Result<Resource> Authority();
  Result<std::vector<Resource>> AllAuthorities();
  Result<Resource> Additional();
  Result<std::vector<Resource>> AllAdditionals();

  // Section numbers (also the index of their names in error texts).
  enum Section : uint8_t {
    sectionNotStarted = 0,
    sectionHeader = 1,
    sectionQuestions = 2,
    sectionAnswers = 3,
    sectionAuthorities = 4,
    sectionAdditionals = 5,
    sectionDone = 6,
  };

 private:
  friend struct Message;

  // Reads the next entry at off_ into caller storage, with no section check;
  // on failure off_ and index_ stay and the entry holds garbage.
  Error readQuestion(dnsmessage::Question& q);
  Error readResource(Section sec, Resource& r);
  // Fills `list` with the rest of the current section `sec` and moves on to
  // the next section, as the All* reads do, but in place: the list keeps its
  // capacity and no end-of-section error is made. On failure the list is
  // empty.
  Error fillQuestions(std::vector<dnsmessage::Question>& list);
  Error fillResources(Section sec, std::vector<Resource>& list, size_t reserveCap);

  struct wireHeader {
    uint16_t id = 0, bits = 0, questions = 0, answers = 0, authorities = 0, additionals = 0;
  };
  Error checkAdvance(Section sec);
  uint16_t count(Section sec) const;
  Result<Resource> resource(Section sec);
  Result<std::vector<Resource>> allResources(Section sec, size_t reserveCap);

  std::span<const uint8_t> msg_;
  wireHeader header_;
  Section section_ = sectionNotStarted;
  size_t off_ = 0;
  uint16_t index_ = 0;
  std::vector<Option>* spareOptions_ = nullptr;  // see Message::spareOptions_
};

}  // namespace vantor::dnsmessage
