// Fuzzes the patch reader and the hunk search it feeds.
#include <cstdint>
#include <string>
#include <variant>

#include "cli/agent/tools/patch.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {"*** Begin Patch\n*** Add File: a.txt\n+one\n+two\n*** End Patch\n",
          "*** Begin Patch\n*** Update File: src/x.py\n*** Move to: src/y.py\n@@ def f():\n-    return 1\n+    return 2\n"
          " \n*** End of File\n*** End Patch\n",
          "*** Begin Patch\n*** Delete File: gone\n*** Update File: b\n@@\n a\n-b\n+c\n@@ class K\n@@   def g\n x\n"
          "*** End Patch",
          "*** Begin Patch\n*** Update File: f\n@@\n a\n-b\n+B\n*** End Patch\n" + std::string(1, '\0') + "a\nb\nc\n",
          "<<'EOF'\n*** Begin Patch\r\n*** Update File: w\r\n-x\r\n+y\r\n*** End Patch\r\nEOF\n"};
}

}  // namespace tovrin::fuzz

// The input is a patch, then optionally a NUL and the text its updates apply to.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::tools;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view file = nul == std::string_view::npos ? std::string_view("a\nb\nc\n") : input.substr(nul + 1);
  auto parsed = parse_patch(text);
  if (auto* ops = std::get_if<std::vector<PatchOp>>(&parsed)) {
    for (const PatchOp& op : *ops) {
      if (const auto* update = std::get_if<PatchUpdate>(&op)) (void)apply_hunks(file, update->hunks);
    }
  }
  (void)line_for_message(text);
  return 0;
}
