/*
 * Parses an argument vector against a tree of `CommandSpec` records and renders usage and help
 * from the same tree. `Parser::run` walks down from the root, making one `Matches` per level and
 * filling its slots; at a leaf, `finish_leaf` adds environment values and defaults and checks the
 * relations between options. The outcome holds either the root matches or a finished report.
 * Command readers then fetch typed values through `Matches`, which notes the first failed read in
 * a cell shared by all levels. `check_tree` looks for mistakes in the declarations themselves.
 */
#include "cli/engine.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tandrel::cli {
namespace {

constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// Compares a typed long name (without "--") with an option's long name, without allocating.
bool long_matches(const OptionSpec& o, std::string_view name) {
  // An override is compared as it stands. Otherwise the id is read with '_' as '-', so
  // `pitch_rate` matches "pitch-rate" but not "pitch_rate".
  if (!o.long_name_override.empty()) return o.long_name_override == name;
  if (o.id.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char want = o.id[i] == '_' ? '-' : o.id[i];
    if (name[i] != want) return false;
  }
  return true;
}

// "/usr/bin/foo" gives "foo". An empty path, or one ending in '/', leaves nothing after the last
// slash and takes the fixed name instead.
std::string program_name(std::string_view program_path) {
  auto slash = program_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  if (base.empty()) base = "tandrel-cli";
  return std::string(base);
}

// "--timeout <TIMEOUT>" for value options, "--json" for flags, "<NAME>" for positionals.
std::string display(const OptionSpec& o) {
  if (o.is_positional) return "<" + value_name_of(o) + ">";
  std::string s = long_name_of(o);
  if (o.takes_value()) s += " <" + value_name_of(o) + ">";
  return s;
}

std::string join_names(std::span<const std::string_view> names, std::string_view sep) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// An empty result means there is no fixed list; callers then leave out the "possible values" part.
std::string possible_values_of(const OptionSpec& o) {
  static constexpr std::string_view kBools[] = {"true", "false"};
  if (o.kind == Kind::Bool) return join_names(kBools, ", ");
  if (o.kind == Kind::Choice) return join_names(o.possible, ", ");
  return {};
}

std::string range_text(std::int64_t lo, std::int64_t hi) { return std::to_string(lo) + "..=" + std::to_string(hi); }

// Turns one value text into a typed value, or the parser's message.
Result<Value> parse_value(const OptionSpec& o, std::string_view text) {
  switch (o.kind) {
    case Kind::Flag:
      return Value{true};
    case Kind::Text:
    case Kind::Path:
      return Value{std::string(text)};
    case Kind::Bool:
      if (text == "true") return Value{true};
      if (text == "false") return Value{false};
      // The empty message is deliberate input for `store_one`, which then prints no reason and
      // lets the list of possible values explain the refusal.
      return Error("");
    case Kind::Choice:
      for (auto p : o.possible) {
        if (p == text) return Value{std::string(text)};
      }
      return Error("");
    // Kept apart from the other integers because the upper half of the unsigned 64-bit range does
    // not fit the signed read used below.
    case Kind::U64: {
      TRY_ASSIGN(auto v, parse_u64_arg(text));
      return Value{v};
    }
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::I32:
    case Kind::I64: {
      // Read as a signed 64-bit number first, so "-1" for an unsigned option reads as out of range.
      TRY_ASSIGN(auto v, parse_i64_arg(text));
      // A declared range replaces the limits of the kind rather than narrowing them, which is why
      // `check_command` insists that it lies inside them.
      std::int64_t lo = o.has_range ? o.range_lo : kind_min(o.kind);
      std::int64_t hi = o.has_range ? o.range_hi : kind_max(o.kind);
      if (v < lo || v > hi) return Error(std::to_string(v) + " is not in " + range_text(lo, hi));
      // Signed kinds are stored as a signed 64-bit value and unsigned ones as an unsigned 64-bit
      // value. The range test must come before the cast, or a negative number would wrap to a huge
      // one.
      if (o.kind == Kind::I32 || o.kind == Kind::I64) return Value{v};
      return Value{static_cast<std::uint64_t>(v)};
    }
    case Kind::F64: {
      TRY_ASSIGN(auto v, parse_f64_arg(text));
      return Value{v};
    }
    case Kind::Duration: {
      TRY_ASSIGN(auto v, parse_duration_arg(text));
      return Value{v};
    }
    case Kind::Fps: {
      TRY_ASSIGN(auto v, parse_fps_arg(text));
      return Value{v};
    }
    case Kind::LongSide: {
      TRY_ASSIGN(auto v, parse_long_side_arg(text));
      return Value{static_cast<std::uint64_t>(v)};
    }
    // The option's own parser decides which alternative of `Value` is stored, so `readable_as`
    // cannot judge these options by their kind.
    case Kind::Custom:
      if (o.parser) return o.parser(text);
      return Value{std::string(text)};
  }
  return Error("unsupported value kind");
}

// `chain` runs from the root to the command concerned. The root contributes `prog`, not its own
// name, so the loop starts at 1. A group ends at "<COMMAND>"; a leaf goes on with required
// options, then required groups, then positionals.
std::string usage_of(std::span<const CommandSpec* const> chain, const std::string& prog) {
  std::string u = prog;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    u += ' ';
    u += chain[i]->name;
  }
  const CommandSpec& c = *chain.back();
  u += " [OPTIONS]";
  if (c.is_group || !c.subcommands.empty()) {
    u += " <COMMAND>";
    return u;
  }
  auto in_group = [&](std::string_view id) {
    for (const auto& g : c.groups) {
      for (auto m : g.members) {
        if (m == id) return true;
      }
    }
    return false;
  };
  for (const auto& o : c.options) {
    // Options that another option can excuse are left out, since they are not needed every time.
    // Group members are skipped because a required group prints them together below. A plain
    // required `resource_id` appears as "--resource-id <RESOURCE_ID>".
    if (o.is_positional || o.is_hidden || !o.is_required || !o.required_unless_ids.empty() || in_group(o.id)) continue;
    u += ' ';
    u += display(o);
  }
  for (const auto& g : c.groups) {
    if (!g.required) continue;
    std::string alt;
    for (auto m : g.members) {
      if (const OptionSpec* o = c.find_option(m)) {
        if (!alt.empty()) alt += '|';
        alt += display(*o);
      }
    }
    u += " <" + alt + ">";
  }
  for (const auto& o : c.options) {
    if (!o.is_positional || o.is_hidden) continue;
    // A positional that another option can excuse is shown in square brackets, like an optional
    // one.
    bool required = o.is_required && o.required_unless_ids.empty();
    u += required ? " <" : " [";
    u += value_name_of(o);
    u += required ? ">" : "]";
    if (o.is_repeatable) u += "...";
  }
  return u;
}

