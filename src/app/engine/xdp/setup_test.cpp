/*
 * Checks the capability, queue-count and queue-choice functions by their results and exact error
 * texts, with made-up capability sets and counts where possible and the machine's own loopback
 * interface for the sysfs lookup.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>

#include "app/engine/xdp/xdp.h"

namespace vantor::engine::xdp {
namespace {

uint64_t caps(std::initializer_list<int> list) {
  uint64_t set = 0;
  // The 64-bit one matters: CAP_BPF is bit 39, beyond the width of an int.
  for (int c : list) set |= uint64_t{1} << c;
  return set;
}

TEST(MissingCapabilities, NamesEachOneMissing) {
  struct Case {
    uint64_t effective;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {caps({CAP_NET_ADMIN, CAP_BPF, CAP_NET_RAW, CAP_IPC_LOCK}), {}},
      // CAP_SYS_ADMIN stands in for CAP_BPF (kernels before 5.8 have no CAP_BPF).
      {caps({CAP_NET_ADMIN, CAP_SYS_ADMIN, CAP_NET_RAW, CAP_IPC_LOCK}), {}},
      {caps({CAP_NET_RAW, CAP_IPC_LOCK}), {"CAP_NET_ADMIN", "CAP_BPF (or CAP_SYS_ADMIN)"}},
      {caps({CAP_NET_ADMIN, CAP_BPF}), {"CAP_NET_RAW", "CAP_IPC_LOCK"}},
      {0, {"CAP_NET_ADMIN", "CAP_BPF (or CAP_SYS_ADMIN)", "CAP_NET_RAW", "CAP_IPC_LOCK"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MissingCapabilities(c.effective), c.want);
}

TEST(QueuesToServe, EveryQueueOrTheFirstN) {
  EXPECT_EQ(*QueuesToServe(0, 4), 4);
  EXPECT_EQ(*QueuesToServe(1, 4), 1);
  EXPECT_EQ(*QueuesToServe(4, 4), 4);
  EXPECT_EQ(QueuesToServe(5, 4).error().text(),
            "'App.XDPQueues' is 5, the interface has 4 receive queues");
  EXPECT_EQ(QueuesToServe(-1, 4).error().text(), "'App.XDPQueues' must not be negative, got -1");
  // Zero asks for every queue, here 257, so the limit of 256 applies to the resolved count and not
  // just to the number asked for.
  EXPECT_FALSE(QueuesToServe(0, Stats::kQueues + 1).ok());
}

TEST(InterfaceQueues, ReadsTheInterface) {
  Result<int> lo = InterfaceQueues("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().text();
  EXPECT_GE(*lo, 1);
  // Only the first name reaches the filesystem; the empty one and the one with a slash are refused
  // before it, with the same text.
  for (const char* name : {"vantor-none0", "", "../lo"}) {
    Result<int> none = InterfaceQueues(name);
    ASSERT_FALSE(none.ok()) << name;
    EXPECT_EQ(none.error().text(), "interface " + std::string(name) + " does not exist");
  }
}

}  // namespace
}  // namespace vantor::engine::xdp
