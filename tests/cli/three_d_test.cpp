// The `3d` commands: true-or-false options with three states, exact possible values with
// underscores and hyphens, the two ranges of --target-polycount, positional refusal, the
// exactly-one source of export and its hidden, accepted --browser-path.
#include <gtest/gtest.h>

#include "cli_table.hpp"

namespace tandrel::cli::three_d {
namespace {

using testing::alternative;
using testing::Row;

// Picks one `3d` subcommand by type, so args_of<Rig>(c) reads the arguments of a parsed `3d rig`
// line. It hands back a reference rather than a copy, so keep the Cli alive while using it.
template <class Alt>
const auto& args_of(const Cli& c) {
  return alternative<Alt, ThreeD>(c).args;
}

// Appends words to a command line. The base is taken by value, so kGenerate and kExport stay
// unchanged from row to row. For example, kGenerate has four words, and adding --quote-only and
// --wait gives six.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The shortest accepted generate line: the model is required, but a prompt is not, as the first
// rows of the table show.
const std::vector<std::string> kGenerate = {"3d", "generate", "--model", "tripo3d"};
// Leaves out the source on purpose. Alone it must fail with the missing-source error; rows that
// should parse add --resource-id or --file.
const std::vector<std::string> kExport = {"3d", "export", "--format", "fbx", "--output-dir", "out"};

TEST(CliThreeD, Table) {
  // A refused row holds just the words and the full error text. An accepted row carries a lambda
  // that inspects the parsed Cli; these lambdas capture nothing, so they work with the Cli and the
  // helpers above.
  const Row rows[] = {
      // generate
      {{"3d", "generate", "--prompt", "a chair"},
       "error: the following required arguments were not provided:\n  --model <MODEL>"},
      {kGenerate, "",
       [](const Cli& c) {
         const ThreeDGenerateArgs& a = args_of<Generate>(c);
         EXPECT_EQ(a.model, "tripo3d");
         // An option that was not typed must stay empty rather than become false, zero or blank
         // text. Later rows type false and 0 and expect them to be stored, so the two cases must
         // remain apart.
         EXPECT_EQ(a.prompt, std::nullopt);
         EXPECT_EQ(a.should_remesh, std::nullopt);
         EXPECT_EQ(a.face_limit, std::nullopt);
         // Duration holds whole seconds and then nanoseconds, so 1200 is a 20 minute default. The
         // extra parentheses are needed because the preprocessor would otherwise split the macro
         // arguments at the comma inside the braces.
         EXPECT_EQ(a.task_output.timeout, (Duration{1200, 0}));
         EXPECT_EQ(a.task_output.poll_interval, (Duration{2, 0}));
         EXPECT_TRUE(a.view_file.empty());
       }},
      {with(kGenerate, {"--mesh-mode", "smart_mesh_p2", "--meshy-model-type", "smart-topology", "--pose-mode", "t-pose",
                        "--input-mode", "multiview"}),
       "",
       [](const Cli& c) {
         const ThreeDGenerateArgs& a = args_of<Generate>(c);
         // The spelling differs per option: this value uses underscores, while the model type and
         // pose below use hyphens. The rows after this one swap the two styles and must be
         // refused, so values may not be normalized before they are compared.
         EXPECT_EQ(a.mesh_mode, "smart_mesh_p2");
         EXPECT_EQ(a.meshy_model_type, "smart-topology");
         EXPECT_EQ(a.pose_mode, "t-pose");
         EXPECT_EQ(a.input_mode, "multiview");
       }},
      {with(kGenerate, {"--mesh-mode", "smart-mesh-p2"}),
       "error: invalid value 'smart-mesh-p2' for '--mesh-mode <MESH_MODE>'\n"
       "  [possible values: high_fidelity, smart_mesh, smart_mesh_p2]"},
      {with(kGenerate, {"--meshy-model-type", "smart_topology"}),
       "error: invalid value 'smart_topology' for '--meshy-model-type <MESHY_MODEL_TYPE>'\n"
       "  [possible values: standard, smart-topology]"},
      {with(kGenerate, {"--pose-mode", "A-pose"}),
       "error: invalid value 'A-pose' for '--pose-mode <POSE_MODE>'\n  [possible values: none, a-pose, t-pose]"},
      // True-or-false options: a value is needed and must be exactly true or false.
      {with(kGenerate, {"--should-remesh", "--json"}),
       "error: a value is required for '--should-remesh <SHOULD_REMESH>' but none was supplied\n"
       "  [possible values: true, false]"},
      {with(kGenerate, {"--should-remesh", "false", "--hd-texture=true", "--quad", "true"}), "",
       [](const Cli& c) {
         const ThreeDGenerateArgs& a = args_of<Generate>(c);
         // Comparing an optional with false succeeds only when it holds a value and that value is
         // false. An empty optional would fail here, so this proves that a typed false is not
         // lost.
         EXPECT_EQ(a.should_remesh, false);
         EXPECT_EQ(a.hd_texture, true);
         EXPECT_EQ(a.quad, true);
         // Typing three of the true-or-false options must leave this fourth one unset.
         EXPECT_EQ(a.enable_pbr, std::nullopt);
       }},
      {with(kGenerate, {"--enable-pbr", "True"}),
       "error: invalid value 'True' for '--enable-pbr <ENABLE_PBR>'\n  [possible values: true, false]"},
      {with(kGenerate, {"--quote-only", "--overwrite"}),
       "error: the argument '--quote-only' cannot be used with '--overwrite'"},
      {with(kGenerate, {"--quote-only", "--wait"}), "error: the argument '--quote-only' cannot be used with '--wait'"},
      {with(kGenerate, {"--view-file", "front=a.png", "--view-resource", "back=r1", "--view-file=left=b.png"}), "",
       [](const Cli& c) {
         // In --view-file=left=b.png just the first equals sign separates option and value, so the
         // value is left=b.png. The resource typed between the two files goes to its own list and
         // does not disturb their order.
         EXPECT_EQ(args_of<Generate>(c).view_file, (std::vector<std::string>{"front=a.png", "left=b.png"}));
         EXPECT_EQ(args_of<Generate>(c).view_resource, (std::vector<std::string>{"back=r1"}));
       }},
      {with(kGenerate, {"--face-limit", "0", "--target-polycount", "0"}), "",
       [](const Cli& c) {
         // Zero is a legal typed value for both options and must be stored as 0, not treated as
         // absent. The same --target-polycount 0 is refused by retopologize, so the two commands
         // cannot share one range.
         EXPECT_EQ(args_of<Generate>(c).face_limit, 0u);
         EXPECT_EQ(args_of<Generate>(c).target_polycount, 0u);
       }},
      {with(kGenerate, {"--face-limit", "-1"}),
       "error: a value is required for '--face-limit <FACE_LIMIT>' but none was supplied"},

      // retopologize: the polycount starts at 1 here.
      {{"3d", "retopologize", "--resource-id", "m1"},
       "error: the following required arguments were not provided:\n  --target-polycount <TARGET_POLYCOUNT>"},
      {{"3d", "retopologize", "--resource-id", "m1", "--target-polycount", "0"},
       "error: invalid value '0' for '--target-polycount <TARGET_POLYCOUNT>': 0 is not in 1..=4294967295"},
      {{"3d", "retopologize", "--resource-id", "m1", "--target-polycount", "1", "--project-id", "p", "--no-attach"},
       "",
       [](const Cli& c) {
         const RetopologyArgs& a = args_of<Retopologize>(c);
         // One is the lowest count accepted here; the row before shows 0 being refused with the
         // range 1..=4294967295.
         EXPECT_EQ(a.target_polycount, 1u);
         EXPECT_EQ(a.processing.resource_id, "m1");
         EXPECT_EQ(a.processing.canvas.project_id, "p");
         EXPECT_TRUE(a.processing.canvas.no_attach);
         // The default wait is 600 seconds, or 10 minutes, half of what generate uses.
         EXPECT_EQ(a.processing.observe.timeout, (Duration{600, 0}));
       }},
      {{"3d", "retopologize", "--resource-id", "m1", "--target-polycount", "5", "--quote-only", "--output-dir", "d"},
       "error: the argument '--quote-only' cannot be used with '--output-dir <OUTPUT_DIR>'"},

      // texture
      {{"3d", "texture", "--resource-id", "m1"},
       "error: the following required arguments were not provided:\n  --style-mode <STYLE_MODE>"},
      {{"3d", "texture", "--resource-id", "m1", "--style-mode", "multiview", "--style-resource", "front",
        "--style-resource", "side"},
       "",
       [](const Cli& c) {
         const TextureArgs& a = args_of<Texture>(c);
         EXPECT_EQ(a.style_mode, "multiview");
         // The row does not type a resolution, so 2k is the default; 8k is refused in the next
         // row.
         EXPECT_EQ(a.texture_resolution, "2k");
         // Repeating the option appends in typed order. That order carries meaning, because the
         // help text asks for the front image first in multiview mode.
         EXPECT_EQ(a.style_resources, (std::vector<std::string>{"front", "side"}));
         EXPECT_EQ(a.enable_pbr, std::nullopt);
       }},
      {{"3d", "texture", "--resource-id", "m1", "--style-mode", "text", "--texture-resolution", "8k"},
       "error: invalid value '8k' for '--texture-resolution <TEXTURE_RESOLUTION>'\n  [possible values: 2k, 4k]"},

      // rig: no positional arguments; the model version is the full text.
      {{"3d", "rig", "--resource-id", "m1"},
       "error: the following required arguments were not provided:\n  --model <MODEL>"},
      {{"3d", "rig", "--resource-id", "m1", "--model", "meshy", "biped"}, "error: unexpected argument 'biped' found"},
      {{"3d", "rig", "--resource-id", "m1", "--model", "tripo3d", "--rig-type", "biped", "--model-version",
        "v2.5-20260210", "--spec", "mixamo"},
       "",
       [](const Cli& c) {
         const RigArgs& a = args_of<Rig>(c);
         EXPECT_EQ(a.model, "tripo3d");
         EXPECT_EQ(a.rig_type, "biped");
         // The version has to match a listed value in full. The shortened 2.5 is refused below, so
         // prefixes and bare numbers do not count.
         EXPECT_EQ(a.model_version, "v2.5-20260210");
         EXPECT_EQ(a.spec, "mixamo");
         // Stays empty when not typed. The next row types 1.75, which a double holds exactly, so
         // plain equality is enough there.
         EXPECT_EQ(a.height_meters, std::nullopt);
       }},
      {{"3d", "rig", "--resource-id", "m1", "--model", "meshy", "--height-meters", "1.75"},
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<Rig>(c).height_meters, 1.75); }},
      {{"3d", "rig", "--resource-id", "m1", "--model", "tripo3d", "--model-version", "2.5"},
       "error: invalid value '2.5' for '--model-version <MODEL_VERSION>'\n"
       "  [possible values: v1.0-20240301, v2.5-20260210]"},
      {{"3d", "rig", "--resource-id", "m1", "--model", "blender"},
       "error: invalid value 'blender' for '--model <MODEL>'\n  [possible values: meshy, tripo3d]"},

