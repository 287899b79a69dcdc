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

#include "cli/agent/runner/lookalike.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// The spans after seven spaces, wrapped to max(width − 1, 17), indent 7.
std::vector<WrappedLine> item_paragraph(const SpanLine& spans, std::size_t width);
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

/// How a package name resembles a much more downloaded one, and its sentence:
/// the gate's own, so the card and the gate's note read alike.
using agent::runner::LookalikeWarning;
using agent::runner::lookalike_warning_text;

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
