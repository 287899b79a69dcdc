// A file's outline from one depth-first walk of its tree-sitter syntax tree.
#include "cli/agent/map/outline.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <tree_sitter/api.h>
#include <utf8proc.h>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/map/chars.hpp"

#include "cli/agent/tools/grammar_languages.hpp"

namespace tovrin::agent {

namespace {

constexpr std::array<std::string_view, kDefKinds> kOutlineKindWords = {
    "function", "method", "class", "struct", "enum", "trait", "interface", "type", "module", "macro", "constant"};

const TSLanguage* outline_grammar(MapLanguage language) {
  switch (language) {
    case MapLanguage::rust: return tree_sitter_rust();
    case MapLanguage::python: return tree_sitter_python();
    case MapLanguage::typescript: return tree_sitter_typescript();
    case MapLanguage::tsx: return tree_sitter_tsx();
    case MapLanguage::javascript: return tree_sitter_javascript();
    case MapLanguage::go: return tree_sitter_go();
    case MapLanguage::java: return tree_sitter_java();
    case MapLanguage::ruby: return tree_sitter_ruby();
  }
  return nullptr;
}

bool outline_is_ts(MapLanguage l) {
  return l == MapLanguage::typescript || l == MapLanguage::tsx || l == MapLanguage::javascript;
}

TSNode outline_field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

std::string_view outline_node_text(TSNode node, std::string_view text) {
  const std::uint32_t a = ts_node_start_byte(node), b = ts_node_end_byte(node);
  if (b > text.size() || a > b) return {};
  return text.substr(a, b - a);
}

bool outline_is(TSNode node, std::string_view kind) { return !ts_node_is_null(node) && kind == ts_node_type(node); }

bool outline_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = decode_utf8_at(name, at);
    if (!(map_char_alphanumeric(c) || c == '_' || c == '$' || c == '!' || c == '?')) return false;
  }
  return true;
}

bool outline_upper_name(std::string_view name) {
  bool capital = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') return false;
    capital = capital || (c >= 'A' && c <= 'Z');
  }
  return capital;
}

// The kind a node defines, with the node that holds its name; none when it defines nothing.
struct OutlineFound {
  DefKind kind;
  TSNode name;
};

std::optional<OutlineFound> outline_definition(MapLanguage lang, TSNode node, std::string_view kind, TSNode parent,
                                               TSNode grandparent, std::string_view text) {
  std::optional<DefKind> k;
  TSNode name = outline_field(node, "name");
  using L = MapLanguage;
  if (lang == L::rust) {
    if (kind == "function_item" || kind == "function_signature_item") k = DefKind::function;
    else if (kind == "struct_item" || kind == "union_item") k = DefKind::struct_;
    else if (kind == "enum_item") k = DefKind::enum_;
    else if (kind == "trait_item") k = DefKind::trait;
    else if (kind == "type_item") k = DefKind::type;
    else if (kind == "mod_item" && !ts_node_is_null(outline_field(node, "body"))) k = DefKind::module;
    else if (kind == "macro_definition") k = DefKind::macro;
    else if (kind == "const_item" || kind == "static_item") k = DefKind::constant;
  } else if (lang == L::python) {
    if (kind == "function_definition") k = DefKind::function;
    else if (kind == "class_definition") k = DefKind::class_;
    else if (kind == "assignment" && outline_is(parent, "expression_statement") && outline_is(grandparent, "module")) {
      name = outline_field(node, "left");
      if (outline_is(name, "identifier")) k = DefKind::constant;
    }
  } else if (outline_is_ts(lang)) {
    if (kind == "function_declaration" || kind == "generator_function_declaration" || kind == "function_signature") {
      k = DefKind::function;
    } else if (kind == "variable_declarator") {
      const TSNode value = outline_field(node, "value");
      if (outline_is(value, "function") || outline_is(value, "arrow_function") ||
          outline_is(value, "generator_function") || outline_is(value, "function_expression"))
        k = DefKind::function;
      else if ((outline_is(grandparent, "program") || outline_is(grandparent, "export_statement")) &&
               !ts_node_is_null(name) && outline_upper_name(outline_node_text(name, text)))
        k = DefKind::constant;
    } else if (kind == "class_declaration" || kind == "abstract_class_declaration") {
      k = DefKind::class_;
    } else if (kind == "method_definition" || kind == "method_signature" || kind == "abstract_method_signature") {
      k = DefKind::method;
    } else if (kind == "interface_declaration") {
      k = DefKind::interface;
    } else if (kind == "type_alias_declaration") {
      k = DefKind::type;
    } else if (kind == "enum_declaration") {
      k = DefKind::enum_;
    } else if (kind == "internal_module") {
      k = DefKind::module;
    }
  } else if (lang == L::go) {
    if (kind == "function_declaration") k = DefKind::function;
    else if (kind == "method_declaration") k = DefKind::method;
    else if (kind == "type_spec" || kind == "type_alias") {
      const TSNode type = outline_field(node, "type");
      k = outline_is(type, "struct_type") ? DefKind::struct_
          : outline_is(type, "interface_type") ? DefKind::interface
                                               : DefKind::type;
    } else if (kind == "const_spec" && outline_is(grandparent, "source_file")) {
      k = DefKind::constant;
    }
  } else if (lang == L::java) {
    if (kind == "class_declaration" || kind == "record_declaration") k = DefKind::class_;
    else if (kind == "method_declaration") k = DefKind::method;
    else if (kind == "interface_declaration") k = DefKind::interface;
    else if (kind == "enum_declaration") k = DefKind::enum_;
  } else if (lang == L::ruby) {
    if (kind == "class") k = DefKind::class_;
    else if (kind == "module") k = DefKind::module;
    else if (kind == "method" || kind == "singleton_method") k = DefKind::method;
  }
  if (!k || ts_node_is_null(name)) return std::nullopt;
  if (outline_is(name, "scope_resolution")) {
    name = outline_field(name, "name");
    if (ts_node_is_null(name)) return std::nullopt;
  }
  const std::string_view written = outline_node_text(name, text);
  if (!outline_name_ok(written)) return std::nullopt;
  if (*k == DefKind::method && written == "constructor") return std::nullopt;
  return OutlineFound{*k, name};
}

