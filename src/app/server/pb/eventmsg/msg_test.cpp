#include <gtest/gtest.h>

#include <string>

#include "app/server/pb/eventmsg/decode.h"

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(EventMsg, EncodesRecordSetInFieldOrder) {
  eventmsg::Event ev;
  ev.set_cmd(eventmsg::RECORD_SET);
  auto* r = ev.mutable_record();
  r->set_type("A");
  r->set_name("www");
  r->set_domain("ex.com");
  r->set_data_source(eventmsg::ORIGIN);
  std::string want = Bytes({0x08, 0x01, 0x12, 18,  0x0A, 1,   'A', 0x12, 3,   'w',  'w',
                            'w',  0x1A, 6,    'e', 'x',  '.', 'c', 'o',  'm', 0x20, 0x01});
  EXPECT_EQ(ev.SerializeAsString(), want);
}

TEST(EventMsg, ZeroValuesAreNotWritten) {
  eventmsg::Event ev;
  EXPECT_EQ(ev.SerializeAsString(), "");
  ev.mutable_record();  // an empty record is still a present group member
  EXPECT_EQ(ev.SerializeAsString(), Bytes({0x12, 0}));
  ev.set_site_domain("");
  EXPECT_EQ(ev.SerializeAsString(), Bytes({0x1A, 0}));
}

TEST(EventMsg, DecodesGroupAndAccessors) {
  struct Case {
    const char* name;
    std::string wire;
    int cmd;
    eventmsg::Event::MsgCase group;
    std::string siteDomain;
    std::string recordName;
    int dataSource;
  };
  const Case cases[] = {
      {"empty body", "", 0, eventmsg::Event::MSG_NOT_SET, "", "", 0},
      {"open cmd keeps its number", Bytes({0x08, 0x07}), 7, eventmsg::Event::MSG_NOT_SET, "", "",
       0},
      {"empty site domain is held", Bytes({0x08, 0x03, 0x1A, 0}), 3, eventmsg::Event::kSiteDomain,
       "", "", 0},
      {"record then site domain: last wins", Bytes({0x12, 3, 0x12, 1, 'x', 0x1A, 2, 'a', 'b'}), 0,
       eventmsg::Event::kSiteDomain, "ab", "", 0},
      {"site domain then record: last wins",
       Bytes({0x1A, 2, 'a', 'b', 0x12, 5, 0x12, 1, 'x', 0x20, 9}), 0, eventmsg::Event::kRecord, "",
       "x", 9},
      {"unknown field skipped", Bytes({0x28, 0x05, 0x08, 0x01}), 1, eventmsg::Event::MSG_NOT_SET,
       "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eventmsg::Event ev;
    ASSERT_TRUE(vantor::eventmsg::Decode(c.wire, &ev).ok());
    EXPECT_EQ(ev.cmd(), c.cmd);
    EXPECT_EQ(ev.msg_case(), c.group);
    EXPECT_EQ(ev.site_domain(), c.siteDomain);
    // The record accessor of a group that holds no record gives the zero record.
    EXPECT_EQ(ev.record().name(), c.recordName);
    EXPECT_EQ(static_cast<int>(ev.record().data_source()), c.dataSource);
  }
}

TEST(EventMsg, MalformedBodiesFail) {
  const std::string cases[] = {
      Bytes({0x08}),                       // varint missing
      Bytes({0x08, 0x80}),                 // truncated varint
      Bytes({0x1A, 5, 'a'}),               // length past the end
      Bytes({0x12, 2, 0x0A, 5}),           // nested length past its message
      Bytes({0x0A, 1, 'x'}),               // cmd sent length-delimited
      Bytes({0x18, 0x01}),                 // site_domain sent as a varint
      Bytes({0x12, 2, 0x20, 0x01, 0x08}),  // record cut inside
      Bytes({0x12, 2, 0x22, 0x00}),        // record data_source sent length-delimited
  };
  for (const std::string& wire : cases) {
    eventmsg::Event ev;
    vantor::Error err = vantor::eventmsg::Decode(wire, &ev);
    EXPECT_TRUE(err.Is(vantor::eventmsg::ErrInvalidWire)) << testing::PrintToString(wire);
  }
}

}  // namespace
