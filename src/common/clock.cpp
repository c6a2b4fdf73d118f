/*
 * Real time source and thread sleep behind the wait seams, each a function-local static built on
 * first call, so one stateless instance serves all callers by reference.
 */
#include "common/clock.hpp"

#include <thread>

namespace tandrel {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Sleeper& system_sleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace tandrel
