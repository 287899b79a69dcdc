// Placing a patch's hunks in a file's text and assembling the new text with the
// file's own line endings.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/matchers.hpp"
#include "cli/agent/tools/patch.hpp"

namespace tovrin::tools {
namespace {

// The file's lines without their endings ("\n", "\r\n" or a lone "\r"), as views
// into its text; a line's ending is what lies between it and the next line.
std::vector<std::string_view> line_texts_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t cr = text.find('\r');  // the next "\r", searched again only once passed
  if (cr == std::string_view::npos) {
    // Only "\n" ends lines here: their places are found a block at a time.
    const std::vector<std::size_t> ends = byte_offsets(text, '\n');
    out.reserve(ends.size() + 1);
    for (std::size_t end : ends) {
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }
  out.reserve(count_byte(text, '\n') + 1);
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (cr != std::string_view::npos && cr < start) cr = text.find('\r', start);
    const std::size_t at = std::min(nl, cr);
    if (at == std::string_view::npos) break;
    const std::size_t len = (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
    out.push_back(text.substr(start, at - start));
    start = at + len;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The ending of line `i` as the file has it ("" for a last line without one).
std::string_view line_ending(std::string_view text, const std::vector<std::string_view>& file, std::size_t i) {
  const auto end = static_cast<std::size_t>(file[i].data() - text.data()) + file[i].size();
  const std::size_t next = i + 1 < file.size() ? static_cast<std::size_t>(file[i + 1].data() - text.data()) : text.size();
  return text.substr(end, next - end);
}

std::string_view new_line_ending(std::string_view text, const std::vector<std::string_view>& file) {
  std::size_t lf = 0, crlf = 0, cr = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const std::string_view ending = line_ending(text, file, i);
    if (ending == "\n") ++lf;
    else if (ending == "\r\n") ++crlf;
    else if (ending == "\r") ++cr;
  }
  if (crlf > lf && crlf >= cr) return "\r\n";
  if (cr > lf && cr > crlf) return "\r";
  return "\n";
}

std::string folded(std::string_view s) { return fold_punctuation(trim_white_space(s)); }

// A line in one of the four compared forms: the first three are views of it.
std::string_view view_form_of(int rule, std::string_view s) {
  switch (rule) {
    case 0: return s;
    case 1: return trim_white_space_end(s);
    default: return trim_white_space(s);
  }
}

std::string form_of(int rule, std::string_view s) {
  return rule < 3 ? std::string(view_form_of(rule, s)) : folded(s);
}

bool significant(std::string_view s) { return char_count(folded(s)) >= 4; }

// The file's lines in each compared form: the trimmed ones are views made as they
// are asked for, the folded ones made once per file, when first asked for.
class Forms {
 public:
  // `folded`, when given, keeps the folded lines for the next searches of the same file.
  explicit Forms(const std::vector<std::string_view>& file, std::vector<std::string>* folded = nullptr)
      : file_(file), folded_(folded ? folded : &own_) {}
  std::string_view at(int rule, std::size_t i) {
    if (rule < 3) return view_form_of(rule, file_[i]);
    return folded_at(i);
  }
  std::string_view folded_at(std::size_t i) {
    if (folded_->size() != file_.size()) {
      folded_->clear();
      folded_->reserve(file_.size());
      for (auto l : file_) folded_->push_back(folded(l));
    }
    return (*folded_)[i];
  }
  std::vector<std::string>* folded_lines() { return folded_; }

 private:
  const std::vector<std::string_view>& file_;
  std::vector<std::string> own_;
  std::vector<std::string>* folded_;
};

struct Edit {
  std::size_t start = 0;
  std::vector<HunkLine> lines;
};

std::optional<std::size_t> near_match(const std::vector<std::string_view>& file, Forms& forms,
                                      const std::vector<std::string>& old, std::size_t cursor,
                                      std::vector<std::string>& notes) {
  std::size_t n = old.size(), m = file.size();
  if (n < 4 || m < n) return std::nullopt;
  std::size_t k = std::max<std::size_t>(1, n / 10);
  std::vector<std::string> old_f;
  for (const auto& o : old) old_f.push_back(folded(o));
  std::optional<std::size_t> found;
  std::vector<std::size_t> differing;
  for (std::size_t p = cursor; p + n <= m; ++p) {
    if (forms.folded_at(p) != old_f.front() || forms.folded_at(p + n - 1) != old_f.back()) continue;
    std::vector<std::size_t> diff = hunk_mismatch_lines(file, old, p, 1, n - 1);
    if (diff.empty() || diff.size() > k) continue;
    const bool close = std::all_of(diff.begin(), diff.end(), [&](std::size_t i) {
      return line_similarity_at_least(old[i], file[p + i], 0.75).has_value();
    });
    if (!close) continue;
    if (found) return std::nullopt;
    found = p;
    differing = std::move(diff);
  }
  if (!found) return std::nullopt;
  for (std::size_t i : differing)
    notes.push_back(fmt::format("your line {} was {}, where the file's line {} is {}; it went where the rest matched",
                                i + 1, line_for_message(old[i]), *found + i + 1, line_for_message(file[*found + i])));
  return found;
}

std::string not_found_message(const std::vector<std::string_view>& file, Forms& forms,
                              const std::vector<std::string>& old, std::size_t cursor) {
  std::string msg = fmt::format("these lines aren't in the file after line {}, starting {}", cursor,
                                quoted_form(old.empty() ? std::string_view() : std::string_view(old.front())));
  std::vector<std::size_t> sig;
  for (std::size_t i = 0; i < old.size(); ++i)
    if (significant(old[i])) sig.push_back(i);
  if (!sig.empty() && cursor < file.size()) {
    std::vector<std::string> old_f;
    for (const auto& o : old) old_f.push_back(folded(o));
    std::size_t best = 0, best_p = 0;
    for (std::size_t p = cursor; p < file.size(); ++p) {
      std::size_t score = 0;
      for (std::size_t i : sig) score += p + i < file.size() && forms.folded_at(p + i) == old_f[i];
      if (score > best) best = score, best_p = p;
    }
    if (best > 0 && best * 2 >= sig.size()) {
      std::size_t i = 0;
      while (i < old.size() && best_p + i < file.size() && forms.folded_at(best_p + i) == old_f[i]) ++i;
      if (i < old.size()) {
        std::string theirs = best_p + i < file.size() ? line_for_message(file[best_p + i]) : "past its end";
        return msg + fmt::format(". Nearest at line {}, where {} of them match: your line {} is {}, and the file's line {} is {}",
                                 best_p + 1, best, i + 1, line_for_message(old[i]), best_p + i + 1, theirs);
      }
    }
  }
  if (!old.empty() && significant(old.front()))
    if (auto j = closest_line(file, old.front(), cursor))
      return msg + fmt::format(". The file's line {} is the closest to your first: {}", *j + 1, line_for_message(file[*j]));
  return msg;
}

void drop_last_old_entry(std::vector<HunkLine>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->kind != HunkLine::Kind::Added) {
      lines.erase(std::next(it).base());
      return;
    }
  }
}

void adjust_added(const std::vector<std::string_view>& file, std::size_t s, const std::vector<std::string>& old,
                  std::vector<HunkLine>& lines) {
  std::vector<std::string_view> f(file.begin() + static_cast<std::ptrdiff_t>(s),
                                  file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), s + old.size())));
  Reindent r = infer_reindent(indent_pairs(old, f, 0, old.size()));
  if (r.kind != Reindent::Kind::AddPrefix && r.kind != Reindent::Kind::RemovePrefix && r.kind != Reindent::Kind::Levels)
    return;
  std::vector<std::string> added;
  for (const auto& l : lines)
    if (l.kind == HunkLine::Kind::Added) added.push_back(l.text);
  apply_reindent(r, added);
  std::size_t j = 0;
  for (auto& l : lines)
    if (l.kind == HunkLine::Kind::Added) l.text = added[j++];
}

