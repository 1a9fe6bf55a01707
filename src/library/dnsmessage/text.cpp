// Text forms: enumeration names, and the GoString forms of names, headers,
// questions, records and messages printed by the access log and tests.
#include <charconv>

#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {

namespace {

// The name tables; null for values without a name.
constexpr const char* typeName(Type t) {
  // The cases return string literals, so the pointer stays valid for the whole run and callers can
  // use it without copying. A new type constant needs a case here, or it prints as a bare number.
  switch (t) {
    case TypeA:
      return "TypeA";
    case TypeNS:
      return "TypeNS";
    case TypeCNAME:
      return "TypeCNAME";
    case TypeSOA:
      return "TypeSOA";
    case TypeWKS:
      return "TypeWKS";
    case TypePTR:
      return "TypePTR";
    case TypeHINFO:
      return "TypeHINFO";
    case TypeMINFO:
      return "TypeMINFO";
    case TypeMX:
      return "TypeMX";
    case TypeTXT:
      return "TypeTXT";
    case TypeAAAA:
      return "TypeAAAA";
    case TypeSRV:
      return "TypeSRV";
    case TypeOPT:
      return "TypeOPT";
    case TypeAXFR:
      return "TypeAXFR";
    case TypeALL:
      return "TypeALL";
    case TypeCAA:
      return "TypeCAA";
  }
  return nullptr;
}

constexpr const char* className(Class c) {
  switch (c) {
    case ClassINET:
      return "ClassINET";
    case ClassCSNET:
      return "ClassCSNET";
    case ClassCHAOS:
      return "ClassCHAOS";
    case ClassHESIOD:
      return "ClassHESIOD";
    case ClassANY:
      return "ClassANY";
  }
  return nullptr;
}

constexpr const char* rcodeName(RCode r) {
  switch (r) {
    case RCodeSuccess:
      return "RCodeSuccess";
    case RCodeFormatError:
      return "RCodeFormatError";
    case RCodeServerFailure:
      return "RCodeServerFailure";
    case RCodeNameError:
      return "RCodeNameError";
    case RCodeNotImplemented:
      return "RCodeNotImplemented";
    case RCodeRefused:
      return "RCodeRefused";
  }
  // Callers take null as the signal to print the decimal value, so an unlisted code still gives
  // readable output instead of an error.
  return nullptr;
}

// Gives the bare name, or the number when the table has none: TypeMX becomes "TypeMX" and type 999
// becomes "999".
std::string plain(const char* name, uint16_t v) {
  if (name != nullptr) return name;
  std::string s;
  wire::appendDecimal(s, v);
  return s;
}

// The package prefix goes on names only. TypeMX becomes "dnsmessage.TypeMX", while type 999 stays
// "999", since a number needs no qualifier.
std::string prefixed(const char* name, uint16_t v) {
  if (name != nullptr) return std::string("dnsmessage.") + name;
  std::string s;
  wire::appendDecimal(s, v);
  return s;
}

void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Type and Length are printed as stored in the header, not worked out from the body. Packing
// writes both back, so the same record can print differently before and after it is packed.
void appendHeaderGo(std::string& out, const ResourceHeader& h) {
  out += "dnsmessage.ResourceHeader{Name: ";
  wire::appendNameGo(out, h.Name);
  out += ", Type: ";
  out += GoString(h.Type);
  out += ", Class: ";
  out += GoString(h.Class);
  out += ", TTL: ";
  wire::appendDecimal(out, h.TTL);
  out += ", Length: ";
  wire::appendDecimal(out, h.Length);
  out += "}";
}

void appendOptionGo(std::string& out, const Option& o) {
  out += "dnsmessage.Option{Code: ";
  wire::appendDecimal(out, o.Code);
  out += ", Data: []byte{";
  // The bytes are viewed as unsigned, so 0xFF prints as 255 and not as a negative number.
  wire::appendByteList(out, reinterpret_cast<const uint8_t*>(o.Data.data()), o.Data.size());
  out += "}}";
}

// Visitor for std::visit that appends the form of whichever body the variant holds. It keeps a
// reference, so the target string must outlive it. An alternative added to ResourceBody needs an
// overload that accepts it, or the visits stop compiling.
struct BodyText {
  std::string& out;

  // The field text carries everything up to the value: the opening type name for a first field,
  // the leading comma for later ones. The closing brace is left to the caller.
  void name(const char* field, const Name& n) const {
    out += field;
    wire::appendNameGo(out, n);
  }
  // Meant for unsigned fields. Widening a negative value to uint64_t would print a huge number,
  // which is why appendSigned exists beside it.
  void number(const char* field, uint64_t v) const {
    out += field;
    wire::appendDecimal(out, v);
  }