struct Row {
  std::string left;
  std::string right;
};

// The first pass finds the widest left cell and the second pads to it plus two spaces: with width
// 12, a cell of 8 bytes gets 6 spaces. The subtraction cannot wrap, because `width` is the
// maximum. Without rows, not even the title is printed.
void append_rows(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += '\n';
  out += title;
  out += ":\n";
  for (const auto& r : rows) {
    out += r.left;
    if (!r.right.empty()) {
      out.append(width - r.left.size() + 2, ' ');
      out += r.right;
    }
    out += '\n';
  }
}

std::string option_help(const OptionSpec& o) {
  std::string h(o.help_text);
  auto add = [&](const std::string& part) {
    if (!h.empty()) h += ' ';
    h += part;
  };
  if (o.has_default) add("[default: " + std::string(o.default_text) + "]");
  // Only the variable's name: its value may be personal (a phone number).
  if (!o.env_var.empty()) add("[env: " + std::string(o.env_var) + "]");
  std::string pv = possible_values_of(o);
  if (!pv.empty()) add("[possible values: " + pv + "]");
  return h;
}

// Front and back of `chain` are the same object when help is asked for the root, and the address
// comparisons below rely on that.
std::string help_of(std::span<const CommandSpec* const> chain, const std::string& prog) {
  const CommandSpec& root = *chain.front();
  const CommandSpec& c = *chain.back();
  std::string out;
  if (!c.about.empty()) {
    out += c.about;
    out += "\n\n";
  }
  out += "Usage: " + usage_of(chain, prog) + "\n";

  bool group = c.is_group || !c.subcommands.empty();
  if (group) {
    std::vector<Row> rows;
    for (const CommandSpec* s : c.subcommands) {
      if (!s->is_hidden) rows.push_back({"  " + std::string(s->name), std::string(s->about)});
    }
    // `help` is a word that `run` handles itself and not an entry of `subcommands`, so its row is
    // added by hand.
    rows.push_back({"  help", std::string(kHelpSubcommandAbout)});
    append_rows(out, "Commands", rows);
  }
  std::vector<Row> args;
  for (const auto& o : c.options) {
    if (!o.is_positional || o.is_hidden) continue;
    bool required = o.is_required && o.required_unless_ids.empty();
    std::string left = required ? display(o) : "[" + value_name_of(o) + "]";
    if (o.is_repeatable) left += "...";
    args.push_back({"  " + left, option_help(o)});
  }
  append_rows(out, "Arguments", args);

  std::vector<Row> opts;
  auto add_option = [&](const OptionSpec& o) {
    if (o.is_hidden || o.is_positional) return;
    opts.push_back({"      " + display(o), option_help(o)});
  };
  if (!group) {
    for (const auto& o : c.options) add_option(o);
  }
  // Below the root only global options are added, after the leaf's own. A root that is a group
  // gets all its visible options from this loop, as the one above skips groups.
  for (const auto& o : root.options) {
    if (o.is_global || &c == &root) add_option(o);
  }
  opts.push_back({"  -h, --help", "Print help"});
  if (&c == &root && !root.version.empty()) opts.push_back({"  -V, --version", "Print version"});
  append_rows(out, "Options", opts);
  return out;
}

