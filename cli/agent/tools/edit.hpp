// The edit engine: finds where the model's `old` stands in a file (exactly, then
// loosely), builds the new text keeping CRLF, and shows the change as lines.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/matchers.hpp"

namespace tovrin::tools {

/// The notes of a repaired edit or write: line numbers copied from read, and "+"
/// marks copied from a diff, taken off the text.
inline constexpr std::string_view kLineNumbersRemoved = "line numbers removed";
inline constexpr std::string_view kPlusMarksRemoved = "the + marks at line starts removed";

/// The text without "+" marks copied from a diff at its line starts, or nothing
/// when some non-blank line after the first lacks one (or there is none).
std::optional<std::string> strip_plus_marks(std::string_view text);
/// The text without the read tool's "N\t" line prefixes, or nothing when a
/// non-blank line lacks one (or no line has one).
std::optional<std::string> strip_copied_line_numbers(std::string_view text);
/// Whether a loosely found region is far too large to be what `old` meant.
bool region_too_large(std::string_view region, std::string_view old);
/// Regions of plausible size, and regions too large, each in the given order.
std::pair<std::vector<Place>, std::vector<Place>> split_by_size(const std::vector<Place>& regions,
                                                                std::string_view file, std::string_view old);
/// 1-based line holding byte `offset`.
std::size_t line_number_at(std::string_view text, std::size_t offset);
/// The better (score, start) of the best so far and the window at `start`;
/// ties keep the earlier start.
std::pair<std::size_t, std::size_t> score_window(const std::vector<std::string_view>& file_lines, std::size_t length,
                                                 const std::set<std::string, std::less<>>& look_for,
                                                 std::pair<std::size_t, std::size_t> best, std::size_t start);

/// "\r\n" made "\n"; a lone "\r" stays.
std::string crlf_to_lf(std::string_view text);

struct EditOutcome {
  TextPlan plan;  // the file's new text, over the text it was given
  std::string old_found;
  std::string new_put;
  std::optional<std::string> note;
  std::size_t first_line = 1;
  std::size_t new_lines = 0;
  std::size_t places = 0;
  std::size_t old_lines_total = 0;
  std::size_t new_lines_total = 0;
  std::optional<std::string> reading_note;
};

struct EditFailure {
  enum class Kind { Several, FarPast, NotFound };
  Kind kind = Kind::NotFound;
  std::vector<std::size_t> lines;
  std::optional<std::string> note;
};

/// Replaces `old` by `new_text` in `text` (no byte-order mark): exact pass over
/// the three readings first, then the eight loose strategies. `old` is not empty
/// and differs from `new_text`. Pure.
std::expected<EditOutcome, EditFailure> edit_replace(std::string_view text, std::string_view old,
                                                     std::string_view new_text, bool all, bool crlf);
/// What a file holding `text` (a byte-order mark kept) would hold after an edit
/// call with `arguments`, or nothing.
std::optional<std::string> edit_result_text(std::string_view text, const nlohmann::json& arguments);

struct DiffLine {
  std::optional<std::size_t> line;
  std::string text;
  char mark = ' ';
};
struct EditDiff {
  std::vector<DiffLine> lines;
  std::size_t added = 0;
  std::size_t removed = 0;
};

/// The changed lines with one line of context on each side, or nothing.
std::optional<EditDiff> edit_diff_lines(std::string_view old_text, std::string_view new_text, bool numbered,
                                        std::size_t base_line);
/// The diff of a one-place edit, its first 12 lines kept.
std::optional<EditDiff> edit_diff_summary(std::string_view old_found, std::string_view new_put,
                                          std::size_t first_line);
/// The diff an exact one-place edit would make, numbered as in the file.
std::optional<EditDiff> edit_preview_diff(std::string_view text, std::string_view old, std::string_view new_text);

struct ClosestLines {
  std::size_t first_line = 1;
  std::size_t count = 0;
};
/// The lines of the file that look most like `old`, or nothing.
std::optional<ClosestLines> edit_closest_lines(const std::vector<std::string_view>& file_lines, std::string_view old);

}  // namespace tovrin::tools
