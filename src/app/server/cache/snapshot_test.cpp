// Snapshot files: round trip of a cache and refusal of damaged files.
#include "app/server/cache/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantor::cache {
namespace {

// The checksum is part of the file format: files written before must still
// read. Values as the format has always computed them.
TEST(SnapshotChecksumTest, FormatIsPinned) {
  EXPECT_EQ(snapshotChecksum(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(snapshotChecksum("a"), 0xaf63dc4c8601ec8cull);  // a ragged tail is zero-padded
  const std::string text = "0123456789abcdefXYZ";           // two words and a tail
  EXPECT_EQ(snapshotChecksum(text), 0xb6d64d15c6291757ull);
  EXPECT_EQ(snapshotChecksum(text.substr(8), snapshotChecksum(text.substr(0, 8))),
            0xb6d64d15c6291757ull);
}

class SnapshotTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/snap.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string dir_, path_;
};

mapcache::MapCachePtr sample() {
  auto c = mapcache::New();
  (void)c->Set("www.example.com.typea", MakeValue(std::string("\x0a\x05\x00\x01value", 10)));
  (void)c->Set("site:disabled.org.", MakeValue(""));  // empty values survive
  for (int i = 0; i < 3000; ++i) {
    (void)c->Set("h" + std::to_string(i) + ".example.com.typea",
                 MakeValue(std::string(i % 50, 'x')));
  }
  return c;
}

TEST_F(SnapshotTest, RoundTripKeepsEveryEntry) {
  auto c = sample();
  Error err = WriteSnapshot(path_, *c, 1700000000);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  auto snap = ReadSnapshot(path_);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->writtenAt, 1700000000);
  ASSERT_EQ(snap->cache->Size(), c->Size());
  c->ForEach([&](std::string_view key, const Value& v) {
    Value got;
    bool found = false;
    (void)snap->cache->Get(key, &got, &found);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(*got, *v) << key;
  });
}

TEST_F(SnapshotTest, EmptyCacheRoundTrips) {
  auto c = mapcache::New();
  ASSERT_TRUE(WriteSnapshot(path_, *c, 5).ok());
  auto snap = ReadSnapshot(path_);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->cache->Size(), 0u);
}

TEST_F(SnapshotTest, DamagedFilesAreRefused) {
  auto c = sample();
  ASSERT_TRUE(WriteSnapshot(path_, *c, 1700000000).ok());
  const std::string good = readFile();
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  std::string countFlipped = good;
  countFlipped[20] ^= 0x01;  // the entry count
  std::string magic = good;
  magic[0] = 'X';
  std::string version = good;
  version[8] = 2;
  const Case cases[] = {
      {"corrupt byte", flipped, "checksum mismatch"},
      {"corrupt count", countFlipped, "checksum mismatch"},
      {"truncated", good.substr(0, good.size() - 100), "checksum mismatch"},
      {"header only", good.substr(0, 20), "truncated"},
      {"empty", "", "truncated"},
      {"wrong magic", magic, "bad magic"},
      {"other version", version, "unsupported format version 2"},
  };
  for (const Case& tc : cases) {
    writeFile(tc.bytes);
    auto snap = ReadSnapshot(path_);
    ASSERT_FALSE(snap.ok()) << tc.name;
    EXPECT_NE(snap.error().text().find(tc.reason), std::string::npos)
        << tc.name << ": " << snap.error().text();
  }
  std::filesystem::remove(path_);
  auto missing = ReadSnapshot(path_);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
}

TEST_F(SnapshotTest, WriteFailureLeavesTheOldFile) {
  auto c = sample();
  ASSERT_TRUE(WriteSnapshot(path_, *c, 1).ok());
  Error err = WriteSnapshot(dir_ + "/missing/snap.bin", *c, 2);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.text().find("missing/snap.bin.tmp"), std::string::npos) << err.text();
  // A stopped write leaves neither a new file nor its temporary.
  err = WriteSnapshot(path_, *c, 3, [] { return true; });
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  auto snap = ReadSnapshot(path_);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->writtenAt, 1);
}

}  // namespace
}  // namespace vantor::cache