const char* system_getenv(const char* name) { return std::getenv(name); }

// Serves a single parse: `run` appends to `chain_` and does not reset it. The spec tree and the
// argument strings are borrowed and must outlive the parser.
class Parser {
 public:
  Parser(const CommandSpec& root, std::span<const std::string> args, GetEnv getenv_fn)
      : root_(root), args_(args), getenv_(getenv_fn ? getenv_fn : &system_getenv) {
    prog_ = program_name(args.empty() ? std::string_view() : std::string_view(args[0]));
  }

  // Reads from left to right, starting after the program path. At a group, a word picks the next
  // subcommand and only the root's global options are accepted; at a leaf, words are options or
  // positional values. `i` moves past whatever was consumed, and the first error ends the walk.
  ParseOutcome run() {
    // One cell is shared by the matches of all levels, so a failed read in a nested record can be
    // seen from the root.
    auto failure = std::make_shared<std::optional<Error>>();
    auto root_matches = std::make_unique<Matches>(root_, nullptr, failure);
    root_m_ = root_matches.get();
    Matches* m = root_m_;
    chain_.push_back(&root_);
    std::size_t i = 1;
    // Tells a bare group from one that was followed by something else, such as a global option. It
    // is cleared on each descent and tested after the loop.
    bool args_at_level = false;
    bool dashdash = false;
    std::size_t next_positional = 0;

    while (i < args_.size()) {
      std::string_view a = args_[i];
      const CommandSpec& c = *chain_.back();
      bool group = c.is_group || !c.subcommands.empty();
      if (group) {
        args_at_level = true;
        if (a.starts_with("--")) {
          // The name lies between "--" and '=': in "--json=1" the '=' is at 6, so 4 characters are
          // taken.
          std::string_view name =
              a.substr(2, a.find('=') == std::string_view::npos ? std::string_view::npos : a.find('=') - 2);
          if (const OptionSpec* g = find_global(name)) {
            // A global option is stored in the root's matches at whatever level it is typed.
            // `take_option` has already advanced `i`, so the loop continues without another step.
            if (auto r = take_option(*g, root_m_, a, i)) return stop(std::move(*r));
            continue;
          }
          if (a == "--help") return help_report();
          if (&c == &root_ && a == "--version" && !root_.version.empty()) return version_report();
          return stop(usage_error("unexpected argument '--" + std::string(name) + "' found"));
        }
        if (a == "-h") return help_report();
        if (&c == &root_ && a == "-V" && !root_.version.empty()) return version_report();
        if (a.size() > 1 && a[0] == '-') return stop(usage_error("unexpected argument '" + std::string(a) + "' found"));
        // Tested before the lookup, so a subcommand with this name could not be reached;
        // `check_command` reports such a tree.
        if (a == "help") return help_subcommand(i + 1);
        const CommandSpec* sub = c.find_subcommand(a);
        if (!sub) return stop(usage_error("unrecognized subcommand '" + std::string(a) + "'"));
        auto sub_m = std::make_unique<Matches>(*sub, root_m_, failure);
        // The raw pointer must be taken before the move, because the parent owns the child from
        // then on.
        Matches* next = sub_m.get();
        m->set_subcommand(std::move(sub_m));
        m = next;
        chain_.push_back(sub);
        args_at_level = false;
        ++i;
        continue;
      }

      // A leaf command: options and positionals.
      if (!dashdash && a == "--") {
        // From here on each word is a positional value, even "--json" or "-h".
        dashdash = true;
        ++i;
        continue;
      }
      if (!dashdash && a.starts_with("--")) {
        auto eq = a.find('=');
        std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        // The leaf's own options are searched first, so one of them would hide a global option of
        // the same name.
        if (const OptionSpec* o = find_own(c, name)) {
          if (auto r = take_option(*o, m, a, i)) return stop(std::move(*r));
          continue;
        }
        if (const OptionSpec* g = find_global(name)) {
          if (auto r = take_option(*g, root_m_, a, i)) return stop(std::move(*r));
          continue;
        }
        if (a == "--help") return help_report();
        return stop(usage_error("unexpected argument '--" + std::string(name) + "' found"));
      }
      if (!dashdash && a == "-h") return help_report();
      // A lone "-" passes as a positional value, while "-3" is refused unless "--" came before it.
      if (!dashdash && a.size() > 1 && a[0] == '-') {
        return stop(usage_error("unexpected argument '" + std::string(a) + "' found"));
      }
      // Positional value.
      const OptionSpec* pos = nullptr;
      std::size_t pos_index = 0;
      // Finds the positional with number `next_positional`, counting positionals only. With
      // `next_positional` 1, the first one is seen as 0 and skipped, and the second matches.
      // `pos_index` counts all options, since slots are numbered that way.
      for (std::size_t k = 0, seen = 0; k < c.options.size(); ++k) {
        if (!c.options[k].is_positional) continue;
        if (seen++ == next_positional) {
          pos = &c.options[k];
          pos_index = k;
          break;
        }
      }
      if (!pos) return stop(usage_error("unexpected argument '" + std::string(a) + "' found"));
      if (auto r = store_values(*pos, m->slot(pos_index), a)) return stop(std::move(*r));
      // Marked only after storing, because `store_values` empties a slot that is not yet marked;
      // later values of a repeatable positional then append.
      m->slot(pos_index).source = Source::CommandLine;
      // A repeatable positional is not stepped past, so it takes all remaining positional values.
      if (!pos->is_repeatable) ++next_positional;
      ++i;
    }

    const CommandSpec& last = *chain_.back();
    if (last.is_group || !last.subcommands.empty()) {
      // A group typed last, with nothing after it, prints its full help but still ends with status
      // 2. With a global option after it, the shorter usage error below is given.
      if (!args_at_level) {
        ParseOutcome out;
        out.report = ParseReport{help_of(chain_, prog_), false, 2};
        return out;
      }
      std::string subs;
      for (const CommandSpec* s : last.subcommands) {
        if (!s->is_hidden) subs += std::string(s->name) + ", ";
      }
      subs += "help";
      return stop(usage_error("'" + command_path() +
                              "' requires a subcommand but one was not provided\n  [subcommands: " + subs + "]"));
    }
    if (auto r = finish_leaf(last, *m)) return stop(std::move(*r));

    ParseOutcome out;
    out.matches = std::move(root_matches);
    return out;
  }

