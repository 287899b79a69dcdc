// Fuzzes gitignore rules and globs: a rule file and a path, each read and
// matched; the glob matcher must never take longer than its input allows.
#include <cstdint>
#include <string>

#include "cli/agent/tools/shell.hpp"
#include "cli/agent/tools/walk.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {std::string("*.o\n!keep.o\nbuild/\n/root-only\n**/deep/**\n\\#literal\n[a-c]?.txt\n") + '\0' + "src/b1.txt",
          std::string("# comment\n  \n*.tmp\n!keep.tmp\nbuild/\n") + '\0' + "build/x.tmp",
          std::string("a/**/b\n**/*.rs\ndocs/[!x]*\\ \n") + '\0' + "a/x/y/b",
          std::string("*\n!*/\n!*.md\n") + '\0' + "dir/readme.md"};
}

}  // namespace tovrin::fuzz

// The input is the rules, a NUL, and the path to decide; its last byte says
// whether the path is a folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::tools;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view rules = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? std::string_view("a/b") : input.substr(nul + 1);
  const bool is_dir = size > 0 && (data[size - 1] & 1);
  IgnoreFile file("/project", rules);
  (void)file.decide(std::filesystem::path("/project") / std::string(path), is_dir);
  // Each rule line as a bare glob too.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rules.size() && start <= rules.size(); ++i) {
    if (i == rules.size() || rules[i] == '\n') {
      const std::string_view line = rules.substr(start, i - start);
      (void)gitignore_glob_match(line, path);
      (void)glob_literal_prefix(line);
      start = i + 1;
    }
  }
  return 0;
}
