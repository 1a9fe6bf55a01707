// libFuzzer target for the DNS codec.
//
// Every input is unpacked. When that succeeds the message is printed and
// packed, which must succeed too: an unpacked name is at most 255 octets and
// its text escapes a dot or a backslash inside a label, so every unpacked
// message packs. The packed bytes must unpack again, to a message with the
// same text form as the first one after packing (packing writes record types
// and lengths back into it), and every name must come back to the same
// labels: the question is echoed byte for byte when no pointer was used. The
// parser is driven over the same input as well.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "library/dnsmessage/message.h"

using vantor::Error;
using namespace vantor::dnsmessage;

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n first: %s\nsecond: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// Section by section through the Parser; it must agree with Unpack.
void parse(std::span<const uint8_t> in, const Message& unpacked, bool unpackedOK) {
  Parser p;
  auto h = p.Start(in);
  if (!h.ok()) return;
  auto qs = p.AllQuestions();
  if (!qs.ok()) return;
  auto an = p.AllAnswers();
  if (!an.ok()) return;
  auto ns = p.AllAuthorities();
  if (!ns.ok()) return;
  auto ar = p.AllAdditionals();
  if (!ar.ok()) return;
  if (!unpackedOK) fail("parser succeeded where Unpack failed", "", "");
  Message m;
  m.Header = *h;
  m.Questions = std::move(*qs);
  m.Answers = std::move(*an);
  m.Authorities = std::move(*ns);
  m.Additionals = std::move(*ar);
  if (m.GoString() != unpacked.GoString())
    fail("parser and Unpack differ", m.GoString(), unpacked.GoString());
}

// The length of the first question (name, type and class) at offset 12 when
// its name holds no pointer; 0 otherwise.
size_t plainQuestionLen(std::span<const uint8_t> in) {
  size_t pos = 12;
  while (pos < in.size() && in[pos] != 0) {
    if ((in[pos] & 0xC0) != 0) return 0;
    pos += 1 + in[pos];
  }
  return pos + 5 <= in.size() ? pos + 5 - 12 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Message m;
  const Error err = m.Unpack(in);
  parse(in, m, !err);
  if (err) return 0;

  auto packed = m.Pack();
  if (!packed.ok()) fail("unpacked message does not pack", packed.error().text(), m.GoString());
  const std::string after = m.GoString();
  if (!m.Questions.empty()) {
    // The first name packed is never compressed: a question read without a
    // pointer is written back as it came.
    const size_t n = plainQuestionLen(in);
    if (n > 0 && (packed->size() < 12 + n ||
                  !std::equal(in.begin() + 12, in.begin() + 12 + n, packed->begin() + 12))) {
      fail("question not echoed byte for byte", m.Questions[0].GoString(), after);
    }
  }

  Message again;
  if (Error err2 = again.Unpack(*packed))
    fail("packed message does not unpack", err2.text(), after);
  if (again.GoString() != after) fail("text differs after a round trip", after, again.GoString());

  // Packing the same message again gives the same bytes.
  auto repacked = m.Pack();
  if (!repacked.ok() || *repacked != *packed) fail("second pack differs", after, "");
  return 0;
}
