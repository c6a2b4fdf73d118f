// The local half of `3d generate`: the route table, named views, the prompt and reference rules,
// and the Tripo3D H/P1/P2 and Meshy option matrices with the model inputs they build.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

#include "generation/three_d_commands.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
using args::three_d::ThreeDGenerateArgs;
using delivery::ReferenceInput;
using delivery::ReferenceKind;

ReferenceInput file(std::string path) { return {ReferenceKind::File, std::move(path)}; }
ReferenceInput resource(std::string id) { return {ReferenceKind::Resource, std::move(id)}; }

// Everything else keeps its default, so a test shows exactly the options it sets. A missing input
// mode is a case of its own: legacy model IDs imply it, while the family names need it.
ThreeDGenerateArgs args_for(std::string model, std::optional<std::string> input_mode) {
  ThreeDGenerateArgs a;
  a.model = std::move(model);
  a.input_mode = std::move(input_mode);
  return a;
}

// A family name with an input mode and a legacy model ID both lead to a route. The rows cover each
// spelling along with the combinations that are refused.
TEST(ThreeDGenerate, RouteTable) {
  struct Case {
    std::string model;
    std::optional<std::string> input_mode;
    std::string route;  // or the message
  };
  // The first row shows that the model name is trimmed, including the ideographic space U+3000,
  // and matched without regard to case. A legacy ID accepts its own input mode or none, and
  // conflicts with another one.
  const std::vector<Case> cases = {
      {" \u3000MESHY\t", "image", "meshy_image_to_3d"},
      {"meshy", std::nullopt, "use --model tripo3d|meshy with --input-mode text|image|multiview"},
      {"Tripo3D", "multiview", "tripo3d_multiview_to_model"},
      {"tripo3d_image_to_model", "image", "tripo3d_image_to_model"},
      {"tripo3d_image_to_model", std::nullopt, "tripo3d_image_to_model"},
      {"tripo3d_image_to_model", "text", "--input-mode conflicts with the legacy model ID"},
      {"meshy_multi_image_to_3d", std::nullopt, "meshy_multi_image_to_3d"},
      {"meshy_text_to_3d", std::nullopt, "meshy_text_to_3d"},
      {"tripo", "text", "use --model tripo3d|meshy with --input-mode text|image|multiview"},
  };
  for (const Case& c : cases) {
    ThreeDGenerateArgs a = args_for(c.model, c.input_mode);
    // Given to all rows so that the text routes are not refused for a missing prompt.
    a.prompt = "a chair";
    std::vector<ReferenceInput> refs;
    // The route name tells whether the row needs a reference image. The usage message also
    // contains the word image, so those refused rows get one too, which does not alter the
    // expected message.
    if (c.route.find("image") != std::string::npos || c.route.find("multiview") != std::string::npos) {
      refs.push_back(resource("r1"));
    }
    Result<ThreeDGeneration> g = plan_3d_generation(a, refs);
    // Route IDs contain no spaces and the messages do, so a space marks a row that expects a
    // refusal.
    if (c.route.find(' ') != std::string::npos) {
      ASSERT_FALSE(g.ok()) << c.model;
      EXPECT_EQ(g.error().full(), c.route);
    } else {
      ASSERT_TRUE(g.ok()) << c.model << ": " << g.error().full();
      EXPECT_EQ(g->route.model_id, c.route);
      // Also holds for rows without an input mode, where the mode has to come from the legacy ID.
      EXPECT_EQ(g->model_inputs["inputMode"], g->route.input_mode);
    }
  }
}