 private:
  std::string command_path() const {
    std::string p = prog_;
    for (std::size_t k = 1; k < chain_.size(); ++k) p += " " + std::string(chain_[k]->name);
    return p;
  }

  // The usage line follows `chain_`, so it names the deepest command reached so far. Errors carry
  // false and 2, where requested help and version texts carry true and 0.
  ParseReport usage_error(const std::string& message) const {
    return ParseReport{
        "error: " + message + "\n\nUsage: " + usage_of(chain_, prog_) + "\n\nFor more information, try '--help'.\n",
        false, 2};
  }

  static ParseOutcome stop(ParseReport r) {
    ParseOutcome out;
    out.report = std::move(r);
    return out;
  }

  ParseOutcome help_report() const { return stop(ParseReport{help_of(chain_, prog_), true, 0}); }
  ParseOutcome version_report() const {
    return stop(ParseReport{std::string(root_.name) + " " + std::string(root_.version) + "\n", true, 0});
  }

  // `help a b ...`: the help of the named subcommand path below the current command.
  ParseOutcome help_subcommand(std::size_t i) {
    // Only the chain grows here, and no matches are made, since the outcome is a report. `help
    // canvas operation` prints what `canvas operation --help` would; a word after a leaf finds no
    // subcommand and is an error.
    for (; i < args_.size(); ++i) {
      std::string_view name = args_[i];
      const CommandSpec* sub = chain_.back()->find_subcommand(name);
      if (!sub) return stop(usage_error("unrecognized subcommand '" + std::string(name) + "'"));
      chain_.push_back(sub);
    }
    return help_report();
  }

  const OptionSpec* find_own(const CommandSpec& c, std::string_view name) const {
    for (const auto& o : c.options) {
      if (!o.is_positional && long_matches(o, name)) return &o;
    }
    return nullptr;
  }
  const OptionSpec* find_global(std::string_view name) const {
    for (const auto& o : root_.options) {
      if (o.is_global && long_matches(o, name)) return &o;
    }
    return nullptr;
  }

  // Pointer subtraction, so `o` must be the element inside `c.options` and not a copy. The result
  // is also the slot number.
  static std::size_t index_of(const CommandSpec& c, const OptionSpec& o) {
    return static_cast<std::size_t>(&o - c.options.data());
  }

