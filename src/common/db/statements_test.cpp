#include "common/db/statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::db {
namespace {

// Handles are numbers; the test records which were prepared and released.
struct Fixture {
  int next = 0;
  std::vector<int> released;
  int releasedAll = 0;
  Error releaseAllErr;
  Result<int> prepare() { return ++next; }
};

TEST(StatementCacheTest, PreparesEachTextOnceAndForgetsOnRequest) {
  Fixture f;
  StatementCache<int> c([&](int& h) { f.released.push_back(h); });
  auto get = [&](std::string_view sql) { return *c.Get(sql, [&] { return f.prepare(); }); };
  EXPECT_EQ(get("SELECT 1"), 1);
  EXPECT_EQ(get("SELECT 2"), 2);
  EXPECT_EQ(get("SELECT 1"), 1);
  c.Forget("SELECT 1");
  c.Forget("never prepared");
  EXPECT_EQ(f.released, std::vector<int>{1});
  EXPECT_EQ(get("SELECT 1"), 3);

  // A failed prepare is not kept.
  Result<int> failed = c.Get("bad", [] { return Result<int>(Error::New("syntax error")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "syntax error");
  EXPECT_EQ(get("bad"), 4);

  c.Clear();
  EXPECT_EQ(f.released.size(), 4u);
}

TEST(StatementCacheTest, AFullCacheIsEmptiedBeforeTheNextText) {
  for (bool oneStep : {false, true}) {
    Fixture f;
    StatementCache<int> c([&](int& h) { f.released.push_back(h); },
                          oneStep ? StatementCache<int>::ReleaseAll([&] {
                            ++f.releasedAll;
                            return f.releaseAllErr;
                          })
                                  : nullptr);
    auto get = [&](const std::string& sql) { return c.Get(sql, [&] { return f.prepare(); }); };
    for (size_t i = 0; i < kMaxCachedStatements; ++i)
      ASSERT_TRUE(get("q" + std::to_string(i)).ok());
    EXPECT_EQ(*get("q0"), 1);  // still kept: a hit does not empty the cache
    EXPECT_TRUE(f.released.empty());

    if (oneStep) {
      f.releaseAllErr = Error::New("connection lost");
      Result<int> r = get("one more");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "connection lost");
      EXPECT_EQ(*get("q1"), 2);  // the failed release left the cache as it was
      f.releaseAllErr = Error();
    }
    EXPECT_EQ(*get("one more"), static_cast<int>(kMaxCachedStatements) + 1);
    EXPECT_EQ(f.releasedAll, oneStep ? 2 : 0);
    EXPECT_EQ(f.released.size(), oneStep ? 0 : kMaxCachedStatements);
    EXPECT_EQ(*get("q0"), static_cast<int>(kMaxCachedStatements) + 2);  // prepared afresh
  }
}

}  // namespace
}  // namespace vantor::db
