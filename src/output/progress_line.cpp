/*
 * Keeps a stack of running works and redraws one line for the innermost that has outlasted the
 * delay. begin, update and tick all lead to refresh, which picks the work with due_work, builds
 * its text with describe and terminal_safe, and writes it unless it is too soon or unchanged. The
 * public methods that touch this state take mu_, and the private helpers rely on it being held.
 * Only shown_ is read without the lock.
 */
#include "output/progress_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utf8.hpp"

namespace tandrel {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

double seconds_between(SteadyTime from, SteadyTime to) { return duration<double>(to - from).count(); }

// The code point of a well-formed sequence of `length` bytes.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// Covers DEL and the C1 range as well, where U+009B can start an escape sequence on some
// terminals.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // A 64-bit count stays within 16 EiB, so the table needs no larger unit.
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Rounded as printed, so 1023.96 KiB reads "1.0 MiB" rather than "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string format_elapsed(nanoseconds elapsed) {
  // Part seconds are dropped and a negative time counts as zero. 3725 seconds prints as "1h 02m".
  const long long total = std::max<long long>(0, duration_cast<seconds>(elapsed).count());
  char text[48];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%llds", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh %02lldm", total / 3600, total % 3600 / 60);
  }
  return text;
}

std::string terminal_safe(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    const char32_t cp = length == 0 ? U'?' : decode(text, i, length);
    // Characters from U+1100 on may take two columns; counting them so keeps the line on one row.
    const std::size_t width = cp >= 0x1100 ? 2 : 1;
    // Stops before a character that does not fit whole, so a wide one with a single column left is
    // dropped.
    if (used + width > columns) break;
    used += width;
    if (length == 0 || is_control(cp)) {
      out += '?';
    } else {
      out.append(text.substr(i, length));
    }
    // An ill-formed byte is stepped over alone, so the loop moves on and the next byte gets its
    // own chance to start a character.
    i += length == 0 ? 1 : length;
  }
  return out;
}

ProgressLine::ProgressLine(const Clock& clock, ProgressTerminal terminal, ProgressTiming timing)
    : clock_(clock), terminal_(std::move(terminal)), timing_(timing) {}

ProgressLine::~ProgressLine() {
  std::lock_guard lock(mu_);
  if (shown()) clear();
}

std::uint64_t ProgressLine::begin(std::string_view title) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  Work work;
  work.id = next_id_++;
  work.title = std::string(title);
  work.start = now;
  works_.push_back(std::move(work));
  refresh(now, false);
  return works_.back().id;
}

void ProgressLine::update(std::uint64_t id, const ProgressUpdate& update) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(works_.rbegin(), works_.rend(), [id](const Work& w) { return w.id == id; });
  if (it == works_.rend()) return;
  const SteadyTime now = clock_.now();
  Work& work = *it;
  // These three are replaced as a group: an update with only a phase drops the old status and
  // percentage, while one with only a count leaves them alone.
  if (!update.status.empty() || !update.phase.empty() || update.percent) {
    work.status = update.status;
    work.phase = update.phase;
    work.percent = update.percent;
  }
  if (update.done) {
    work.unit = update.unit;
    work.done = update.done;
    work.total = update.total;
    // The first byte count is the baseline for the rate. Bytes already there when reporting began
    // therefore do not inflate the speed.
    if (update.unit.empty() && !work.first_bytes) work.first_bytes.emplace(now, *update.done);
  }
  refresh(now, false);
}

void ProgressLine::end(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(works_.begin(), works_.end(), [id](const Work& w) { return w.id == id; });
  if (it == works_.end()) return;
  // Ending a work that is not on the line leaves the line alone. After a clear, an outer work that
  // still runs comes back at a later refresh.
  const bool was_shown = shown() && shown_work_ == id;
  works_.erase(it);
  if (was_shown) clear();
}

void ProgressLine::tick() {
  std::lock_guard lock(mu_);
  refresh(clock_.now(), false);
}

