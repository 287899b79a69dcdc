// The query files of the pinned tree-sitter grammars, built into the program.
#pragma once

#include <string_view>

namespace tovrin::tui::highlight {

/// The text of one grammar's query file, by "package/file" (for example
/// "tree-sitter-rust/highlights"); empty when the build carries no such file.
std::string_view grammar_query(std::string_view entry);

}  // namespace tovrin::tui::highlight
