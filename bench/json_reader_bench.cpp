// Reading state and plan files: a plan of a few thousand entries must parse and decode in a few
// milliseconds, and small state files (sessions) in microseconds.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_reader.hpp"
#include "platform/session_store.hpp"

namespace {

using namespace tandrel;

// Times the JSON reader on generated text: a long plan decoded into typed items, the same kind of
// plan parsed without a target type, and a small session file. make_plan writes the plan, and
// read_value tells the reader how one entry fills an Item. The texts are built before the loops,
// so only reading is measured.
std::string make_plan(int entries) {
  std::string text = "{\n  \"schema\": \"bench.plan.v1\",\n  \"items\": [\n";
  for (int k = 0; k < entries; ++k) {
    // The comma goes before each entry but the first, since JSON allows none after the last. Zero
    // entries give an empty array.
    if (k > 0) text += ",\n";
    text += "    {\"id\": \"item-" + std::to_string(k) + "\", \"input\": \"frames/frame-" + std::to_string(k) +
            ".png\", \"width\": 512, \"height\": 384, \"scale\": 0.75, \"tags\": [\"a\", \"b\\u00e9\"], "
            "\"metadata\": {\"source\": \"cli\", \"index\": " +
            std::to_string(k) + "}}";
  }
  text += "\n  ]\n}";
  return text;
}

// The initial values matter for scale and tags, which are optional: an entry without them keeps 1
// and an empty list.
struct Item {
  std::string id, input;
  std::uint32_t width = 0, height = 0;
  double scale = 1;
  std::vector<std::string> tags;
};

// Unknown fields must be ignored here, because make_plan gives each entry a "metadata" object that
// Item does not hold.
Status read_value(const json_reader::Node& n, Item& out) {
  return json_reader::read_record(
      n, "Item", json_reader::UnknownFields::ignore,
      {json_reader::required("id", out.id), json_reader::required("input", out.input),
       json_reader::required("width", out.width), json_reader::required("height", out.height),
       json_reader::optional("scale", out.scale), json_reader::optional("tags", out.tags)});
}

void BM_ParseAndDecodePlan(benchmark::State& state) {
  const std::string text = make_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop so that every round fills empty targets and pays for their
    // allocation.
    std::string schema;
    std::vector<Item> items;
    Status s = json_reader::decode_document(text, [&](const json_reader::Node& root) {
      return json_reader::read_record(root, "Plan", json_reader::UnknownFields::reject,
                                      {json_reader::required("schema", schema), json_reader::required("items", items)});
    });
    if (!s.ok()) state.SkipWithError(s.error().full().c_str());
    benchmark::DoNotOptimize(items.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
// Two sizes, so that the bytes per second show whether the cost per byte stays level as the plan
// grows.
BENCHMARK(BM_ParseAndDecodePlan)->Arg(100)->Arg(5000);

void BM_ParseGeneric(benchmark::State& state) {
  const std::string text = make_plan(5000);
  for (auto _ : state) {
    auto r = json_reader::parse_generic(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseGeneric);

void BM_DecodeSession(benchmark::State& state) {
  // The two tokens, 600 and 300 characters, make up most of the text.
  const std::string text =
      "{\n  \"user\": {\n    \"id\": \"u-123\"\n  },\n  \"apiUrl\": \"https://api.example.com/api/v1\",\n"
      "  \"phone\": \"+10000000000\",\n  \"accessToken\": \"" +
      std::string(600, 'a') +
      "\",\n"
      "  \"refreshToken\": \"" +
      std::string(300, 'r') +
      "\",\n  \"expiresIn\": 3600,\n"
      "  \"accessTokenExpiresAtMs\": 1700000000000\n}";
  for (auto _ : state) {
    auto r = platform::decode_session(text);
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_DecodeSession);

}  // namespace