bool outline_is_scope(MapLanguage lang, std::string_view kind, TSNode node) {
  using L = MapLanguage;
  switch (lang) {
    case L::rust:
      return kind == "impl_item" || kind == "trait_item" ||
             (kind == "mod_item" && !ts_node_is_null(outline_field(node, "body")));
    case L::python: return kind == "class_definition";
    case L::typescript:
    case L::tsx:
    case L::javascript:
      return kind == "class" || kind == "class_declaration" || kind == "abstract_class_declaration" ||
             kind == "interface_declaration" || kind == "internal_module";
    case L::java:
      return kind == "class_declaration" || kind == "record_declaration" || kind == "interface_declaration" ||
             kind == "enum_declaration";
    case L::ruby: return kind == "class" || kind == "module";
    case L::go: return false;
  }
  return false;
}

bool outline_is_use(std::string_view kind) {
  return kind == "identifier" || kind == "type_identifier" || kind == "field_identifier" ||
         kind == "property_identifier" || kind == "shorthand_property_identifier" ||
         kind == "shorthand_property_identifier_pattern" || kind == "package_identifier" || kind == "constant";
}

std::size_t outline_boundary_back(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}
std::size_t outline_boundary_forward(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

void outline_replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The definition's or scope's signature: its header from the start of its line.
std::pair<std::uint32_t, std::string> def_signature(std::string_view text, TSNode node, bool is_constant) {
  const std::size_t n = text.size();
  const std::size_t s = std::min<std::size_t>(ts_node_start_byte(node), n);
  const std::size_t w0 = outline_boundary_forward(text, s < 600 ? 0 : s - 600);
  std::size_t b = w0;
  if (s > w0) {
    const std::size_t nl = text.substr(w0, s - w0).rfind('\n');
    if (nl != std::string_view::npos) b = w0 + nl + 1;
  }
  const std::size_t limit = outline_boundary_back(text, std::min(n, s + 600));
  std::size_t line_end = limit;
  if (limit > s)
    if (const std::size_t nl = text.substr(s, limit - s).find('\n'); nl != std::string_view::npos) line_end = s + nl;
  std::size_t e = line_end;
  const TSNode body = outline_field(node, "body");
  if (!ts_node_is_null(body) && ts_node_start_byte(body) > s) {
    const std::uint32_t body_start = ts_node_start_byte(body);
    std::optional<std::uint32_t> end;
    const std::uint32_t count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (ts_node_start_byte(child) >= body_start || outline_is(child, "comment")) continue;
      end = std::max(end.value_or(0), ts_node_end_byte(child));
    }
    e = end.value_or(body_start);
  } else {
    const TSNode value = outline_field(node, "value");
    if (!ts_node_is_null(value)) {
      const TSNode value_body = outline_field(value, "body");
      if (!ts_node_is_null(value_body) && ts_node_start_byte(value_body) > s) e = ts_node_start_byte(value_body);
    }
  }
  e = std::min(e, n);
  const std::size_t end = outline_boundary_back(text, std::max(b, std::min(b + 600, e)));
  const std::string_view raw = text.substr(b, end - b);
  std::uint32_t indent = 0;
  for (std::size_t at = 0; at < raw.size();) {
    const char32_t c = decode_utf8_at(raw, at);
    if (!is_white_space(c)) break;
    indent += c == '\t' ? 4 : 1;
  }
  std::string out;
  for (std::string_view word : split_white_space(raw)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  outline_replace_all(out, "( ", "(");
  outline_replace_all(out, " )", ")");
  outline_replace_all(out, ",)", ")");
  outline_replace_all(out, "[ ", "[");
  outline_replace_all(out, " ]", "]");
  while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
  if (!is_constant)
    while (!out.empty() && (out.back() == '{' || out.back() == ' ')) out.pop_back();
  std::size_t chars = 0, at = 0;
  while (at < out.size() && chars < 120) {
    decode_utf8_at(out, at);
    ++chars;
  }
  if (at < out.size()) out = out.substr(0, at) + " \u2026";
  return {indent, std::move(out)};
}

}  // namespace