// The new text: the file's lines with each edit written in place, every line
// ending as the file ends it (the most common ending for added lines, and for a
// last line that had none). Unchanged lines are spans of the old text.
TextPlan plan_new_text(std::string_view text, const std::vector<std::string_view>& file, std::vector<Edit> edits) {
  // Hunks are written in file order: a hunk of added lines only goes to the end
  // of the file, so a later hunk found above it must still be written in place.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  TextPlan plan;
  const std::string_view nl = new_line_ending(text, file);
  const auto begin_of = [&](std::size_t i) { return static_cast<std::size_t>(file[i].data() - text.data()); };
  // Lines [a, b) as they stand, with their endings.
  const auto keep_lines = [&](std::size_t a, std::size_t b) {
    if (a >= b) return;
    const std::string_view last_ending = line_ending(text, file, b - 1);
    plan.span(begin_of(a), begin_of(b - 1) + file[b - 1].size() + last_ending.size());
    if (last_ending.empty()) plan.words(std::string(nl));
  };
  std::size_t w = 0;
  for (const Edit& e : edits) {
    std::size_t start = std::min(std::max(e.start, w), file.size());
    if (w < start) {
      keep_lines(w, start);
      w = start;
    }
    for (const auto& l : e.lines) {
      if (l.kind == HunkLine::Kind::Context) {
        if (w < file.size()) keep_lines(w, w + 1);
        ++w;
      } else if (l.kind == HunkLine::Kind::Removed) {
        ++w;
      } else {
        plan.words(l.text + std::string(nl));
      }
    }
  }
  if (w < file.size()) keep_lines(w, file.size());
  return plan;
}


}  // namespace

bool patch_lines_match(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

std::vector<std::size_t> hunk_mismatch_lines(const std::vector<std::string_view>& file,
                                             const std::vector<std::string>& hunk, std::size_t offset,
                                             std::size_t first, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < end; ++i)
    if (!patch_lines_match(file[offset + i], hunk[i])) out.push_back(i);
  return out;
}

std::string line_for_message(std::string_view line) {
  std::string_view head = first_chars(line, 120);
  std::string s(head);
  if (head.size() < line.size()) s += "\u2026";
  return quoted_form(s);
}