  // Consumes `--name`, `--name=value` or `--name value` starting at args_[i]; advances i.
  std::optional<ParseReport> take_option(const OptionSpec& o, Matches* m, std::string_view a, std::size_t& i) {
    // The slot number is taken from the spec behind `m`, so the caller must pass the matches that
    // own the option: the root's for a global, the leaf's otherwise.
    const CommandSpec& owner = m->spec();
    Matches::Slot& slot = m->slot(index_of(owner, o));
    auto eq = a.find('=');
    if (!o.takes_value()) {
      if (eq != std::string_view::npos) {
        return usage_error("unexpected value '" + std::string(a.substr(eq + 1)) + "' for '" + display(o) +
                           "' found; no more were expected");
      }
      // For a global flag this also catches one use before the subcommand and another after it,
      // since both reach the same root slot.
      if (slot.source == Source::CommandLine) {
        return usage_error("the argument '" + display(o) + "' cannot be used multiple times");
      }
      slot.source = Source::CommandLine;
      slot.values.assign(1, Value{true});
      ++i;
      return std::nullopt;
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      ++i;
    } else {
      bool has_next = i + 1 < args_.size();
      std::string_view next = has_next ? std::string_view(args_[i + 1]) : std::string_view();
      // Keeps a forgotten value from swallowing the next option. `--end -1` is refused while
      // `--end=-1` is taken, and a lone "-" counts as a value. An option that allows hyphens takes
      // the next word whatever it looks like.
      bool looks_like_flag = next.size() > 1 && next[0] == '-';
      if (!has_next || (looks_like_flag && !o.hyphen_values)) {
        std::string msg = "a value is required for '" + display(o) + "' but none was supplied";
        std::string pv = possible_values_of(o);
        if (!pv.empty()) msg += "\n  [possible values: " + pv + "]";
        return usage_error(msg);
      }
      value = next;
      i += 2;
    }
    // Repeatable options pass this test and append to the values already there.
    if (slot.source == Source::CommandLine && !o.is_repeatable) {
      return usage_error("the argument '" + display(o) + "' cannot be used multiple times");
    }
    if (auto r = store_values(o, slot, value)) return r;
    slot.source = Source::CommandLine;
    return std::nullopt;
  }

  // Parses one typed value (split at commas when the option asks for it) into the slot.
  std::optional<ParseReport> store_values(const OptionSpec& o, Matches::Slot& slot, std::string_view value) {
    // Paths are exempt because file names on Unix are bytes that need not be valid UTF-8.
    if (o.kind != Kind::Path && !is_valid_utf8(value)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments");
    }
    // The first typed value replaces whatever the slot held; once the slot is marked as typed,
    // further values append. Callers therefore set the source after this call.
    if (slot.source != Source::CommandLine) slot.values.clear();
    auto store_one = [&](std::string_view piece) -> std::optional<ParseReport> {
      auto v = parse_value(o, piece);
      if (!v) {
        std::string msg = "invalid value '" + std::string(piece) + "' for '" + display(o) + "'";
        const std::string& why = v.error().full();
        if (!why.empty()) msg += ": " + why;
        std::string pv = possible_values_of(o);
        if (!pv.empty()) msg += "\n  [possible values: " + pv + "]";
        return usage_error(msg);
      }
      slot.values.push_back(std::move(v).value());
      return std::nullopt;
    };
    // Splitting keeps empty pieces: "a,b" gives "a" and "b", and "a," gives "a" and an empty text,
    // which the kind's parser must then accept or refuse.
    if (!o.splits_commas) return store_one(value);
    std::size_t start = 0;
    while (true) {
      auto comma = value.find(',', start);
      std::string_view piece =
          value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (auto r = store_one(piece)) return r;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return std::nullopt;
  }

  // Environment fallbacks, conflicts, requirements and defaults of the chosen leaf.
  std::optional<ParseReport> finish_leaf(const CommandSpec& c, Matches& m) {
    // Environment values come first so that they can meet a requirement. Defaults come last, so
    // they neither meet a requirement nor set off a conflict.
    for (std::size_t k = 0; k < c.options.size(); ++k) {
      const OptionSpec& o = c.options[k];
      if (o.env_var.empty() || m.slot(k).source != Source::Absent) continue;
      // A copy is needed because `getenv` wants a terminated string, which a string view does not
      // promise.
      std::string var(o.env_var);
      const char* v = getenv_(var.c_str());
      if (!v || !*v) continue;  // an empty variable counts as unset
      if (auto r = store_values(o, m.slot(k), v)) return r;
      // Marked as `Env` and not `CommandLine`, so a variable left set in the shell cannot cause a
      // conflict with a typed option.
      m.slot(k).source = Source::Env;
    }

    auto typed = [&](std::string_view id) {
      const OptionSpec* o = c.find_option(id);
      return o && m.slot(index_of(c, *o)).source == Source::CommandLine;
    };
    // Wider than `typed`: it also counts a value from the environment. Defaults are not filled in
    // yet, so they do not count.
    auto present = [&](std::string_view id) {
      const OptionSpec* o = c.find_option(id);
      return o && m.slot(index_of(c, *o)).source != Source::Absent;
    };

    // Naming the conflict on one of the two options is enough, because every typed option has its
    // list checked. The dereference below holds since `typed(other)` has already found the option.
    for (const auto& o : c.options) {
      if (!typed(o.id)) continue;
      for (auto other : o.conflict_ids) {
        if (typed(other)) {
          return usage_error("the argument '" + display(o) + "' cannot be used with '" +
                             display(*c.find_option(other)) + "'");
        }
      }
    }
    // At most one member of a group may be typed, whether or not the group is required; `first`
    // remembers the earlier one for the message.
    for (const auto& g : c.groups) {
      const OptionSpec* first = nullptr;
      for (const auto& o : c.options) {
        bool member = false;
        for (auto id : g.members) member = member || id == o.id;
        if (!member || !typed(o.id)) continue;
        if (first) {
          return usage_error("the argument '" + display(*first) + "' cannot be used with '" + display(o) + "'");
        }
        first = &o;
      }
    }

    // Gaps are gathered and not reported one by one, so a single message names them all.
    std::vector<std::string> missing;
    for (const auto& o : c.options) {
      if (!o.is_required || present(o.id)) continue;
      bool excused = false;
      // An environment value satisfies the option itself through `present`, but an alternative
      // excuses it only when typed.
      for (auto id : o.required_unless_ids) excused = excused || typed(id);
      if (!excused) missing.push_back(display(o));
    }
    for (const auto& o : c.options) {
      if (!typed(o.id)) continue;
      for (auto id : o.requires_ids) {
        const OptionSpec* r = c.find_option(id);
        if (r && !present(id)) {
          std::string d = display(*r);
          // The needed option may already be listed, being required itself or needed by another
          // option, so its text is compared before adding.
          bool listed = false;
          for (const auto& x : missing) listed = listed || x == d;
          if (!listed) missing.push_back(d);
        }
      }
    }
    for (const auto& g : c.groups) {
      if (!g.required) continue;
      bool any = false;
      std::string alt;
      for (auto id : g.members) {
        any = any || typed(id);
        if (const OptionSpec* o = c.find_option(id)) {
          if (!alt.empty()) alt += '|';
          alt += display(*o);
        }
      }
      // The group is listed as one entry with its alternatives, in the form "<--file
      // <FILE>|--resource-id <RESOURCE_ID>>".
      if (!any) missing.push_back("<" + alt + ">");
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& x : missing) msg += "\n  " + x;
      return usage_error(msg);
    }

    for (std::size_t k = 0; k < c.options.size(); ++k) {
      const OptionSpec& o = c.options[k];
      if (!o.has_default || m.slot(k).source != Source::Absent) continue;
      // Default texts pass through the same parser as typed ones, so "0" for a floating-point
      // option is stored as a number.
      auto v = parse_value(o, o.default_text);
      if (!v) {
        return usage_error("invalid default value '" + std::string(o.default_text) + "' for '" + display(o) + "'");
      }
      m.slot(k).values.assign(1, std::move(v).value());
      m.slot(k).source = Source::Default;
    }
    return std::nullopt;
  }

