// Path globs of the person's permission rules: "*" and "?" stay inside one
// folder, "**" crosses folders, "[...]" classes, "{a,b}" choices and a
// backslash that escapes the next character.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tovrin::agent::permissions {

/// A compiled path glob, matched against a whole path text. Immutable; any thread.
class PathGlob {
 public:
  /// The glob, or nothing when the pattern isn't one (an open "[" or "{", a
  /// backslash at its end). `fold_case`: letters match in either case.
  static std::optional<PathGlob> compile(std::string_view pattern, bool fold_case);

  /// True when the whole of `path` matches.
  bool matches(std::string_view path) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

/// Compiles and matches in one go; false when the pattern doesn't compile.
bool path_glob_matches(std::string_view pattern, std::string_view path, bool fold_case);

}  // namespace tovrin::agent::permissions
