// The strict JSON reader through the real record readers: the first byte picks the document, the
// rest is its text. Beyond not crashing:
// - a session, binding or receipt that reads must write back and read again to the same record,
//   or a state file that loads could never be saved;
// - a document the reader accepts must be valid JSON to an independent parser, with the same
//   value (the reader is stricter, never looser or different).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "delivery/canvas_delivery.hpp"
#include "generation/toolbox.hpp"
#include "local/batch.hpp"
#include "local/compose_sequence.hpp"
#include "platform/project_context.hpp"
#include "platform/session_store.hpp"

namespace {

using namespace tandrel;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Reads `text`, writes the record back, reads that and writes it again: both writes must agree.
template <class Decode, class Encode>
void round_trip(std::string_view text, Decode decode, Encode encode) {
  auto first = decode(text);
  if (!first) return;
  auto written = encode(*first);
  if (!written) fail("a record that reads does not write", written.error().full());
  auto second = decode(*written);
  if (!second) fail("a written record does not read back", second.error().full());
  auto rewritten = encode(*second);
  if (!rewritten || *rewritten != *written) fail("a record changed on its way back", *written);
}

template <class T>
Result<std::string> dump_json(const T& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

void compare_with_independent_parser(std::string_view text) {
  auto ours = json_reader::parse_generic(text);
  auto ordered = json_reader::parse_generic_ordered(text);
  if (ours.ok() != ordered.ok()) fail("the sorted and ordered readers disagree", text);
  if (!ours) return;
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  if (theirs.is_discarded()) fail("accepted JSON that another parser refuses", text);
  if (theirs != *ours) fail("read a value another parser reads differently", text);
  if (!dump_json(*ours) || !dump_json(*ordered)) fail("accepted a value that cannot be written", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      round_trip(text, platform::decode_session,
                 [](const platform::Session& s) { return dump_json(platform::session_to_json(s)); });
      break;
    case 1:
      round_trip(text, platform::decode_binding,
                 [](const platform::Binding& b) { return dump_json(platform::binding_to_json(b)); });
      break;
    case 2:
      round_trip(text, delivery::read_receipt, delivery::encode_receipt);
      break;
    case 3:
      (void)local::parse_batch_plan(text);
      break;
    case 4:
      (void)local::parse_compose_plan(text);
      break;
    case 5:
      (void)generation::decode_toolbox_plan(text);
      break;
    default:
      compare_with_independent_parser(text);
      break;
  }
  return 0;
}
