// What the model conversion benchmarks share: a large generated GLB (plain or with a texture), a
// workspace holding it, and a child-process runner reporting wall time, CPU time and peak resident
// size (the largest of the child and the descendants it waited for).
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "image/png_codec.hpp"

extern char** environ;

namespace tandrel::bench {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

template <class T>
inline void append(std::string& bin, const std::vector<T>& values) {
  bin.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A side x side texture that compresses like a photograph of a surface: octaves of smooth value
// noise per channel with a little per-pixel grain, as PNG.
inline std::string texture_png(std::uint32_t side) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_int_distribution<int> grain(-3, 3);
  std::vector<float> value(static_cast<std::size_t>(side) * side * 3, 0.0f);
  float amplitude = 110.0f;
  for (std::uint32_t cell = side / 8; cell >= 4; cell /= 2, amplitude *= 0.55f) {
    const std::uint32_t lattice = side / cell + 2;
    std::vector<float> knots(static_cast<std::size_t>(lattice) * lattice * 3);
    for (float& k : knots) k = unit(rng);
    for (std::uint32_t y = 0; y < side; ++y) {
      const std::uint32_t ky = y / cell;
      float fy = static_cast<float>(y % cell) / cell;
      fy = fy * fy * (3 - 2 * fy);
      for (std::uint32_t x = 0; x < side; ++x) {
        const std::uint32_t kx = x / cell;
        float fx = static_cast<float>(x % cell) / cell;
        fx = fx * fx * (3 - 2 * fx);
        for (int c = 0; c < 3; ++c) {
          auto knot = [&](std::uint32_t i, std::uint32_t j) { return knots[(j * lattice + i) * 3 + c]; };
          const float top = knot(kx, ky) + (knot(kx + 1, ky) - knot(kx, ky)) * fx;
          const float bottom = knot(kx, ky + 1) + (knot(kx + 1, ky + 1) - knot(kx, ky + 1)) * fx;
          value[(static_cast<std::size_t>(y) * side + x) * 3 + c] += amplitude * (top + (bottom - top) * fy);
        }
      }
    }
  }
  tandrel::image::RgbaImage image(side, side);
  for (std::size_t i = 0; i < static_cast<std::size_t>(side) * side; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = value[i * 3 + c] * 0.9f + static_cast<float>(grain(rng));
      image.pixels[i * 4 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    image.pixels[i * 4 + 3] = 255;
  }
  auto png = tandrel::image::encode_png(image);
  if (!png) std::abort();
  return std::string(png->begin(), png->end());
}

// A wavy grid of n x n vertices with normals and texture coordinates, one mesh on one node; with
// a texture (PNG bytes), it is stored in the binary chunk as the material's base colour.
inline std::string large_glb(int n, const std::string& texture = {}) {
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
  std::size_t image_at = bin.size();
  bin += texture;
  const std::size_t verts = static_cast<std::size_t>(n) * n;
  json views = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", nrm_at}},
                            {{"buffer", 0}, {"byteOffset", nrm_at}, {"byteLength", uv_at - nrm_at}},
                            {{"buffer", 0}, {"byteOffset", uv_at}, {"byteLength", idx_at - uv_at}},
                            {{"buffer", 0}, {"byteOffset", idx_at}, {"byteLength", image_at - idx_at}}});
  json pbr = {{"baseColorFactor", {0.4, 0.6, 0.3, 1}}};
  while (bin.size() % 4) bin.push_back('\0');
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers", json::array({{{"byteLength", bin.size()}}})},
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
      {"meshes",
       json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}},
                                                  {"indices", 3},
                                                  {"material", 0}}})}}})},
      {"nodes", json::array({{{"mesh", 0}, {"name", "Terrain"}}})},
      {"scenes", json::array({{{"nodes", {0}}}})},
      {"scene", 0},
  };
  if (!texture.empty()) {
    views.push_back({{"buffer", 0}, {"byteOffset", image_at}, {"byteLength", texture.size()}});
    doc["images"] = json::array({{{"bufferView", 4}, {"mimeType", "image/png"}}});
    doc["textures"] = json::array({{{"source", 0}}});
    pbr["baseColorTexture"] = {{"index", 0}};
  }
  doc["bufferViews"] = views;
  doc["materials"] = json::array({{{"name", "Ground"}, {"pbrMetallicRoughness", pbr}}});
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
  double cpu_seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs a program with its output on the null device; wall time, CPU time (user + system) and the
