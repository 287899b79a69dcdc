// The search tool's definitions mode: names of functions, types and the like read
// with tree-sitter from the project's Rust, Python, TypeScript, JavaScript, Go, Java
// and Ruby files.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <tree_sitter/api.h>

#include "base/text.hpp"
#include "cli/agent/search/search.hpp"
#include "cli/agent/tools/syntax.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::search {
namespace {

bool defines(std::string_view kind) {
  static const std::set<std::string, std::less<>> kinds = {
      // Rust
      "function_item", "function_signature_item", "struct_item", "enum_item", "union_item", "trait_item", "mod_item",
      "const_item", "static_item", "type_item", "macro_definition",
      // Python
      "function_definition", "class_definition",
      // JavaScript and TypeScript
      "function_declaration", "generator_function_declaration", "class_declaration", "abstract_class_declaration",
      "method_definition", "interface_declaration", "type_alias_declaration", "enum_declaration",
      // Go
      "method_declaration", "type_spec",
      // Java
      "record_declaration", "constructor_declaration",
      // Ruby
      "method", "singleton_method", "class", "module"};
  return kinds.contains(kind);
}

// A JavaScript or TypeScript variable whose value is a function: const parse = () => ….
bool function_variable(TSNode node) {
  if (std::strcmp(ts_node_type(node), "variable_declarator") != 0) return false;
  TSNode value = ts_node_child_by_field_name(node, "value", 5);
  if (ts_node_is_null(value)) return false;
  std::string_view kind = ts_node_type(value);
  return kind == "arrow_function" || kind == "function_expression" || kind == "function";
}

std::string node_text(TSNode node, std::string_view text) {
  std::uint32_t a = ts_node_start_byte(node), b = ts_node_end_byte(node);
  if (b > text.size() || a > b) return {};
  return std::string(text.substr(a, b - a));
}

struct Reader {
  const DefinitionsFilter& filter;
  std::string_view text;
  const std::string& shown;
  std::vector<std::pair<std::string, std::string>>& out;

  void walk(TSNode node, const std::optional<std::string>& outer) {
    std::optional<std::string> inner = outer;
    std::string_view kind = ts_node_type(node);
    if (kind == "impl_item") {
      // A Rust impl names no definition of its own; its methods are "in" its type.
      TSNode type = ts_node_child_by_field_name(node, "type", 4);
      if (!ts_node_is_null(type)) inner = node_text(type, text);
    }
    if (defines(kind) || function_variable(node)) {
      TSNode name_node = ts_node_child_by_field_name(node, "name", 4);
      if (!ts_node_is_null(name_node)) {
        std::string name = node_text(name_node, text);
        if (filter.matcher->matches(name)) {
          std::uint32_t start = ts_node_start_byte(node);
          std::size_t line_start = text.rfind('\n', start == 0 ? 0 : start - 1);
          line_start = (line_start == std::string_view::npos || start == 0) ? 0 : line_start + 1;
          std::size_t line_end = text.find('\n', start);
          std::string_view line = text.substr(line_start, (line_end == std::string_view::npos ? text.size() : line_end) - line_start);
          std::string ready = shown + ":" + std::to_string(ts_node_start_point(node).row + 1) + ": " +
                              search_line_text(to_valid_utf8(line), false);
          if (outer) ready += "  (in " + *outer + ")";
          out.emplace_back(shown, std::move(ready));
        }
        inner = std::move(name);
      }
    }
    std::uint32_t n = ts_node_named_child_count(node);
    for (std::uint32_t i = 0; i < n; ++i) walk(ts_node_named_child(node, i), inner);
  }
};

std::optional<std::string> slurp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Definitions find_definitions(const fs::path& project, const DefinitionsFilter& filter,
                             const std::optional<fs::path>& global_excludes) {
  Definitions out;
  out.no_readable_files = true;
  std::vector<std::pair<std::string, fs::path>> files;
  auto consider = [&](const fs::path& path) {
    if (!tools::grammar_name_for_path(path)) return;
    std::error_code ec;
    fs::path rel = path.lexically_relative(project);
    std::string shown = (!rel.empty() && *rel.begin() != "..") ? rel.string() : path.string();
    if (filter.in && !filter.in->matches(shown)) return;
    out.no_readable_files = false;
    files.emplace_back(std::move(shown), path);
  };
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(filter.root, ec))) {
    consider(filter.root);
  } else {
    tools::WalkOptions options;
    options.global_excludes = global_excludes;
    tools::walk(filter.root, options, [&](const tools::WalkEntry& e) {
      if (!e.is_dir && !e.is_symlink) consider(e.path);
    });
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return fs::path(a.first) < fs::path(b.first); });
  TSParser* parser = ts_parser_new();
  for (const auto& [shown, path] : files) {
    auto text = slurp(path);
    if (!text || std::memchr(text->data(), '\0', std::min(text->size(), kBinaryProbe))) continue;
    const TSLanguage* language = tools::grammar_language_for_path(path);
    if (!language || !ts_parser_set_language(parser, language)) continue;
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text->data(), static_cast<std::uint32_t>(text->size()));
    if (!tree) continue;
    Reader{filter, *text, shown, out.entries}.walk(ts_tree_root_node(tree), std::nullopt);
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  return out;
}

}  // namespace tovrin::search
