#include "app/engine/ratelimit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <thread>
#include <vector>

namespace vantor::engine {
namespace {

using V = RateLimiter::Verdict;
using std::chrono::milliseconds;

sockaddr_storage addr(const std::string& ip) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
  }
  return ss;
}

// The fake clock: a steady-clock instant some time after its epoch.
Clock::time_point at(milliseconds t) { return Clock::time_point(std::chrono::hours(30) + t); }

const char* name(V v) {
  switch (v) {
    case V::Pass:
      return "Pass";
    case V::Drop:
      return "Drop";
    case V::Slip:
      return "Slip";
  }
  return "?";
}

TEST(RateLimiterTest, Sequences) {
  struct Step {
    int ms;          // fake time of the reply
    std::string ip;  // its destination (the query's source)
    V want;
  };
  struct Case {
    std::string name;
    int64_t rate;
    int64_t slip;
    std::vector<Step> steps;
  };
  const std::string a = "192.0.2.10";
  std::vector<Case> cases = {
      {"burst is one second's worth",
       3,
       0,
       {{0, a, V::Pass}, {0, a, V::Pass}, {0, a, V::Pass}, {0, a, V::Drop}, {0, a, V::Drop}}},
      {"refill at the rate, never beyond the burst",
       2,
       0,
       {{0, a, V::Pass},
        {0, a, V::Pass},
        {0, a, V::Drop},
        {499, a, V::Drop},
        {500, a, V::Pass},
        {500, a, V::Drop},
        {1000, a, V::Pass},
        {5000, a, V::Pass},
        {5000, a, V::Pass},
        {5000, a, V::Drop}}},
      {"slip 2: every second limited reply is a slip",
       1,
       2,
       {{0, a, V::Pass}, {0, a, V::Drop}, {0, a, V::Slip}, {0, a, V::Drop}, {0, a, V::Slip}}},
      {"slip 1: every limited reply is a slip",
       1,
       1,
       {{0, a, V::Pass}, {0, a, V::Slip}, {0, a, V::Slip}}},
      {"slip 3",
       1,
       3,
       {{0, a, V::Pass},
        {0, a, V::Drop},
        {0, a, V::Drop},
        {0, a, V::Slip},
        {0, a, V::Drop},
        {0, a, V::Drop},
        {0, a, V::Slip}}},
      {"slip 0 drops every limited reply",
       1,
       0,
       {{0, a, V::Pass}, {0, a, V::Drop}, {0, a, V::Drop}}},
      {"IPv4 /24 shares a bucket, another /24 has its own",
       1,
       0,
       {{0, "10.0.0.1", V::Pass},
        {0, "10.0.0.1", V::Drop},
        {0, "10.0.1.1", V::Pass},
        {0, "10.0.0.200", V::Drop},
        {0, "10.0.1.77", V::Drop},
        {0, "10.1.0.1", V::Pass}}},
      {"IPv6 /56 shares a bucket",
       1,
       0,
       {{0, "2001:db8:0:100::1", V::Pass},
        {0, "2001:db8:0:1ff:ffff::2", V::Drop},  // same first 56 bits
        {0, "2001:db8:0:200::1", V::Pass},       // the next /56
        {0, "2001:db8:1:100::1", V::Pass}}},
      {"an IPv4-mapped IPv6 address counts as IPv4",
       1,
       0,
       {{0, "198.51.100.1", V::Pass},
        {0, "::ffff:198.51.100.9", V::Drop},
        {0, "::ffff:198.51.101.9", V::Pass}}},
  };
  for (const auto& c : cases) {
    RateLimiter rl(c.rate, c.slip, /*seed=*/0x5eed);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      sockaddr_storage ss = addr(s.ip);
      V got = rl.Check(reinterpret_cast<const sockaddr*>(&ss), at(milliseconds(s.ms)));
      EXPECT_EQ(name(got), std::string(name(s.want)))
          << c.name << ", step " << i << " (" << s.ip << " at " << s.ms << " ms)";
    }
  }
}

