#include <gtest/gtest.h>

#include <string>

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

}  // namespace
