#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/server/pb/record/decode.h"
#include "app/server/pb/record/record.pb.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(RecordsTest, EncodesExactBytes) {
  pb::Records empty;
  EXPECT_EQ(empty.SerializeAsString(), "");

  pb::Records zeroItem;
  zeroItem.add_items();
  EXPECT_EQ(Hex(zeroItem.SerializeAsString()), "42 00");

  pb::Records one;
  pb::RecordInfo* info = one.add_items();
  info->set_value("192.0.2.1");
  info->set_ttl(600);
  info->set_balance_type(2);
  info->set_line("default");
  EXPECT_EQ(Hex(one.SerializeAsString()),
            "42 19 0a 09 31 39 32 2e 30 2e 32 2e 31 10 d8 04 20 02 2a 07 64 65 66 61 75 6c 74");
}

TEST(RecordsTest, DecodeSkipsUnknownFieldsAndKeepsItemOrder) {
  // Field 1 (varint 7) before the items, and field 9 (varint 1) inside the first item.
  const unsigned char bytes[] = {0x08, 0x07,                               //
                                 0x42, 0x05, 0x0a, 0x01, 'a', 0x48, 0x01,  //
                                 0x42, 0x03, 0x0a, 0x01, 'b',              //
                                 0x42, 0x03, 0x0a, 0x01, 'c'};
  const std::string wire(reinterpret_cast<const char*>(bytes), sizeof bytes);

  pb::Records out;
  ASSERT_TRUE(out.ParseFromString(wire)) << Hex(wire);
  ASSERT_EQ(out.items_size(), 3);
  EXPECT_EQ(out.items(0).value(), "a");
  EXPECT_EQ(out.items(1).value(), "b");
  EXPECT_EQ(out.items(2).value(), "c");
}

// What the runtime's parser makes of `wire`: its verdict and, when it
// accepts, the parsed set in text form.
std::string runtimeVerdict(const std::string& wire) {
  pb::Records want;
  if (!want.ParseFromString(wire)) return "rejected";
  return "accepted: " + want.ShortDebugString();
}

std::string decoderVerdict(const std::string& wire, pb::Records& reused) {
  if (!vantor::pbrecord::DecodeRecords(wire, &reused)) return "rejected";
  return "accepted: " + reused.ShortDebugString();
}

std::string bytesOf(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s += static_cast<char>(b);
  return s;
}

// The query path's decoder gives the runtime's result for every input: the
// sets the loaders write, and each way a stored value could differ from them.
TEST(DecodeRecordsTest, AgreesWithTheRuntime) {
  pb::Records roundRobin;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    pb::RecordInfo* info = roundRobin.add_items();
    info->set_value(ip);
    info->set_ttl(600);
    info->set_balance_type(2);
    info->set_line("default");
    info->set_priority(10);
    info->set_cnt_weight(-1);  // a ten-byte varint
    info->set_weight(-7);
  }
  const std::string written = roundRobin.SerializeAsString();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty set", ""},
      {"as the loaders write it", written},
      {"one empty item", bytesOf({0x42, 0x00})},
      {"non-ASCII UTF-8 value", bytesOf({0x42, 0x04, 0x0a, 0x02, 0xc3, 0xa9})},
      {"invalid UTF-8 value", bytesOf({0x42, 0x03, 0x0a, 0x01, 0xff})},
      {"invalid UTF-8 line", bytesOf({0x42, 0x03, 0x2a, 0x01, 0xc3})},
      {"value repeated: the last wins", bytesOf({0x42, 0x06, 0x0a, 0x01, 'a', 0x0a, 0x01, 'b'})},
      {"unknown field in an item", bytesOf({0x42, 0x05, 0x0a, 0x01, 'a', 0x48, 0x01})},
      {"unknown field in the set", bytesOf({0x08, 0x07, 0x42, 0x00})},
      {"ttl sent as a length", bytesOf({0x42, 0x03, 0x12, 0x01, 0x05})},
      {"value sent as a varint", bytesOf({0x42, 0x02, 0x08, 0x01})},
      {"items sent as a varint", bytesOf({0x40, 0x01})},
      {"truncated varint", bytesOf({0x42, 0x02, 0x10, 0x80})},
      {"item length past the end", bytesOf({0x42, 0x05, 0x0a, 0x01})},
      {"value length past the item", bytesOf({0x42, 0x02, 0x0a, 0x05, 'a', 'b', 'c'})},
      {"eleven-byte varint", bytesOf({0x42, 0x0c, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0x01})},
      {"ttl past 32 bits", bytesOf({0x42, 0x07, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10, 0x05})},
      {"tenth varint byte above 1",
       bytesOf({0x42, 0x0b, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"field number 0", bytesOf({0x42, 0x02, 0x00, 0x01})},
      {"end-group tag", bytesOf({0x42, 0x01, 0x0c})},
  };
  pb::Records reused;  // one message for every case, as a query thread keeps it
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name + ": " + Hex(wire));
    EXPECT_EQ(decoderVerdict(wire, reused), runtimeVerdict(wire));
  }

  // Random changes to the written set: bytes replaced, cut off or inserted.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    std::string wire = written;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !wire.empty(); ++e) {
      const size_t at = rng() % wire.size();
      switch (rng() % 3) {
        case 0:
          wire[at] = static_cast<char>(rng());
          break;
        case 1:
          wire.resize(at);
          break;
        default:
          wire.insert(at, 1, static_cast<char>(rng()));
          break;
      }
    }
    ASSERT_EQ(decoderVerdict(wire, reused), runtimeVerdict(wire)) << Hex(wire);
  }
}

}  // namespace