TEST(RateLimiterTest, PrefixKeys) {
  auto key = [](const std::string& ip) {
    sockaddr_storage ss = addr(ip);
    return RateLimiter::PrefixKey(reinterpret_cast<const sockaddr*>(&ss));
  };
  EXPECT_EQ(key("10.0.0.1"), key("10.0.0.255"));
  EXPECT_NE(key("10.0.0.1"), key("10.0.1.1"));
  EXPECT_EQ(key("::ffff:10.0.0.1"), key("10.0.0.9"));
  EXPECT_EQ(key("2001:db8:0:100::"), key("2001:db8:0:1ff:ffff:ffff:ffff:ffff"));
  EXPECT_NE(key("2001:db8:0:100::"), key("2001:db8:0:200::"));
  // The two families never share a key: ::10.0.0.0/56 against 10.0.0.0/24.
  EXPECT_NE(key("::a00:0"), key("10.0.0.0"));
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_EQ(RateLimiter::PrefixKey(&unix), 0u);
}

// Several workers take tokens of one bucket at the same instant: exactly the
// burst passes, whatever the interleaving.
TEST(RateLimiterTest, ConcurrentWorkersShareOneBucket) {
  RateLimiter rl(100, 0, 7);
  sockaddr_storage ss = addr("203.0.113.5");
  std::atomic<int> passed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (rl.Check(reinterpret_cast<const sockaddr*>(&ss), at(milliseconds(0))) == V::Pass)
          ++passed;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(passed.load(), 100);
}

// A reload changes the settings under running workers: the new rate governs
// from the next check, and the buckets keep the share of their burst in use.
TEST(RateLimiterTest, SettingsChangeKeepsTheBuckets) {
  RateLimiter rl(2, 0, 0x5eed);
  sockaddr_storage a = addr("192.0.2.1"), b = addr("198.51.100.1");
  const auto* pa = reinterpret_cast<const sockaddr*>(&a);
  const auto* pb = reinterpret_cast<const sockaddr*>(&b);
  auto verdicts = [&](const sockaddr* peer, int ms, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += name(rl.Check(peer, at(milliseconds(ms)))) + std::string(" ");
    return out;
  };
  EXPECT_EQ(verdicts(pa, 0, 3), "Pass Pass Drop ");

  rl.Set(4, 0);
  // Still empty (a fresh bucket would pass); refilled at 4 per second, where
  // 2 per second would not have given a token back by 250 ms.
  EXPECT_EQ(verdicts(pa, 0, 1), "Drop ");
  EXPECT_EQ(verdicts(pa, 250, 2), "Pass Drop ");
  // A prefix not seen before gets the new burst.
  EXPECT_EQ(verdicts(pb, 250, 5), "Pass Pass Pass Pass Drop ");

  rl.Set(0, 0);
  EXPECT_FALSE(rl.Current().On());
  EXPECT_EQ(verdicts(pa, 250, 3), "Pass Pass Pass ");

  rl.Set(1, 1);
  EXPECT_EQ(verdicts(pa, 10000, 3), "Pass Slip Slip ");
}

TEST(RateLimiterTest, OffAtStartCanBeTurnedOn) {
  RateLimiter rl(0, 2, 0x5eed);
  sockaddr_storage a = addr("2001:db8::1");
  const auto* pa = reinterpret_cast<const sockaddr*>(&a);
  EXPECT_FALSE(rl.Current().On());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rl.Check(pa, at(milliseconds(0))), V::Pass);
  rl.Set(1, 2);
  EXPECT_TRUE(rl.Current().On());
  EXPECT_EQ(rl.Check(pa, at(milliseconds(0))), V::Pass);
  EXPECT_EQ(rl.Check(pa, at(milliseconds(0))), V::Drop);
  EXPECT_EQ(rl.Check(pa, at(milliseconds(0))), V::Slip);
}

// Workers read the settings once per batch while a reload turns the limiter
// on and off (the first time making its table); the sanitizer builds check
// that this is free of races.
TEST(RateLimiterTest, SetWhileWorkersCheck) {
  RateLimiter rl(0, 0, 7);
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      sockaddr_storage ss = addr("203.0.113." + std::to_string(w));
      while (!done.load()) {
        const RateLimiter::Settings s = rl.Current();
        for (int i = 0; i < 16; ++i) {
          (void)rl.Check(reinterpret_cast<const sockaddr*>(&ss), Clock::now(), s);
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) rl.Set(i % 2 == 0 ? 100 : 0, i % 3);
  done = true;
  for (auto& t : workers) t.join();
  EXPECT_FALSE(rl.Current().On());
}

}  // namespace
}  // namespace vantor::engine
