// The command-line engine: the command tree is constant data (one table per command family, built
// at compile time), and this one engine drives parsing, help, usage, error reports and the typed
// record readers. Nothing of the tree is allocated at run time.
//
// HOW A FAMILY DECLARES ITS COMMANDS
//
// 1. Options are `OptionSpec` values made by the factories in `tandrel::cli::opt` and refined by
//    constexpr builder calls. The identifier is the record member name; the long option is the
//    identifier with "_" written as "-", and the value name is the identifier in upper case, unless
//    overridden:
//
//      opt::text("project_id").help("Target canvas; ...")      // --project-id <PROJECT_ID>, optional
//      opt::text("model").required()                            // must be given
//      opt::flag("quote_only").conflicts(kQuoteOnlyConflicts)   // flag, false unless given
//      opt::path("output")                                      // any OS bytes, not UTF-8 checked
//      opt::duration("timeout").default_value("10m")            // parse_duration_arg
//      opt::u16("page").range(1, 65535).default_value("1")      // "0 is not in 1..=65535"
//      opt::u32("width")                                        // full 0..=4294967295
//      opt::i32("pitch_rate").allow_hyphen()                    // `--pitch-rate -12` accepted
//      opt::i64("seed"), opt::u8("max_colors").range(1, 10), opt::f64("start").default_value("0")
//      opt::boolean("enable_pbr")                               // exactly "true"/"false" -> optional bool
//      opt::choice("filter", kFilters).default_value("lanczos3") // exact, case-sensitive
//      opt::fps("fps").default_value("12"), opt::long_side("long_side")
//      opt::custom("x", my_parser)                              // Result<Value>(*)(std::string_view)
//      opt::path("reference_files").long_name("reference-file").value_name("REFERENCE_FILES")
//          .repeatable()                                        // list, in the order typed
//      opt::text("colors").repeatable().comma_split()           // "a,b" -> two values
//      opt::text("browser_path").hidden()                       // accepted, not in usage/help
//      opt::text("phone").required().env("TANDREL_PHONE")       // env fallback ("[env: NAME]")
//      opt::text("name").positional().required()                // positionals in declaration order
//      opt::text("name").positional().required_unless(kLegacy).conflicts(kLegacy)
//      opt::flag("x").requires_args(kY)                         // given -> every id in kY given too
//
//    Relations (`conflicts`, `requires_args`, `required_unless`) name identifiers of the same
//    command and take a `std::span<const std::string_view>`, i.e. a named constexpr array:
//      inline constexpr std::string_view kQuoteOnlyConflicts[] = {"wait", "download", "output"};
//    Conflicts hold both ways (declaring them on one side is enough). They, and requirements, are
//    checked on options typed on the command line only: defaults never count.
//
// 2. A command's options are one constexpr `std::array<OptionSpec, N>` in record (= help) order.
//    Shared groups (option_groups.hpp) are arrays too and are embedded with `join`:
//      constexpr auto kNodesOptions = join(kSessionArgs, options(
//          opt::text("project_id").help("..."),
//          opt::u32("page").range(1, 4294967295).default_value("1"),
//          opt::flag("json")));
//
// 3. Commands are `CommandSpec` values; a group lists its subcommands (pointers, declaration order;
//    the engine adds `help` itself). Exactly-one (or at-most-one) groups are `ArgGroup`s:
//      constexpr CommandSpec kNodes = CommandSpec::leaf("nodes", kNodesOptions).with_about("...");
//      constexpr const CommandSpec* kCanvasSubs[] = {&kNodes, &kAttach, &kOperation};
//      constexpr CommandSpec kCanvasSpec = CommandSpec::group("canvas", kCanvasSubs).with_about("...");
//      constexpr ArgGroup kLighting[] = {{"lighting", kLightingMembers, /*required=*/true}};
//      ... CommandSpec::leaf("relight", kRelightOptions).with_groups(kLighting)
//      CommandSpec::leaf("resume", kResumeOptions).hidden()  // parsed, not listed by its parent
//    Each family exports its top-level spec as `extern const CommandSpec kCommand;` (defined
//    `constexpr` in its .cpp) and the root table points at it.
//
// HOW A FAMILY TURNS THE PARSE INTO ITS TYPED RECORD
//
//    The records are plain structs in src/args/<family>.hpp (no parser types), so the command
//    bodies in every layer take them as they are; the family header pulls them into its namespace
//    with `using namespace tandrel::args::<family>;`. The body of each new subcommand is an
//    overload `run(const Alternative&)` in src/commands/<family>.cpp (see commands/dispatch.hpp).
//    Every record has a reader taking `const Matches&` (the matches of its own command level):
//      NodesArgs read_nodes_args(const Matches& m) {
//        NodesArgs a;
//        a.session = read_session_args(m);          // embedded groups through their own readers
//        a.project_id = m.opt_text("project_id");   // optional -> std::optional
//        a.page = m.number<std::uint32_t>("page");  // default or required -> plain value
//        a.json = m.flag("json");
//        return a;
//      }
//    A group reader is one `read_subcommand` call: the group's subcommand list and one reader per
//    subcommand, both in the order of the family's command variant; a reader returns either the
//    alternative itself or the record the alternative holds:
//      return read_subcommand<CanvasCommand>(m, kCanvasSubs, read_nodes_args, read_attach_args,
//                                            read_operation_command);
//    A name it does not know records `m.fail_unknown_subcommand()`. Getters never fail loudly: a value that
//    is missing (a tree inconsistency) records the first failure ("the following required argument
//    was not provided: ID") and returns a default; so does an unknown id or a getter that does not
//    fit the option's kind (opt_path on a text option); the root reader then reports that failure
//    as a usage error. Getters: flag, given, opt_text/text/texts (text, choice), opt_path/path/paths,
//    opt_bool, opt_number/number/numbers<T> (integers, f64, FPS, long side), opt_duration/duration.
//
// CHECKS THAT COME FOR FREE
//
//    tests/cli/root_test.cpp runs `check_tree` over the whole tree (unknown relation ids, duplicate
//    names, defaults that do not parse, options on groups, bad ranges) and parses every leaf with a
//    minimal and a maximal sample command line (tests/support/tree_samples.hpp), reading each back
//    into its record, so a reader that names a wrong id or kind fails there.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/value_parsers.hpp"
#include "common/result.hpp"

