// One source file's definitions, the scopes that hold them and the names it
// uses, read with the tree-sitter grammar of its language in one walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TSParser;

namespace tovrin::agent {

/// The eight languages the map reads, by number.
enum class MapLanguage : std::uint8_t { rust = 0, python, typescript, tsx, javascript, go, java, ruby };

/// What a definition is, by number; `def_kind_word` names it.
enum class DefKind : std::uint8_t {
  function = 0, method, class_, struct_, enum_, trait, interface, type, module, macro, constant
};
inline constexpr std::size_t kDefKinds = 11;

/// "function", "method", "class", … by number.
std::string_view def_kind_word(DefKind kind);
/// The kind a word names; none for any other word.
std::optional<DefKind> def_kind_from_word(std::string_view word);

struct OutlineDef {
  std::string name;
  DefKind kind = DefKind::function;
  std::uint32_t line = 0;  // 1-based
  std::uint32_t indent = 0;
  std::string text;  // the one-line signature
  std::optional<std::uint32_t> parent;  // the enclosing scope's line
  bool operator==(const OutlineDef&) const = default;
};

struct OutlineScope {
  std::uint32_t line = 0;
  std::string text;
  bool operator==(const OutlineScope&) const = default;
};

struct FileOutline {
  std::vector<OutlineDef> defs;
  std::vector<OutlineScope> scopes;
  std::vector<std::pair<std::string, std::uint32_t>> uses;  // by name's bytes, each once
  bool operator==(const FileOutline&) const = default;
};

/// The language of a path by the ending of its last component (case matters).
std::optional<MapLanguage> map_language_of(std::string_view path);

/// The outline of a file's text. `parser` is the caller's, reused between
/// calls on one thread. Never fails: a grammar that can't be set or a text
/// without a tree gives the empty outline. Pure but for the parser.
FileOutline file_outline(TSParser* parser, MapLanguage language, std::string_view text);

}  // namespace tovrin::agent
