// The span of time that duration options (--poll-interval, --timeout) carry from the command line
// to the bodies that wait.
#pragma once

#include <chrono>
#include <cstdint>

namespace tandrel::args {

// A span of time as whole seconds plus nanoseconds (below one second).
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
  // Saturates at the largest representable span instead of overflowing.
  std::chrono::nanoseconds to_chrono() const;
  std::uint64_t total_millis() const;  // saturating
  std::chrono::milliseconds to_millis() const { return std::chrono::milliseconds(total_millis()); }
};

}  // namespace tandrel::args
