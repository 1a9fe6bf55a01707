// Heap allocations per UDP query: none once a listener thread has warmed up
// (its message, its reply buffer and the codec's tables are reused). The
// query goes through Server::Serve and the UDP response writer as a worker
// serves it, to a stub handler (the front end's share), with the query
// reporter, and to the node's answer pipeline over a cache. Counted on the serving thread by the
// benchmarks' counting operator new, which this test binary links.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "app/engine/engine.h"
#include "app/server/answer/answer.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/answer/testing.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/report/report.h"
#include "app/server/server.h"
#include "app/server/testing.h"
#include "library/alloccount/alloccount.h"
#include "library/log/log.h"

namespace vantor::server {
namespace {

namespace dm = dnsmessage;
using answer::testing::Put;
using server::testing::FixedAnswers;
using Bytes = std::vector<uint8_t>;

// With `edns`, the query carries an OPT record, with a cookie option when
// `cookie` is not empty.
Bytes query(std::string_view name, dm::Type type, bool edns = false, int opcode = 0,
            std::string cookie = "") {
  dm::Message m;
  m.Header.ID = 0x1234;
  m.Header.OpCode = static_cast<dm::OpCode>(opcode);
  m.Header.RecursionDesired = true;
  m.Questions.push_back({dm::NewName(name).value(), type, dm::ClassINET});
  if (edns) {
    dm::Resource opt;
    (void)opt.Header.SetEDNS0(1232, dm::RCodeSuccess, false);
    dm::OPTResource body;
    if (!cookie.empty()) body.Options.push_back({10, std::move(cookie)});
    opt.Body = std::move(body);
    m.Additionals.push_back(opt);
  }
  return m.Pack().value();
}

// clang 14 with libstdc++ 12 in C++23 mode runs std::string's
// constant-evaluation branch at run time: every replace allocates and frees
// a temporary copy. No query can be allocation-free in such a build (the
// clang sanitizer build); the node's own build is GCC.
bool stringReplaceAllocates() {
  std::string s(40, 'x');
  const uint64_t before = alloccount::ThreadAllocs();
  s.assign("site:");
  return alloccount::ThreadAllocs() != before;
}

struct Case {
  std::string name;
  Bytes req;
  dm::RCode rcode;  // of the reply
  bool slip = false;
};

// Serves every case as a UDP worker does (one reply slot, reused) and
// expects no allocation from the fourth time on.
void expectNoAllocations(Server& srv, const std::vector<Case>& cases) {
  engine::UDPReply slot;
  engine::Counters counters;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto serve = [&] {
      slot.ready = false;
      engine::ResponseWriter w = engine::ResponseWriter::ForUDP(&slot, c.slip, &counters);
      engine::Context ctx;
      ctx.Writer = &w;
      ctx.Req = engine::Request(c.req.data(), c.req.size());
      ctx.peer = reinterpret_cast<const sockaddr*>(&peer);
      ctx.peerLen = sizeof(peer);
      ctx.Slip = c.slip;
      srv.Serve(ctx);
    };
    for (int i = 0; i < 3; ++i) serve();
    const uint64_t before = alloccount::ThreadAllocs();
    for (int i = 0; i < 20; ++i) serve();
    EXPECT_EQ(alloccount::ThreadAllocs() - before, 0u) << "allocations in 20 queries";
    dm::Message reply;
    ASSERT_TRUE(slot.ready);
    ASSERT_FALSE(reply.Unpack(slot.out));
    EXPECT_EQ(reply.Header.RCode, c.rcode);
  }
}

// The warn line a bad query logs is limited to 10 a second and may allocate
// while it is written; those lines are not what is measured here.
Options quiet() {
  log::SetLevel(log::Level::Error);
  return {.LogLevel = "error"};
}

TEST(QueryAllocations, FrontEnd) {
  Server small(quiet(), std::make_shared<FixedAnswers>(1), nullptr);
  Bytes noQuestion = query("a.example.", dm::TypeA);
  noQuestion[5] = 0;  // question count 0
  expectNoAllocations(
      small,
      {
          {"A query", query("www.example.com.", dm::TypeA), dm::RCodeSuccess},
          {"with EDNS", query("www.example.com.", dm::TypeA, true), dm::RCodeSuccess},
          {"over the rate limit", query("www.example.com.", dm::TypeA), dm::RCodeSuccess, true},
          {"no question", noQuestion, dm::RCodeFormatError},
          {"opcode STATUS", query("a.example.", dm::TypeA, false, 2), dm::RCodeNotImplemented},
      });
  // 40 answers exceed 512 bytes: packed whole, then again truncated.
  Server large(quiet(), std::make_shared<FixedAnswers>(40), nullptr);
  expectNoAllocations(large,
                      {{"truncated", query("www.example.com.", dm::TypeA), dm::RCodeSuccess}});
}

// With the query reporter: the reply's record is copied into the reporter's
// reserved list, the thread's message stays the thread's.
TEST(QueryAllocations, WithReporter) {
  std::shared_ptr<report::Reporter> reporter = report::New(nullptr, report::queue::NewSimple());
  Server srv(quiet(), std::make_shared<FixedAnswers>(1), reporter);
  expectNoAllocations(
      srv, {
               {"A query", query("www.example.com.", dm::TypeA), dm::RCodeSuccess},
               {"with EDNS", query("www.example.com.", dm::TypeA, true), dm::RCodeSuccess},
           });
  EXPECT_EQ(reporter->GetStats().Submitted, 2u * 23);
}

// The node's pipeline (cache, load balancer, interceptors). Left out: a
// disabled site (its refusal's error names the domain).
TEST(QueryAllocations, AnswerPipeline) {
  if (stringReplaceAllocates()) GTEST_SKIP() << "std::string::assign allocates in this build";
  auto cache = cache::mapcache::New();
  Put(*cache, "@", "example.com", "MX", {{"mail.example.com", 300, 2, 0, 10}});
  Put(*cache, "mail", "example.com", "A", {{"192.0.2.25"}});
  Put(*cache, "www", "example.com", "A", {{"192.0.2.1"}, {"192.0.2.2"}, {"192.0.2.3"}});
  Put(*cache, "*", "example.com", "A", {{"192.0.2.99"}});
  Put(*cache, "@", "example.com", "TXT", {{"v=spf1 -all"}});
  auto pipeline =
      answer::New(answer::WithCache(cache), answer::WithLoadBalance(answer::loadbalance::New()),
                  answer::WithInterceptor(answer::interceptor::Interceptors({}, cache)));
  Server srv(quiet(), pipeline, nullptr);
  expectNoAllocations(
      srv, {
               {"exact MX", query("example.com.", dm::TypeMX), dm::RCodeSuccess},
               {"exact A", query("mail.example.com.", dm::TypeA), dm::RCodeSuccess},
               {"round robin", query("www.example.com.", dm::TypeA), dm::RCodeSuccess},
               // A client and server cookie: option data too long for a
               // short string's inline room.
               {"wildcard", query("w123.example.com.", dm::TypeA, true, 0, std::string(24, 'c')),
                dm::RCodeSuccess},
               {"no data", query("mail.example.com.", dm::TypeTXT), dm::RCodeSuccess},
           });
}

}  // namespace
}  // namespace vantor::server
