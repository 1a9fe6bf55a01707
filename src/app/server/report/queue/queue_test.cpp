#include "app/server/report/queue/queue.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::report::queue {
namespace {

// Records "<i>.example." (names of different lengths) received at second i.
Records items(int from, int to) {
  Records r;
  for (int i = from; i < to; ++i) {
    r.Add(Record{std::chrono::system_clock::time_point(std::chrono::seconds(i)), i % 2 == 0,
                 std::string(static_cast<size_t>(i % 3), 'x') + std::to_string(i) + ".example."});
  }
  return r;
}

void expectItems(const Records& got, int from, int to) {
  ASSERT_EQ(got.size(), static_cast<size_t>(to - from));
  const Records want = items(from, to);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Received, want[i].Received) << i;
    EXPECT_EQ(got[i].Answered, want[i].Answered) << i;
    EXPECT_EQ(got[i].Name, want[i].Name) << i;
  }
  EXPECT_EQ(got.Bytes(), want.Bytes());
}

TEST(SimpleQueueTest, PopTakesOldestAndKeepsTheRest) {
  auto q = NewSimple();
  q->Push(items(0, 5));
  expectItems(q->Pop(3), 0, 3);
  EXPECT_EQ(q->Len(), 2u);
  q->Push(items(5, 6));  // after more than half was taken: the rest moves to the front
  q->Push(items(6, 9));
  expectItems(q->Pop(2), 3, 5);
  expectItems(q->Pop(10), 5, 9);  // more than held: takes everything
  EXPECT_EQ(q->Len(), 0u);
  EXPECT_TRUE(q->Pop(0).empty());
  q->Push(items(9, 11));
  expectItems(q->Pop(5), 9, 11);
}

}  // namespace
}  // namespace vantor::report::queue
