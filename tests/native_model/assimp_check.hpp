// Reads a written model back with assimp's command-line reader, an implementation independent
// of our writers, and checks the counts it reports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace tandrel::native_model::testing {

// The value after "KEY:" in the reader's report, or "" when the line is missing.
inline std::string info_line(const std::string& report, const std::string& key) {
  const auto at = report.find(key);
  if (at == std::string::npos) return "";
  const auto end = report.find('\n', at);
  std::string line = report.substr(at + key.size(), end - at - key.size());
  line.erase(0, line.find_first_not_of(" :"));
  return line;
}

// Returns the report; node, mesh and material counts must match.
inline std::string expect_assimp_reads(const std::filesystem::path& p, int nodes, int meshes, int materials) {
  std::string command = "assimp info '";
  command.append(p.string());
  command.push_back('\'');
  auto r = run_command(command);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(info_line(r.output, "Nodes:"), std::to_string(nodes)) << r.output;
  EXPECT_EQ(info_line(r.output, "Meshes:"), std::to_string(meshes)) << r.output;
  EXPECT_EQ(info_line(r.output, "Materials:"), std::to_string(materials)) << r.output;
  return r.output;
}

}  // namespace tandrel::native_model::testing
