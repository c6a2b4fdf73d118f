/*
 * Walks a command line that has already been parsed a second time, to recover the order in which
 * options were typed. typed_arguments descends from the root to the leaf, looks each long option
 * up at the current level and then among the root's globals, and collects the ones asked for.
 * typed_order takes that result and splits comma lists into pieces.
 */
#include "cli/typed_order.hpp"

#include <algorithm>

namespace tandrel::cli {
namespace {

const OptionSpec* find_long(const CommandSpec& c, std::string_view name, bool globals_only) {
  for (const auto& o : c.options) {
    if (o.is_positional || (globals_only && !o.is_global)) continue;
    const std::string long_name = long_name_of(o);
    if (std::string_view(long_name).substr(2) == name) return &o;
  }
  return nullptr;
}

}  // namespace

std::vector<TypedArgument> typed_arguments(const CommandSpec& root, std::span<const std::string> args,
                                           std::span<const std::string_view> ids) {
  std::vector<TypedArgument> out;
  const CommandSpec* level = &root;
  bool dashdash = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (dashdash) continue;  // only positionals follow "--"
    if (a == "--" && !level->is_group) {
      dashdash = true;
      continue;
    }
    if (!a.starts_with("--")) {
      // A subcommand name descends; anything else is a positional value of the leaf.
      if (const CommandSpec* sub = level->find_subcommand(a)) level = sub;
      continue;
    }
    const auto eq = a.find('=');
    const std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    const OptionSpec* o = find_long(*level, name, false);
    if (!o) o = find_long(root, name, true);
    if (!o || !o->takes_value()) continue;
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is consumed even when the option is not in `ids`; otherwise its value
      // could be taken for a subcommand name or another option. `a` still views the option itself,
      // which named_by needs below.
      value = args[++i];
    }
    if (std::find(ids.begin(), ids.end(), o->id) == ids.end()) continue;
    out.push_back({o->id, std::move(value), std::string(a), o->splits_commas});
  }
  return out;
}

std::vector<TypedValue> typed_order(const CommandSpec& root, std::span<const std::string> args,
                                    std::span<const std::string_view> ids) {
  std::vector<TypedValue> out;
  for (TypedArgument& t : typed_arguments(root, args, ids)) {
    if (!t.value) continue;
    const std::string_view value = *t.value;
    if (!t.splits_commas) {
      out.push_back({t.id, std::string(value)});
      continue;
    }
    for (std::size_t start = 0;;) {
      const auto comma = value.find(',', start);
      // On the last piece `comma` is npos and the count runs past the end, which substr cuts off.
      // Empty pieces are kept: "a,,b" gives "a", "" and "b".
      out.push_back({t.id, std::string(value.substr(start, comma - start))});
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace tandrel::cli