namespace tandrel::cli {

// How an option's text is turned into a value.
enum class Kind : std::uint8_t {
  Flag,  // no value
  Text,  // UTF-8 text, as typed
  Path,  // any OS bytes
  Bool,  // exactly "true" or "false"
  U8,
  U16,
  U32,
  U64,
  I32,
  I64,
  F64,       // parse_f64_arg
  Choice,    // one of `possible`
  Duration,  // parse_duration_arg
  Fps,       // parse_fps_arg
  LongSide,  // parse_long_side_arg
  Custom,    // `parser`
};

// A parsed value. Text and path values are both kept as their bytes; unsigned integers as
// uint64_t, signed as int64_t, FPS as float.
using Value = std::variant<std::monostate, bool, std::string, std::uint64_t, std::int64_t, double, float, Duration>;
using ValueParser = Result<Value> (*)(std::string_view text);

struct OptionSpec {
  std::string_view id;
  Kind kind = Kind::Text;
  std::string_view long_name_override;
  std::string_view value_name_override;
  std::string_view help_text;
  std::string_view default_text;
  bool has_default = false;
  bool is_required = false;
  bool is_repeatable = false;
  bool splits_commas = false;
  bool hyphen_values = false;
  bool is_hidden = false;
  bool is_positional = false;
  bool is_global = false;
  bool has_range = false;
  std::int64_t range_lo = 0;
  std::int64_t range_hi = 0;
  std::string_view env_var;
  std::span<const std::string_view> possible;
  std::span<const std::string_view> conflict_ids;
  std::span<const std::string_view> requires_ids;
  std::span<const std::string_view> required_unless_ids;
  ValueParser parser = nullptr;

  constexpr bool takes_value() const { return kind != Kind::Flag; }

