// Fuzzes helper kind files: any file reads or is refused without harm, and a
// kind the program writes for the person reads back as what they asked for.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {std::string("---\nname: look\ndescription: reads the code\ntools: Read, Grep\nmodel: inherit\nmaxTurns: 7\n---\n"
                      "Look around.\n") + '\0' + "look" + '\0' + "finds things" + '\0' + "Read it all.",
          std::string("---\r\nname: \"q\"\r\ndescription: |\r\n  two\r\n  lines\r\npermissionMode: plan\r\n---\r\nbody") +
              '\0' + "a_b-9" + '\0' + "|" + '\0' + "---\nnot front matter\n",
          std::string("---\ndescription: >\n folded\n words\ndisallowedTools:\n  - Bash\n") + '\0' + "x" + '\0' +
              "'quoted'" + '\0' + "  ",
          std::string("---\nname: blank\ndescription: \\n \\n\n---\n") + '\0' + "b" + '\0' + ">-" + '\0' + "x"};
}

}  // namespace tovrin::fuzz

namespace {

namespace fs = std::filesystem;
using namespace tovrin::agent::sprout;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kind-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

std::variant<tovrin::agent::AgentKind, std::string> read_text(const std::string& text) {
  const fs::path file = scratch() / "kind.md";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  return agent_kind_read(file, tovrin::agent::AgentKindSource::yours);
}

bool name_chars(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return !name.empty();
}

}  // namespace

// The input is a kind file, then NUL-separated the name, description and
// instructions of a kind to write.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t nul = input.find('\0', at);
    parts.push_back(input.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  auto read = read_text(parts[0]);
  if (auto* kind = std::get_if<tovrin::agent::AgentKind>(&read)) {
    tovrin::fuzz::check(name_chars(kind->name), "a kind read with a name the program can't use");
    tovrin::fuzz::check(!kind->description.empty(), "a kind read without a description");
  }
  if (parts.size() < 4) return 0;
  AgentSpec spec;
  spec.name = parts[1];
  spec.description = parts[2];
  spec.instructions = parts[3];
  if (!name_chars(spec.name) || spec.name.size() > 64 || !tovrin::is_valid_utf8(input)) return 0;
  // A written "\\n" reads as a line break, so such words may read as none.
  if (tovrin::trim_white_space(spec.description).empty() || spec.description.find("\\n") != std::string::npos) return 0;
  const std::string body(tovrin::trim_white_space(spec.instructions));
  auto back = read_text(agent_file_text(spec));
  auto* kind = std::get_if<tovrin::agent::AgentKind>(&back);
  tovrin::fuzz::check(kind != nullptr, "a kind the program wrote doesn't read");
  tovrin::fuzz::check(kind->name == spec.name, "a kind the program wrote reads under another name");
  tovrin::fuzz::check(!kind->description.empty(), "a kind the program wrote lost its description");
  if (body.size() <= 8000) tovrin::fuzz::check(kind->instructions == body, "a kind the program wrote lost its instructions");
  return 0;
}