void ProgressLine::around(const std::function<void()>& print) {
  std::lock_guard lock(mu_);
  const bool was_shown = shown();
  if (was_shown) clear();
  // Runs with mu_ held, and the mutex is not recursive: `print` must not call back into a method
  // that locks it.
  print();
  if (was_shown) refresh(clock_.now(), true);
}

const ProgressLine::Work* ProgressLine::due_work(SteadyTime now) const {
  // Searched from the innermost outwards, so an outer work stays on the line until a newer inner
  // one has passed the delay itself.
  for (auto it = works_.rbegin(); it != works_.rend(); ++it) {
    if (now - it->start >= timing_.delay) return &*it;
  }
  return nullptr;
}

std::string ProgressLine::describe(const Work& work, SteadyTime now) {
  std::vector<std::string> parts;
  if (!work.status.empty()) parts.push_back(work.status);
  if (!work.phase.empty() && work.phase != work.status) parts.push_back(work.phase);
  if (work.percent && std::isfinite(*work.percent)) {
    parts.push_back(std::to_string(std::lround(std::clamp(*work.percent, 0.0, 100.0))) + "%");
  }
  bool time_left = false;
  if (work.done && !work.unit.empty()) {
    parts.push_back(work.unit + " " + std::to_string(*work.done) +
                    (work.total ? " of " + std::to_string(*work.total) : std::string()));
  } else if (work.done) {
    parts.push_back(format_bytes(*work.done) + (work.total ? " of " + format_bytes(*work.total) : std::string()));
    // update stores first_bytes together with any byte count, so it is set here.
    const auto& [since, first] = *work.first_bytes;
    const double span = seconds_between(since, now);
    // Half a second and some growth are needed, which also keeps the rate above zero for the
    // division below. From 1 MiB to 5 MiB in 2 seconds is 2.0 MiB/s, and with a total of 9 MiB
    // that leaves "2s left".
    if (span >= 0.5 && *work.done > first) {
      const double rate = static_cast<double>(*work.done - first) / span;
      parts.push_back(format_bytes(static_cast<std::uint64_t>(rate)) + "/s");
      if (work.total && *work.total >= *work.done) {
        const double left = static_cast<double>(*work.total - *work.done) / rate;
        // The cap of 1e9 seconds is 1e18 nanoseconds, which still fits the 64-bit count that the
        // cast produces.
        parts.push_back(format_elapsed(duration_cast<nanoseconds>(duration<double>(std::min(left, 1e9)))) + " left");
        time_left = true;
      }
    }
  }
  if (!time_left) parts.push_back(format_elapsed(now - work.start));
  std::string text = work.title + ":";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " " : ", ") + parts[i];
  return text;
}

void ProgressLine::refresh(SteadyTime now, bool force) {
  const Work* work = due_work(now);
  if (work == nullptr) return;
  if (!force && drawn_at_ && now - *drawn_at_ < timing_.interval) return;
  const std::size_t columns = terminal_.columns();
  // The last column is left free: a line that fills it wraps on some terminals.
  std::string text = terminal_safe(describe(*work, now), columns > 1 ? columns - 1 : 1);
  // drawn_at_ is not moved here, so a text that changes next need not wait out another interval.
  if (shown() && shown_work_ == work->id && text == on_screen_) return;
  // Marked before it is written: an interrupt that comes during the write clears it.
  shown_.store(true, std::memory_order_release);
  // The erase after the text removes the tail of a longer line drawn before.
  terminal_.write("\r" + text + "\x1b[K");
  on_screen_ = std::move(text);
  shown_work_ = work->id;
  drawn_at_ = now;
}

void ProgressLine::clear() {
  terminal_.write(kProgressClear);
  on_screen_.clear();
  // Reset only after the erase is written, so an interrupt in between still sees a line to clear.
  shown_.store(false, std::memory_order_release);
}

}  // namespace tandrel
