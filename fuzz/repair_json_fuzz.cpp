// Fuzzes the repair of a model's tool-call arguments: whatever it makes of the
// text must be a JSON object that writes and reads back.
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "cli/agent/tools/repair.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {R"({"path": "a.txt", "content": "x"})",
          "```json\n{\"path\": 'a.txt', trailing: [1,2,],}\n```",
          "{\"command\": \"ls -la\"",
          "{\"a\": \"line\nbreak\ttab\", \"b\": True, \"c\": None}",
          "Sure! {\"x\": {\"y\": [1, {\"z\": \"\\u00e9\"}]}} done",
          "{\"old\": \"\\q\", \"n\": 01, \"m\": .5, \"k\": +1}",
          "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"x\"}}</tool_call>",
          // Nested far past the reader's limit, whole, unclosed, fenced and inside a string.
          "{\"command\":\"echo hi\",\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
          "{\"command\":\"echo hi\",\"x\":" + std::string(20000, '['),
          "```json\n{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}\n```",
          "\"{\\\"a\\\":" + std::string(600, '[') + std::string(600, ']') + "}\"",
          "{'a': " + std::string(511, '[') + std::string(511, ']') + ", b: True}"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tools::repair_json_arguments(text);
  if (auto* ok = std::get_if<tools::RepairedJson>(&r)) {
    fuzz::check(ok->object.is_object(), "repaired arguments are not an object");
    const json::Json copy = ok->object;  // never deep enough to exhaust a stack
    fuzz::check(copy == ok->object, "repaired arguments differ from their copy");
    const std::string once = json::dump_compact(ok->object);
    fuzz::check(json::parse_strict(once).has_value(), "repaired arguments do not read back");
  }
  (void)tools::balanced_json_end(text);
  return 0;
}
