// Fuzzes the reading of another agent's settings: comments come out without
// moving a line, a parse error is told by its place alone, and any server
// entry converts or is refused in words.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/import/readers.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {R"({"mcpServers":{"github":{"command":"npx","args":["-y","srv","--token","ghp_0123456789abcdefABCDEF0123456789abcd"]}}})",
          "{\n  // a comment\n  \"a\": 1, /* block\n comment */ \"b\": \"//not\",\n}\n",
          R"({"mcp":{"x":{"type":"remote","url":"https://user:pw@example.com/mcp?key=abc","headers":{"Authorization":"Bearer sk-1234567890abcdef"}}}})",
          R"({"mcpServers":{"y":{"url":"http://localhost:3000","env":{"API_KEY":"${API_KEY}","PLAIN":"v"}}}})",
          "{\"a\":\n  [1, 2,, 3]\n}", "/* unclosed", "44e222222eArlurl\"2"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::agent::imports;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = jsonc_strip(text);
  tovrin::fuzz::check(std::count(stripped.begin(), stripped.end(), '\n') == std::count(text.begin(), text.end(), '\n'),
                      "taking comments out moved a line");
  auto parsed = tovrin::json::parse_strict(stripped);
  if (!parsed) {
    // A fault the parser gives no place for (a number out of range) is told as such.
    static const std::regex place("line [0-9]+, column [0-9]+|its place unknown");
    const std::string where = json_error_place(stripped, parsed.error());
    tovrin::fuzz::check(std::regex_match(where, place), "a parse error says more than its place");
    return 0;
  }
  const tovrin::json::Json* servers = parsed->is_object() ? tovrin::json::member_at(*parsed, "mcpServers") : nullptr;
  if (!servers || !servers->is_object()) return 0;
  for (const auto& [name, entry] : servers->items()) {
    SecretNotes notes{name, {}};
    (void)mcp_entry_convert(entry, notes);
  }
  return 0;
}