  // A copy with one member changed: every builder below is one of these.
  template <class T>
  constexpr OptionSpec with(T OptionSpec::*member, std::type_identity_t<T> value) const {
    auto c = *this;
    c.*member = value;
    return c;
  }
  constexpr OptionSpec help(std::string_view t) const { return with(&OptionSpec::help_text, t); }
  constexpr OptionSpec required() const { return with(&OptionSpec::is_required, true); }
  constexpr OptionSpec default_value(std::string_view t) const {
    return with(&OptionSpec::default_text, t).with(&OptionSpec::has_default, true);
  }
  constexpr OptionSpec long_name(std::string_view n) const { return with(&OptionSpec::long_name_override, n); }
  constexpr OptionSpec value_name(std::string_view n) const { return with(&OptionSpec::value_name_override, n); }
  constexpr OptionSpec repeatable() const { return with(&OptionSpec::is_repeatable, true); }
  constexpr OptionSpec comma_split() const { return with(&OptionSpec::splits_commas, true); }
  constexpr OptionSpec allow_hyphen() const { return with(&OptionSpec::hyphen_values, true); }
  constexpr OptionSpec hidden() const { return with(&OptionSpec::is_hidden, true); }
  constexpr OptionSpec positional() const { return with(&OptionSpec::is_positional, true); }
  constexpr OptionSpec global() const { return with(&OptionSpec::is_global, true); }
  constexpr OptionSpec env(std::string_view var) const { return with(&OptionSpec::env_var, var); }
  constexpr OptionSpec range(std::int64_t lo, std::int64_t hi) const {
    return with(&OptionSpec::has_range, true).with(&OptionSpec::range_lo, lo).with(&OptionSpec::range_hi, hi);
  }
  // Inclusive lower bound; the upper bound is the type's maximum.
  constexpr OptionSpec min(std::int64_t lo) const;
  constexpr OptionSpec conflicts(std::span<const std::string_view> ids) const {
    return with(&OptionSpec::conflict_ids, ids);
  }
  constexpr OptionSpec requires_args(std::span<const std::string_view> ids) const {
    return with(&OptionSpec::requires_ids, ids);
  }
  constexpr OptionSpec required_unless(std::span<const std::string_view> ids) const {
    return with(&OptionSpec::required_unless_ids, ids);
  }
};

// The bounds of an integer kind (U64's upper bound does not fit and is handled apart).
constexpr std::int64_t kind_min(Kind k) {
  switch (k) {
    case Kind::I32:
      return INT32_MIN;
    case Kind::I64:
      return INT64_MIN;
    default:
      return 0;
  }
}
constexpr std::int64_t kind_max(Kind k) {
  switch (k) {
    case Kind::U8:
      return UINT8_MAX;
    case Kind::U16:
      return UINT16_MAX;
    case Kind::U32:
      return UINT32_MAX;
    case Kind::I32:
      return INT32_MAX;
    default:
      return INT64_MAX;
  }
}
constexpr OptionSpec OptionSpec::min(std::int64_t lo) const { return range(lo, kind_max(kind)); }

namespace opt {
constexpr OptionSpec make(std::string_view id, Kind k) {
  OptionSpec o;
  o.id = id;
  o.kind = k;
  return o;
}
constexpr OptionSpec flag(std::string_view id) { return make(id, Kind::Flag); }
constexpr OptionSpec text(std::string_view id) { return make(id, Kind::Text); }
constexpr OptionSpec path(std::string_view id) { return make(id, Kind::Path); }
constexpr OptionSpec boolean(std::string_view id) { return make(id, Kind::Bool); }
constexpr OptionSpec u8(std::string_view id) { return make(id, Kind::U8); }
constexpr OptionSpec u16(std::string_view id) { return make(id, Kind::U16); }
constexpr OptionSpec u32(std::string_view id) { return make(id, Kind::U32); }
constexpr OptionSpec u64(std::string_view id) { return make(id, Kind::U64); }
constexpr OptionSpec i32(std::string_view id) { return make(id, Kind::I32); }
constexpr OptionSpec i64(std::string_view id) { return make(id, Kind::I64); }
constexpr OptionSpec f64(std::string_view id) { return make(id, Kind::F64); }
constexpr OptionSpec duration(std::string_view id) { return make(id, Kind::Duration); }
constexpr OptionSpec fps(std::string_view id) { return make(id, Kind::Fps); }
constexpr OptionSpec long_side(std::string_view id) { return make(id, Kind::LongSide); }
constexpr OptionSpec choice(std::string_view id, std::span<const std::string_view> values) {
  return make(id, Kind::Choice).with(&OptionSpec::possible, values);
}
constexpr OptionSpec custom(std::string_view id, ValueParser parser) {
  return make(id, Kind::Custom).with(&OptionSpec::parser, parser);
}
}  // namespace opt

// Concatenates option arrays at compile time (embedding shared groups at their place).
template <std::size_t... N>
constexpr std::array<OptionSpec, (N + ... + 0)> join(const std::array<OptionSpec, N>&... parts) {
  std::array<OptionSpec, (N + ... + 0)> out{};
  std::size_t i = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + i), i += N), ...);
  return out;
}
// A command's own options as an array: options(opt::flag("json"), opt::text("x")).
template <class... O>
constexpr std::array<OptionSpec, sizeof...(O)> options(const O&... o) {
  return {o...};
}

