// The review's cards in the transcript: the summary left when the review
// closes, and the whole review as text where there is no full screen.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/review/review_view.hpp"
#include "cli/tui/review/two_attempts.hpp"

namespace tovrin::tui::review {
namespace {

using RcK = ColourKind;
constexpr std::string_view kIndent = "       ";

std::string rc_count(std::size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

WrappedLine rc_line(SpanLine spans, bool added = false) {
  WrappedLine l;
  l.left = std::move(spans);
  l.mark = added ? 1 : 0;
  return l;
}

void rc_file_lines(const ReviewData& data, const ReviewFile& f, std::size_t width, std::vector<WrappedLine>& out) {
  out.push_back(rc_line({}));
  SpanLine head{{std::string(kIndent), RcK::Text},
                {f.path, RcK::TextBold},
                {fmt::format("  +{} \u2212{}", f.added, f.removed), RcK::Muted}};
  std::string marks;
  for (const std::string& m : review_change_marks(data.reviewed, f)) marks += (marks.empty() ? "" : " \u00b7 ") + m;
  if (!marks.empty()) head.push_back({"  " + marks, RcK::Muted});
  out.push_back(rc_line(std::move(head)));
  const std::size_t w = review_number_width(f.hunks);
  const auto lines = review_lines(f.hunks, false);
  if (lines.empty()) {
    out.push_back(rc_line({{std::string(kIndent) + std::string(review_empty_file_words(f)), RcK::Muted}}));
    return;
  }
  for (const DiffRow& l : lines) {
    if (l.kind == DiffRow::Kind::Header) {
      out.push_back(rc_line({{std::string(kIndent) + std::string(w, ' ') + " \u22ee " + *l.header, RcK::Muted}}));
      continue;
    }
    const DiffLine& d = *l.line;
    const auto n = d.new_number ? d.new_number : d.old_number;
    std::string number = n ? std::to_string(*n) : std::string();
    if (number.size() < w) number.insert(0, w - number.size(), ' ');
    const std::string_view sign = d.origin == '+' ? "+" : d.origin == '-' ? "\u2212" : " ";
    const RcK role = d.origin == '+' ? RcK::TextBold : d.origin == '-' ? RcK::MutedStruck : RcK::Muted;
    const std::string prefix = std::string(kIndent) + number + " " + std::string(sign) + " ";
    const std::size_t prefix_width = text_display_width(prefix);
    const std::size_t room = width > prefix_width + 1 + 10 ? width - prefix_width - 1 : 10;
    const auto rows = review_wrap_line(d.text, role, room);
    for (std::size_t j = 0; j < rows.size(); ++j) {
      SpanLine spans{{j == 0 ? prefix : std::string(prefix_width, ' '), RcK::Muted}};
      spans.insert(spans.end(), rows[j].begin(), rows[j].end());
      out.push_back(rc_line(std::move(spans), d.origin == '+'));
    }
  }
}

}  // namespace

std::string_view review_empty_file_words(const ReviewFile& f) {
  if (f.not_text) return "not text: git says only that it changed";
  if (f.status == 'D') return "an empty file, gone";
  if (f.status == 'A') return "a new file, empty";
  return "only how it may run changed, not its words";
}

std::vector<WrappedLine> review_summary_lines(const ReviewSummary& s) {
  std::string words = rc_count(s.total, "file", "files") + fmt::format(" \u00b7 {} reviewed", s.reviewed);
  if (!s.put_back_paths.empty()) {
    std::string paths;
    for (const std::string& p : s.put_back_paths) paths += (paths.empty() ? "" : ", ") + p;
    words += fmt::format(" \u00b7 {} put back", paths);
  }
  if (s.comments == 1) words += " \u00b7 your comment is in your message below";
  else if (s.comments > 1) words += fmt::format(" \u00b7 your {} comments are in your message below", s.comments);
  return {rc_line({{" REVIEW ", RcK::MutedBold}, {std::move(words), RcK::Text}})};
}

std::vector<WrappedLine> review_whole_lines(const ReviewData& data, std::size_t width) {
  std::vector<WrappedLine> out;
  if (data.entries.empty()) {
    out.push_back(
        rc_line({{" REVIEW ", RcK::MutedBold}, {std::string(kNothingChangedYet), RcK::Text}}));
    return out;
  }
  const ReviewScope& whole = data.entries.front();
  out.push_back(rc_line({{" REVIEW ", RcK::MutedBold},
                         {fmt::format("everything tovrin code changed in this task: {}, in {}",
                                      rc_count(whole.files.size(), "file", "files"),
                                      rc_count(data.entries.size() - 1, "turn", "turns")),
                          RcK::Text}}));
  const auto [reviewed, total] = review_reviewed_count(data.reviewed, whole.files);
  out.push_back(rc_line({{fmt::format("{}{} of {} reviewed", kIndent, reviewed, total), RcK::Muted}}));
  for (std::size_t i = 1; i < data.entries.size(); ++i) {
    const ReviewScope& e = data.entries[i];
    std::string paths;
    for (const ReviewFile& f : e.files) paths += (paths.empty() ? "" : ", ") + f.path;
    out.push_back(rc_line({{fmt::format("{}{}  ", kIndent, review_tab_names(i, e)), RcK::TextBold},
                           {e.title, RcK::Text},
                           {fmt::format(" \u00b7 {}", paths), RcK::Muted}}));
  }
  for (const ReviewFile& f : whole.files) rc_file_lines(data, f, width, out);
  return out;
}

std::string attempt_row_label(const AttemptSummary& attempt) {
  const bool fell = attempt.tests == AttemptTests::fail || attempt.outcome == "error" || attempt.outcome == "refused";
  const std::string_view face = fell ? "(x_x)" : attempt.outcome == "done" ? "(^_^)" : "(-_-)";
  return fmt::format("{} attempt {}", face, attempt.number);
}

std::vector<WrappedLine> review_card_lines(const ReviewCard& card, std::size_t width) {
  if (const auto* summary = std::get_if<ReviewSummary>(&card)) return review_summary_lines(*summary);
  return review_whole_lines(std::get<ReviewData>(card), width);
}

}  // namespace tovrin::tui::review