// peak RSS of the child and the descendants it waited for. The kernel counts the peak of the
// spawning process in the child's (the address space is shared until exec), so this process's
// own peak is first brought down to what it holds now: a few megabytes once the workspace is
// written.
inline Run run(const std::vector<std::string>& argv) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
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
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

enum class Texture { none, photo_1024 };

// A temporary directory holding in/model.glb (the grid of `n` x `n`, with or without a 1024 x 1024
// base colour texture) with its file-group.json.
class Workspace {
 public:
  explicit Workspace(int n, Texture texture = Texture::none) {
    std::string pattern = (fs::temp_directory_path() / "tandrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "in");
    std::ofstream(root_ / "in" / "model.glb", std::ios::binary)
        << large_glb(n, texture == Texture::photo_1024 ? texture_png(1024) : std::string());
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
  double cpu = 0;
  double memory = 0;
  double pair_min = 0;  // the smallest and largest time ratio of one pair
  double pair_max = 0;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// Once per benchmark iteration, a pair: our command (its argument vector built for a new output
// directory) and `assimp export INPUT OUT.<format>`, each as a child process, the order swapped
// every other pair so a busy machine slows both sides alike. Publishes the median times and the
// largest peaks with their ratios (ours / assimp); nothing when assimp is missing or a run fails
// (the benchmark is then skipped with the reason).
inline std::optional<Ratios> compare_with_assimp(
    benchmark::State& state, const Workspace& ws, const std::string& format,
    const std::function<std::vector<std::string>(const fs::path&)>& ours_argv) {
  const std::string assimp = "/usr/bin/assimp";
  if (!fs::exists(assimp)) {
    state.SkipWithError("assimp-utils is not installed");
    return std::nullopt;
  }
  const fs::path input = ws.root() / "in" / "model.glb";
  std::vector<double> ours_wall, theirs_wall, ours_cpu, theirs_cpu, pair_ratio;
  double ours_peak = 0, theirs_peak = 0;
  int round = 0;
  for (auto _ : state) {
    fs::path out = ws.root() / ("out" + std::to_string(round));
    fs::path peer_dir = ws.root() / ("assimp" + std::to_string(round));
    fs::create_directories(peer_dir);
    const std::vector<std::string> peer = {assimp, "export", input.string(), (peer_dir / ("model." + format)).string()};
    Run a, b;
    if (round++ % 2 == 0) {
      a = run(ours_argv(out));
      b = run(peer);
    } else {
      b = run(peer);
      a = run(ours_argv(out));
    }
    if (a.status != 0 || b.status != 0) {
      state.SkipWithError(
          ("a conversion failed: ours " + std::to_string(a.status) + ", assimp " + std::to_string(b.status)).c_str());
      return std::nullopt;
    }
    ours_wall.push_back(a.seconds);
    theirs_wall.push_back(b.seconds);
    ours_cpu.push_back(a.cpu_seconds);
    theirs_cpu.push_back(b.cpu_seconds);
    pair_ratio.push_back(a.seconds / b.seconds);
    ours_peak = std::max(ours_peak, a.peak_mib);
    theirs_peak = std::max(theirs_peak, b.peak_mib);
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::remove_all(peer_dir, ec);
  }
  Ratios r;
  r.time = median(ours_wall) / median(theirs_wall);
  r.cpu = median(ours_cpu) / median(theirs_cpu);
  r.memory = ours_peak / theirs_peak;
  r.pair_min = *std::min_element(pair_ratio.begin(), pair_ratio.end());
  r.pair_max = *std::max_element(pair_ratio.begin(), pair_ratio.end());
  state.counters["ours_s"] = median(ours_wall);
  state.counters["assimp_s"] = median(theirs_wall);
  state.counters["time_ratio"] = r.time;
  state.counters["cpu_ratio"] = r.cpu;
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["assimp_peak_MiB"] = theirs_peak;
  state.counters["memory_ratio"] = r.memory;
  return r;
}

}  // namespace tandrel::bench
