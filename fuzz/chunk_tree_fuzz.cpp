// Fuzzes the relay's chunk reader: a text it takes must be one the strict
// parse takes, written back byte for byte as the compact writer writes it, and
// any text as a string must be written as the writer writes it.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/app/proxy/chunk_tree.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {
      R"({"choices":[{"delta":{"content":"Hel\nlo \u2039x\u203a"},"finish_reason":null,"index":0}],)"
      R"("created":1735480000,"id":"chatcmpl-1","model":"m","object":"chat.completion.chunk"})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":1}"},"index":0}]},"index":0}]})",
      R"({"id":"x","choices":[],"usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})",
      R"(["\ud83d\ude00","\u0000\u001f\b\f\n\r\t\"\\\/",-0,18446744073709551615,-9223372036854775808])",
      R"({"b":1,"a":{"":[],"\u0061":{}}, "a" : 2})",
      " {\"t\":[1.5,1e5,true,false,null]}\r\n",
      "\"\xed\xa0\x80\xf4\x90\x80\x80\xc3\"",
  };
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  app::proxy::ChunkTree tree;
  if (tree.read(text)) {
    auto parsed = json::parse_strict(text);
    fuzz::check(parsed.has_value(), "the chunk tree took a text the strict parse refuses");
    std::string written;
    tree.write(written);
    fuzz::check(parsed.has_value() && written == json::dump_compact(*parsed),
                "the chunk tree wrote a text otherwise than the compact writer");
  }
  std::string string;
  app::proxy::write_chunk_string(text, string);
  fuzz::check(string == json::dump_compact(json::Json(std::string(text))),
              "a string written otherwise than the compact writer writes it");
  return 0;
}
