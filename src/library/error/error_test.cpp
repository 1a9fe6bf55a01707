#include "library/error/error.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vantor {
namespace {

struct CodeNode : ErrorNode {
  CodeNode(int c, const Error& cause) : ErrorNode("code: " + cause.text(), cause.node()), code(c) {}
  int code;
};

TEST(ErrorTest, WrapKeepsTextAndCause) {
  static const Error kSentinel = Error::New("parsing/packing of this section has completed");
  Error inner = Error::Wrap("DNSRecordOrigin Find failed, ", Error::New("no such table"));
  Error outer = Error::Wrap("get origin records failed: ", inner);
  EXPECT_EQ(outer.text(), "get origin records failed: DNSRecordOrigin Find failed, no such table");
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(kSentinel));
  // Identity, not text: an error with the same text is a different error.
  EXPECT_FALSE(Error::New(kSentinel.text()).Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("x: ", kSentinel).Is(kSentinel));
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

TEST(ErrorTest, KindsAreFoundOnTheOutermostNodeOrInTheChain) {
  Error coded = Error::Make<CodeNode>(5, Error::New("site disabled"));
  EXPECT_EQ(coded.text(), "code: site disabled");
  ASSERT_NE(coded.As<CodeNode>(), nullptr);
  EXPECT_EQ(coded.As<CodeNode>()->code, 5);
  Error wrapped = Error::Wrap("outer: ", coded);
  EXPECT_EQ(wrapped.As<CodeNode>(), nullptr);
  ASSERT_NE(wrapped.Find<CodeNode>(), nullptr);
}

// A bool test reads one way on both: an Error is true when it is a failure,
// and a Result has no bool at all (ok() says success).
static_assert(std::is_constructible_v<bool, Error>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 42;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
}  // namespace vantor
