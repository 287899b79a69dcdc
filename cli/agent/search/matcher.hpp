// The search tool's matcher: the model's text as a linear-time regular expression
// (RE2) with smart case, per-line anchors, Unicode classes and no match across a line
// feed, or as plain text when it is no valid expression; and the tool's globs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/agent/search/literal_scan.hpp"

namespace re2 {
class RE2;
}

namespace tovrin::search {

class LiteralPrefilter;

/// A compiled matcher. Safe to use from many threads; `clone` gives a copy with its
/// own automata caches for a worker thread.
class Matcher {
 public:
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  /// True when the model's text was no valid expression and is searched as plain text.
  bool plain_text() const { return plain_text_; }
  bool ignores_case() const { return ignores_case_; }
  /// True when the expression may anchor at a line's end ($), which a CR before the
  /// line feed must not hide.
  bool anchors_line_end() const { return pattern_.find('$') != std::string::npos; }
  /// Where the first match at or after `from` starts in `text` (anchors see the whole
  /// text), with its end; nothing when none.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from = 0) const;
  bool matches(std::string_view text) const { return find(text).has_value(); }
  /// False only when `text` surely holds no match: a literal that every match needs
  /// is missing from it. True when the expression has no such literal.
  bool may_match(std::string_view text) const;
  Matcher clone() const;

 private:
  friend std::variant<Matcher, std::string> build_matcher(std::string_view text);
  Matcher() = default;
  std::string text_;     // the text the pattern was made from
  std::string pattern_;  // what RE2 compiled
  bool plain_text_ = false;
  bool ignores_case_ = false;
  std::unique_ptr<re2::RE2> re_;
  std::unique_ptr<LiteralPrefilter> prefilter_;  // nothing: every text may match
  // A literal every match holds: only the lines holding it are given to the expression.
  std::optional<LiteralScan> line_literal_;
};

/// The matcher for the model's text; the engine's error text when neither the text
/// nor its escaped form builds.
std::variant<Matcher, std::string> build_matcher(std::string_view text);

/// The pattern rewritten for RE2 (Perl classes \d \w \s made Unicode outside and, where
/// a class can hold them, inside brackets), whether a literal character is upper-case,
/// and the deepest nesting of groups and classes.
struct PatternFacts {
  std::string pattern;
  bool has_upper_literal = false;
  std::size_t depth = 0;
};
PatternFacts pattern_facts(std::string_view text);

/// Whole-path glob matcher: `*` and `?` also match "/", `[...]` classes, a backslash
/// escapes the next character; case-sensitive.
class Glob {
 public:
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  friend std::optional<Glob> search_glob(std::string_view pattern);
  std::string pattern_;  // the glob as an RE2 expression
  std::shared_ptr<const re2::RE2> re_;
};
/// "**/" is put in front of a pattern without "/"; nothing when it can't be read as a glob
/// (an unclosed "[" or a trailing backslash).
std::optional<Glob> search_glob(std::string_view pattern);
/// True when the text holds `*`, `?` or `[`.
bool holds_glob_characters(std::string_view text);

}  // namespace tovrin::search
