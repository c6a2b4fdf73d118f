// GLB reading speed on a model of about a million triangles: plain float geometry, the same
// geometry meshopt-compressed (our encoder calls), and Draco-compressed by Debian's
// draco_transcoder when it is installed. Reports input MB/s; the meshopt variant also reports
// decoded MB/s of the meshopt step alone, to compare with the library's own decoding speed.
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_model/glb.hpp"
#include "native_model/glb_compression.hpp"
#include "native_model/glb_prepare.hpp"

namespace {

using nlohmann::json;
using namespace tandrel::native_model;

// Builds one wavy grid in memory, packs it as a GLB in plain, meshopt and Draco form, and times
// how fast each is read into a scene. Two further benchmarks time meshopt decoding without the
// rest of the reader. grid() supplies the same geometry to all of them, and the encoded inputs are
// prepared before the timed loops. The three reading benchmarks go through run_read, which takes
// an empty string to mean that the input could not be made.
constexpr std::uint32_t kGrid = 708;  // 707² × 2 = 999,698 triangles

// Flat arrays: vertex k owns three floats from 3k in positions and normals and two from 2k in uvs,
// so the three must stay in step. Every three indices form a triangle.
struct Geometry {
  std::vector<float> positions, normals, uvs;
  std::vector<std::uint32_t> indices;
};

Geometry make_grid() {
  Geometry g;
  for (std::uint32_t y = 0; y < kGrid; ++y) {
    for (std::uint32_t x = 0; x < kGrid; ++x) {
      // Dividing by kGrid - 1 makes the last row and column land exactly on 1: x = 707 gives 707 /
      // 707.
      float fx = static_cast<float>(x) / (kGrid - 1), fy = static_cast<float>(y) / (kGrid - 1);
      float h = 0.1f * std::sin(fx * 12.0f) * std::cos(fy * 9.0f);
      g.positions.insert(g.positions.end(), {fx, h, fy});
      g.normals.insert(g.normals.end(), {0, 1, 0});
      g.uvs.insert(g.uvs.end(), {fx, fy});
    }
  }
  // Both loops stop one short because a cell also uses the next row and column.
  for (std::uint32_t y = 0; y + 1 < kGrid; ++y) {
    for (std::uint32_t x = 0; x + 1 < kGrid; ++x) {
      std::uint32_t i = y * kGrid + x;
      // Two triangles that share the diagonal and wind the same way. The first cell, i = 0, gives
      // (0, 708, 1) and (1, 708, 709).
      g.indices.insert(g.indices.end(), {i, i + kGrid, i + 1, i + 1, i + kGrid, i + kGrid + 1});
    }
  }
  return g;
}

// Copies the values as they lie in memory. GLB data is little-endian, so this relies on a
// little-endian host.
std::string bytes(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

// Accessor k reads buffer view k, so callers must add their views in the order positions, normals,
// uvs, indices. The buffers and bufferViews entries are left for them to fill in.
json base_document(std::size_t vertices, std::size_t indices) {
  return {
      {"asset", {{"version", "2.0"}}},
      {"accessors",
       json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}},
                    {{"bufferView", 1}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}},
                    {{"bufferView", 2}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC2"}},
                    {{"bufferView", 3}, {"componentType", 5125}, {"count", indices}, {"type", "SCALAR"}}})},
      {"meshes",
       json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}},
                                                  {"indices", 3}}})}}})},
      {"nodes", json::array({{{"mesh", 0}}})},
      {"scenes", json::array({{{"nodes", {0}}}})}};
}

