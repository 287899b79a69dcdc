// The literal prefilter of a search: the literal texts that every match of a regular
// expression must hold (RE2's own analysis), looked for in a whole file before the
// expression runs line by line, so that files without them cost one fast scan.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
class FilteredRE2;
}  // namespace re2

namespace tovrin::search {

class LiteralScan;

/// A literal that every match of `pattern` (the RE2 form of the model's `text`,
/// compiled with `ignore_case`) holds, as a scan that finds it in any ASCII case:
/// the longest of the required literals the scan can look for without missing a
/// match. A match never spans a line feed, so only lines holding it need the
/// expression. Nothing when there is none (as for the prefilter, only ASCII).
std::optional<LiteralScan> required_literal_scan(std::string_view text, const std::string& pattern, bool ignore_case);

class LiteralPrefilter {
 public:
  /// The prefilter of `pattern` (the RE2 form of the model's `text`, compiled with
  /// `ignore_case`); nothing when it would not pay: no required literal, a pattern that
  /// is one literal already (RE2 looks for those itself), or literals outside ASCII,
  /// whose case folding the scan can't promise to share with the expression.
  static std::unique_ptr<LiteralPrefilter> build(std::string_view text, const std::string& pattern, bool ignore_case);
  ~LiteralPrefilter();

  /// False only when no match of the expression can be in `text`. Pure; one thread
  /// per prefilter (its scanners keep caches).
  bool may_match(std::string_view text) const;
  /// The literals looked for, lower-cased (for tests).
  const std::vector<std::string>& literals() const { return literals_; }

 private:
  LiteralPrefilter();
  std::unique_ptr<re2::FilteredRE2> tree_;
  std::vector<std::string> literals_;
  // One per literal, case-insensitive: the fast scan where it can't miss a match, else RE2's.
  std::vector<std::unique_ptr<LiteralScan>> fast_;
  std::vector<std::unique_ptr<re2::RE2>> scanners_;
};

}  // namespace tovrin::search
