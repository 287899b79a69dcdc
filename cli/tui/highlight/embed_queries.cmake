# Writes the C++ source that carries the grammars' own query files (highlights,
# injections, locals), so the program needs no grammar folder at run time:
# cmake -DOUT=file.cpp -DGRAMMARS=<node_modules folder> -P embed_queries.cmake
# Each entry is "package/file" of a grammar package's queries folder.
set(entries
  tree-sitter-html/highlights tree-sitter-html/injections
  tree-sitter-css/highlights
  tree-sitter-javascript/highlights tree-sitter-javascript/highlights-jsx
  tree-sitter-javascript/injections tree-sitter-javascript/locals
  tree-sitter-typescript/highlights tree-sitter-typescript/locals
  tree-sitter-python/highlights
  tree-sitter-rust/highlights tree-sitter-rust/injections
  tree-sitter-go/highlights
  tree-sitter-java/highlights
  tree-sitter-ruby/highlights tree-sitter-ruby/locals)
set(rows "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^([^/]+)/(.+)$" "\\1/queries/\\2.scm" relative "${entry}")
  set(file "${GRAMMARS}/${relative}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "query file missing at ${file}: run scripts/install-deps")
  endif()
  file(READ "${file}" text)
  string(FIND "${text}" ")QUERY_FILE\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${file} holds the text that ends the embedded string")
  endif()
  string(APPEND rows "    {\"${entry}\", R\"QUERY_FILE(${text})QUERY_FILE\"},\n")
endforeach()
set(source "// Made by cli/tui/highlight/embed_queries.cmake from the pinned grammars' query files.
#include \"cli/tui/highlight/highlight_queries.hpp\"

#include <array>
#include <utility>

namespace tovrin::tui::highlight {

std::string_view grammar_query(std::string_view entry) {
  static constexpr std::pair<std::string_view, std::string_view> kQueries[] = {
${rows}  };
  for (const auto& [name, text] : kQueries)
    if (name == entry) return text;
  return {};
}

}  // namespace tovrin::tui::highlight
")
file(WRITE "${OUT}.new" "${source}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