  const CommandSpec& root_;
  std::span<const std::string> args_;
  GetEnv getenv_;
  std::string prog_;
  // Points into the root matches, which `run` owns and then moves into the outcome. The object
  // stays on the heap at the same address, so the pointer and the children's root pointers hold.
  Matches* root_m_ = nullptr;
  // The path from the root to the current command. It is filled before any report is built, since
  // usage and help read its front and back.
  std::vector<const CommandSpec*> chain_;
};

}  // namespace

// The result points into `options`, which lets callers derive the slot number from it. An unknown
// id gives null.
const OptionSpec* CommandSpec::find_option(std::string_view id) const {
  for (const auto& o : options) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view n) const {
  for (const CommandSpec* s : subcommands) {
    if (s->name == n) return s;
  }
  return nullptr;
}

std::string long_name_of(const OptionSpec& o) {
  std::string s = "--";
  if (!o.long_name_override.empty()) {
    s += o.long_name_override;
    return s;
  }
  for (char c : o.id) s += c == '_' ? '-' : c;
  return s;
}

// Raises ASCII letters only and keeps underscores, so `output_dir` becomes "OUTPUT_DIR".
std::string value_name_of(const OptionSpec& o) {
  if (!o.value_name_override.empty()) return std::string(o.value_name_override);
  std::string s;
  for (char c : o.id) s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return s;
}

// Makes one slot for each option, in declaration order. `root` is null for the root itself, and
// the spec is kept by address, so it must outlive the matches.
Matches::Matches(const CommandSpec& spec, const Matches* root, std::shared_ptr<std::optional<Error>> failure)
    : spec_(&spec), root_(root), slots_(spec.options.size()), failure_(std::move(failure)) {}

namespace {

bool readable_as(Kind kind, Matches::Read read) {
  using R = Matches::Read;
  // A custom parser may store any alternative, so the check is left to the getter, which finds
  // nothing when the stored type differs.
  if (read == R::Any || kind == Kind::Custom) return true;
  switch (kind) {
    case Kind::Flag:
      return read == R::Flag;
    case Kind::Text:
    case Kind::Choice:
      return read == R::Text;
    case Kind::Path:
      return read == R::Path;
    case Kind::Bool:
      return read == R::Bool;
    case Kind::Duration:
      return read == R::Duration;
    default:
      return read == R::Number;
  }
}

}  // namespace

