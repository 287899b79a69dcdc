// Syntax errors through tree-sitter, with the grammar chosen by the extension.
#include "cli/agent/tools/syntax.hpp"

#include <cstring>
#include <memory>
#include <set>

#include <tree_sitter/api.h>

#include "base/text.hpp"
#include "cli/agent/tools/grammar_languages.hpp"

namespace tovrin::tools {
namespace {

struct Grammar {
  const char* name;
  const TSLanguage* (*language)();
};

std::optional<Grammar> grammar_for(const std::filesystem::path& path) {
  std::string file = path.filename().string();
  auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = file.substr(dot + 1);
  if (ext == "rs") return Grammar{"rust", tree_sitter_rust};
  if (ext == "py" || ext == "pyi") return Grammar{"python", tree_sitter_python};
  if (ext == "ts" || ext == "mts" || ext == "cts") return Grammar{"typescript", tree_sitter_typescript};
  if (ext == "tsx") return Grammar{"tsx", tree_sitter_tsx};
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "jsx") return Grammar{"javascript", tree_sitter_javascript};
  if (ext == "go") return Grammar{"go", tree_sitter_go};
  if (ext == "rb") return Grammar{"ruby", tree_sitter_ruby};
  if (ext == "java") return Grammar{"java", tree_sitter_java};
  return std::nullopt;
}

bool is_definition(const char* kind) {
  static const std::set<std::string, std::less<>> kinds = {
      "function_item",      "impl_item",         "struct_item",       "function_definition",
      "function_declaration", "class_definition", "class_declaration", "method_definition",
      "method_declaration", "arrow_function",    "class",             "method"};
  return kinds.contains(std::string_view(kind));
}

std::optional<std::string> enclosing_name(TSNode node, std::string_view text) {
  for (TSNode n = ts_node_parent(node); !ts_node_is_null(n); n = ts_node_parent(n)) {
    if (!is_definition(ts_node_type(n))) continue;
    TSNode name = ts_node_child_by_field_name(n, "name", 4);
    if (ts_node_is_null(name)) continue;
    std::uint32_t a = ts_node_start_byte(name), b = ts_node_end_byte(name);
    if (b > text.size() || a > b) return std::nullopt;
    const std::string_view written = text.substr(a, b - a);
    // A name that isn't UTF-8 is no name to tell the model.
    if (!is_valid_utf8(written)) return std::nullopt;
    return std::string(written);
  }
  return std::nullopt;
}

void walk(TSNode node, std::string_view text, std::vector<SyntaxError>& out) {
  if (!ts_node_has_error(node)) return;
  bool error = std::strcmp(ts_node_type(node), "ERROR") == 0 && !ts_node_is_missing(node);
  bool missing = ts_node_is_missing(node);
  if (error || missing) {
    SyntaxError e;
    e.line = ts_node_start_point(node).row + 1;
    if (missing) e.missing = ts_node_type(node);
    e.name = enclosing_name(node, text);
    out.push_back(std::move(e));
  }
  if (error) return;
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) walk(ts_node_child(node, i), text, out);
}

}  // namespace

std::optional<std::string> grammar_name_for_path(const std::filesystem::path& path) {
  auto g = grammar_for(path);
  if (!g) return std::nullopt;
  return std::string(g->name);
}

const TSLanguage* grammar_for_path(const std::filesystem::path& path) {
  auto g = grammar_for(path);
  return g ? g->language() : nullptr;
}

std::optional<std::vector<SyntaxError>> syntax_errors(const std::filesystem::path& path, std::string_view text) {
  const TSLanguage* language = grammar_for_path(path);
  if (!language || !tree_sitter_may_parse(text)) return std::nullopt;
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  // Debian's tree-sitter 0.20.7 refuses grammars newer than language version 14.
  if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())), ts_tree_delete);
  if (!tree) return std::nullopt;
  std::vector<SyntaxError> out;
  walk(ts_tree_root_node(tree.get()), text, out);
  return out;
}

}  // namespace tovrin::tools
