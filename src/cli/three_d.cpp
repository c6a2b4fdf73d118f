/*
 * Builds the option tables of the 3d command tree and copies parsed matches into one record per
 * subcommand. A table joins shared option lists with options of its own, and the reader of the
 * same subcommand fetches the values by id. read_command passes the matches of `3d`, the spec list
 * and the readers to read_subcommand, which yields the variant alternative of the chosen
 * subcommand. The readers copy values without comparing them with each other.
 */
#include "cli/three_d.hpp"

namespace tandrel::cli::three_d {
namespace {

// The help of mesh_mode says "respectively", so the order of these names has to match the H, P1
// and P2 it lists.
constexpr std::string_view kMeshModes[] = {"high_fidelity", "smart_mesh", "smart_mesh_p2"};
constexpr std::string_view kMeshyModelTypes[] = {"standard", "smart-topology"};
// "none" is a value the user can type and reaches the record as text; leaving the option out gives
// an empty optional instead.
constexpr std::string_view kPoseModes[] = {"none", "a-pose", "t-pose"};
constexpr std::string_view kInputModes[] = {"text", "image", "multiview"};
// input_mode depends on the kind of model, which this table does not express, so it stays optional
// and its help carries the rule. quote_only, function and binding are read by read_generate_args
// but not declared by name here, so they have to come from the joined lists.
constexpr auto kGenerateOptions = join(
    kCanvasArgs, kGenerationRouteArgs,
    options(opt::text("view_resource")
                .repeatable()
                .help("Tripo multiview: repeat front=RESOURCE, left=RESOURCE, back=RESOURCE, right=RESOURCE"),
            opt::text("view_file")
                .repeatable()
                .help("Tripo multiview: repeat VIEW=LOCAL_PATH; cannot mix with unnamed references"),
            opt::choice("mesh_mode", kMeshModes).help("Tripo H, P1 and P2 profiles respectively"),
            opt::boolean("should_remesh"), opt::choice("meshy_model_type", kMeshyModelTypes),
            opt::boolean("hd_texture").help("Legacy Meshy texture control. Omit for the server-selected current model"),
            opt::boolean("image_enhancement"), opt::choice("pose_mode", kPoseModes)),
    kSessionArgs,
    options(opt::text("model").required(),
            opt::choice("input_mode", kInputModes)
                .help("Required for logical models tripo3d / meshy; legacy operation IDs infer it"),
            opt::text("prompt")),
    kReferenceArgs,
    options(opt::text("ai_model"), opt::text("mode"), opt::boolean("texture"), opt::boolean("should_texture"),
            opt::boolean("enable_pbr"), opt::text("model_version"), opt::text("texture_quality"),
            opt::text("geometry_quality"), opt::u32("face_limit"), opt::boolean("quad"), opt::boolean("smart_low_poly"),
            opt::u32("target_polycount"), opt::text("topology"), opt::text("negative_prompt"),
            opt::text("texture_prompt")),
    task_output_args("20m"), options(opt::text("idempotency_key")));

// There is no default target, so the count must be typed, and min(1) turns away 0. The option of
// the same name in generate is optional and has no minimum in its table.
constexpr auto kRetopologizeOptions = join(kProcessingArgs, options(opt::u32("target_polycount").min(1).required()));

constexpr std::string_view kStyleModes[] = {"text", "image", "multiview"};
constexpr std::string_view kTextureResolutions[] = {"2k", "4k"};
// The id style_resources names the whole list, while long_name gives the singular --style-resource
// that is typed once per image. With "2k" as its default, texture_resolution has a value even when
// it is not typed, so its reader needs no optional.
constexpr auto kTextureOptions =
    join(kProcessingArgs, options(opt::choice("style_mode", kStyleModes).required(), opt::text("prompt"),
                                  opt::text("style_resources")
                                      .long_name("style-resource")
                                      .repeatable()
                                      .help("Ordered style images; for multiview, front image first (one to four)"),
                                  opt::choice("texture_resolution", kTextureResolutions).default_value("2k"),
                                  opt::boolean("enable_pbr")));

constexpr std::string_view kRigModels[] = {"meshy", "tripo3d"};
constexpr std::string_view kRigModelVersions[] = {"v1.0-20240301", "v2.5-20260210"};
constexpr std::string_view kRigTypes[] = {"biped", "quadruped", "hexapod", "octopod", "avian", "serpentine", "aquatic"};
constexpr std::string_view kRigSpecs[] = {"tripo", "mixamo"};
// The options that suit just one of the two models are optional and declare no conflict with the
// other. A height typed beside tripo3d, for example, is copied to RigArgs like any other value.
constexpr auto kRigOptions =
    join(kProcessingArgs,
         options(opt::choice("model", kRigModels).required(),
                 opt::f64("height_meters").help("Meshy only; positive height in meters"),
                 opt::choice("model_version", kRigModelVersions).help("Tripo 1.0 for biped; 2.5 for animals"),
                 opt::choice("rig_type", kRigTypes), opt::choice("spec", kRigSpecs)));

// The model comes from an owned resource or a local file: exactly one of the two.
constexpr std::string_view kSourceMembers[] = {"resource_id", "file"};
constexpr ArgGroup kExportGroups[] = {{"source", kSourceMembers, /*required=*/true}};
constexpr std::string_view kExportFormats[] = {"original", "glb", "obj", "fbx"};
// browser_path is hidden, not removed, so command lines that still pass it keep parsing. The
// default of timeout is written as duration text: "10m" stands for 600 seconds.
constexpr auto kExportOptions =
    join(kSessionArgs, kCanvasArgs,
         options(opt::text("resource_id").help("Download an owned model file group before local export"),
                 opt::path("file").help("Convert a self-contained local GLB/FBX; --no-attach keeps it offline"),
                 opt::choice("format", kExportFormats).required(), opt::path("output_dir").required(),
                 opt::path("browser_path")
                     .hidden()
                     .help("Deprecated compatibility option; native conversion does not use browsers"),
                 opt::duration("timeout").default_value("10m"), opt::flag("json")));

constexpr CommandSpec kModelsSpec = CommandSpec::leaf("models", kModelsArgs);
constexpr CommandSpec kGenerateSpec = CommandSpec::leaf("generate", kGenerateOptions);
constexpr CommandSpec kRetopologizeSpec =
    CommandSpec::leaf("retopologize", kRetopologizeOptions)
        .with_about("Reduce a model's triangle count using the published Meshy tool");
constexpr CommandSpec kTextureSpec = CommandSpec::leaf("texture", kTextureOptions)
                                         .with_about("Generate Meshy textures from text or ordered style images");
constexpr CommandSpec kRigSpec =
    CommandSpec::leaf("rig", kRigOptions).with_about("Rig a model with Meshy or Tripo's published rigging tool");
// The conversion to OBJ/FBX is native, so the help names no browser.
constexpr CommandSpec kExportSpec = CommandSpec::leaf("export", kExportOptions)
                                        .with_groups(kExportGroups)
                                        .with_about("Download original/GLB or export OBJ/FBX locally (no credits)");
// The order matches the alternatives of ThreeDCommand and the readers in read_command; a new
// subcommand goes into the same place in all three. The entries are pointers, so the specs need
// static storage, which namespace scope gives them.
constexpr const CommandSpec* kSubcommands[] = {&kModelsSpec,  &kGenerateSpec, &kRetopologizeSpec,
                                               &kTextureSpec, &kRigSpec,      &kExportSpec};

// Each accessor suits its declaration: text for the required model, the opt_ forms for options
// that may be absent, texts and paths for repeatable ones.
ThreeDGenerateArgs read_generate_args(const Matches& m) {
  ThreeDGenerateArgs a;
  a.canvas = read_canvas_args(m);
  a.quote_only = m.flag("quote_only");
  a.function = m.opt_text("function");
  a.binding = m.opt_text("binding");
  a.view_resource = m.texts("view_resource");
  a.view_file = m.texts("view_file");
  a.mesh_mode = m.opt_text("mesh_mode");
  // opt_bool keeps three states: empty when the option was not typed, otherwise true or false as
  // given. A plain bool would make an omitted option look like an explicit false.
  a.should_remesh = m.opt_bool("should_remesh");
  a.meshy_model_type = m.opt_text("meshy_model_type");
  a.hd_texture = m.opt_bool("hd_texture");
  a.image_enhancement = m.opt_bool("image_enhancement");
  a.pose_mode = m.opt_text("pose_mode");
  a.session = read_session_args(m);
  a.model = m.text("model");
  a.input_mode = m.opt_text("input_mode");
  a.prompt = m.opt_text("prompt");
  a.reference_files = m.paths("reference_files");
  a.reference_resources = m.texts("reference_resources");
  a.ai_model = m.opt_text("ai_model");
  a.mode = m.opt_text("mode");
  a.texture = m.opt_bool("texture");
  a.should_texture = m.opt_bool("should_texture");
  a.enable_pbr = m.opt_bool("enable_pbr");
  a.model_version = m.opt_text("model_version");
  a.texture_quality = m.opt_text("texture_quality");
  a.geometry_quality = m.opt_text("geometry_quality");
  a.face_limit = m.opt_number<std::uint32_t>("face_limit");
  a.quad = m.opt_bool("quad");
  a.smart_low_poly = m.opt_bool("smart_low_poly");
  a.target_polycount = m.opt_number<std::uint32_t>("target_polycount");
  a.topology = m.opt_text("topology");
  a.negative_prompt = m.opt_text("negative_prompt");
  a.texture_prompt = m.opt_text("texture_prompt");
  a.task_output = read_task_output_args(m);
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

RetopologyArgs read_retopology_args(const Matches& m) {
  // target_polycount is required, so number needs no fallback for an absent value.
  return {read_processing_args(m), m.number<std::uint32_t>("target_polycount")};
}

TextureArgs read_texture_args(const Matches& m) {
  TextureArgs a;
  a.processing = read_processing_args(m);
  a.style_mode = m.text("style_mode");
  a.prompt = m.opt_text("prompt");
  a.style_resources = m.texts("style_resources");
  a.texture_resolution = m.text("texture_resolution");
  a.enable_pbr = m.opt_bool("enable_pbr");
  return a;
}

RigArgs read_rig_args(const Matches& m) {
  RigArgs a;
  a.processing = read_processing_args(m);
  a.model = m.text("model");
  a.height_meters = m.opt_number<double>("height_meters");
  a.model_version = m.opt_text("model_version");
  a.rig_type = m.opt_text("rig_type");
  a.spec = m.opt_text("spec");
  return a;
}

ExportArgs read_export_args(const Matches& m) {
  ExportArgs a;
  a.session = read_session_args(m);
  a.canvas = read_canvas_args(m);
  // The source group lets exactly one of these two through, so one optional is filled and the
  // other is empty.
  a.resource_id = m.opt_text("resource_id");
  a.file = m.opt_path("file");
  a.format = m.text("format");
  a.output_dir = m.path("output_dir");
  a.browser_path = m.opt_path("browser_path");
  a.timeout = m.duration("timeout");
  a.json = m.flag("json");
  return a;
}

}  // namespace

// The typed name is "3d", while the namespace is three_d because a C++ identifier cannot begin
// with a digit. The extern declaration in the header gives this constexpr object external linkage;
// without it the name would be local to this file.
constexpr CommandSpec kCommand = CommandSpec::group("3d", kSubcommands);

ThreeDCommand read_command(const Matches& m) {
  return read_subcommand<ThreeDCommand>(m, kSubcommands, read_models_args, read_generate_args, read_retopology_args,
                                        read_texture_args, read_rig_args, read_export_args);
}

}  // namespace tandrel::cli::three_d