// Null has two meanings: an option that was simply not given leaves no trace, while an unknown id
// or a getter of the wrong kind also records a failure.
const std::vector<Value>* Matches::values(std::string_view id, Read read) const {
  if (const OptionSpec* o = spec_->find_option(id)) {
    if (!readable_as(o->kind, read)) {
      fail("argument '" + std::string(id) + "' of " + std::string(spec_->name) +
           " is read as another kind than declared");
      return nullptr;
    }
    const Slot& s = slots_[static_cast<std::size_t>(o - spec_->options.data())];
    return s.source == Source::Absent ? nullptr : &s.values;
  }
  if (root_ && root_ != this) {
    // Lets a leaf reader fetch a global option by its id. Other root options stay unknown from
    // below.
    if (const OptionSpec* g = root_->spec_->find_option(id); g && g->is_global) return root_->values(id, read);
  }
  fail("unknown argument id '" + std::string(id) + "' in " + std::string(spec_->name));
  return nullptr;
}

const Value* Matches::first(std::string_view id, Read read) const {
  const auto* vals = values(id, read);
  if (!vals || vals->empty()) return nullptr;
  return &vals->front();
}

// True only for typed options; a value from the environment or a default gives false.
bool Matches::given(std::string_view id) const {
  if (const OptionSpec* o = spec_->find_option(id)) {
    return slots_[static_cast<std::size_t>(o - spec_->options.data())].source == Source::CommandLine;
  }
  if (root_ && root_ != this) return root_->given(id);
  fail("unknown argument id '" + std::string(id) + "' in " + std::string(spec_->name));
  return false;
}

bool Matches::flag(std::string_view id) const {
  const Value* v = first(id, Read::Flag);
  if (!v) return false;
  const bool* b = std::get_if<bool>(v);
  return b && *b;
}