std::string plain_glb(const Geometry& g) {
  json doc = base_document(g.positions.size() / 3, g.indices.size());
  std::string bin;
  for (const auto& part :
       {bytes(g.positions.data(), g.positions.size() * 4), bytes(g.normals.data(), g.normals.size() * 4),
        bytes(g.uvs.data(), g.uvs.size() * 4), bytes(g.indices.data(), g.indices.size() * 4)}) {
    // The offset is taken before the part is appended, which makes it the part's start. Parts
    // consist of 4-byte values, so no padding is needed: positions take 501,264 x 12 bytes and the
    // normals begin at 6,015,168.
    doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", part.size()}});
    bin += part;
  }
  doc["buffers"] = json::array({{{"byteLength", bin.size()}}});
  return *rebuild_glb(doc, bin);
}

// The document declares two buffers. Buffer 0 is the binary chunk with the compressed streams;
// buffer 1 has no bytes behind it and only states the size after decoding.
std::string meshopt_glb(const Geometry& g) {
  std::size_t n = g.positions.size() / 3;
  json doc = base_document(n, g.indices.size());
  std::string bin;
  auto add_stream = [&](std::string stream, std::size_t count, std::size_t stride, const char* mode) {
    // The extension object says where the compressed bytes lie, while the view around it describes
    // the decoded data.
    json ext = {{"buffer", 0},          {"byteOffset", bin.size()}, {"byteLength", stream.size()},
                {"byteStride", stride}, {"count", count},           {"mode", mode}};
    json view = {{"buffer", 1}, {"byteLength", count * stride}, {"extensions", {{"EXT_meshopt_compression", ext}}}};
    // glTF allows a byteStride on vertex attribute views only, so the index view goes without one.
    if (std::string(mode) == "ATTRIBUTES") view["byteStride"] = stride;
    doc["bufferViews"].push_back(view);
    // Zero bytes follow until the size is a multiple of 4, so the next stream starts aligned.
    // byteLength was recorded earlier and leaves them out: a 10-byte stream takes up 12 bytes but
    // is declared as 10.
    bin += stream;
    while (bin.size() % 4) bin.push_back('\0');
  };
  auto vertex_stream = [](const std::vector<float>& v, std::size_t count, std::size_t stride) {
    // The bound is the worst case. The encoder returns the size it really wrote, and the string is
    // cut down to that.
    std::string out(meshopt_encodeVertexBufferBound(count, stride), '\0');
    out.resize(
        meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(out.data()), out.size(), v.data(), count, stride));
    return out;
  };
  // The order of the add_stream calls has to match the accessor numbers in base_document. Strides
  // are three floats (12 bytes) or two (8).
  add_stream(vertex_stream(g.positions, n, 12), n, 12, "ATTRIBUTES");
  add_stream(vertex_stream(g.normals, n, 12), n, 12, "ATTRIBUTES");
  add_stream(vertex_stream(g.uvs, n, 8), n, 8, "ATTRIBUTES");
  std::string idx(meshopt_encodeIndexBufferBound(g.indices.size(), n), '\0');
  idx.resize(meshopt_encodeIndexBuffer(reinterpret_cast<unsigned char*>(idx.data()), idx.size(), g.indices.data(),
                                       g.indices.size()));
  add_stream(idx, g.indices.size(), 4, "TRIANGLES");
  // 32 is the decoded size of one vertex, 12 + 12 + 8 bytes; each index adds 4.
  doc["buffers"] = json::array({{{"byteLength", bin.size()}}, {{"byteLength", n * 32 + g.indices.size() * 4}}});
  doc["extensionsUsed"] = {"EXT_meshopt_compression"};
  // Listed as required because the views have no uncompressed data to fall back on.
  doc["extensionsRequired"] = {"EXT_meshopt_compression"};
  return *rebuild_glb(doc, bin);
}

// A file that cannot be opened gives an empty string, which run_read turns into a skip.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Draco variant made by the independent encoder; empty when draco_transcoder is missing.
std::string draco_glb(const std::string& plain) {
  // The process id keeps benchmark processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("glb-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in.glb", std::ios::binary) << plain; }
  std::string cmd = "draco_transcoder -i '" + (dir / "in.glb").string() + "' -o '" + (dir / "out.glb").string() +
                    "' > /dev/null 2>&1";
  // A command the shell cannot find also gives a non-zero result, so a missing tool and a failed
  // conversion both end as an empty string. The output is read into memory before the directory is
  // removed.
  std::string out = std::system(cmd.c_str()) == 0 ? read_all(dir / "out.glb") : std::string();
  std::filesystem::remove_all(dir);
  return out;
}

