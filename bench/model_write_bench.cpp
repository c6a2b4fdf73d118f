// Writing speed of the converter outputs for a scene of one million triangles: binary FBX and
// OBJ/MTL, beside a raw baseline that only pushes the same number of bytes through the capped
// writer. Each benchmark reports its output rate (bytes_per_second, and MB/s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native_model/fbx.hpp"
#include "native_model/obj.hpp"
#include "native_model/output_file.hpp"
#include "native_model/scene.hpp"

namespace nm = tandrel::native_model;

namespace {

// A 708 x 708 grid of quads (1,000,000 triangles after rounding up) with normals, UVs and
// vertex colours, placed by a rotated and scaled node.
const nm::ModelScene& million_triangle_scene() {
  // Built on the first call and kept until exit; BM_WriteFbx and BM_WriteObj share this one const
  // scene, so both formats are measured on the same geometry.
  static const nm::ModelScene scene = [] {
    nm::ModelScene s;
    nm::SceneNode node;
    node.name = "Grid";
    node.local = nm::mat4_from_trs({1, 2, 3}, {0, 0.3826834f, 0, 0.9238795f}, {2, 2, 2});
    // The node has no parent, so its world matrix equals its local one.
    node.world = node.local;
    s.nodes.push_back(node);
    nm::SceneMesh m;
    const std::uint32_t quads = 708;
    const std::uint32_t side = quads + 1;
    m.positions.reserve(side * side);
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        const float fx = static_cast<float>(x) / quads, fy = static_cast<float>(y) / quads;
        m.positions.push_back({fx, std::sin(fx * 6.28f) * 0.1f, fy});
        // The height is 0.1 * sin(6.28 * fx), whose slope along x is 0.628 * cos(6.28 * fx); the
        // normal is therefore (-slope, 1, 0) brought to unit length.
        m.normals.push_back(nm::normalize({-std::cos(fx * 6.28f) * 0.628f, 1.0f, 0.0f}));
        m.uv0.push_back({fx, fy});
        m.colors.push_back({fx, fy, 0.5f, 1.0f});
      }
    }
    for (std::uint32_t y = 0; y < quads; ++y) {
      for (std::uint32_t x = 0; x < quads; ++x) {
        // Corners are numbered row by row, side per row. At x = 0, y = 1 they are a = 709, b =
        // 710, c = 1418, d = 1419, giving triangles (709, 1418, 710) and (710, 1418, 1419). This
        // winding faces +Y, in agreement with the normals; swapping two corners would turn the
        // faces over.
        const std::uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
        m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
      }
    }
    // 708 * 708 quads give 3,007,584 indices; cutting to 3,000,000 leaves exactly 1,000,000
    // triangles. The count must stay a multiple of 3, and the vertices used only by the dropped
    // triangles remain in the mesh.
    m.indices.resize(3'000'000);
    s.meshes.push_back(std::move(m));
    s.materials.push_back(nm::default_material());
    return s;
  }();
  return scene;
}

// Many small records: 16,384 joint nodes in a chain with one animation channel each.
const nm::ModelScene& many_nodes_scene() {
  static const nm::ModelScene scene = [] {
    nm::ModelScene s;
    nm::SceneAnimation anim;
    anim.name = "Wave";
    for (std::uint32_t i = 0; i < 16'384; ++i) {
      nm::SceneNode n;
      n.name = "Bone" + std::to_string(i);
      // Node 0 keeps the default parent and is the root; each later node hangs from the one
      // before, so parents precede their children in the list.
      if (i > 0) n.parent = i - 1;
      n.is_joint = true;
      n.local = nm::mat4_from_trs({0, 0.1f, 0}, {0, 0, 0.0087265f, 0.9999619f}, {1, 1, 1});
      s.nodes.push_back(std::move(n));
      nm::AnimationChannel ch;
      ch.property = nm::AnimatedProperty::rotation;
      ch.target = i;
      ch.times = {0.0f, 0.5f, 1.0f};
      // Three components for each of the three key times: the third goes from 0 to 10 at 0.5 and
      // back to 0 at 1.0.
      ch.values = {0, 0, 0, 0, 0, 10, 0, 0, 0};
      anim.channels.push_back(std::move(ch));
    }
    s.animations.push_back(std::move(anim));
    // A single triangle keeps the geometry negligible, so the nodes and channels dominate the
    // output.
    nm::SceneMesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.indices = {0, 1, 2};
    s.meshes.push_back(std::move(m));
    s.materials.push_back(nm::default_material());
    return s;
  }();
  return scene;
}

