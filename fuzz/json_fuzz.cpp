// Fuzzes the strict JSON reader of state files: a document that reads must
// write and read back the same, and the error positions never run past the text.
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  std::vector<std::string> out = fixture_files("cli/app/install/fixtures", ".json");
  for (auto& s : fixture_files("tests/cli/fixtures", ".json")) out.push_back(std::move(s));
  out.insert(out.end(), {
      "{\n  \"gateway\": \"https://central.example\",\n  \"account\": \"acct\",\n  \"log_keys\": {\n    \"origin\": "
      "\"log.example\",\n    \"log_key\": \"k\",\n    \"rangers\": [\n      [\"w\", \"" + std::string(64, 'a') +
          "\"]\n    ],\n    \"threshold\": 1\n  },\n  \"default_model\": null,\n  \"settings\": {\n    \"notify\": "
          "false\n  }\n}",
      R"({"a":1,"a":2})", R"([1.5e300,-0,"\ud83d\ude00",null,true,{"x":[[]]}])", "\xef\xbb\xbf{}",
      R"({"name":"n","budget_micros":"5"})", "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
  });
  // Nesting at the limit, one past it, and far past it (arrays, objects, both).
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "0" + std::string(depth, '}');
  };
  for (std::size_t depth : {json::kMaxDepth, json::kMaxDepth + 1, std::size_t{20000}}) {
    out.push_back(arrays(depth));
    out.push_back(objects(depth));
  }
  out.push_back("{\"command\":\"echo hi\",\"x\":" + arrays(20000) + "}");
  out.push_back(std::string(20000, '['));
  return out;
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse_strict(text);
  if (doc) {
    // Whatever reads may be copied and compared: no read value is deep enough to exhaust a stack.
    const json::Json copy = *doc;
    fuzz::check(copy == *doc, "a read document differs from its copy");
    const std::string once = json::dump_compact(*doc);
    auto again = json::parse_strict(once);
    fuzz::check(again.has_value() && json::dump_compact(*again) == once, "a read document does not read back");
    (void)json::parse_strict_ordered(text);
  }
  if (auto lenient = json::parse_or_none(text)) {
    const json::Json copy = *lenient;
    fuzz::check(json::parse_strict(json::dump_compact(copy)).has_value(), "a lenient read does not read back");
  }
  // Every kind of reader error, pointed into the text.
  for (const char* words : {"missing field `x`", "duplicate field `x`", "invalid type: map, expected u8"}) {
    Error e(words);
    if (auto p = json::error_position(text, e)) fuzz::check(p->line >= 1 && p->line <= size + 1, "a line past the end");
    e.context("in `a.b[0]`");
    (void)json::with_position(e, text);
    Error f(words);
    f.context("field `a[1].b`");
    (void)json::with_position(f, text);
  }
  return 0;
}