  void operator()(const std::monostate&) const { out += "nil"; }
  void operator()(const AResource& r) const {
    out += "dnsmessage.AResource{A: [4]byte{";
    wire::appendByteList(out, r.A.data(), r.A.size());
    out += "}}";
  }
  void operator()(const AAAAResource& r) const {
    out += "dnsmessage.AAAAResource{AAAA: [16]byte{";
    wire::appendByteList(out, r.AAAA.data(), r.AAAA.size());
    out += "}}";
  }
  void operator()(const CNAMEResource& r) const {
    name("dnsmessage.CNAMEResource{CNAME: ", r.CNAME);
    out += "}";
  }
  void operator()(const NSResource& r) const {
    name("dnsmessage.NSResource{NS: ", r.NS);
    out += "}";
  }
  void operator()(const PTRResource& r) const {
    name("dnsmessage.PTRResource{PTR: ", r.PTR);
    out += "}";
  }
  void operator()(const MXResource& r) const {
    number("dnsmessage.MXResource{Pref: ", r.Pref);
    name(", MX: ", r.MX);
    out += "}";
  }
  void operator()(const SOAResource& r) const {
    name("dnsmessage.SOAResource{NS: ", r.NS);
    name(", MBox: ", r.MBox);
    number(", Serial: ", r.Serial);
    number(", Refresh: ", r.Refresh);
    number(", Retry: ", r.Retry);
    number(", Expire: ", r.Expire);
    number(", MinTTL: ", r.MinTTL);
    out += "}";
  }
  void operator()(const SRVResource& r) const {
    number("dnsmessage.SRVResource{Priority: ", r.Priority);
    number(", Weight: ", r.Weight);
    number(", Port: ", r.Port);
    name(", Target: ", r.Target);
    out += "}";
  }
  void operator()(const TXTResource& r) const {
    out += "dnsmessage.TXTResource{TXT: []string{";
    for (size_t i = 0; i < r.TXT.size(); ++i) {
      if (i > 0) out += ", ";
      out += '"';
      // A quote or backslash inside the string comes out as \x22 or \x5c, so the data cannot close
      // the surrounding quotes early.
      wire::appendEscaped(out, r.TXT[i]);
      out += '"';
    }
    out += "}}";
  }
  void operator()(const CAAResource& r) const {
    out += "dnsmessage.CAAResource{Flags:";
    wire::appendSigned(out, r.Flags);
    out += ",Tag:";
    out += r.Tag;
    out += ",Value:";
    out += r.Value;
    out += "}";
  }
  void operator()(const OPTResource& r) const {
    out += "dnsmessage.OPTResource{Options: []dnsmessage.Option{";
    for (size_t i = 0; i < r.Options.size(); ++i) {
      if (i > 0) out += ", ";
      appendOptionGo(out, r.Options[i]);
    }
    out += "}}";
  }
  void operator()(const UnknownResource& r) const {
    out += "dnsmessage.UnknownResource{Type: ";
    out += GoString(r.Type);
    out += ", Data: []byte{";
    wire::appendByteList(out, reinterpret_cast<const uint8_t*>(r.Data.data()), r.Data.size());
    out += "}}";
  }
};

void appendResourceGo(std::string& out, const Resource& r) {
  out += "dnsmessage.Resource{Header: ";
  appendHeaderGo(out, r.Header);
  // The ampersand is written before the visit, whatever the body holds, so a record with an empty
  // body prints "Body: &nil".
  out += ", Body: &";
  std::visit(BodyText{out}, r.Body);
  out += "}";
}

void appendQuestionGo(std::string& out, const Question& q) {
  out += "dnsmessage.Question{Name: ";
  wire::appendNameGo(out, q.Name);
  out += ", Type: ";
  out += GoString(q.Type);
  out += ", Class: ";
  out += GoString(q.Class);
  out += "}";
}

// Used for all three record sections. The separator goes before every entry but the first, so an
// empty section adds nothing between its braces.
void appendResourcesGo(std::string& out, const std::vector<Resource>& rs) {
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i > 0) out += ", ";
    appendResourceGo(out, rs[i]);
  }
}

}  // namespace

namespace wire {

// The largest uint64_t has 20 digits, so the conversion always fits the buffer and its error code
// needs no check. to_chars writes no terminator, so the end comes from res.ptr.
void appendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The longest case is the smallest int64_t, 19 digits and a minus sign, which also fits.
void appendSigned(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The two writers below size the output once for the worst case and write
// into it directly, since access lines print many names and byte runs.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  // Worst case: every byte becomes the four characters \xHH.
  out.resize(start + 4 * s.size());
  char* w = out.data() + start;
  for (char ch : s) {
    // Must be unsigned: a negative char would give a negative index into kHex. Byte 0xE9 gives the
    // digits 'e' and '9'.
    const auto c = static_cast<uint8_t>(ch);
    if (c == '.' || c == '-' || c == ' ' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9')) {
      *w++ = ch;
    } else {
      *w++ = '\\';
      *w++ = 'x';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0xF];
    }
  }
  // Trims to what was written. The four bytes "a b\n" reserve 16 characters and use 7: three kept
  // as they are and four for \x0a.
  out.resize(static_cast<size_t>(w - out.data()));
}

