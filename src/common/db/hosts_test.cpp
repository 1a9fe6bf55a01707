// DB.Host lists and the choice of the host new connections go to.
#include "common/db/hosts.h"

#include <gtest/gtest.h>

namespace vantor::db {
namespace {

TEST(ParseHosts, EntriesAndTheirErrors) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // HostLabel of each host, or the error's text
  };
  const Case cases[] = {
      // One host, as a single DB.Host always was: an empty one stays the
      // client's default, a bare IPv6 address takes DB.Port.
      {"", {":3306"}},
      {"db1", {"db1:3306"}},
      {"db1:3307", {"db1:3307"}},
      {"::1", {"[::1]:3306"}},
      {"2001:db8::7", {"[2001:db8::7]:3306"}},
      {"db1, db2:3307 ,[2001:db8::1]:3308,[::1],127.0.0.1:1",
       {"db1:3306", "db2:3307", "[2001:db8::1]:3308", "[::1]:3306", "127.0.0.1:1"}},
      {"db1:65535", {"db1:65535"}},
      {"db1,,db2", {"'DB.Host' \"db1,,db2\": entry 2 is empty"}},
      {"db1,", {"'DB.Host' \"db1,\": entry 2 is empty"}},
      {" ,db1", {"'DB.Host' \" ,db1\": entry 1 is empty"}},
      {"db1,db2:x",
       {"'DB.Host' \"db1,db2:x\": port \"x\" of \"db2:x\" is not a number from 1 "
        "to 65535"}},
      {"db1:", {"'DB.Host' \"db1:\": port \"\" of \"db1:\" is not a number from 1 to 65535"}},
      {"db1:0", {"'DB.Host' \"db1:0\": port \"0\" of \"db1:0\" is not a number from 1 to 65535"}},
      {"db1:65536",
       {"'DB.Host' \"db1:65536\": port \"65536\" of \"db1:65536\" is not a number from 1 to "
        "65535"}},
      {"db1:-5",
       {"'DB.Host' \"db1:-5\": port \"-5\" of \"db1:-5\" is not a number from 1 to "
        "65535"}},
      {"[::1]:99999",
       {"'DB.Host' \"[::1]:99999\": port \"99999\" of \"[::1]:99999\" is not a number from 1 to "
        "65535"}},
      {"db1,[::1", {"'DB.Host' \"db1,[::1\": entry \"[::1\" has no ']'"}},
      {"[::1]5432", {"'DB.Host' \"[::1]5432\": entry \"[::1]5432\" is not [address]:port"}},
      {":5432", {"'DB.Host' \":5432\": entry \":5432\" names no host"}},
      {"db1,[]:5432", {"'DB.Host' \"db1,[]:5432\": entry \"[]:5432\" names no host"}},
  };
  for (const Case& c : cases) {
    auto got = ParseHosts(c.text, 3306);
    std::vector<std::string> labels;
    if (got.ok()) {
      for (const Host& h : *got) labels.push_back(HostLabel(h));
    } else {
      labels.push_back(got.error().text());
    }
    EXPECT_EQ(labels, c.want) << c.text;
  }
}

std::vector<std::string> shown(const HostSet& s) {
  std::vector<std::string> out;
  for (const HostState& h : s.States()) out.push_back(h.host + (h.up ? " up" : " down"));
  return out;
}

// The current host follows the connections that open, moves past one whose
// connection broke, and goes back to the first when asked; an attempt that
// began before such a move does not undo it.
TEST(HostSet, CurrentHostAcrossFailuresBreaksAndPreferFirst) {
  HostSet s({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_TRUE(shown(s).empty());  // nothing tried yet: no host shown
  HostSet::Turn t = s.Next();
  EXPECT_EQ(t.first, 0u);
  s.Attempted(0, Error::New("refused"));
  s.Attempted(1, Error());
  s.Opened(1, t);
  EXPECT_EQ(s.Next().first, 1u);
  EXPECT_TRUE(s.Current(1));
  EXPECT_FALSE(s.Current(0));
  EXPECT_EQ(shown(s), (std::vector<std::string>{"a:1 down", "b:2 up"}));

  // A connection on a host that is no longer current moves nothing.
  s.Broke(0);
  EXPECT_EQ(s.Next().first, 1u);
  // The current host's connection broke: the next attempt starts after it,
  // wrapping around past the last host.
  const HostSet::Turn before = s.Next();
  s.Broke(1);
  EXPECT_EQ(s.Next().first, 2u);
  s.Opened(1, before);  // began before the break
  EXPECT_EQ(s.Next().first, 2u);
  s.Broke(2);
  EXPECT_EQ(s.Next().first, 0u);

  s.Opened(2, s.Next());
  EXPECT_EQ(s.Next().first, 2u);
  const HostSet::Turn stale = s.Next();
  s.PreferFirst();
  EXPECT_EQ(s.Next().first, 0u);
  EXPECT_TRUE(s.Current(0));
  s.Opened(2, stale);
  EXPECT_EQ(s.Next().first, 0u);
}

// One host (every server DB.Host names alone) and none (SQLite): every
// connection is on the current host and nothing moves.
TEST(HostSet, OneHostOrNone) {
  HostSet one({{"db1", 5432}});
  one.Broke(0);
  EXPECT_EQ(one.Next().first, 0u);
  EXPECT_TRUE(one.Current(0));
  one.Attempted(0, Error::New("refused"));
  EXPECT_EQ(shown(one), (std::vector<std::string>{"db1:5432 down"}));

  HostSet none({});
  none.Attempted(0, Error());
  none.Opened(0, none.Next());
  none.Broke(0);
  EXPECT_TRUE(none.Current(0));
  EXPECT_TRUE(none.States().empty());
}

}  // namespace
}  // namespace vantor::db
