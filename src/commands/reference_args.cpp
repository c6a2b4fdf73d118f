#include "commands/reference_args.hpp"

#include "cli/root.hpp"
#include "cli/typed_order.hpp"

namespace tandrel::commands {

Result<std::vector<delivery::ReferenceInput>> parse_paired_file_resource_args(
    std::span<const std::string> raw_args, std::span<const std::filesystem::path> files,
    std::span<const std::string> resources, std::string_view stem) {
  // The command tree names the pair "<stem>_files" and "<stem>_resources". Reading through the
  // tree, not by text, keeps an option name inside another option's value from counting.
  const std::string file_id = std::string(stem) + "_files";
  const std::string resource_id = std::string(stem) + "_resources";
  const std::string_view ids[] = {file_id, resource_id};
  std::vector<delivery::TypedReference> typed;
  for (cli::TypedArgument& t : cli::typed_arguments(cli::kRootCommand, raw_args, ids)) {
    typed.push_back({t.id == file_id ? delivery::ReferenceKind::File : delivery::ReferenceKind::Resource,
                     std::move(t.value), std::move(t.named_by)});
  }
  return delivery::parse_paired_file_resource_args(typed, files, resources);
}

Result<std::vector<delivery::ReferenceInput>> parse_reference_args(std::span<const std::string> raw_args,
                                                                   std::span<const std::filesystem::path> files,
                                                                   std::span<const std::string> resources) {
  return parse_paired_file_resource_args(raw_args, files, resources, "reference");
}

}  // namespace tandrel::commands