std::string_view def_kind_word(DefKind kind) { return kOutlineKindWords[static_cast<std::size_t>(kind)]; }

std::optional<DefKind> def_kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kDefKinds; ++i)
    if (kOutlineKindWords[i] == word) return static_cast<DefKind>(i);
  return std::nullopt;
}

std::optional<MapLanguage> map_language_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  using L = MapLanguage;
  if (ext == "rs") return L::rust;
  if (ext == "py" || ext == "pyi") return L::python;
  if (ext == "ts" || ext == "mts" || ext == "cts") return L::typescript;
  if (ext == "tsx") return L::tsx;
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "jsx") return L::javascript;
  if (ext == "go") return L::go;
  if (ext == "java") return L::java;
  if (ext == "rb") return L::ruby;
  return std::nullopt;
}

FileOutline file_outline(TSParser* parser, MapLanguage lang, std::string_view text) {
  FileOutline out;
  if (!parser || !tree_sitter_may_parse(text) || !ts_parser_set_language(parser, outline_grammar(lang))) return out;
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())), ts_tree_delete);
  if (!tree) return out;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scopes;  // end byte, line
  std::unordered_set<std::uint32_t> name_positions;
  std::unordered_map<std::string, std::uint32_t> counts;
  std::vector<TSNode> path;  // the nodes from the root down to the current one
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::string_view kind = ts_node_type(node);
    const std::uint32_t start = ts_node_start_byte(node);
    while (!scopes.empty() && scopes.back().first <= start) scopes.pop_back();
    const TSNode parent = path.empty() ? TSNode{} : path.back();
    const TSNode grandparent = path.size() < 2 ? TSNode{} : path[path.size() - 2];
    if (auto found = outline_definition(lang, node, kind, parent, grandparent, text)) {
      name_positions.insert(ts_node_start_byte(found->name));
      OutlineDef def;
      def.name = std::string(outline_node_text(found->name, text));
      def.kind = found->kind;
      const bool constant = found->kind == DefKind::constant;
      if (!scopes.empty()) {
        if (def.kind == DefKind::function) def.kind = DefKind::method;
        def.parent = scopes.back().second;
      } else if (lang == MapLanguage::ruby && def.kind == DefKind::method) {
        def.kind = DefKind::function;
      }
      def.line = ts_node_start_point(node).row + 1;
      std::tie(def.indent, def.text) = def_signature(text, node, constant);
      out.defs.push_back(std::move(def));
    }
    if (outline_is_scope(lang, kind, node)) {
      const std::uint32_t line = ts_node_start_point(node).row + 1;
      if (out.scopes.empty() || out.scopes.back().line != line)
        out.scopes.push_back(OutlineScope{line, def_signature(text, node, false).second});
      scopes.emplace_back(ts_node_end_byte(node), line);
    }
    const std::uint32_t children = ts_node_child_count(node);
    if (children == 0 && outline_is_use(kind) && !name_positions.contains(start)) {
      const std::string_view used = outline_node_text(node, text);
      if (!used.empty() && used.find_first_of(" :") == std::string_view::npos) ++counts[std::string(used)];
    }
    const bool skip_children =
        lang == MapLanguage::rust && (kind == "attribute_item" || kind == "inner_attribute_item");
    if (children > 0 && !skip_children && ts_tree_cursor_goto_first_child(&cursor)) {
      path.push_back(node);
      continue;
    }
    // Next sibling, or up until one has a next sibling.
    bool moved = false;
    while (true) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
      path.pop_back();
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  out.uses.assign(counts.begin(), counts.end());
  std::sort(out.uses.begin(), out.uses.end());
  return out;
}

// The character classes of chars.hpp: Unicode's Alphabetic, Uppercase and
// Lowercase properties (the general categories and what they leave out, such
// as the vowel signs of Indic scripts, U+00AA and the circled letters).
bool map_char_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return unicode_alphabetic(c);
}
bool map_char_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return unicode_numeric(c);
}
bool map_char_upper(char32_t c) {
  if (c < 0xC0) return c >= 'A' && c <= 'Z';
  return unicode_uppercase(c);
}
bool map_char_lower(char32_t c) {
  if (c < 0xAA) return c >= 'a' && c <= 'z';
  return unicode_lowercase(c);
}
char32_t map_char_lower_case(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace tovrin::agent