namespace {

std::optional<std::string> string_of(const Value* v) {
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Matches::opt_text(std::string_view id) const { return string_of(first(id, Read::Text)); }

// On a missing value the failure is recorded and an empty text returned, so a reader can run to
// its end. The record means nothing until the shared failure has been checked.
std::string Matches::text(std::string_view id) const {
  auto v = opt_text(id);
  if (!v) {
    fail_missing(id);
    return {};
  }
  return std::move(*v);
}

// An option that was not given yields an empty list and no failure, unlike `text`.
std::vector<std::string> Matches::texts(std::string_view id) const {
  std::vector<std::string> out;
  if (const auto* vals = values(id, Read::Text)) {
    for (const auto& v : *vals) {
      if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    }
  }
  return out;
}

std::optional<std::filesystem::path> Matches::opt_path(std::string_view id) const {
  auto t = string_of(first(id, Read::Path));
  if (!t) return std::nullopt;
  // Path options are stored as plain text, and the path object is made only here.
  return std::filesystem::path(std::move(*t));
}

std::filesystem::path Matches::path(std::string_view id) const {
  auto p = opt_path(id);
  if (!p) {
    fail_missing(id);
    return {};
  }
  return std::move(*p);
}

std::vector<std::filesystem::path> Matches::paths(std::string_view id) const {
  std::vector<std::filesystem::path> out;
  if (const auto* vals = values(id, Read::Path)) {
    for (const auto& v : *vals) {
      if (const auto* s = std::get_if<std::string>(&v)) out.emplace_back(*s);
    }
  }
  return out;
}

std::optional<bool> Matches::opt_bool(std::string_view id) const {
  const Value* v = first(id, Read::Bool);
  if (!v) return std::nullopt;
  if (const bool* b = std::get_if<bool>(v)) return *b;
  return std::nullopt;
}

std::optional<Duration> Matches::opt_duration(std::string_view id) const {
  const Value* v = first(id, Read::Duration);
  if (!v) return std::nullopt;
  if (const auto* d = std::get_if<Duration>(v)) return *d;
  return std::nullopt;
}

Duration Matches::duration(std::string_view id) const {
  auto d = opt_duration(id);
  if (!d) {
    fail_missing(id);
    return {};
  }
  return *d;
}

void Matches::fail(std::string message) const {
  // The first failure is kept, as later ones may merely follow from it. A const method can write
  // it because the cell lies behind a pointer.
  if (!failure_->has_value()) *failure_ = Error(std::move(message));
}

void Matches::fail_missing(std::string_view id) const {
  fail("the following required argument was not provided: " + std::string(id));
}

void Matches::fail_unknown_subcommand() const {
  if (sub_) {
    fail("the subcommand '" + std::string(sub_->spec().name) + "' wasn't recognized");
  } else {
    fail("a subcommand is required but one was not provided");
  }
}

// The parser is gone after this call, but the returned matches still refer to `root`, which must
// outlive them.
ParseOutcome parse_command_line(const CommandSpec& root, std::span<const std::string> args, GetEnv getenv_fn) {
  return Parser(root, args, getenv_fn).run();
}

ParseReport conversion_failure_report(const CommandSpec& root, std::string_view program_path, const Error& failure) {
  // The chain holds the root alone, so the usage line is that of the whole program and not of the
  // subcommand that failed to convert.
  const CommandSpec* chain[] = {&root};
  std::string prog = program_name(program_path);
  return ParseReport{
      "error: " + failure.full() + "\n\nUsage: " + usage_of(chain, prog) + "\n\nFor more information, try '--help'.\n",
      false, 2};
}

std::string render_help(const CommandSpec& root, std::string_view program_path,
                        std::span<const std::string_view> path) {
  std::vector<const CommandSpec*> chain{&root};
  for (auto name : path) {
    const CommandSpec* sub = chain.back()->find_subcommand(name);
    // An unknown name ends the walk, and the help of the deepest command found is returned instead
    // of an error.
    if (!sub) break;
    chain.push_back(sub);
  }
  return help_of(chain, program_name(program_path));
}

namespace {

// Visits the tree depth first and collects every problem it meets, each prefixed with the command
// path in `where`.
void check_command(const CommandSpec& c, const std::string& where, bool is_root, std::vector<std::string>& out) {
  auto problem = [&](const std::string& what) { out.push_back(where + ": " + what); };
  bool group = c.is_group || !c.subcommands.empty();
  for (std::size_t i = 0; i < c.subcommands.size(); ++i) {
    const CommandSpec* s = c.subcommands[i];
    if (!s) {
      problem("null subcommand");
      continue;
    }
    if (s->name == "help") problem("subcommand named help");
    for (std::size_t j = 0; j < i; ++j) {
      // Earlier entries are tested for null again, because a null one is reported and skipped but
      // stays in the list.
      if (c.subcommands[j] && c.subcommands[j]->name == s->name)
        problem("duplicate subcommand " + std::string(s->name));
    }
    check_command(*s, where + " " + std::string(s->name), false, out);
  }
  bool seen_repeatable_positional = false;
  for (std::size_t i = 0; i < c.options.size(); ++i) {
    const OptionSpec& o = c.options[i];
    std::string name = long_name_of(o);
    // At a group, `run` looks only among the root's global options, so an option declared here
    // could not be matched.
    if (group && !(is_root && o.is_global)) problem("group command declares " + name);
    if (o.is_global && !is_root) problem("global option below the root: " + name);
    for (std::size_t j = 0; j < i; ++j) {
      const OptionSpec& p = c.options[j];
      if (p.id == o.id) problem("duplicate id " + std::string(o.id));
      // The finished long names are compared, so an override "page-size" clashes with the id
      // `page_size`.
      if (!o.is_positional && !p.is_positional && long_name_of(p) == name) problem("duplicate option " + name);
    }
    // A leaf's own options are matched before "--help" is tested, so such an option would hide the
    // built-in one.
    if (!o.is_positional && (name == "--help" || name == "--version")) problem("reserved option " + name);
    if (!is_root && !o.is_positional && name == "--profile") problem("option shadows the global --profile");
    for (auto lists : {o.conflict_ids, o.requires_ids, o.required_unless_ids}) {
      for (auto id : lists) {
        // `finish_leaf` treats an unknown id as not typed and would pass over a misspelled
        // relation without a word.
        if (!c.find_option(id)) problem(name + " relates to unknown id " + std::string(id));
        if (id == o.id) problem(name + " relates to itself");
      }
    }
    if (o.kind == Kind::Flag && (o.is_required || o.has_default || o.is_repeatable || o.is_positional)) {
      problem("flag " + name + " is required, defaulted, repeatable or positional");
    }
    if (o.kind == Kind::Choice && o.possible.empty()) problem(name + " has no possible values");
    if (o.kind == Kind::Custom && !o.parser) problem(name + " has no parser");
    // Since a declared range replaces the kind's limits, 0..300 on an 8-bit option would let 300
    // through.
    if (o.has_range && (o.range_lo > o.range_hi || o.range_lo < kind_min(o.kind) || o.range_hi > kind_max(o.kind))) {
      problem(name + " has a range outside its type");
    }
    if (o.has_default) {
      // Tries the default now; otherwise a bad one would show up only when a user runs the command
      // without that option.
      auto v = parse_value(o, o.default_text);
      if (!v) problem(name + " default '" + std::string(o.default_text) + "' does not parse: " + v.error().full());
      if (o.is_required) problem(name + " is required and has a default");
    }
    if (o.is_positional) {
      // The repeatable one before it takes all remaining values, so this positional could not
      // receive any.
      if (seen_repeatable_positional) problem("positional after a repeatable positional: " + name);
      seen_repeatable_positional = seen_repeatable_positional || o.is_repeatable;
    }
  }
  for (const auto& g : c.groups) {
    if (g.members.empty()) problem("empty group " + std::string(g.id));
    for (auto id : g.members) {
      if (!c.find_option(id)) problem("group " + std::string(g.id) + " names unknown id " + std::string(id));
    }
  }
}

}  // namespace

// An empty result means that none of these checks found a problem.
std::vector<std::string> check_tree(const CommandSpec& root) {
  std::vector<std::string> out;
  check_command(root, std::string(root.name), true, out);
  return out;
}

}  // namespace tandrel::cli
