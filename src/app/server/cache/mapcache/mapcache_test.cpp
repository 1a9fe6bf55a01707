#include "app/server/cache/mapcache/mapcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "library/alloccount/alloccount.h"

namespace vantor::cache::mapcache {
namespace {

TEST(MapCacheTest, ShardChoice) {
  EXPECT_EQ(hash::FNV1_32(""), 2166136261u);
  struct Case {
    const char* key;
    uint32_t shard;
  } cases[] = {{"", 5}, {"a", 30}, {"www.example.com.typea", 0}};
  for (const Case& c : cases) EXPECT_EQ(ShardIndex(c.key), c.shard) << c.key;
}

TEST(MapCacheTest, GetSetDel) {
  auto c = New();
  Value v;
  bool found = true;

  ASSERT_TRUE(c->Get("absent", &v, &found).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(c->Del("absent").ok());

  // An empty value is present (site markers rely on it).
  ASSERT_TRUE(c->Set("site:example.com.", MakeValue("")).ok());
  ASSERT_TRUE(c->Get("site:example.com.", &v, &found).ok());
  EXPECT_TRUE(found);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, "");

  // Get hands out the stored buffer itself: every Get the same one, which
  // carries its key.
  ASSERT_TRUE(c->Set("k", MakeValue("bytes")).ok());
  ASSERT_TRUE(c->Get("k", &v, &found).ok());
  Value stored = v;
  ASSERT_TRUE(c->Get("k", &v, &found).ok());
  EXPECT_EQ(v.get(), stored.get());
  EXPECT_EQ(stored->key(), "k");

  ASSERT_TRUE(c->Set("k", MakeValue("newer")).ok());
  ASSERT_TRUE(c->Get("k", &v, &found).ok());
  EXPECT_EQ(*v, "newer");
  EXPECT_EQ(*stored, "bytes");  // a value handed out earlier is never changed

  ASSERT_TRUE(c->Del("k").ok());
  ASSERT_TRUE(c->Get("k", &v, &found).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(c->Size(), 1u);

  c->Reset();
  EXPECT_EQ(c->Size(), 0u);
}

// VisitHashed lends the stored block itself, the one Get hands out, with its
// key; an absent key (in an empty shard, or beside a present one) is not
// visited.
TEST(MapCacheTest, VisitHashed) {
  auto c = New();
  auto visit = [&](std::string_view key, std::vector<const StoredValue*>* seen) {
    bool found = true;  // an absent key must clear it
    Error err = c->VisitHashed(
        {key, hash::FNV1_32(key)}, [&](const StoredValue& v) { seen->push_back(&v); }, &found);
    EXPECT_TRUE(err.ok());
    return found;
  };
  std::vector<const StoredValue*> seen;
  EXPECT_FALSE(visit("k", &seen));
  EXPECT_TRUE(seen.empty());

  ASSERT_TRUE(c->Set("k", MakeValue("bytes")).ok());
  ASSERT_TRUE(c->Set("empty", MakeValue("")).ok());
  EXPECT_TRUE(visit("k", &seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0], "bytes");
  EXPECT_EQ(seen[0]->key(), "k");
  Value v;
  bool found = false;
  ASSERT_TRUE(c->Get("k", &v, &found).ok());
  EXPECT_EQ(v.get(), seen[0]);

  seen.clear();
  EXPECT_TRUE(visit("empty", &seen));  // an empty value is present and visited
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]->empty());
  EXPECT_EQ(seen[0]->key(), "empty");

