// A fast scan for one literal text in a file's bytes: two of its rarer bytes compared
// sixteen positions at a time, each candidate then checked whole. It may only ever
// find too much for the matcher behind it, never too little.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::search {

class LiteralScan {
 public:
  /// The scan for `literal`; with `ignore_case`, ASCII letters in either case. Nothing
  /// when it could miss what the matcher finds: an empty literal, one with bytes
  /// outside ASCII while case is ignored, or, case ignored, a "k" or an "s" (the
  /// Kelvin sign and the long s fold to them outside ASCII).
  static std::optional<LiteralScan> build(std::string_view literal, bool ignore_case);

  /// The scan, in any case, for the longest part of `literal` (ASCII) that it can look
  /// for so: the literal split at each "k" and "s"; nothing when no part has two bytes.
  /// Text without that part holds no `literal` in any case either.
  static std::optional<LiteralScan> build_within(std::string_view literal);

  /// Where the literal's first occurrence at or after `from` starts; npos when none.
  /// Pure; any thread.
  std::size_t find(std::string_view text, std::size_t from = 0) const;

  const std::string& literal() const { return literal_; }

 private:
  LiteralScan() = default;
  bool equal_at(const char* at) const;

  std::string literal_;   // lower-cased when case is ignored
  std::string fold_;      // per byte: 0x20 where case is ignored for it, else 0
  std::size_t first_ = 0, second_ = 0;  // the offsets of the two bytes compared first
};

}  // namespace tovrin::search