// At most one member of the group may be given; with `required`, exactly one.
struct ArgGroup {
  std::string_view id;
  std::span<const std::string_view> members;
  bool required = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
  std::span<const CommandSpec* const> subcommands;
  std::span<const ArgGroup> groups;
  std::string_view version;  // root only: enables -V/--version
  bool is_group = false;     // requires a subcommand (even while its list is still empty)
  bool is_hidden = false;    // parsed, but left out of its parent's listings

  static constexpr CommandSpec leaf(std::string_view name, std::span<const OptionSpec> opts) {
    CommandSpec c;
    c.name = name;
    c.options = opts;
    return c;
  }
  static constexpr CommandSpec group(std::string_view name, std::span<const CommandSpec* const> subs) {
    CommandSpec c;
    c.name = name;
    c.subcommands = subs;
    c.is_group = true;
    return c;
  }
  // A copy with one member changed, as OptionSpec::with.
  template <class T>
  constexpr CommandSpec with(T CommandSpec::*member, std::type_identity_t<T> value) const {
    auto c = *this;
    c.*member = value;
    return c;
  }
  constexpr CommandSpec with_about(std::string_view a) const { return with(&CommandSpec::about, a); }
  constexpr CommandSpec hidden() const { return with(&CommandSpec::is_hidden, true); }
  constexpr CommandSpec with_groups(std::span<const ArgGroup> g) const { return with(&CommandSpec::groups, g); }
  constexpr CommandSpec with_options(std::span<const OptionSpec> o) const { return with(&CommandSpec::options, o); }
  constexpr CommandSpec with_version(std::string_view v) const { return with(&CommandSpec::version, v); }

  const OptionSpec* find_option(std::string_view id) const;
  const CommandSpec* find_subcommand(std::string_view name) const;
};

// Where a value came from; only `CommandLine` counts for conflicts and requirements.
enum class Source : std::uint8_t { Absent, CommandLine, Env, Default };

// The parse result of one command level.
class Matches {
 public:
  Matches(const CommandSpec& spec, const Matches* root, std::shared_ptr<std::optional<Error>> failure);

  const CommandSpec& spec() const { return *spec_; }
  std::string_view subcommand_name() const { return sub_ ? sub_->spec().name : std::string_view(); }
  const Matches* subcommand() const { return sub_.get(); }

  bool given(std::string_view id) const;  // typed on the command line
  bool flag(std::string_view id) const;
  std::optional<std::string> opt_text(std::string_view id) const;
  std::string text(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) const;
  std::optional<std::filesystem::path> opt_path(std::string_view id) const;
  std::filesystem::path path(std::string_view id) const;
  std::vector<std::filesystem::path> paths(std::string_view id) const;
  std::optional<bool> opt_bool(std::string_view id) const;
  std::optional<Duration> opt_duration(std::string_view id) const;
  Duration duration(std::string_view id) const;

  template <class T>
  std::optional<T> opt_number(std::string_view id) const {
    const Value* v = first(id, Read::Number);
    if (!v) return std::nullopt;
    return convert<T>(*v);
  }
  template <class T>
  T number(std::string_view id) const {
    const Value* v = first(id, Read::Number);
    if (!v) {
      fail_missing(id);
      return T{};
    }
    return convert<T>(*v);
  }
  template <class T>
  std::vector<T> numbers(std::string_view id) const {
    std::vector<T> out;
    if (const auto* vals = values(id, Read::Number)) {
      for (const auto& v : *vals) out.push_back(convert<T>(v));
    }
    return out;
  }

  // Records a reader failure (the first one wins); the root reader reports it as a usage error.
  void fail(std::string message) const;
  void fail_missing(std::string_view id) const;
  void fail_unknown_subcommand() const;
  const std::optional<Error>& failure() const { return *failure_; }

  // Engine internals.
  struct Slot {
    Source source = Source::Absent;
    std::vector<Value> values;
  };
  Slot& slot(std::size_t index) { return slots_[index]; }
  const Slot& slot(std::size_t index) const { return slots_[index]; }
  void set_subcommand(std::unique_ptr<Matches> sub) { sub_ = std::move(sub); }
  // How a getter reads a value; a getter that does not fit the option's kind is a reader bug and
  // is recorded as a failure.
  enum class Read : std::uint8_t { Any, Flag, Text, Path, Bool, Number, Duration };
  const std::vector<Value>* values(std::string_view id, Read read = Read::Any) const;

