#include "app/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "library/clock/testing.h"
#include "library/log/log.h"

namespace vantor::app {
namespace {

// Records which hooks ran, in order ("start 0", "stop 1", ...).
struct Recorder {
  // Needs no lock: hooks run one at a time on a helper thread, which RunLifecycle joins before
  // going on when they finish in time.
  std::vector<std::string> calls;
  lifecycle::Hook hook(int id, Error startErr = {}, Error stopErr = {}) {
    return lifecycle::Hook{
        [this, id, startErr] {
          calls.push_back("start " + std::to_string(id));
          return startErr;
        },
        [this, id, stopErr] {
          calls.push_back("stop " + std::to_string(id));
          return stopErr;
        },
    };
  }
};

RunOptions quick() {
  RunOptions o;
  o.StartTimeout = std::chrono::milliseconds(5000);
  o.StopTimeout = std::chrono::milliseconds(5000);
  // Setting Wait also keeps RunLifecycle from installing its signal handlers in the test process.
  o.Wait = [] { return std::string("SIGTERM"); };
  return o;
}

TEST(Run, HooksRunInOrderAndStatusFollowsFailures) {
  log::SetLevel(log::Level::Fatal);  // keep the test output readable
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    Error start1, stop0;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"clean", {}, {}, 0, {"start 0", "start 1", "start 2", "stop 2", "stop 1", "stop 0"}},
      // A failed start stops what already started and never waits.
      {"start fails", boom, {}, 1, {"start 0", "start 1", "stop 0"}},
      // A failed stop hook does not keep the others from running.
      {"stop fails", {}, boom, 1, {"start 0", "start 1", "start 2", "stop 2", "stop 1", "stop 0"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    lifecycle::Lifecycle lc;
    lc.Append(r.hook(0, {}, c.stop0));
    lc.Append(r.hook(1, c.start1));
    lc.Append(r.hook(2));
    // An empty hook counts as a success in both directions, so it changes neither the status nor
    // the recorded calls.
    lc.Append(lifecycle::Hook{});  // hooks without functions are skipped
    EXPECT_EQ(RunLifecycle(lc, quick()), c.status) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
  }
  log::SetLevel(log::Level::Info);
}

// SIGHUPs that arrive before anyone waits (during the initial load) are kept
// and each runs the reload once the wait begins; they never end the process.
TEST(Run, SighupReloadsAndDoesNotStop) {
  log::SetLevel(log::Level::Fatal);
  CatchReloadSignal();
  CatchStopSignals();
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  int reloads = 0;
  EXPECT_EQ(WaitForSignalWithReload([&] { ++reloads; }), "SIGTERM");
  EXPECT_EQ(reloads, 2);
  // Without a reload to run, a SIGHUP is ignored.
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(WaitForSignal(), "SIGINT");
  log::SetLevel(log::Level::Info);
}

// A part that fails while the node serves (from a thread of its own, with no
// signal) ends the wait: every stop hook runs in reverse order, as after
// SIGTERM, and the status is 1. A failure reported during the start is acted
// on once the start is done.
TEST(Run, FailureWhileServingStopsThroughTheStopHooks) {
  log::SetLevel(log::Level::Fatal);
  const Error boom = Error::New("server run failed: boom");
  for (const bool duringStart : {false, true}) {
    Recorder r;
    lifecycle::Lifecycle lc;
    std::thread failing;
    lc.Append(r.hook(0));
    lc.Append(lifecycle::Hook{[&] {
                                r.calls.push_back("start 1");
                                if (duringStart) {
                                  lc.Fail(boom);
                                } else {
                                  failing = std::thread([&] { lc.Fail(boom); });
                                }
                                return Error();
                              },
                              [&] {
                                r.calls.push_back("stop 1");
                                return Error();
                              }});
    lc.Append(r.hook(2));
    RunOptions o = quick();
    o.Wait = nullptr;  // the signal wait, which the failure ends
    EXPECT_EQ(RunLifecycle(lc, o), 1) << duringStart;
    if (failing.joinable()) failing.join();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"start 0", "start 1", "start 2", "stop 2",
                                                 "stop 1", "stop 0"}))
        << duringStart;
    EXPECT_TRUE(lc.Failure().Is(boom));
  }
  // With a wait of its own, the failure is seen once the wait returns.
  lifecycle::Lifecycle lc;
  Recorder r;
  lc.Append(r.hook(0));
  RunOptions o = quick();
  o.Wait = [&] {
    lc.Fail(boom);
    return std::string("SIGTERM");
  };
  EXPECT_EQ(RunLifecycle(lc, o), 1);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start 0", "stop 0"}));
  log::SetLevel(log::Level::Info);
}

TEST(Run, StuckStartHookFailsAfterTheLimit) {
  log::SetLevel(log::Level::Fatal);
  auto release = std::make_shared<std::atomic<bool>>(false);
  bool waited = false;
  lifecycle::Lifecycle lc;
  lc.Append(lifecycle::Hook{[release] {
                              while (!release->load()) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                              }
                              return Error();
                            },
                            nullptr});
  clock::testing::FakeClock clk;
  RunOptions o = quick();
  o.StartTimeout = std::chrono::milliseconds(100);
  o.Clock = &clk;
  o.Wait = [&] {
    waited = true;
    return std::string("SIGINT");
  };
  int status = 0;
  std::thread runner([&] { status = RunLifecycle(lc, o); });
  EXPECT_TRUE(clk.AwaitWaits(1));  // waiting for the stuck hook
  clk.Advance(std::chrono::milliseconds(100));
  runner.join();
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(waited);
  release->store(true);
  log::SetLevel(log::Level::Info);
}

}  // namespace
}  // namespace vantor::app
