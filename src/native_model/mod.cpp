/*
 * Turns a directory described by file-group.json into one model result in a new output directory.
 * The group is checked first, and the checked record then carries the parsed JSON, the resolved
 * root and the entry to the later steps. An entry already in the wanted format is copied together
 * with its dependencies; otherwise a GLB or FBX entry is read into a ModelScene and written out
 * from there. When run as a converter child, resource limits come first, and a hook between the
 * input check and the first read of the model loads libraries and then confines the process, so
 * that order must stay.
 */
#include "native_model/mod.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/file_group_path.hpp"
#include "common/file_io.hpp"
#include "common/isal_loader.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "native_model/confinement.hpp"
#include "native_model/fbx.hpp"
#include "native_model/fbx_input.hpp"
#include "native_model/glb.hpp"
#include "native_model/glb_compression.hpp"
#include "native_model/model_zip.hpp"
#include "native_model/obj.hpp"
#include "native_model/scene.hpp"
#include "native_model/texture.hpp"

namespace tandrel::native_model {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

Result<std::string> read_whole_file(const fs::path& path) { return read_file(path).context("read " + path.string()); }

// The absolute path with every link resolved; the path must exist.
Result<fs::path> resolve_path(const fs::path& path) {
  // With a null second argument realpath allocates the result itself, so it has to be released
  // with free, which the deleter does on every return path.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return last_os_error().context("resolve " + path.string());
  return fs::path(resolved.get());
}

// Whole-component containment, so "/in2/x" never counts as inside "/in".
bool lies_inside(const fs::path& root, const fs::path& path) {
  // Both paths must already be resolved, or ".." and links would defeat a comparison by component.
  // The root has to run out first with something left over: "/in/a/b.fbx" is inside "/in", while
  // "/in" itself is not.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

// Follows links, so a link to a regular file counts as plain. The size is written only when the
// answer is true.
bool is_plain_file(const fs::path& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Gives null both for a missing "files" member and for one that is not an array. The pointer
// refers into the group, which must outlive it.
const json* files_array(const json& group) {
  const json* files = json_member(group, "files");
  return files != nullptr && files->is_array() ? files : nullptr;
}

// The checked input: the parsed group, the resolved input directory and entry.
struct CheckedInput {
  json group;
  fs::path root;
  // Spelled as in the group, and used for comparing with its "files" entries and naming the
  // output; the resolved entry below is the one that gets opened.
  std::string entry_path;
  fs::path entry;
};

// Nothing is written here, so a rejected input leaves no output directory behind. Later steps rely
// on its results: "files" is an array, each listed path resolves to a regular file inside the
// root, and the entry is one of them.
Result<CheckedInput> check_input(const fs::path& input_dir, const std::string& format) {
  CheckedInput in;
  TRY_ASSIGN(std::string text, read_whole_file(input_dir / "file-group.json"));
  TRY_ASSIGN(in.group, json_reader::parse_generic(text).context("parse file-group.json"));

  const std::string* entry = json_string_member(in.group, "entryPath");
  if (entry == nullptr) return Error("missing model entry");
  in.entry_path = *entry;
  if (format != "obj" && format != "fbx") return Error("unsupported model output format");

  // The spelling is checked before the path is joined to the input directory, and the resolved
  // path is checked again below, because a harmless-looking name can still be a link leading
  // outside.
  TRY(check_file_group_path(in.entry_path));
  TRY_ASSIGN(in.entry, resolve_path(input_dir / in.entry_path));
  TRY_ASSIGN(in.root, resolve_path(input_dir));
  if (!lies_inside(in.root, in.entry)) return Error("model escaped input directory");

  const json* files = files_array(in.group);
  if (files == nullptr) return Error("missing model files");
  std::uint64_t total = 0;
  bool entry_declared = false;
  for (const json& file : *files) {
    const std::string* path = json_string_member(file, "path");
    if (path == nullptr) return Error("missing model path");
    TRY(check_file_group_path(*path));
    TRY_ASSIGN(fs::path resolved, resolve_path(input_dir / *path));
    std::uint64_t size = 0;
    if (!lies_inside(in.root, resolved) || !is_plain_file(resolved, &size)) {
      return Error("invalid model dependency");
    }
    // The sum sticks at the largest 64-bit value instead of wrapping, since a wrapped total could
    // look small and pass the limit below. A path listed twice is counted twice.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    // The strings must be identical; two spellings that resolve to the same file do not count as a
    // match.
    if (*path == in.entry_path) entry_declared = true;
  }
  if (total > ConverterLimits::input_bytes) return Error(std::string(ConverterLimits::input_bytes_message));
  if (!entry_declared) return Error("entry missing from file group");
  return in;
}

// Returns the extension in lower case without its dot, so "Chair.FBX" gives "fbx" and a name
// without an extension gives an empty string.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

// ---- pass-through -------------------------------------------------------------------------------

Status check_fbx_for_pass_through(const CheckedInput& in) {
  if (!is_valid_utf8(in.entry.native())) return Error("invalid FBX path");
  Result<FbxInputScene> loaded = load_fbx_input(in.entry, FbxLoadMode::pass_through_check);
  if (!loaded) return Error("invalid FBX: " + loaded.error().full());
  if (loaded->mesh_count == 0) return Error("FBX contains no meshes");
  for (const FbxTextureRef& texture : loaded->textures) {
    // Embedded images travel inside the FBX, so only textures without content need a file beside
    // it.
    if (!texture.content.empty()) continue;
    Result<std::string> name = check_file_group_path(texture.name);
    if (!name) return error_with_cause("FBX external texture must use a declared relative path", name.error());
    const json* files = files_array(in.group);
    if (files == nullptr) return Error("missing files");
    bool declared = false;
    for (const json& file : *files) {
      const std::string* path = json_string_member(file, "path");
      if (path != nullptr && *path == *name) {
        declared = true;
        break;
      }
    }
    // Being listed is not enough, as the name is looked up from the resolved root and must lead to
    // a regular file there.
    if (!declared || !is_plain_file(in.root / *name)) return Error("FBX external texture is missing: " + *name);
  }
  return {};
}

Status copy_member(const fs::path& from, const fs::path& to) {
  TRY_ASSIGN(UniqueFd src, open_for_reading(from).context("open " + from.string()));
  // Replaces an earlier copy under the same name, never anything a link points at.
  TRY_ASSIGN(UniqueFd dst,
             open_file(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666).context("create " + to.string()));
  std::vector<char> buffer(1 << 20);
  while (true) {
    TRY_ASSIGN(std::size_t n, read_some(src.get(), buffer.data(), buffer.size()).context("read " + from.string()));
    // A read of zero bytes is the end of the file, so an empty source still leaves an empty copy.
    if (n == 0) break;
    TRY(write_all(dst.get(), buffer.data(), n).context("write " + to.string()));
  }
  // Closed explicitly because some write errors are only reported at close; leaving it to the
  // destructor would lose them.
  return dst.close().context("write " + to.string());
}

Result<fs::path> pass_through(const CheckedInput& in, const std::string& format, const fs::path& output_dir) {
  if (format == "fbx") TRY(check_fbx_for_pass_through(in));
  // Dereferenced without a test because check_input has already refused a group whose "files" is
  // missing or not an array.
  const json& files = *files_array(in.group);
  std::vector<fs::path> written;
  for (const json& file : files) {
    const std::string* path = json_string_member(file, "path");
    if (path == nullptr) return Error("missing path");
    // Output names are kept free of clashes with copied members. The comparison ignores case but
    // covers the whole path, so "Model.ZIP" is refused and "parts/model.zip" is not.
    for (std::string_view reserved : {"native-export.json", "model.zip", "THIRD-PARTY-NOTICES.txt"}) {
      if (ascii_iequals(*path, reserved)) return Error("reserved model dependency name: " + *path);
    }
    TRY_ASSIGN(std::string rel, check_file_group_path(*path));
    fs::path target = output_dir / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(ec.message()).context("create " + target.parent_path().string());
    TRY(copy_member(in.root / rel, target));
    written.push_back(std::move(target));
  }
  // Only a lone FBX is returned as a bare file. An OBJ is packed even when it is the single
  // member, as is an FBX with dependencies.
  if (files.size() == 1 && format == "fbx") return output_dir / in.entry_path;
  return pack_model_zip(output_dir, written);
}

// ---- FBX conversion -----------------------------------------------------------------------------

std::string last_name_component(std::string_view name) {
  // Both separators count, because FBX files may carry Windows paths: "C:\tex\wood.png" and
  // "tex/wood.png" both give "wood.png".
  std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The image bytes of an FBX texture: embedded, else the one group member it names.
Result<std::vector<std::uint8_t>> fbx_texture_bytes(const FbxTextureRef& texture, const fs::path& root,
                                                    const json& group) {
  if (!texture.content.empty()) return texture.content;
  const json* files = files_array(group);
  if (files == nullptr) return Error("missing file group");
  std::string base = last_name_component(texture.name);
  const std::string* match = nullptr;
  std::size_t matches = 0;
  for (const json& file : *files) {
    const std::string* path = json_string_member(file, "path");
    if (path == nullptr) continue;
    std::size_t slash = path->rfind('/');
    std::string_view path_base =
        slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
    // A member matches by its full path or by its last component alone, since the name stored in
    // an FBX often points to a folder on another machine.
    if (*path == texture.name || path_base == base) {
      match = path;
      ++matches;
    }
  }
  // No match and several matches both fail, rather than picking one by list order. With
  // "a/wood.png" and "b/wood.png" in the group, a texture named "wood.png" counts two and is
  // refused.
  if (matches != 1) return Error("FBX texture unavailable: " + base);
  TRY_ASSIGN(std::string rel, check_file_group_path(*match));
  TRY_ASSIGN(std::string bytes, read_whole_file(root / rel));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Material i of the result is material i of the FBX, with one default material added at the end.
// Meshes refer to materials by these positions, so none may be skipped or reordered.
Result<std::vector<SceneMaterial>> convert_fbx_materials(const FbxInputScene& fbx, const fs::path& root,
                                                         const json& group) {
  if (fbx.materials.size() > ConverterLimits::materials) {
    return Error(std::string(ConverterLimits::materials_message));
  }
  std::vector<SceneMaterial> out;
  out.reserve(fbx.materials.size() + 1);
  // One budget spans all materials, so the limit applies to the model as a whole. A texture used
  // by two materials is encoded and counted twice.
  TextureBudget budget;
  for (const FbxMaterialInput& m : fbx.materials) {
    SceneMaterial mat;
    // The FBX colour is treated as sRGB while the scene holds linear values. Opacity becomes the
    // alpha and is not converted; without one the material is opaque.
    mat.base_color = {srgb_to_linear(m.base_color[0]), srgb_to_linear(m.base_color[1]), srgb_to_linear(m.base_color[2]),
                      m.opacity.value_or(1.0f)};
    mat.roughness = m.roughness.value_or(0.5f);
    mat.metallic = m.metalness;
    mat.emissive = m.emission_color;
    for (std::size_t s = 0; s < kTextureSlotCount; ++s) {
      if (!m.slot_textures[s]) continue;
      TRY_ASSIGN(std::vector<std::uint8_t> bytes, fbx_texture_bytes(fbx.textures[*m.slot_textures[s]], root, group));
      TRY_ASSIGN(SceneTexture texture, reencode_texture_png(bytes, std::nullopt, kTextureSlots[s]));
      TRY(budget.add(texture));
      mat.textures.push_back(std::move(texture));
    }
    out.push_back(std::move(mat));
  }
  // Kept last because scene_from_fbx_input takes the final entry as the fallback for parts without
  // a usable material.
  out.push_back(default_material());
  return out;
}

// Flattens one mesh part into a triangle list in which no vertex is shared: each triangle corner
// gets its own position and, where the part has them, normal, UV and colour. Those arrays
// therefore stay parallel to the positions.
Status append_fbx_mesh(const FbxInputScene& fbx, const FbxNodeInput& node, const FbxMeshPart& part,
                       std::uint32_t node_index, std::uint32_t default_material, ModelScene& scene) {
  SceneMesh mesh;
  mesh.node = node_index;
  mesh.material = default_material;
  // A part with no material, or with an index past the FBX list, keeps the default set above.
  if (part.material && *part.material < fbx.materials.size()) mesh.material = *part.material;
  // Skinned positions are used as they are, whereas the others are in geometry space and still
  // need the node's transform.
  const bool skinned = !part.skinned_positions.empty();
  const bool has_normals = !part.normals.empty();
  const bool skinned_normals = !part.skinned_normals.empty();
  const bool has_uv = !part.uv0.empty();
  const bool has_colors = !part.colors.empty();
  // Normals need their own matrix, since under non-uniform scale the position transform would tilt
  // them off the surface.
  const Mat4 normals_to_world = normal_matrix(node.geometry_to_world);

  std::vector<Vec3> corners;
  std::vector<std::uint32_t> triangles;
  std::size_t at = 0;
  for (std::uint32_t size : part.face_sizes) {
    const std::uint32_t* face = part.indices.data() + at;
    // Advanced before the skip below, so that points and lines still use up their indices. Face
    // sizes 4, 2, 3 start at 0, 4 and 6, and the middle one yields no triangles.
    at += size;
    if (size < 3) continue;
    corners.clear();
    for (std::uint32_t k = 0; k < size; ++k) corners.push_back(part.positions[face[k]]);
    triangles.clear();
    triangulate_polygon(corners, triangles);
    for (std::uint32_t corner : triangles) {
      // The triangulator answers with corner numbers within this face, not vertex numbers. For a
      // face with indices 7, 8, 9, 10, corner 2 is vertex 9.
      std::uint32_t v = face[corner];
      mesh.indices.push_back(static_cast<std::uint32_t>(mesh.positions.size()));
      mesh.positions.push_back(skinned ? part.skinned_positions[v]
                                       : transform_point(node.geometry_to_world, part.positions[v]));
      if (has_normals) {
        mesh.normals.push_back(normalize(skinned_normals ? part.skinned_normals[v]
                                                         : transform_direction(normals_to_world, part.normals[v])));
      }
      // Flips V, because the scene measures it from the opposite edge of the image: 0.25 becomes
      // 0.75.
      if (has_uv) mesh.uv0.push_back({part.uv0[v][0], 1.0f - part.uv0[v][1]});
      if (has_colors) {
        const Vec4& c = part.colors[v];
        mesh.colors.push_back({srgb_to_linear(c[0]), srgb_to_linear(c[1]), srgb_to_linear(c[2]), c[3]});
      }
    }
  }
  // A part made only of points or lines leaves no mesh, which is how a scene can reach write_scene
  // empty.
  if (!mesh.positions.empty()) scene.meshes.push_back(std::move(mesh));
  return {};
}

Result<fs::path> write_scene(const ModelScene& scene, const std::string& format, const fs::path& output_dir) {
  if (scene.meshes.empty()) return Error("model contains no triangle meshes");
  if (format == "obj") {
    TRY_ASSIGN(std::vector<fs::path> files, write_obj_model(scene, output_dir));
    return pack_model_zip(output_dir, files);
  }
  return write_fbx_document(scene, output_dir);
}

}  // namespace

Result<ModelScene> scene_from_fbx_input(const FbxInputScene& fbx, std::vector<SceneMaterial> materials) {
  ModelScene scene;
  scene.materials = std::move(materials);
  if (scene.materials.empty()) scene.materials.push_back(default_material());
  // The last material is the fallback, so a caller passing its own list must end it with the
  // default one. An empty list has just been given one.
  const auto default_index = static_cast<std::uint32_t>(scene.materials.size() - 1);
  std::uint64_t corners = 0;
  for (const FbxNodeInput& node : fbx.nodes) {
    // Counted per node before it is converted, so an instanced mesh counts once per node.
    for (std::uint32_t p : node.parts) corners += fbx.parts[p].corner_count();
    // Tested before the node's parts are converted, so a small file with many instances is refused
    // before its copies take up memory.
    if (corners > ConverterLimits::fbx_polygon_corners) {
      return Error(std::string(ConverterLimits::fbx_polygon_corners_message));
    }
    SceneNode scene_node;
    scene_node.name = node.name;
    scene.nodes.push_back(std::move(scene_node));
    // Nodes without parts are kept as well, so scene node numbers match the FBX node order.
    const auto node_index = static_cast<std::uint32_t>(scene.nodes.size() - 1);
    for (std::uint32_t p : node.parts) TRY(append_fbx_mesh(fbx, node, fbx.parts[p], node_index, default_index, scene));
  }
  return scene;
}

Result<ModelScene> read_fbx_model(const fs::path& entry, const fs::path& input_root, const json& file_group) {
  if (!is_valid_utf8(entry.native())) return Error("invalid FBX path");
  Result<FbxInputScene> loaded = load_fbx_input(entry, FbxLoadMode::conversion);
  if (!loaded) return Error("read FBX: " + loaded.error().full());
  TRY_ASSIGN(std::vector<SceneMaterial> materials, convert_fbx_materials(*loaded, input_root, file_group));
  return scene_from_fbx_input(*loaded, std::move(materials));
}

Result<fs::path> convert_native_model(const fs::path& input_dir, const std::string& format, const fs::path& output_dir,
                                      const BeforeModelRead& before_model_read) {
  TRY_ASSIGN(CheckedInput in, check_input(input_dir, format));
  // The directory must not exist yet and its parent must, since mkdir fails otherwise; results are
  // thus never mixed with older files.
  if (::mkdir(output_dir.c_str(), 0777) != 0) return last_os_error().context("create " + output_dir.string());
  // Runs once the paths are known and the output directory exists, but before the model's contents
  // are opened. A failure here ends the conversion.
  if (before_model_read) TRY(before_model_read(in.root, in.entry, output_dir));

  // Taken from the resolved entry, so a link is judged by the name of its target.
  const std::string ext = extension_of(in.entry);
  // Tested first, so an FBX asked for as FBX is copied rather than rebuilt. An OBJ is accepted
  // only here; asking for FBX from one reaches the error at the end.
  if (ext == format) return pass_through(in, format, output_dir);
  if (ext == "glb") {
    TRY_ASSIGN(ModelScene scene, read_glb_scene(in.entry, in.root, in.group));
    return write_scene(scene, format, output_dir);
  }
  if (ext == "fbx") {
    TRY_ASSIGN(ModelScene scene, read_fbx_model(in.entry, in.root, in.group));
    return write_scene(scene, format, output_dir);
  }
  return Error("conversion input must be GLB or FBX");
}

Status limit_converter_process() {
  // Sets soft and hard limit to the smaller of the current soft limit and the given one, so it
  // never loosens anything. For a limit of 4 GiB, a current soft limit of 8 GiB becomes 4, while
  // one of 2 GiB stays at 2 and the hard limit drops to 2.
  auto lower = [](int resource, rlim_t limit) -> Status {
    struct rlimit current {};
    if (::getrlimit(resource, &current) != 0) return last_os_error();
    // The hard limit too: a hijacked reader could otherwise raise the soft one again. (The soft
    // limit never exceeds the hard one, and RLIM_INFINITY is the largest value.)
    const rlim_t wanted = std::min(current.rlim_cur, limit);
    if (current.rlim_cur == wanted && current.rlim_max == wanted) return {};
    const struct rlimit fixed { wanted, wanted };
    if (::setrlimit(resource, &fixed) != 0) return last_os_error();
    return {};
  };
  // A parent killed before the time-out can no longer kill the converter, which would run on with
  // nobody to wait for it: it ends with its parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return last_os_error().context("tie converter to its parent");
  // A write past the size limit must fail with an error the writers report, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  TRY(lower(RLIMIT_CORE, 0).context("limit converter core dumps"));
  // Not in a sanitizer build: see kConverterLimitsAddressSpace.
  if (kConverterLimitsAddressSpace) {
    TRY(lower(RLIMIT_AS, static_cast<rlim_t>(kConverterAddressSpaceLimit)).context("limit converter memory"));
  }
  TRY(lower(RLIMIT_FSIZE, static_cast<rlim_t>(kConverterFileSizeLimit)).context("limit converter file size"));
  return {};
}

// Copies valid sequences unchanged and writes each other byte as a four-character escape, so byte
// 0xe9 standing alone becomes "\xe9". Existing backslashes are not escaped, so the result is for
// reading and cannot be turned back.
std::string escape_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      // Moves on by a single byte, so a valid character right after a broken one is still
      // recognised.
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// The limits and the confinement apply to the calling process and are not undone, so this belongs
// in a process that does nothing else afterwards.
Result<fs::path> run_converter_child(const fs::path& input_dir, const std::string& format, const fs::path& output_dir,
                                     const std::function<void(const std::string&)>& warn) {
  TRY(limit_converter_process());
  // Descriptors inherited by mistake (a socket above all) would outlive the confinement.
  ::close_range(3, ~0u, 0);
  auto confine = [&](const fs::path& input_root, const fs::path& entry, const fs::path& out) -> Status {
    // The reader libraries, and whatever they load, must be in memory before files are fenced.
    if (extension_of(entry) == "fbx") {
      open_fbx_reader_library();
    } else {
      open_meshopt_library();
    }
    // ISA-L reads PNG textures and compresses model.zip; without it both take the slow path.
    isal();
    TRY_ASSIGN(Confinement confinement, confine_converter_process(input_root, out));
    if (std::string note = confinement_warning(confinement); !note.empty() && warn) warn(note);
    return {};
  };
  // The group file is read before the confinement starts, as its roots come from the resolved
  // input; the model itself is read after it.
  Result<fs::path> result = convert_native_model(input_dir, format, output_dir, confine);
  if (result) return result;
  // The parent reads the child's error line as UTF-8 text; paths and names from the model may
  // hold other bytes, which would make the whole message unreadable there.
  const std::vector<std::string>& chain = result.error().chain();
  // The last entry of the chain is the original error and the earlier ones are context around it.
  // Rebuilding starts there and adds context from the inside out: for three entries the loop
  // visits 1, then 0, which restores the order. The error kind is carried over.
  Error escaped(escape_invalid_utf8(chain.back()), result.error().kind());
  for (std::size_t i = chain.size() - 1; i-- > 0;) escaped.context(escape_invalid_utf8(chain[i]));
  return escaped;
}

}  // namespace tandrel::native_model