namespace {

// The first line index in [from, last] whose line is exactly `first` and where
// `rest_matches` holds, found by searching the file's bytes for `first` rather
// than comparing line after line.
template <class Matches>
std::optional<std::size_t> first_exact_place(const std::vector<std::string_view>& file, std::string_view first,
                                             std::size_t from, std::size_t last, Matches rest_matches) {
  const char* begin = file[from].data();
  const std::string_view region(begin, static_cast<std::size_t>(file[last].data() + file[last].size() - begin));
  const auto line_at = [&](const char* where) {
    auto it = std::upper_bound(file.begin() + static_cast<std::ptrdiff_t>(from),
                               file.begin() + static_cast<std::ptrdiff_t>(last) + 1, where,
                               [](const char* w, std::string_view line) { return w < line.data(); });
    return static_cast<std::size_t>(it - file.begin()) - 1;
  };
  for (std::size_t hit = find_bytes(region, first); hit != std::string_view::npos;
       hit = find_bytes(region, first, hit + 1)) {
    const std::size_t p = line_at(region.data() + hit);
    if (file[p].data() == region.data() + hit && file[p].size() == first.size() && rest_matches(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_lines(const std::vector<std::string_view>& file, const std::vector<std::string>& pattern,
                                      std::size_t from, bool end_of_file, std::vector<std::string>* folded) {
  Forms forms(file, folded);
  if (pattern.empty()) return std::min(from, file.size());
  if (pattern.size() > file.size()) return std::nullopt;
  std::size_t last = file.size() - pattern.size();
  for (int rule = 0; rule < 4; ++rule) {
    std::vector<std::string> pat;
    for (const auto& p : pattern) pat.push_back(form_of(rule, p));
    auto at = [&](std::size_t p) {
      for (std::size_t i = 0; i < pat.size(); ++i)
        if (forms.at(rule, p + i) != pat[i]) return false;
      return true;
    };
    if (end_of_file && last >= from && at(last)) return last;
    if (from > last) continue;
    // Lines compared as they stand: a search of the bytes finds the candidates of a
    // long first line at once (a short one would be found everywhere).
    if (rule == 0 && pat[0].size() >= 8) {
      if (auto p = first_exact_place(file, pat[0], from, last, at)) return p;
      continue;
    }
    for (std::size_t p = from; p <= last; ++p)
      if (at(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::size_t> closest_line(const std::vector<std::string_view>& file, std::string_view target,
                                        std::size_t start) {
  std::optional<std::size_t> best;
  double best_sim = 0;
  for (std::size_t i = start; i < file.size(); ++i) {
    auto s = line_similarity_at_least(file[i], target, 0.75);
    if (s && (!best || *s > best_sim)) best = i, best_sim = *s;
  }
  return best;
}

std::variant<Applied, std::string> apply_hunks(std::string_view text, const std::vector<Hunk>& hunks) {
  auto planned = plan_hunks(text, hunks);
  if (auto* failed = std::get_if<std::string>(&planned)) return std::move(*failed);
  PlannedPatch& p = std::get<PlannedPatch>(planned);
  return Applied{p.plan.whole(text), std::move(p.notes)};
}

std::variant<PlannedPatch, std::string> plan_hunks(std::string_view text, const std::vector<Hunk>& hunks) {
  auto file = line_texts_of(text);
  Forms forms(file);
  std::size_t cursor = 0;
  std::vector<Edit> edits;
  PlannedPatch out;
  for (const Hunk& h : hunks) {
    if (h.anchor) {
      auto i = find_lines(file, {*h.anchor}, cursor, false, forms.folded_lines());
      if (!i) return fmt::format("the context line {} isn't in the file after line {}", quoted_form(*h.anchor), cursor);
      cursor = *i + 1;
    }
    if (h.old_lines.empty()) {
      edits.push_back({file.size(), h.lines});
      continue;
    }
    std::vector<std::string> old = h.old_lines;
    std::vector<HunkLine> entries = h.lines;
    if (auto stripped = strip_copied_line_numbers(join(old, "\n"))) {
      old.clear();
      for (auto p : split_pieces(*stripped)) old.emplace_back(p);
      for (auto& e : entries)
        if (e.kind == HunkLine::Kind::Added)
          if (auto s = strip_copied_line_numbers(e.text)) e.text = *s;
    }
    auto s = find_lines(file, old, cursor, h.end_of_file, forms.folded_lines());
    if (!s && !old.empty() && old.back().empty()) {
      old.pop_back();
      drop_last_old_entry(entries);
      s = old.empty() ? std::optional<std::size_t>(cursor) : find_lines(file, old, cursor, h.end_of_file, forms.folded_lines());
    }
    if (!s) s = near_match(file, forms, old, cursor, out.notes);
    if (!s) return not_found_message(file, forms, old, cursor);
    adjust_added(file, *s, old, entries);
    edits.push_back({*s, std::move(entries)});
    cursor = *s + old.size();
  }
  out.plan = plan_new_text(text, file, std::move(edits));
  return out;
}

}  // namespace tovrin::tools
