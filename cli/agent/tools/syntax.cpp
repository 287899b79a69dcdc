// Syntax errors through tree-sitter (grammars are added to the build separately).
#include "cli/agent/tools/syntax.hpp"

namespace tovrin::tools {

std::optional<std::string> grammar_name_for_path(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::vector<SyntaxError>> syntax_errors(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}

}  // namespace tovrin::tools