      // export: exactly one of resource and file; the hidden --browser-path is still accepted.
      {{"3d", "export", "--resource-id", "m1", "--output-dir", "out"},
       "error: the following required arguments were not provided:\n  --format <FORMAT>"},
      {{"3d", "export", "--resource-id", "m1", "--format", "obj"},
       "error: the following required arguments were not provided:\n  --output-dir <OUTPUT_DIR>"},
      {kExport,
       "error: the following required arguments were not provided:\n  <--resource-id <RESOURCE_ID>|--file <FILE>>"},
      {with(kExport, {"--resource-id", "m1", "--file", "a.glb"}),
       "error: the argument '--resource-id <RESOURCE_ID>' cannot be used with '--file <FILE>'"},
      {with(kExport, {"--file", "a.glb", "--browser-path", "/usr/bin/chromium", "--no-attach"}), "",
       [](const Cli& c) {
         // This row covers the file source. Adding --resource-id to the same line would be
         // refused, as the row above shows.
         const ExportArgs& a = args_of<Export>(c);
         EXPECT_EQ(a.file, std::filesystem::path("a.glb"));
         // With a file given, the resource must be empty, so code that reads the arguments can
         // tell the source by which of the two holds a value.
         EXPECT_EQ(a.resource_id, std::nullopt);
         // Leaving the option out of the help must not stop it from being parsed and stored.
         EXPECT_EQ(a.browser_path, std::filesystem::path("/usr/bin/chromium"));
         EXPECT_EQ(a.format, "fbx");
         EXPECT_EQ(a.timeout, (Duration{600, 0}));
         EXPECT_TRUE(a.canvas.no_attach);
       }},
      {with(kExport, {"--resource-id", "m1"}), "",
       [](const Cli& c) {
         EXPECT_EQ(args_of<Export>(c).resource_id, "m1");
         // The hidden option has no default, so an ordinary export leaves it empty.
         EXPECT_EQ(args_of<Export>(c).browser_path, std::nullopt);
       }},
      {{"3d", "export", "--resource-id", "m1", "--format", "stl", "--output-dir", "out"},
       "error: invalid value 'stl' for '--format <FORMAT>'\n  [possible values: original, glb, obj, fbx]"},
      {with(kExport, {"--resource-id", "m1", "--browser-path", "a", "--browser-path", "b"}),
       "error: the argument '--browser-path <BROWSER_PATH>' cannot be used multiple times"},
      {{"3d", "nope"}, "error: unrecognized subcommand 'nope'"},
  };
  // The table is plain data up to this point; the lambdas run from inside this call, once a row's
  // words have been parsed.
  testing::run_rows(rows);
}

