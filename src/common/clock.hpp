// The time seams: waits (lock retries, polling, readiness back-off) read a monotonic Clock and
// sleep through a Sleeper, so tests can run a 40-second wait in microseconds with FakeTime.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace tandrel {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process's monotonic clock and a real sleep of the calling thread.
Clock& system_clock();
Sleeper& system_sleeper();

// The clock and sleeper of one wait: the process's own unless a test passes fakes.
struct WaitSeams {
  const Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
  const Clock& clock_or_system() const { return clock ? *clock : system_clock(); }
  Sleeper& sleeper_or_system() const { return sleeper ? *sleeper : system_sleeper(); }
};

// A clock that only moves when something sleeps on it: for tests of waits.
class FakeTime : public Clock, public Sleeper {
 public:
  SteadyTime now() const override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ += duration;
    slept_.push_back(duration);
    if (on_sleep_) on_sleep_();
  }
  void advance(std::chrono::milliseconds duration) { now_ += duration; }
  int sleeps() const { return static_cast<int>(slept_.size()); }
  // Every sleep, in order.
  const std::vector<std::chrono::milliseconds>& slept() const { return slept_; }
  // Runs after every sleep (for example to release a lock held by the test).
  template <class F>
  void on_sleep(F&& f) {
    on_sleep_ = std::forward<F>(f);
  }

 private:
  SteadyTime now_{};
  std::vector<std::chrono::milliseconds> slept_;
  std::function<void()> on_sleep_;
};

// `start + duration` without overflow: a huge duration gives the farthest representable time,
// which means "no practical limit".
template <class Rep, class Period>
SteadyTime saturating_deadline(SteadyTime start, std::chrono::duration<Rep, Period> duration) {
  using Dur = SteadyTime::duration;
  if (duration <= std::chrono::duration<Rep, Period>::zero()) return start;
  const auto room = SteadyTime::max() - start;
  // Compare in the wider unit first so the cast below cannot overflow.
  if (std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(duration) >=
      std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(room)) {
    return SteadyTime::max();
  }
  return start + std::chrono::duration_cast<Dur>(duration);
}

}  // namespace tandrel
