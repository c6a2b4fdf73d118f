// The option records of the `projects` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::projects {

struct UseArgs {
  SessionArgs session;
  std::string project_id;  // positional
  bool json = false;
  friend bool operator==(const UseArgs&, const UseArgs&) = default;
};

struct ListArgs {
  SessionArgs session;
  PageArgs pages;
  std::optional<std::string> keyword;
  bool json = false;
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

struct CreateArgs {
  SessionArgs session;
  std::string name;
  bool json = false;
  friend bool operator==(const CreateArgs&, const CreateArgs&) = default;
};

struct GetArgs {
  SessionArgs session;
  std::optional<std::string> project_id;  // else the directory binding
  bool json = false;
  friend bool operator==(const GetArgs&, const GetArgs&) = default;
};

}  // namespace tandrel::args::projects