 private:
  const Value* first(std::string_view id, Read read) const;
  template <class T>
  static T convert(const Value& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<T>(*u);
      if (auto* s = std::get_if<std::int64_t>(&v)) return static_cast<T>(*s);
      if (auto* d = std::get_if<double>(&v)) return static_cast<T>(*d);
      if (auto* f = std::get_if<float>(&v)) return static_cast<T>(*f);
      if (auto* b = std::get_if<bool>(&v)) return static_cast<T>(*b);
      return T{};
    } else {
      if (auto* t = std::get_if<T>(&v)) return *t;
      return T{};
    }
  }

  const CommandSpec* spec_;
  const Matches* root_;
  std::vector<Slot> slots_;
  std::unique_ptr<Matches> sub_;
  std::shared_ptr<std::optional<Error>> failure_;
};

namespace detail {
template <class Alternative, class Reader>
Alternative read_alternative(const Reader& reader, const Matches& m) {
  if constexpr (std::is_same_v<std::invoke_result_t<const Reader&, const Matches&>, Alternative>) {
    return reader(m);
  } else {
    return Alternative{reader(m)};
  }
}

template <class Command, std::size_t... I, class... Readers>
Command read_subcommand(const Matches& m, std::span<const CommandSpec* const> subs, std::index_sequence<I...>,
                        const Readers&... readers) {
  if (const Matches* sub = m.subcommand()) {
    Command out;
    const bool found = ((subs[I]->name == m.subcommand_name() &&
                         (out = read_alternative<std::variant_alternative_t<I, Command>>(readers, *sub), true)) ||
                        ...);
    if (found) return out;
  }
  m.fail_unknown_subcommand();
  return Command{};
}
}  // namespace detail

// Reads the subcommand a group's matches chose into the family's command variant: `subs` is the
// group's subcommand list and `readers` holds one reader per subcommand, both in the order of the
// variant's alternatives. Only the chosen subcommand's reader runs.
template <class Command, std::size_t N, class... Readers>
Command read_subcommand(const Matches& m, const CommandSpec* const (&subs)[N], const Readers&... readers) {
  static_assert(N == sizeof...(Readers) && N == std::variant_size_v<Command>,
                "one reader per subcommand, in the order of the command's alternatives");
  return detail::read_subcommand<Command>(m, subs, std::index_sequence_for<Readers...>{}, readers...);
}

// A leaf alternative of a family's command variant: the record its subcommand fills. `Tag` is a
// struct declared in place and named after the command's path (`Subcommand<struct ThreeDModelsTag,
// ModelsArgs>`): it gives each alternative a type of its own, so two subcommands that fill the same
// record stay apart, and a name used once in the whole tree never refers to another's tag.
template <class Tag, class Args>
struct Subcommand {
  Args args;
  friend bool operator==(const Subcommand&, const Subcommand&) = default;
};

// A group alternative: the union of the subcommands below it, tagged as Subcommand is.
template <class Tag, class Command>
struct Subgroup {
  Command command;
  friend bool operator==(const Subgroup&, const Subgroup&) = default;
};

// What the parser prints when it stops the run: help, version, or a usage error.
struct ParseReport {
  std::string text;
  bool to_stdout = false;  // help and version
  int exit_code = 2;
};

struct ParseOutcome {
  std::unique_ptr<Matches> matches;   // set on success
  std::optional<ParseReport> report;  // set when the run stops here
};

// Parses `args` (program path first) against the tree rooted at `root`. Environment fallbacks are
// read through `getenv_fn` (defaults to ::getenv) so tests can supply their own.
using GetEnv = const char* (*)(const char*);
ParseOutcome parse_command_line(const CommandSpec& root, std::span<const std::string> args, GetEnv getenv_fn = nullptr);

// The usage error that reports a failed typed conversion, against the root of the tree.
ParseReport conversion_failure_report(const CommandSpec& root, std::string_view program_path, const Error& failure);

// Help text of the command reached by `path` (names below the root), as `-h` prints it.
std::string render_help(const CommandSpec& root, std::string_view program_path, std::span<const std::string_view> path);

// Self-check of a tree's data: unknown relation ids, duplicate names, defaults that do not parse,
// options on group commands, bad ranges. Returns one line per problem (empty when consistent).
std::vector<std::string> check_tree(const CommandSpec& root);

// "--poll-interval" for "poll_interval" (or the override); "POLL_INTERVAL" likewise.
std::string long_name_of(const OptionSpec& o);
std::string value_name_of(const OptionSpec& o);

}  // namespace tandrel::cli
