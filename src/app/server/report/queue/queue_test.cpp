/*
 * Checks the queue's order and its handling of counts above what it holds, using each item's time
 * in seconds as its identity.
 */
#include "app/server/report/queue/queue.h"

#include <gtest/gtest.h>

namespace vantor::report::queue {
namespace {

// Needs no message, as the queue never looks inside an item.
Data item(int64_t secs) {
  return Data{nullptr,
              ZonedTime{std::chrono::system_clock::time_point(std::chrono::seconds(secs))}};
}

int64_t secsOf(const Data& d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.Time.At.time_since_epoch()).count();
}

TEST(SimpleQueueTest, PopTakesOldestAndKeepsTheRest) {
  auto q = NewSimple();
  for (int i = 0; i < 5; ++i) q->Push(item(i));
  auto first = q->Pop(3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(secsOf(first[0]), 0);
  EXPECT_EQ(secsOf(first[2]), 2);
  EXPECT_EQ(q->Len(), 2u);
  // Pushed behind the remaining 3 and 4, so the next Pop must give 3, 4, 5.
  q->Push(item(5));
  auto rest = q->Pop(10);  // more than held: takes everything
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(secsOf(rest[0]), 3);
  EXPECT_EQ(secsOf(rest[2]), 5);
  EXPECT_EQ(q->Len(), 0u);
  EXPECT_TRUE(q->Pop(0).empty());
}

}  // namespace
}  // namespace vantor::report::queue
