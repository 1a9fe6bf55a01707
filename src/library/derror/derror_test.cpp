/*
 * Checks the text, code and cause of a wrapped error, and which lookups still see it after further
 * wrapping.
 */
#include "library/derror/derror.h"

#include <gtest/gtest.h>

namespace vantor::derror {
namespace {

TEST(Derror, CarriesCodeAndCause) {
  const vantor::Error cause = vantor::Error::New(":example.com is disabled");
  const vantor::Error err = WrapError(dnsmessage::RCodeRefused, cause);
  EXPECT_EQ(err.text(), "RCodeRefused: :example.com is disabled");
  const Error* d = err.As<Error>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code(), dnsmessage::RCodeRefused);
  EXPECT_TRUE(d->Unwrap() == cause);
  EXPECT_TRUE(err.Is(cause));
  EXPECT_TRUE(err.Unwrap() == cause);

  // Only the outermost error counts for the response code.
  const vantor::Error outer = vantor::Error::Wrap("answer failed: ", err);
  EXPECT_EQ(outer.As<Error>(), nullptr);
  // Find searches down the chain and reaches the very node `d` points to.
  EXPECT_EQ(outer.Find<Error>(), d);

  // No enumerator is 16, so its decimal digits are used.
  EXPECT_EQ(WrapError(static_cast<dnsmessage::RCode>(16), vantor::Error::New("x")).text(), "16: x");
  // An empty cause adds nothing, but the separator stays.
  EXPECT_EQ(WrapError(dnsmessage::RCodeServerFailure, vantor::Error()).text(),
            "RCodeServerFailure: ");
}

}  // namespace
}  // namespace vantor::derror