const Geometry& grid() {
  static const Geometry g = make_grid();
  return g;
}

void run_read(benchmark::State& state, const std::string& glb) {
  if (glb.empty()) {
    state.SkipWithError("fixture unavailable");
    return;
  }
  // The file list stays empty, as the geometry travels inside the GLB.
  json group = {{"files", json::array()}};
  for (auto _ : state) {
    auto scene = read_glb_scene_bytes(glb, std::filesystem::temp_directory_path(), group);
    if (!scene.ok()) {
      state.SkipWithError(scene.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(scene->meshes.data());
  }
  // Counts the encoded input, not the decoded geometry, so a smaller compressed file gets a lower
  // MB/s for the same reading time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * glb.size()));
  // The value given is for one iteration; the flag multiplies it by the iterations and divides by
  // the time. A 28 MB input read in 0.1 s shows 280.
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(glb.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["triangles"] = static_cast<double>(grid().indices.size() / 3);
}

void BM_ReadPlainGlb(benchmark::State& state) {
  // The framework may call this function several times while it settles the iteration count; the
  // static keeps the encoding to one run.
  static const std::string glb = plain_glb(grid());
  run_read(state, glb);
}

void BM_ReadMeshoptGlb(benchmark::State& state) {
  static const std::string glb = meshopt_glb(grid());
  run_read(state, glb);
}

void BM_ReadDracoGlb(benchmark::State& state) {
  // An empty result is kept too, so a missing transcoder is not tried again on later calls.
  static const std::string glb = draco_glb(plain_glb(grid()));
  run_read(state, glb);
}

// The meshopt step alone: decoded bytes per second.
void BM_MeshoptViewsOnly(benchmark::State& state) {
  static const std::string glb = meshopt_glb(grid());
  auto chunks = split_glb(glb);
  json root = *parse_model_json(chunks->json);
  // One entry per declared buffer, in order: the binary chunk, then nothing for the buffer that
  // exists only in decoded form.
  std::string_view data[] = {*chunks->bin, std::string_view()};
  std::size_t decoded = 0;
  for (auto _ : state) {
    // The decoder gets the document and the output string by name, so each round starts from a
    // fresh copy and an empty string. The copy of the JSON is part of the measured time.
    json doc = root;
    std::string working;
    auto changed = decode_meshopt_views(doc, working, data);
    if (!changed.ok()) {
      state.SkipWithError(changed.error().full().c_str());
      return;
    }
    decoded = working.size();
    benchmark::DoNotOptimize(working.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decoded));
  state.counters["decoded MB/s"] =
      benchmark::Counter(static_cast<double>(decoded) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The library's own vertex decoder on the same position stream, as the reference speed.
void BM_MeshoptLibraryVertexDecode(benchmark::State& state) {
  const Geometry& g = grid();
  std::size_t n = g.positions.size() / 3;
  std::string stream(meshopt_encodeVertexBufferBound(n, 12), '\0');
  stream.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(stream.data()), stream.size(),
                                           g.positions.data(), n, 12));
  // Allocated once and overwritten each round, so the loop holds no allocation of the output,
  // unlike BM_MeshoptViewsOnly, which starts with a new string.
  std::vector<unsigned char> out(n * 12);
  for (auto _ : state) {
    meshopt_decodeVertexBuffer(out.data(), n, 12, reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["decoded MB/s"] =
      benchmark::Counter(static_cast<double>(out.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ReadPlainGlb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMeshoptGlb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDracoGlb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshoptViewsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshoptLibraryVertexDecode)->Unit(benchmark::kMillisecond);

}  // namespace
