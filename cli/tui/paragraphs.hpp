// Paragraph builders for the task view, its cards and help listings: indented
// paragraphs, paragraphs after a label, and the look-alike package warnings.
// Every line comes back with its no-break spaces turned into spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/text.hpp"

namespace tovrin::tui {

/// The spans after seven spaces, wrapped to max(width − 1, 17), indent 7.
std::vector<WrappedLine> indented_paragraph_7(const SpanLine& spans, std::size_t width);
/// The spans after `indent` spaces, wrapped to max(width − 1, indent + 10).
std::vector<WrappedLine> indented_paragraph(const SpanLine& spans, std::size_t width, std::size_t indent);
/// " " and the label padded to 10 characters (kind 5), then the spans;
/// wrapped to max(width − 1, 21), indent 11.
std::vector<WrappedLine> field_paragraph_10(std::string_view label, const SpanLine& spans, std::size_t width);
/// Seven spaces and the label padded to 15 characters (kind 4), then the
/// spans; wrapped to max(width − 1, 32), indent 22.
std::vector<WrappedLine> field_paragraph_15(std::string_view label, const SpanLine& spans, std::size_t width);
/// " " and the label (padded to 6 characters when at most 5 bytes long, else
/// followed by one space; kind 5), then the spans, with `tail` at the right end
/// of the first line, which is shortened to leave it room.
std::vector<WrappedLine> labelled_paragraph(std::string_view label, const SpanLine& spans, const SpanLine& tail,
                                            std::size_t width);
std::vector<WrappedLine> labelled_paragraph_2(std::string_view label, const SpanLine& spans, const SpanLine& tail,
                                              std::size_t width);

/// How a package name resembles a much more downloaded one.
struct LookalikeWarning {
  std::string asked;    // the name asked for
  std::string popular;  // the popular name it resembles
  std::uint8_t way = 0;      // 0 letters, 1 without its scope, 2 under another scope, 3 a prefix in front, 4 without one
  std::uint8_t letters = 0;  // letters that differ; only 1 reads "one letter"
  std::string prefix;        // ways 3 and 4
};

/// The warning as one sentence, ending " downloaded far more. Is it the one you meant?".
std::string lookalike_warning_text(const LookalikeWarning& warning);
/// The lines of every item's warning (items without one give none), each
/// warning in kind 9 after `indent` spaces, wrapped to max(width − 1, indent + 10).
std::vector<WrappedLine> lookalike_warning_lines(const std::vector<std::optional<LookalikeWarning>>& items,
                                                 std::size_t indent, std::size_t width);
std::vector<WrappedLine> lookalike_warning_lines_2(const std::vector<LookalikeWarning>& warnings, std::size_t indent,
                                                   std::size_t width);

/// One row per pair: two spaces, the term padded to `width` characters (a
/// longer term is not cut), the separator and the meaning.
std::vector<std::string> glossary_rows(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::size_t width, std::string_view separator);

}  // namespace tovrin::tui
