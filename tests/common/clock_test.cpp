/*
 * Checks deadline arithmetic at its limits and the manual clock that lets code sleep without real
 * waiting.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(Clock, SaturatingDeadline) {
  FakeTime time;
  time.advance(std::chrono::hours(1));
  const SteadyTime start = time.now();
  EXPECT_EQ(saturating_deadline(start, std::chrono::seconds(5)), start + std::chrono::seconds(5));
  // Hours this large do not fit the clock's finer ticks, so plain addition would overflow; the
  // result stays at the maximum.
  EXPECT_EQ(saturating_deadline(start, std::chrono::hours::max()), SteadyTime::max());
  EXPECT_EQ(saturating_deadline(start, std::chrono::milliseconds::max()), SteadyTime::max());
  // A negative wait counts as already due.
  EXPECT_EQ(saturating_deadline(start, std::chrono::seconds(-3)), start);
}

TEST(Clock, FakeTimeMovesOnlyWhenSleeping) {
  FakeTime time;
  int released = 0;
  time.on_sleep([&] { ++released; });
  const SteadyTime t0 = time.now();
  time.sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(time.now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(time.sleeps(), 1);
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace tandrel