// Views can be named through files and resources together, or left unnamed and assigned by
// position. The table afterwards lists the refusals for bad names, bad mixtures and wrong
// reference counts.
TEST(ThreeDGenerate, NamedViewsAndReferenceCounts) {
  ThreeDGenerateArgs named = args_for("tripo3d", "multiview");
  named.view_file = {"back=b.png"};
  named.view_resource = {"front=R1"};
  Result<ThreeDGeneration> g = plan_3d_generation(named, {});
  ASSERT_TRUE(g.ok()) << g.error().full();
  // The back view is given as a file and the front as a resource, yet front comes first: the order
  // follows the views and not the lists they came from. References and views stay parallel, so
  // entry 0 of one belongs to entry 0 of the other.
  EXPECT_EQ(g->references, (std::vector<ReferenceInput>{resource("R1"), file("b.png")}));
  EXPECT_EQ(g->views, (std::vector<std::string>{"front", "back"}));
  // No prompt was set, so the plan fills in a fixed one for routes that work from images.
  EXPECT_EQ(g->prompt, "Create a 3D model from the supplied reference image.");

  // Unnamed references on the multiview route take the views in typed order.
  g = plan_3d_generation(args_for("tripo3d_multiview_to_model", std::nullopt),
                         {file("a.png"), resource("r2"), file("c.png")});
  ASSERT_TRUE(g.ok()) << g.error().full();
  EXPECT_EQ(g->views, (std::vector<std::string>{"front", "left", "back"}));
  g = plan_3d_generation(args_for("meshy", "multiview"), {file("a.png"), file("b.png")});
  ASSERT_TRUE(g.ok()) << g.error().full();
  // Meshy multiview takes its images without view names, so the list stays empty even with two
  // references.
  EXPECT_TRUE(g->views.empty());

  struct Case {
    std::function<void(ThreeDGenerateArgs&)> change;
    std::vector<ReferenceInput> refs;
    std::string message;
  };
  // Captures by copy, because the returned function runs later from the table, after these
  // parameters are gone.
  auto views = [](std::vector<std::string> files, std::vector<std::string> resources = {}) {
    return [files, resources](ThreeDGenerateArgs& a) {
      a.view_file = files;
      a.view_resource = resources;
    };
  };
  auto model = [](std::string m, std::optional<std::string> mode) {
    return [m, mode](ThreeDGenerateArgs& a) {
      a.model = m;
      a.input_mode = mode;
    };
  };
  // The duplicate front is found across the file and resource lists. View names are
  // case-sensitive, so Front is refused, and a blank value after the equals sign gives the same
  // message as an unknown name. The last row has a single image, which fills the front view and
  // leaves P2 without its second one.
  const std::vector<Case> cases = {
      {views({"left=a.png"}), {}, "Tripo multiview requires front"},
      {views({"front=a.png"}, {"front=R"}), {}, "duplicate view front"},
      {views({"top=a.png"}), {}, "invalid named view top"},
      {views({"front= "}), {}, "invalid named view front"},
      {views({"Front=a.png"}), {}, "invalid named view Front"},
      {views({"front"}), {}, "named views require VIEW=RESOURCE or VIEW=PATH"},
      {views({"front=a.png"}), {file("x.png")}, "named views cannot be mixed with unnamed references"},
      {[](ThreeDGenerateArgs& a) {
         a.model = "meshy";
         a.view_file = {"front=a.png"};
       },
       {},
       "named views require Tripo multiview mode"},
      {model("meshy", "text"), {}, "--prompt is required for text-to-3D models"},
      {[](ThreeDGenerateArgs& a) {
         a.model = "meshy_text_to_3d";
         a.input_mode.reset();
         a.prompt = "a chair";
       },
       {file("a.png")},
       "meshy_text_to_3d does not accept reference images"},
      {model("tripo3d", "image"), {}, "tripo3d_image_to_model requires exactly one reference image"},
      {model("tripo3d", "multiview"),
       {file("1"), file("2"), file("3"), file("4"), file("5")},
       "tripo3d_multiview_to_model requires one to four reference images in front, left, back, right order"},
      {model("meshy", "multiview"), {}, "meshy_multi_image_to_3d requires one to six reference images"},
      {[](ThreeDGenerateArgs& a) { a.mesh_mode = "smart_mesh_p2"; },
       {file("a.png")},
       "P2 multiview requires front plus at least one additional view"},
  };
  for (const Case& c : cases) {
    // Rows start from Tripo multiview, and change alters just what the case needs.
    ThreeDGenerateArgs changed = args_for("tripo3d", "multiview");
    c.change(changed);
    Result<ThreeDGeneration> r = plan_3d_generation(changed, c.refs);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
}

// One row per message of the family rules; `args` start from the route's model and input mode.
struct RuleCase {
  std::string model;
  std::string input_mode;
  std::function<void(ThreeDGenerateArgs&)> change;
  std::string message;
};

void check_rules(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    ThreeDGenerateArgs a = args_for(c.model, c.input_mode);
    // Set before change runs, so that a missing prompt does not cause the refusal while a row can
    // still override it.
    a.prompt = "a chair";
    c.change(a);
    std::vector<ReferenceInput> refs;
    // The reference count is made valid for the route: none for text, one for image, two for
    // multiview. Two also satisfies the P2 multiview minimum, so the refusal has to come from the
    // options under test.
    if (c.input_mode != "text") refs = {file("a.png"), file("b.png")};
    if (c.input_mode == "image") refs.resize(1);
    Result<ThreeDGeneration> r = plan_3d_generation(a, refs);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
}

TEST(ThreeDGenerate, TripoProfileRules) {
  // Several rows show that setting an option is enough to have it refused, whatever its value: an
  // empty negative prompt and quad = false both count. The image row with smart_mesh and
  // should_remesh expects the Meshy message, so foreign options are reported before the P1 limits.
  // With quad the P2 face limit stops at 25000, so 30000 fails here but is accepted without quad
  // further down.
  check_rules({
      {"tripo3d", "text", [](auto& a) { a.pose_mode = "t-pose"; }, "Meshy controls cannot be used with Tripo3D"},
      {"tripo3d", "text", [](auto& a) { a.negative_prompt = ""; },
       "Meshy-only options cannot be used with Tripo3D models"},
      {"tripo3d", "image",
       [](auto& a) {
         a.mesh_mode = "smart_mesh";
         a.should_remesh = true;
       },
       "Meshy controls cannot be used with Tripo3D"},
      {"tripo3d", "image",
       [](auto& a) {
         a.mesh_mode = "smart_mesh_p2";
         a.geometry_quality = "detailed";
       },
       "P1/P2 do not accept H-series version, geometry-quality or smart-low-poly controls"},
      {"tripo3d", "text",
       [](auto& a) {
         a.mesh_mode = "smart_mesh";
         a.quad = false;
       },
       "P1 only accepts face-limit"},
      {"tripo3d", "text",
       [](auto& a) {
         a.mesh_mode = "smart_mesh";
         a.face_limit = 499;
       },
       "P1 face-limit must be 500..20000"},
      {"tripo3d", "text",
       [](auto& a) {
         a.mesh_mode = "smart_mesh_p2";
         a.quad = true;
         a.face_limit = 30000;
       },
       "P2 face-limit must be 48..25000"},
      {"tripo3d", "text",
       [](auto& a) {
         a.mesh_mode = "smart_mesh_p2";
         a.face_limit = 47;
       },
       "P2 face-limit must be 48..50000"},
      {"tripo3d", "text",
       [](auto& a) {
         a.mesh_mode = "smart_mesh_p2";
         a.texture_quality = "ultra";
       },
       "P2 texture-quality must be standard (2K) or detailed (4K)"},
      {"tripo3d", "text",
       [](auto& a) {
         a.mesh_mode = "smart_mesh_p2";
         a.texture = false;
         a.enable_pbr = true;
       },
       "PBR requires textures"},
      {"meshy", "image", [](auto& a) { a.mesh_mode = "high_fidelity"; }, "--mesh-mode is only supported by Tripo"},
  });

  // H always says whether to texture; P2 only when asked; P1 takes the face limit alone.
  ThreeDGenerateArgs h = args_for("tripo3d", "text");
  h.prompt = "a chair";
  h.model_version = " v2 ";
  h.face_limit = 1000;
  // The version is trimmed from " v2 " to "v2". Texture appears as false although it was never
  // set, and there is no meshMode because none was chosen.
  EXPECT_EQ(plan_3d_generation(h, {})->model_inputs,
            json::parse(R"({"texture": false, "modelVersion3d": "v2", "faceLimit": 1000, "inputMode": "text"})"));
  ThreeDGenerateArgs p2 = args_for("tripo3d", "text");
  p2.prompt = "a chair";
  p2.mesh_mode = "smart_mesh_p2";
  // Above the quad limit of 25000 but within the 50000 that applies without quad.
  p2.face_limit = 30000;
  p2.texture_quality = "detailed";
  // Texture is absent here, unlike in the H inputs, even though a texture quality was given.
  EXPECT_EQ(plan_3d_generation(p2, {})->model_inputs,
            json::parse(R"({"meshMode": "smart_mesh_p2", "faceLimit": 30000, "textureQuality": "detailed",
                            "inputMode": "text"})"));
  p2.texture = true;
  EXPECT_EQ(plan_3d_generation(p2, {})->model_inputs["texture"], true);
  ThreeDGenerateArgs p1 = args_for("tripo3d", "text");
  p1.prompt = "a chair";
  p1.mesh_mode = "smart_mesh";
  // The top of the P1 range, which is inclusive.
  p1.face_limit = 20000;
  EXPECT_EQ(plan_3d_generation(p1, {})->model_inputs,
            json::parse(R"({"meshMode": "smart_mesh", "faceLimit": 20000, "inputMode": "text"})"));
}

TEST(ThreeDGenerate, MeshyRouteRules) {
  // hd_texture = false is refused on the text route, so presence counts here as well. The same
  // option can be judged differently by route: should_texture is foreign to text, may be switched
  // off for a single image, and may not be switched off for multiview. With a single image,
  // switching it off rules out a texture prompt.
  check_rules({
      {"meshy", "text", [](auto& a) { a.mode = "refine"; },
       "Meshy text generation only supports preview; refine requires a separate preview-task chain"},
      {"meshy", "text", [](auto& a) { a.hd_texture = false; },
       "Meshy text preview does not accept texture, PBR, image enhancement, model type or pose controls"},
      {"meshy", "text", [](auto& a) { a.should_texture = true; },
       "Tripo3D-only options cannot be used with meshy_text_to_3d"},
      {"meshy", "text", [](auto& a) { a.ai_model = "meshy-t1"; },
       "Meshy T1/T2 requires --meshy-model-type smart-topology"},
      {"meshy", "image",
       [](auto& a) {
         a.should_texture = false;
         a.texture_prompt = "gold";
       },
       "disabled texture cannot be combined with PBR, texture prompt or HD texture"},
      {"meshy", "multiview", [](auto& a) { a.should_texture = false; }, "Meshy multiview currently requires textures"},
      {"meshy", "image", [](auto& a) { a.negative_prompt = "blur"; },
       "--negative-prompt is only supported for Meshy text generation"},
      {"meshy", "multiview", [](auto& a) { a.pose_mode = "a-pose"; },
       "Meshy multiview does not accept single-image model type, HD texture, enhancement or pose controls"},
      {"meshy", "image", [](auto& a) { a.face_limit = 1000; },
       "Tripo3D-only options cannot be used with meshy_image_to_3d"},
      {"meshy", "multiview", [](auto& a) { a.mode = "preview"; },
       "Tripo3D-only options cannot be used with meshy_multi_image_to_3d"},
  });

  ThreeDGenerateArgs text = args_for("meshy", "text");
  text.prompt = "a chair";
  // The mode is matched without regard to case and sent on in lower case; the negative prompt is
  // trimmed.
  text.mode = "PREVIEW";
  text.negative_prompt = " blur ";
  EXPECT_EQ(plan_3d_generation(text, {})->model_inputs,
            json::parse(R"({"mode": "preview", "negativePrompt": "blur", "inputMode": "text"})"));
  // No prompt is set, since the image route works from its reference alone.
  ThreeDGenerateArgs image = args_for("meshy", "image");
  image.should_remesh = true;
  image.target_polycount = 5000;
  // shouldTexture is sent as true although it was left unset, the opposite of the H default for
  // Tripo.
  EXPECT_EQ(plan_3d_generation(image, {file("a.png")})->model_inputs,
            json::parse(R"({"shouldTexture": true, "shouldRemesh": true, "targetPolycount": 5000,
                            "inputMode": "image"})"));
  // An explicit false has to reach the inputs and not be overwritten by that default.
  image.should_texture = false;
  EXPECT_EQ(plan_3d_generation(image, {file("a.png")})->model_inputs["shouldTexture"], false);
}

}  // namespace
}  // namespace tandrel::generation
