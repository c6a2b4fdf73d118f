// What the model conversion benchmarks share: a large generated GLB, a workspace holding it, and
// a child-process runner reporting wall time and peak resident size (the largest of the child and
// the descendants it waited for).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace tandrel::bench {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

template <class T>
inline void append(std::string& bin, const std::vector<T>& values) {
  bin.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A wavy grid of n x n vertices with normals and texture coordinates, one mesh on one node.
inline std::string large_glb(int n) {
  std::vector<float> pos, nrm, uv;
  pos.reserve(n * n * 3);
  nrm.reserve(n * n * 3);
  uv.reserve(n * n * 2);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      float fx = static_cast<float>(x) / (n - 1), fy = static_cast<float>(y) / (n - 1);
      float z = 0.05f * std::sin(fx * 20.0f) * std::cos(fy * 17.0f);
      pos.insert(pos.end(), {fx, fy, z});
      float nx = -std::cos(fx * 20.0f), ny = std::sin(fy * 17.0f), nz = 4.0f;
      float len = std::sqrt(nx * nx + ny * ny + nz * nz);
      nrm.insert(nrm.end(), {nx / len, ny / len, nz / len});
      uv.insert(uv.end(), {fx, 1.0f - fy});
    }
  }
  std::vector<std::uint32_t> idx;
  idx.reserve(static_cast<std::size_t>(n - 1) * (n - 1) * 6);
  for (int y = 0; y + 1 < n; ++y) {
    for (int x = 0; x + 1 < n; ++x) {
      std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      idx.insert(idx.end(), {a, b, d, a, d, c});
    }
  }
  std::string bin;
  append(bin, pos);
  std::size_t nrm_at = bin.size();
  append(bin, nrm);
  std::size_t uv_at = bin.size();
  append(bin, uv);
  std::size_t idx_at = bin.size();
  append(bin, idx);
  const std::size_t verts = static_cast<std::size_t>(n) * n;
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers", json::array({{{"byteLength", bin.size()}}})},
      {"bufferViews", json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", nrm_at}},
                                   {{"buffer", 0}, {"byteOffset", nrm_at}, {"byteLength", uv_at - nrm_at}},
                                   {{"buffer", 0}, {"byteOffset", uv_at}, {"byteLength", idx_at - uv_at}},
                                   {{"buffer", 0}, {"byteOffset", idx_at}, {"byteLength", bin.size() - idx_at}}})},
      {"accessors",
       json::array({{{"bufferView", 0},
                     {"componentType", 5126},
                     {"count", verts},
                     {"type", "VEC3"},
                     {"min", {0, 0, -0.05}},
                     {"max", {1, 1, 0.05}}},
                    {{"bufferView", 1}, {"componentType", 5126}, {"count", verts}, {"type", "VEC3"}},
                    {{"bufferView", 2}, {"componentType", 5126}, {"count", verts}, {"type", "VEC2"}},
                    {{"bufferView", 3}, {"componentType", 5125}, {"count", idx.size()}, {"type", "SCALAR"}}})},
      {"materials",
       json::array({{{"name", "Ground"}, {"pbrMetallicRoughness", {{"baseColorFactor", {0.4, 0.6, 0.3, 1}}}}}})},
      {"meshes",
       json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}},
                                                  {"indices", 3},
                                                  {"material", 0}}})}}})},
      {"nodes", json::array({{{"mesh", 0}, {"name", "Terrain"}}})},
      {"scenes", json::array({{{"nodes", {0}}}})},
      {"scene", 0},
  };
  std::string text = doc.dump();
  while (text.size() % 4) text.push_back(' ');
  std::string out;
  put_u32(out, 0x46546C67);
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_u32(out, 0x4E4F534A);
  out += text;
  put_u32(out, static_cast<std::uint32_t>(bin.size()));
  put_u32(out, 0x004E4942);
  out += bin;
  return out;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs a program with its output on the null device; wall time and the child's peak RSS.
inline Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

// A temporary directory holding in/model.glb (the grid of `n` x `n`) with its file-group.json.
class Workspace {
 public:
  explicit Workspace(int n) {
    std::string pattern = (fs::temp_directory_path() / "tandrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "in");
    std::ofstream(root_ / "in" / "model.glb", std::ios::binary) << large_glb(n);
    std::ofstream(root_ / "in" / "file-group.json") << R"({"entryPath":"model.glb","files":[{"path":"model.glb"}]})";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

struct Ratios {
  double time = 0;
  double memory = 0;
};

// Once per benchmark iteration: our command (its argument vector built for a new output
// directory) and `assimp export INPUT OUT.obj`, each as a child process. Publishes both times
// and peaks with their ratios (ours / assimp); nothing when assimp is missing or a run fails
// (the benchmark is then skipped with the reason).
inline std::optional<Ratios> compare_with_assimp(
    benchmark::State& state, const Workspace& ws,
    const std::function<std::vector<std::string>(const fs::path&)>& ours_argv) {
  const std::string assimp = "/usr/bin/assimp";
  if (!fs::exists(assimp)) {
    state.SkipWithError("assimp-utils is not installed");
    return std::nullopt;
  }
  const fs::path input = ws.root() / "in" / "model.glb";
  Run ours, theirs;
  int round = 0;
  for (auto _ : state) {
    fs::path out = ws.root() / ("out" + std::to_string(round));
    fs::path obj_dir = ws.root() / ("assimp" + std::to_string(round++));
    fs::create_directories(obj_dir);
    Run a = run(ours_argv(out));
    Run b = run({assimp, "export", input.string(), (obj_dir / "model.obj").string()});
    if (a.status != 0 || b.status != 0) {
      state.SkipWithError(
          ("a conversion failed: ours " + std::to_string(a.status) + ", assimp " + std::to_string(b.status)).c_str());
      return std::nullopt;
    }
    ours.seconds += a.seconds;
    theirs.seconds += b.seconds;
    ours.peak_mib = std::max(ours.peak_mib, a.peak_mib);
    theirs.peak_mib = std::max(theirs.peak_mib, b.peak_mib);
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::remove_all(obj_dir, ec);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours.seconds / n;
  state.counters["assimp_s"] = theirs.seconds / n;
  state.counters["time_ratio"] = ours.seconds / theirs.seconds;
  state.counters["ours_peak_MiB"] = ours.peak_mib;
  state.counters["assimp_peak_MiB"] = theirs.peak_mib;
  state.counters["memory_ratio"] = ours.peak_mib / theirs.peak_mib;
  return Ratios{ours.seconds / theirs.seconds, ours.peak_mib / theirs.peak_mib};
}

}  // namespace tandrel::bench
