#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/server/pb/nodelog/v1/logger.pb.h"

namespace {

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// The collector decodes these bytes; each field's number and wire type must
// match the shared schema exactly.
TEST(NodeLogTest, WorkedExampleIsByteExact) {
  nodelog::v1::DNSLog log;
  log.set_code(200);
  log.set_rawsite("a.");
  const std::string dnsLog = Bytes({0x08, 0xC8, 0x01, 0x1A, 0x02, 0x61, 0x2E});
  EXPECT_EQ(log.SerializeAsString(), dnsLog);

  nodelog::v1::byteLog entry;
  entry.set_ty(nodelog::v1::byteLog::logTpDNS);
  entry.set_data(dnsLog);
  const std::string byteLog = Bytes({0x08, 0x05, 0x12, 0x07}) + dnsLog;
  EXPECT_EQ(entry.SerializeAsString(), byteLog);

  nodelog::v1::pack p;
  *p.add_data() = entry;
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x12, 0x0B}) + byteLog);

  log.set_code(404);
  EXPECT_EQ(log.SerializeAsString().substr(0, 3), Bytes({0x08, 0x94, 0x03}));

  // A real event time sits between the code and the raw site as field 2.
  log.set_eventtime(1700000000);
  EXPECT_EQ(log.SerializeAsString(),
            Bytes({0x08, 0x94, 0x03, 0x10, 0x80, 0xE2, 0xCF, 0xAA, 0x06, 0x1A, 0x02, 0x61, 0x2E}));
}

// Every field of `pack` other than `data` is written with its own tag, in
// field-number order, whatever the declaration order.
TEST(NodeLogTest, PackFieldNumbers) {
  nodelog::v1::pack p;
  p.set_id(1);
  p.set_count(1);
  p.set_nodeid(1);
  p.add_data();
  p.set_delay1m(1);
  p.set_delay5m(1);
  p.set_delay10m(1);
  p.set_delay30m(1);
  EXPECT_EQ(p.SerializeAsString(), Bytes({0x08, 0x01, 0x12, 0x00, 0x18, 0x01, 0x28, 0x01, 0x30,
                                          0x01, 0x38, 0x01, 0x40, 0x01, 0x48, 0x01}));
  nodelog::v1::DNSLog log;
  log.set_siteid("s");
  log.set_userid("u");
  EXPECT_EQ(log.SerializeAsString(), Bytes({0x22, 0x01, 's', 0x2A, 0x01, 'u'}));
}

}  // namespace
