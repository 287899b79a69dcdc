// Fuzzes the reading of a plugin view's answer, the output of a program the
// person pinned but didn't write: whatever it prints, the pane gets bounded,
// clean lines, keys that run only the plugin's own commands, and notes.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/plugins/views.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {R"({"title":"Board","lines":[{"text":"a\tb","style":"bold","face":"done"},"plain"],)"
          R"("keys":[{"key":"r","label":"refresh","command":"hi"}],"again_secs":5})",
          R"({"title":"\u001b[31mred","lines":[{"text":"x","style":"loud"}],"keys":[{"key":"R","command":"nope"}]})",
          "not json at all\n\x1b]0;title\x07",
          R"({"lines":"nope","keys":{},"again_secs":1e9,"notes":["a","a","b"]})",
          R"([1,2,3])"};
}

}  // namespace tovrin::fuzz

namespace {

bool clean(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return tovrin::is_valid_utf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::agent::plugins;
  const std::string output(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> commands = {"hi", "board"};
  const ViewResult r = view_answer_read("hello", "board", output, commands);
  tovrin::fuzz::check(r.lines.size() <= 200 && r.keys.size() <= 12 && r.notes.size() <= 6, "a view's answer past its bounds");
  tovrin::fuzz::check(clean(r.title), "a view's title reaches the terminal unclean");
  for (const ViewLine& l : r.lines) tovrin::fuzz::check(clean(l.text), "a view's line reaches the terminal unclean");
  for (const std::string& n : r.notes) tovrin::fuzz::check(clean(n), "a view's note reaches the terminal unclean");
  for (const ViewKey& k : r.keys) {
    tovrin::fuzz::check(((k.key >= 'a' && k.key <= 'z') || (k.key >= '0' && k.key <= '9')), "a view binds a key it may not");
    tovrin::fuzz::check(k.command == "hi" || k.command == "board", "a view's key runs a command the plugin hasn't");
    tovrin::fuzz::check(clean(k.label), "a view's key label reaches the terminal unclean");
  }
  if (r.again_secs) tovrin::fuzz::check(*r.again_secs >= 2 && *r.again_secs <= 3600, "a view asks again out of bounds");
  return 0;
}