  seen.clear();
  EXPECT_FALSE(visit("kk", &seen));
  ASSERT_TRUE(c->Del("k").ok());
  EXPECT_FALSE(visit("k", &seen));
  EXPECT_TRUE(seen.empty());
}

TEST(MapCacheTest, MSet) {
  auto c = New();
  ASSERT_TRUE(c->MSet({}).ok());
  EXPECT_EQ(c->Size(), 0u);

  types::RecordKV kv;
  kv.Append("a", "1");
  kv.Append("b", "");
  kv.Append("a", "2");  // the later pair wins
  ASSERT_TRUE(c->MSet(kv).ok());
  Value v;
  bool found = false;
  ASSERT_TRUE(c->Get("a", &v, &found).ok());
  EXPECT_EQ(*v, "2");
  ASSERT_TRUE(c->Get("b", &v, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(c->Size(), 2u);
}

// The shard table against a std::map under random puts and erases. Narrowed
// hashes make long runs of colliding slots that wrap around the table's end,
// so erasing inside a run must shift the rest back correctly; the table also
// grows and is emptied again along the way.
TEST(ShardTableTest, MatchesAMapUnderRandomPutsAndErases) {
  for (uint32_t hashMask : {0x3u, 0xffu, 0xffffffffu}) {
    ShardTable t;
    std::map<std::string, std::string> model;
    std::mt19937 rng(hashMask);
    auto hashOf = [&](const std::string& k) { return hash::FNV1_32(k) & hashMask; };
    for (int op = 0; op < 20000; ++op) {
      // Phases of mostly puts and mostly erases, so the table fills and drains.
      const bool filling = (op / 2000) % 2 == 0;
      const std::string key = "k" + std::to_string(rng() % 300);
      if (rng() % 4 != 0 ? filling : !filling) {
        const std::string v = std::to_string(op);
        const Value old = t.put(key, hashOf(key), MakeValue(v));
        auto it = model.find(key);
        ASSERT_EQ(old == nullptr, it == model.end()) << key;
        if (old != nullptr) {
          EXPECT_EQ(*old, it->second);
        }
        model[key] = v;
      } else {
        const Value old = t.erase(key, hashOf(key));
        auto it = model.find(key);
        ASSERT_EQ(old == nullptr, it == model.end()) << key;
        if (old != nullptr) {
          EXPECT_EQ(*old, it->second);
        }
        model.erase(key);
      }
      ASSERT_EQ(t.size(), model.size());
      if (op % 97 == 0) {
        for (int i = 0; i < 300; ++i) {
          const std::string k = "k" + std::to_string(i);
          const Value* v = t.find(k, hashOf(k));
          auto it = model.find(k);
          ASSERT_EQ(v == nullptr, it == model.end())
              << "mask " << hashMask << " op " << op << " " << k;
          if (v != nullptr) {
            EXPECT_EQ(**v, it->second);
          }
        }
      }
    }
  }
}

TEST(MapCacheTest, GetOfPresentKeyDoesNotAllocate) {
  auto c = New();
  const std::string key(40, 'k');  // longer than any inline string buffer
  ASSERT_TRUE(c->Set(key, MakeValue(std::string(100, 'v'))).ok());
  std::string_view view = key;
  Value v;
  bool found = false;
  const uint64_t before = alloccount::ThreadAllocs();
  for (int i = 0; i < 100; ++i) (void)c->Get(view, &v, &found);
  (void)c->Get("absent-key-that-is-long-enough-for-heap", &v, &found);
  const uint64_t allocs = alloccount::ThreadAllocs() - before;
  EXPECT_TRUE(v == nullptr);
  EXPECT_EQ(allocs, 0u);
}

// Readers and writers on the same keys and on other shards at once. Run under
// ThreadSanitizer (-DVANTOR_SANITIZE=thread) to check the locking; in any
// build a reader must see either the old or the new value, whole.
TEST(MapCacheTest, ConcurrentReadersAndWriters) {
  auto c = New();
  const std::string oldV(64, 'o'), newV(64, 'n');
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) keys.push_back("www.site" + std::to_string(i) + ".com.typea");
  for (const auto& k : keys) ASSERT_TRUE(c->Set(k, MakeValue(oldV)).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 300; ++round) {
        types::RecordKV kv;
        for (const auto& k : keys) kv.Append(k, (round + w) % 2 ? newV : oldV);
        (void)c->MSet(std::move(kv));
        (void)c->Del("transient" + std::to_string(round));
        (void)c->Set("transient" + std::to_string(round + 1), MakeValue("x"));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      Value v;
      bool found = false;
      while (!stop.load()) {
        for (const auto& k : keys) {
          (void)c->Get(k, &v, &found);
          if (!found || (*v != oldV && *v != newV)) bad.fetch_add(1);
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(c->Size(), keys.size() + 1);
}

// Writers replace and remove the values that readers are visiting, and the
// replaced values are freed as soon as the writer lets go of the shard: a
// visit must see one value whole, under its own key, to the end of the
// callback. Under AddressSanitizer a read of a freed value fails the test
// outright.
TEST(MapCacheTest, ValuesReplacedWhileVisited) {
  auto c = New();
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) keys.push_back("www.site" + std::to_string(i) + ".com.typea");
  // Round r stores r % 26 + 'a' repeated 16 + r % 241 times: sizes vary, so
  // freed blocks are reused for other values.
  auto bytes = [](int r) { return std::string(16 + r % 241, static_cast<char>('a' + r % 26)); };
  for (const auto& k : keys) ASSERT_TRUE(c->Set(k, MakeValue(bytes(0))).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, visits{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 1; r < 400; ++r) {
        for (size_t i = static_cast<size_t>(w); i < keys.size(); i += 2) {
          if (r % 7 == 0) (void)c->Del(keys[i]);
          (void)c->Set(keys[i], MakeValue(bytes(r)));
        }
        types::RecordKV kv;
        kv.Append(keys[static_cast<size_t>(r) % keys.size()], bytes(r + 1));
        (void)c->MSet(std::move(kv));
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const auto& k : keys) {
          bool found = false;
          (void)c->VisitHashed(
              {k, hash::FNV1_32(k)},
              [&](const StoredValue& v) {
                const std::string_view b = v;
                const bool whole = v.key() == k && b.size() >= 16 &&
                                   b.find_first_not_of(b[0]) == std::string_view::npos;
                if (!whole) bad.fetch_add(1);
                visits.fetch_add(1, std::memory_order_relaxed);
              },
              &found);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(visits.load(), 0);
}

// A loaded cache goes into service by exchanging contents with the served
// one while readers keep reading it: each read finds the key with one of the
// two values, whole; afterwards each cache holds the other's entries, and
// lookups, writes and removals work on the tables they received.
TEST(MapCacheTest, SwapContentsWhileReadersRead) {
  auto served = New();
  auto loaded = New();
  const std::string oldV(64, 'o'), newV(64, 'n');
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("www.site" + std::to_string(i) + ".com.typea");
  for (const auto& k : keys) {
    ASSERT_TRUE(served->Set(k, MakeValue(oldV)).ok());
    ASSERT_TRUE(loaded->Set(k, MakeValue(newV)).ok());
  }
  ASSERT_TRUE(served->Set("only-served", MakeValue("s")).ok());
  ASSERT_TRUE(loaded->Set("only-loaded", MakeValue("l")).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      Value v;
      bool found = false;
      while (!stop.load()) {
        for (const auto& k : keys) {
          (void)served->Get(k, &v, &found);
          if (!found || (*v != oldV && *v != newV)) bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 201; ++i) served->SwapContents(*loaded);  // odd: served ends with newV
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);

  Value v;
  bool found = false;
  for (const auto& k : keys) {
    ASSERT_TRUE(served->Get(k, &v, &found).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(*v, newV);
  }
  (void)served->Get("only-loaded", &v, &found);
  EXPECT_TRUE(found);
  (void)served->Get("only-served", &v, &found);
  EXPECT_FALSE(found);
  (void)loaded->Get("only-served", &v, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(served->Size(), keys.size() + 1);
  EXPECT_EQ(loaded->Size(), keys.size() + 1);

  ASSERT_TRUE(served->Del(keys[0]).ok());
  ASSERT_TRUE(served->Set("added", MakeValue("a")).ok());
  (void)served->Get(keys[0], &v, &found);
  EXPECT_FALSE(found);
  (void)served->Get("added", &v, &found);
  EXPECT_TRUE(found);
  (void)loaded->Get(keys[0], &v, &found);
  EXPECT_TRUE(found);
  served->SwapContents(*served);  // with itself: nothing changes
  EXPECT_EQ(served->Size(), keys.size() + 1);
}

}  // namespace
}  // namespace vantor::cache::mapcache
