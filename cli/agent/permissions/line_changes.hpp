// Two texts compared line by line: the changed lines with two lines of context
// on each side, a gap mark where unchanged lines are left out, at most about
// 400 lines. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent::permissions {

/// One line to show: '+' only in the new text, '-' only in the old, ' ' in
/// both; the gap mark is a ' ' line "…" without a number.
struct DiffLine {
  std::optional<std::uint64_t> number;  // in the old text for '-', the new one otherwise
  std::string text;                     // without its line end and trailing carriage returns
  char mark = ' ';
  bool operator==(const DiffLine&) const = default;
};

/// One step of the walk: the old and the new line's index and its mark.
struct DiffStep {
  std::size_t old_index = 0;
  char mark = ' ';
  std::size_t new_index = 0;
};

/// Which steps are shown: those within two steps of a change.
std::vector<bool> context_marks(const std::vector<DiffStep>& steps);

/// The lines worth showing between two texts, in text order; none when they are equal.
std::vector<DiffLine> line_changes(std::string_view old_text, std::string_view new_text);

}  // namespace tovrin::agent::permissions