// A fresh directory for one benchmark run, deleted with whatever it still holds when the object
// goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, so the path can be taken only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void clear() {
    // remove takes a file or an empty directory and throws on a directory with contents, so the
    // writers' output has to be flat.
    for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove(e);
  }

 private:
  std::filesystem::path path_;
};

// Sums a flat directory, so an OBJ's companion files count towards its output as well.
std::uint64_t dir_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) total += e.file_size();
  return total;
}

// bytes is the output of one iteration, and the totals multiply it by the iteration count, which
// holds because every iteration writes the same input. MB here means 1e6 bytes: 104,857,600 bytes
// show as output_MB 104.8576. That counter is a plain value, while MB/s is divided by the measured
// time.
void report(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes * state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WriteFbx(benchmark::State& state) {
  // Fetched before the loop, so building the scene on first use is not timed.
  const auto& scene = million_triangle_scene();
  ScratchDir dir;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = nm::write_fbx_document(scene, dir.path());
    if (!r) state.SkipWithError(r.error().full().c_str());
    // Measuring and emptying the directory happen with the clock stopped; the next iteration then
    // starts from an empty directory.
    state.PauseTiming();
    bytes = dir_bytes(dir.path());
    dir.clear();
    state.ResumeTiming();
  }
  report(state, bytes);
}

// Runs the same loop as BM_WriteFbx on the chain of joints, where the cost per record outweighs
// that of bulk arrays.
void BM_WriteFbxManyRecords(benchmark::State& state) {
  const auto& scene = many_nodes_scene();
  ScratchDir dir;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = nm::write_fbx_document(scene, dir.path());
    if (!r) state.SkipWithError(r.error().full().c_str());
    state.PauseTiming();
    bytes = dir_bytes(dir.path());
    dir.clear();
    state.ResumeTiming();
  }
  report(state, bytes);
}

void BM_WriteObj(benchmark::State& state) {
  const auto& scene = million_triangle_scene();
  ScratchDir dir;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = nm::write_obj_model(scene, dir.path());
    if (!r) state.SkipWithError(r.error().full().c_str());
    state.PauseTiming();
    bytes = dir_bytes(dir.path());
    dir.clear();
    state.ResumeTiming();
  }
  report(state, bytes);
}

// The floor: the FBX file's byte count pushed through the same writer in 4 KiB blocks.
void BM_RawCappedWrite(benchmark::State& state) {
  // The argument is in MiB: 100 becomes 104,857,600 bytes, or 25,600 blocks. A whole number of MiB
  // is always a multiple of 4096, so the loop writes exactly the count that is reported.
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::vector<std::uint8_t> block(4096, 0x5a);
  ScratchDir dir;
  for (auto _ : state) {
    auto w = nm::create_output_file(dir.path() / "raw.bin");
    for (std::uint64_t done = 0; done < bytes; done += block.size())
      if (!w->write_all(block.data(), block.size())) state.SkipWithError("write failed");
    // The flush is inside the timed part, so buffered bytes are paid for too.
    if (!w->flush()) state.SkipWithError("flush failed");
    state.PauseTiming();
    dir.clear();
    state.ResumeTiming();
  }
  report(state, bytes);
}

}  // namespace

// MinTime lets the library choose the iteration count, repeating until about one second has been
// measured.
BENCHMARK(BM_WriteFbx)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteFbxManyRecords)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteObj)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawCappedWrite)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(1.0);
