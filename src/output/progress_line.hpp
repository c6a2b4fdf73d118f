// The progress line: one line redrawn in place while long work runs, showing the innermost piece
// of work that has run for a while, and cleared when that work ends, so the lines the program
// prints on standard error stay exactly as they are. This part decides what the line says and
// when it is drawn; terminal_progress puts it on a real terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/progress.hpp"

namespace tandrel {

// What clears the line: back to the first column, then erase to the end of the line.
inline constexpr std::string_view kProgressClear = "\r\x1b[K";

// Where the line goes: the bytes for the terminal, and its width in columns.
struct ProgressTerminal {
  std::function<void(std::string_view bytes)> write;
  std::function<std::size_t()> columns;
};

struct ProgressTiming {
  std::chrono::milliseconds delay{500};     // work shows only once it has run this long
  std::chrono::milliseconds interval{100};  // at most one redraw in this time
};

class ProgressLine final : public ProgressSink {
 public:
  ProgressLine(const Clock& clock, ProgressTerminal terminal, ProgressTiming timing = {});
  ~ProgressLine() override;  // clears the line

  std::uint64_t begin(std::string_view title) override;
  void update(std::uint64_t work, const ProgressUpdate& update) override;
  void end(std::uint64_t work) override;

  // Redraws when due: called regularly, so elapsed times move on while the work reports nothing.
  void tick();
  // Runs `print` with the line cleared, then draws it again.
  void around(const std::function<void()>& print);
  // Whether a line is on the terminal now; safe to read in a signal handler.
  bool shown() const { return shown_.load(std::memory_order_acquire); }

 private:
  struct Work {
    std::uint64_t id = 0;
    std::string title;
    SteadyTime start;
    std::string status, phase, unit;
    std::optional<double> percent;
    std::optional<std::uint64_t> done, total;
    // The first count of bytes and when it came, for the rate.
    std::optional<std::pair<SteadyTime, std::uint64_t>> first_bytes;
  };

  static std::string describe(const Work& work, SteadyTime now);
  const Work* due_work(SteadyTime now) const;
  void refresh(SteadyTime now, bool force);
  void clear();

  const Clock& clock_;
  ProgressTerminal terminal_;
  ProgressTiming timing_;
  mutable std::mutex mu_;
  std::vector<Work> works_;  // outermost first
  std::uint64_t next_id_ = 1;
  std::string on_screen_;
  std::uint64_t shown_work_ = 0;
  std::optional<SteadyTime> drawn_at_;
  std::atomic<bool> shown_{false};
};

// Texts of the line, for its tests: "12.3 MiB", "1m 05s", and `text` with control characters and
// ill-formed UTF-8 shown as "?", cut to `columns` code points.
std::string format_bytes(std::uint64_t bytes);
std::string format_elapsed(std::chrono::nanoseconds elapsed);
std::string terminal_safe(std::string_view text, std::size_t columns);

}  // namespace tandrel
