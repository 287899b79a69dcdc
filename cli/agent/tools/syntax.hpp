// Syntax errors of a source text, through tree-sitter, by the file's extension.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;

namespace tovrin::tools {

struct SyntaxError {
  std::optional<std::string> missing;  // the kind of a token the parser had to invent
  std::optional<std::string> name;     // the enclosing definition's name
  std::size_t line = 0;                // 1-based
};

/// The grammar's name for the path's extension ("rust", "python", ...), or nothing.
std::optional<std::string> grammar_name_for_path(const std::filesystem::path& path);
/// The tree-sitter language for the path's extension, or null. Any thread.
const TSLanguage* grammar_for_path(const std::filesystem::path& path);
/// The text's syntax errors in tree order; an empty list when it parses cleanly;
/// nothing when no grammar fits the path or the parser can't take it. Pure; any thread.
std::optional<std::vector<SyntaxError>> syntax_errors(const std::filesystem::path& path, std::string_view text);

}  // namespace tovrin::tools
