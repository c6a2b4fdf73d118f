// Walks a command tree and makes command lines that its parser must accept: for every leaf, one
// with only what is required and one with as many options as the relations allow. Header-only so
// the benchmarks can use it too.
#pragma once

#include <string>
#include <vector>

#include "cli/engine.hpp"

namespace tandrel::test {

// `spec` points into the command tree, so the tree must outlive the sample.
struct LeafSample {
  std::vector<std::string> path;  // command names below the root
  const cli::CommandSpec* spec = nullptr;
  std::vector<std::string> minimal;  // program path, path, required options
  std::vector<std::string> full;     // program path, path, every compatible option
};

// A value that the option's parser accepts.
inline std::string sample_value(const cli::OptionSpec& o) {
  using cli::Kind;
  switch (o.kind) {
    case Kind::Flag:
      return "";
    case Kind::Text:
      return "value";
    case Kind::Path:
      return "dir/file.png";
    case Kind::Bool:
      return "true";
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::I32:
    case Kind::I64:
      // A range starting at 5 gives "5"; without a range I32 gives "-1" and U8 gives "0".
      return std::to_string(o.has_range ? o.range_lo : (o.kind == Kind::I32 || o.kind == Kind::I64 ? -1 : 0));
    case Kind::F64:
      return "1.5";
    case Kind::Choice:
      // A Choice must list at least one possible value, since front() on an empty list is
      // undefined.
      return std::string(o.possible.front());
    case Kind::Duration:
      return "3s";
    case Kind::Fps:
      return "12";
    case Kind::LongSide:
      return "2048";
    case Kind::Custom:
      return o.has_default ? std::string(o.default_text) : "value";
  }
  return "value";
}

inline void append_option(std::vector<std::string>& args, const cli::OptionSpec& o) {
  if (o.is_positional) {
    args.push_back(sample_value(o));
    return;
  }
  if (o.takes_value()) {
    // Joined with "=" into one argument, so that a value such as -1 cannot be read as an option of
    // its own.
    args.push_back(cli::long_name_of(o) + "=" + sample_value(o));
  } else {
    args.push_back(cli::long_name_of(o));
  }
}

inline bool conflicts_between(const cli::OptionSpec& a, const cli::OptionSpec& b) {
  // Either side may declare the conflict, so both lists are searched.
  for (auto id : a.conflict_ids)
    if (id == b.id) return true;
  for (auto id : b.conflict_ids)
    if (id == a.id) return true;
  return false;
}

inline const cli::ArgGroup* group_of(const cli::CommandSpec& c, std::string_view id) {
  for (const auto& g : c.groups)
    for (auto m : g.members)
      if (m == id) return &g;
  return nullptr;
}

// Picks the options first and writes them out afterwards in the order of c.options, which keeps
// positionals in their declared order. Options are matched by address, so find_option has to
// return elements of c.options.
inline LeafSample sample_leaf(const cli::CommandSpec& c, const std::vector<std::string>& path) {
  LeafSample s;
  s.path = path;
  s.spec = &c;
  std::vector<std::string> head = {"/pkg/bin/tandrel-cli"};
  head.insert(head.end(), path.begin(), path.end());

  // Minimal: required options (not excused), one member of each required group, and what those need.
  std::vector<const cli::OptionSpec*> chosen;
  auto choose = [&](const cli::OptionSpec* o) {
    for (auto* x : chosen)
      if (x == o) return;
    chosen.push_back(o);
  };
  for (const auto& o : c.options) {
    if (o.is_required && o.required_unless_ids.empty() && o.env_var.empty() && !group_of(c, o.id)) choose(&o);
  }
  for (const auto& o : c.options) {
    // A second pass, so that excuses are judged against what the first pass chose. If X and Y are
    // both required unless the other is given, X is chosen first and Y is then excused.
    if (o.is_required && !o.required_unless_ids.empty()) {
      bool excused = false;
      for (auto id : o.required_unless_ids) {
        for (auto* x : chosen) excused = excused || x->id == id;
      }
      if (!excused) choose(&o);
    }
    if (o.is_required && !o.env_var.empty()) choose(&o);
  }
  for (const auto& g : c.groups)
    if (g.required) choose(c.find_option(g.members.front()));
  // choose() appends to `chosen` while this loop runs, so it goes by index, and new entries have
  // their own requirements followed in turn. If a requires b and b requires c, [a] grows to [a, b,
  // c]; the duplicate check in choose() ends a cycle.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    for (auto id : chosen[i]->requires_ids) choose(c.find_option(id));
  }
  s.minimal = head;
  for (const auto& o : c.options) {
    for (auto* x : chosen)
      if (x == &o) append_option(s.minimal, o);
  }

  // Full: greedily add every option that conflicts with nothing chosen (and its requirements).
  std::vector<const cli::OptionSpec*> all = chosen;
  auto compatible = [&](const cli::OptionSpec& o) {
    for (auto* x : all) {
      if (x == &o || conflicts_between(*x, o)) return false;
      const cli::ArgGroup* g = group_of(c, o.id);
      if (g && g == group_of(c, x->id)) return false;
      // Options that excuse one another count as alternatives, so one already taken keeps the
      // other out.
      for (auto id : o.required_unless_ids)
        if (id == x->id) return false;
      for (auto id : x->required_unless_ids)
        if (id == o.id) return false;
    }
    return true;
  };
  // Earlier options win: if a conflicts with b, a is taken and b is left out, while an unrelated c
  // still goes in.
  for (const auto& o : c.options) {
    if (!compatible(o)) continue;
    bool ok = true;
    for (auto id : o.requires_ids) ok = ok && compatible(*c.find_option(id));
    if (!ok) continue;
    all.push_back(&o);
    for (auto id : o.requires_ids) all.push_back(c.find_option(id));
  }
  s.full = head;
  for (const auto& o : c.options) {
    bool in = false;
    for (auto* x : all) in = in || x == &o;
    if (!in) continue;
    append_option(s.full, o);
    // A repeatable option goes in twice, so the full line also covers repetition.
    if (o.is_repeatable && !o.is_positional) append_option(s.full, o);
  }
  return s;
}

inline void collect_leaves(const cli::CommandSpec& c, std::vector<std::string>& path, std::vector<LeafSample>& out,
                           bool is_root) {
  // A group without subcommands adds nothing, and a root that is itself a leaf is left out.
  if (c.is_group || !c.subcommands.empty()) {
    for (const auto* sub : c.subcommands) {
      // One path vector serves the whole walk: a name is on it only while its subtree is visited,
      // and sample_leaf copies the path for each leaf.
      path.emplace_back(sub->name);
      collect_leaves(*sub, path, out, false);
      path.pop_back();
    }
    return;
  }
  if (!is_root) out.push_back(sample_leaf(c, path));
}

inline std::vector<LeafSample> sample_leaves(const cli::CommandSpec& root) {
  std::vector<LeafSample> out;
  std::vector<std::string> path;
  collect_leaves(root, path, out, true);
  return out;
}

}  // namespace tandrel::test
