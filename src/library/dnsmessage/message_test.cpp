// Whole messages: header, names, questions, the parser's state machine,
// compression, and the text forms, compared as exact strings and bytes.
#include "library/dnsmessage/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::dnsmessage {
namespace {

using Bytes = std::vector<uint8_t>;

Name N(std::string_view s) { return *NewName(s); }

// Wire form of a header with the given counts.
Bytes header(uint16_t id, uint16_t bits, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
             uint16_t ar = 0) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
          static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits),
          static_cast<uint8_t>(qd >> 8), static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8), static_cast<uint8_t>(an),
          static_cast<uint8_t>(ns >> 8), static_cast<uint8_t>(ns),
          static_cast<uint8_t>(ar >> 8), static_cast<uint8_t>(ar)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Message, QueryRoundTrip) {
  Message m;
  m.Header.ID = 0x1234;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({N("a.example."), TypeA, ClassINET});
  auto packed = m.Pack();
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  const Bytes want = cat(header(0x1234, 0x0100, 1),
                         {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});
  EXPECT_EQ(*packed, want);

  Message got;
  ASSERT_FALSE(got.Unpack(*packed));
  EXPECT_EQ(got.GoString(),
            "dnsmessage.Message{Header: dnsmessage.Header{ID: 4660, Response: false, OpCode: 0, "
            "Authoritative: false, Truncated: false, RecursionDesired: true, "
            "RecursionAvailable: false, RCode: dnsmessage.RCodeSuccess}, Questions: "
            "[]dnsmessage.Question{dnsmessage.Question{Name: "
            "dnsmessage.MustNewName(\"a.example.\"), Type: dnsmessage.TypeA, Class: "
            "dnsmessage.ClassINET}}, Answers: []dnsmessage.Resource{}, Authorities: "
            "[]dnsmessage.Resource{}, Additionals: []dnsmessage.Resource{}}");
}

}  // namespace
}  // namespace vantor::dnsmessage