TEST(CliThreeD, HelpPages) {
  const std::string group = testing::help_of({"3d"});
  // Looks for the about lines by content alone, so their order and column layout are free to
  // change. The streamed text names the line that is missing.
  for (const char* about : {"Reduce a model's triangle count using the published Meshy tool",
                            "Generate Meshy textures from text or ordered style images",
                            "Rig a model with Meshy or Tripo's published rigging tool",
                            "Download original/GLB or export OBJ/FBX locally (no credits)"}) {
    EXPECT_NE(group.find(about), std::string::npos) << about;
  }
  // The group page must not mention the browser at all, in keeping with the hidden option of
  // export.
  EXPECT_EQ(group.find("Chrome"), std::string::npos);

  // --browser-path is in neither the usage line nor the option list.
  const std::string help = testing::help_of({"3d", "export"});
  // The search is case-sensitive and finds the lower-case word in --browser-path, wherever on the
  // page it might appear.
  EXPECT_EQ(help.find("browser"), std::string::npos) << help;
  // This line lacks both a source and --output-dir, so parsing has to end in a report. The error
  // text is a second place where the hidden option could show up, apart from the help page.
  CliParse bad = testing::parse_words({"3d", "export", "--format", "glb"});
  // Must be an ASSERT: the next line dereferences the report, and an EXPECT would carry on with an
  // empty one.
  ASSERT_TRUE(bad.report);
  EXPECT_EQ(bad.report->text.find("browser"), std::string::npos) << bad.report->text;
  // Export lists the session options first and the canvas options after them. Generate, checked
  // below, has it the other way round.
  testing::expect_option_order(help, {"--api-url", "--session-file", "--project-id", "--no-attach", "--resource-id",
                                      "--file", "--format", "--output-dir", "--timeout", "--json"});

  const std::string generate = testing::help_of({"3d", "generate"});
  // The list names selected options, not the whole page: --should-remesh is checked just below but
  // is not in it. A new option between two listed ones therefore needs no change here.
  testing::expect_option_order(
      generate, {"--project-id", "--no-attach", "--quote-only", "--function", "--binding", "--view-resource",
                 "--view-file", "--mesh-mode", "--pose-mode", "--api-url", "--session-file", "--model", "--input-mode",
                 "--texture-prompt", "--timeout"});
  // The expected text has single spaces, so the column padding of the help page is not part of
  // this check.
  EXPECT_EQ(testing::squeezed(testing::option_line(generate, "--should-remesh")),
            "--should-remesh <SHOULD_REMESH> [possible values: true, false]");
  const std::string texture = testing::help_of({"3d", "texture"});
  // The limit of one to four images is checked here as help wording; the table shows the parser
  // taking two.
  EXPECT_EQ(testing::squeezed(testing::option_line(texture, "--style-resource")),
            "--style-resource <STYLE_RESOURCES> Ordered style images; for multiview, front image first (one to four)");
}

}  // namespace
}  // namespace tandrel::cli::three_d