void appendByteList(std::string& out, const uint8_t* p, size_t n) {
  const size_t start = out.size();
  out.resize(start + 5 * n);  // "255, " per byte at most
  char* w = out.data() + start;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      *w++ = ',';
      *w++ = ' ';
    }
    unsigned v = p[i];
    if (v >= 100) {
      *w++ = static_cast<char>('0' + v / 100);
      // In this branch the tens digit is written even when it is zero: 205 gives '2', leaves 5,
      // then writes '0' and '5'. Without that it would print as 25.
      v %= 100;
      *w++ = static_cast<char>('0' + v / 10);
    } else if (v >= 10) {
      *w++ = static_cast<char>('0' + v / 10);
    }
    *w++ = static_cast<char>('0' + v % 10);
  }
  // With n at zero the loop never reads p and this restores the original length. Otherwise at
  // least two characters are trimmed, as the first byte has no separator.
  out.resize(static_cast<size_t>(w - out.data()));
}

// Escaping works on the text form, so a backslash in it is itself escaped: the text a\.b prints as
// a\x5c.b.
void appendNameGo(std::string& out, const Name& n) {
  out += "dnsmessage.MustNewName(\"";
  appendEscaped(out, n.String());
  out += "\")";
}

}  // namespace wire

std::string String(Type t) { return plain(typeName(t), t); }
std::string GoString(Type t) { return prefixed(typeName(t), t); }
// Produces the same text as String(Type) but writes straight into the caller's string, with no
// temporary.
void AppendString(std::string& out, Type t) {
  if (const char* name = typeName(t)) {
    out += name;
  } else {
    wire::appendDecimal(out, t);
  }
}
std::string String(Class c) { return plain(className(c), c); }
std::string GoString(Class c) { return prefixed(className(c), c); }
std::string String(RCode r) { return plain(rcodeName(r), r); }
std::string GoString(RCode r) { return prefixed(rcodeName(r), r); }
// Operation codes have no name table here, so they always print as a number.
std::string GoString(OpCode o) {
  std::string s;
  wire::appendDecimal(s, o);
  return s;
}

std::string Name::GoString() const {
  std::string s;
  wire::appendNameGo(s, *this);
  return s;
}

std::string Header::GoString() const {
  std::string s = "dnsmessage.Header{ID: ";
  wire::appendDecimal(s, ID);
  s += ", Response: ";
  appendBool(s, Response);
  s += ", OpCode: ";
  wire::appendDecimal(s, OpCode);
  s += ", Authoritative: ";
  appendBool(s, Authoritative);
  s += ", Truncated: ";
  appendBool(s, Truncated);
  s += ", RecursionDesired: ";
  appendBool(s, RecursionDesired);
  s += ", RecursionAvailable: ";
  appendBool(s, RecursionAvailable);
  s += ", RCode: ";
  // The qualifier is required: inside this member, a plain GoString would find Header::GoString,
  // which takes no argument, and hide the free overloads.
  s += dnsmessage::GoString(RCode);
  s += "}";
  return s;
}

std::string Question::GoString() const {
  std::string s;
  appendQuestionGo(s, *this);
  return s;
}

std::string ResourceHeader::GoString() const {
  std::string s;
  appendHeaderGo(s, *this);
  return s;
}

// Prints the body alone, without the ampersand that a whole record puts in front of it.
std::string GoString(const ResourceBody& body) {
  std::string s;
  std::visit(BodyText{s}, body);
  return s;
}

std::string GoString(const Option& o) {
  std::string s;
  appendOptionGo(s, o);
  return s;
}

std::string Resource::GoString() const {
  std::string s;
  appendResourceGo(s, *this);
  return s;
}

// Each section label also closes the list before it, so the pieces must stay in this order for the
// braces to balance. Questions and records are appended directly to one string instead of being
// built separately and copied.
std::string Message::GoString() const {
  std::string s = "dnsmessage.Message{Header: ";
  s += Header.GoString();
  s += ", Questions: []dnsmessage.Question{";
  for (size_t i = 0; i < Questions.size(); ++i) {
    if (i > 0) s += ", ";
    appendQuestionGo(s, Questions[i]);
  }
  s += "}, Answers: []dnsmessage.Resource{";
  appendResourcesGo(s, Answers);
  s += "}, Authorities: []dnsmessage.Resource{";
  appendResourcesGo(s, Authorities);
  s += "}, Additionals: []dnsmessage.Resource{";
  appendResourcesGo(s, Additionals);
  s += "}}";
  return s;
}

}  // namespace vantor::dnsmessage
