/*
 * Converts a Duration to standard nanoseconds or to a millisecond count, clamping to the result
 * type's maximum instead of wrapping.
 */
#include "args/duration.hpp"

#include <limits>

namespace tandrel::args {

std::chrono::nanoseconds Duration::to_chrono() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000'000);
  // Stops at 9223372036 itself, since its nanos could pass the limit of .854775807.
  if (seconds >= kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(seconds) * 1'000'000'000 + nanos);
}

std::uint64_t Duration::total_millis() const {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Leaves room for the up to 999 milliseconds that nanos adds.
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + nanos / 1'000'000;
}

}  // namespace tandrel::args
