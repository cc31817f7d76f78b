/*
 * Drives the timer list under a fake clock, so that each test decides the exact millisecond at
 * which entries fall due. The fixture installs clock_fn and empties the list before a test; run_at
 * then moves now_ms and makes one check pass, and the handlers leave their traces in runs or in a
 * Cyclic for the test to compare. The clock has to be set before anything is armed, because due
 * times are counted from it.
 */
#include "core/stack/timeouts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::stack {
namespace {

std::uint32_t now_ms = 0;
std::uint32_t clock_fn() { return now_ms; }
std::vector<std::string> runs;

void note(void* arg) { runs.push_back(static_cast<const char*>(arg)); }

struct Cyclic {
  int runs_left = 1000;
  std::vector<std::uint32_t> at;
};
bool cyclic(void* arg) {
  auto* c = static_cast<Cyclic*>(arg);
  c->at.push_back(now_ms);
  // With runs_left at 2, the first run leaves 1 and asks to go on; the second leaves 0 and stops
  // the timer.
  return --c->runs_left > 0;
}

class TimeoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ms = 0;
    runs.clear();
    sys_set_now(clock_fn);
    sys_timeouts_clear(timers);
  }
  void TearDown() override {
    // An entry may still point to a Cyclic local to the test body, which is gone by now, so
    // entries are dropped without being run.
    sys_timeouts_clear(timers);
    sys_set_now(nullptr);
  }
  stack::Timeouts timers;
  void run_at(std::uint32_t t) {
    now_ms = t;
    sys_check_timeouts(timers);
  }
};

TEST_F(TimeoutsTest, OneShotsRunInDueOrderOnlyWhenDue) {
  sys_timeout(timers, 300, note, const_cast<char*>("c"));
  sys_timeout(timers, 100, note, const_cast<char*>("a"));
  sys_timeout(timers, 200, note, const_cast<char*>("b"));
  // Same due time as "b": ties must run in the order they were added.
  sys_timeout(timers, 200, note, const_cast<char*>("b2"));
  EXPECT_EQ(sys_timeouts_sleeptime(timers), 100u);
  run_at(99);
  EXPECT_TRUE(runs.empty());
  run_at(250);
  EXPECT_EQ(runs, (std::vector<std::string>{"a", "b", "b2"}));
  sys_untimeout(timers, note, const_cast<char*>("c"));
  run_at(1000);
  EXPECT_EQ(runs.size(), 3u) << "an untimed-out entry never runs";
  EXPECT_EQ(sys_timeouts_sleeptime(timers), UINT32_MAX);
}

TEST_F(TimeoutsTest, DueTimesCompareAcrossClockWrap) {
  // The due times are 0x100 (wrapped) for "late" and 0xFFFFFF80 for "early", so a plain unsigned
  // comparison would sort them the wrong way round.
  now_ms = 0xFFFFFF00u;
  sys_timeout(timers, 0x200, note, const_cast<char*>("late"));
  sys_timeout(timers, 0x80, note, const_cast<char*>("early"));
  run_at(0xFFFFFF90u);
  EXPECT_EQ(runs, (std::vector<std::string>{"early"}));
  run_at(0x50);  // wrapped, 0x150 ms later
  EXPECT_EQ(runs, (std::vector<std::string>{"early"}));
  run_at(0x100);
  EXPECT_EQ(runs, (std::vector<std::string>{"early", "late"}));
}

TEST_F(TimeoutsTest, CyclicTimerRearmsFromItsDueTimeUnlessMoreThanAPeriodBehind) {
  Cyclic c;
  sys_cyclic_timeout(timers, 250, cyclic, &c);
  sys_cyclic_timeout(timers, 250, cyclic, &c);  // already armed: no second entry
  EXPECT_EQ(sys_timeouts_pending(timers), 1u);
  run_at(260);   // due 250 -> next due 500 (not 510)
  run_at(500);   // due 500 -> next 750
  run_at(1100);  // late by 350 < ... next would be 1000 < 1100: more than a period behind -> 1350
  run_at(1349);
  run_at(1350);
  EXPECT_EQ(c.at, (std::vector<std::uint32_t>{260, 500, 1100, 1350}));
}

TEST_F(TimeoutsTest, CyclicTimerStopsWhenHandlerSaysSo) {
  Cyclic c;
  c.runs_left = 2;
  sys_cyclic_timeout(timers, 100, cyclic, &c);
  run_at(100);
  run_at(200);
  run_at(300);
  EXPECT_EQ(c.at.size(), 2u);
  EXPECT_FALSE(sys_cyclic_pending(timers, cyclic, &c));
  sys_cyclic_timeout(timers, 100, cyclic, &c);  // on demand again
  EXPECT_TRUE(sys_cyclic_pending(timers, cyclic, &c));
  sys_cyclic_untimeout(timers, cyclic, &c);
  EXPECT_EQ(sys_timeouts_pending(timers), 0u);
}

TEST_F(TimeoutsTest, RestartShiftsEveryEntryToTheNewTimeBase) {
  sys_timeout(timers, 1000, note, const_cast<char*>("a"));
  sys_timeout(timers, 1500, note, const_cast<char*>("b"));
  now_ms = 50000;  // e.g. after a long suspension
  // Due times 1000 and 1500 become 50000 and 50500: the 500 ms gap survives the shift.
  sys_restart_timeouts(timers);
  EXPECT_EQ(sys_timeouts_sleeptime(timers), 0u);
  run_at(50000);
  EXPECT_EQ(runs, (std::vector<std::string>{"a"}));
  run_at(50499);
  EXPECT_EQ(runs.size(), 1u);
  run_at(50500);
  EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
}  // namespace corvane::stack
