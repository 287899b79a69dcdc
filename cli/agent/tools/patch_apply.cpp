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

struct FileLine {
  std::string_view text;
  std::string_view ending;
};

std::vector<FileLine> file_lines_of(std::string_view text) {
  std::vector<FileLine> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    std::size_t len = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    out.push_back({text.substr(start, i - start), text.substr(i, len)});
    i += len - 1;
    start = i + 1;
  }
  if (start < text.size()) out.push_back({text.substr(start), {}});
  return out;
}

std::string_view new_line_ending(const std::vector<FileLine>& lines) {
  std::size_t lf = 0, crlf = 0, cr = 0;
  for (const auto& l : lines) {
    if (l.ending == "\n") ++lf;
    else if (l.ending == "\r\n") ++crlf;
    else if (l.ending == "\r") ++cr;
  }
  if (crlf > lf && crlf >= cr) return "\r\n";
  if (cr > lf && cr > crlf) return "\r";
  return "\n";
}

std::string folded(std::string_view s) { return fold_punctuation(trim_white_space(s)); }

// A line in each of the four compared forms, made on demand.
std::string form_of(int rule, std::string_view s) {
  switch (rule) {
    case 0: return std::string(s);
    case 1: return std::string(trim_white_space_end(s));
    case 2: return std::string(trim_white_space(s));
    default: return folded(s);
  }
}

bool significant(std::string_view s) { return char_count(folded(s)) >= 4; }

// The file's lines in each compared form, made once per file.
class Forms {
 public:
  explicit Forms(const std::vector<std::string_view>& file) : file_(file) {}
  const std::string& at(int rule, std::size_t i) {
    auto& v = forms_[static_cast<std::size_t>(rule)];
    if (v.empty()) {
      v.reserve(file_.size());
      for (auto l : file_) v.push_back(form_of(rule, l));
    }
    return v[i];
  }
  const std::string& folded_at(std::size_t i) { return at(3, i); }

 private:
  const std::vector<std::string_view>& file_;
  std::array<std::vector<std::string>, 4> forms_;
};

struct Edit {
  std::size_t start = 0;
  std::vector<HunkLine> lines;
};

std::vector<std::string_view> texts(const std::vector<FileLine>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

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
    std::vector<std::size_t> diff;
    bool ok = true;
    for (std::size_t i = 1; i + 1 < n && ok; ++i) {
      if (forms.folded_at(p + i) == old_f[i]) continue;
      diff.push_back(i);
      ok = diff.size() <= k && line_similarity_at_least(old[i], file[p + i], 0.75).has_value();
    }
    if (!ok || diff.empty()) continue;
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
  std::vector<std::string_view> o(old.begin(), old.end());
  std::vector<std::string_view> f(file.begin() + static_cast<std::ptrdiff_t>(s),
                                  file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), s + old.size())));
  Reindent r = infer_reindent(indent_pairs(o, f, 0, o.size()));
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
// ending as the file ends it (the most common ending for added lines).
std::string assemble(const std::vector<FileLine>& lines, std::vector<Edit> edits) {
  // Hunks are written in file order: a hunk of added lines only goes to the end
  // of the file, so a later hunk found above it must still be written in place.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string text;
  std::string_view nl = new_line_ending(lines);
  auto put_line = [&](std::size_t i) {
    text += lines[i].text;
    text += lines[i].ending.empty() ? nl : lines[i].ending;
  };
  std::size_t w = 0;
  for (const Edit& e : edits) {
    std::size_t start = std::min(std::max(e.start, w), lines.size());
    for (; w < start; ++w) put_line(w);
    for (const auto& l : e.lines) {
      if (l.kind == HunkLine::Kind::Context) {
        if (w < lines.size()) put_line(w);
        ++w;
      } else if (l.kind == HunkLine::Kind::Removed) {
        ++w;
      } else {
        text += l.text;
        text += nl;
      }
    }
  }
  for (; w < lines.size(); ++w) put_line(w);
  return text;
}

}  // namespace

std::vector<std::size_t> hunk_mismatch_lines(const std::vector<std::string_view>& file,
                                             const std::vector<std::string>& hunk, std::size_t offset,
                                             std::size_t first, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < end; ++i)
    if (folded(file[offset + i]) != folded(hunk[i])) out.push_back(i);
  return out;
}

std::string line_for_message(std::string_view line) {
  std::string_view head = first_chars(line, 120);
  std::string s(head);
  if (head.size() < line.size()) s += "\u2026";
  return quoted_form(s);
}

namespace {

std::optional<std::size_t> find_in(const std::vector<std::string_view>& file, Forms& forms,
                                   const std::vector<std::string>& pattern, std::size_t from, bool end_of_file) {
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
    for (std::size_t p = from; p <= last; ++p)
      if (at(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_lines(const std::vector<std::string_view>& file, const std::vector<std::string>& pattern,
                                      std::size_t from, bool end_of_file) {
  Forms forms(file);
  return find_in(file, forms, pattern, from, end_of_file);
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
  auto lines = file_lines_of(text);
  auto file = texts(lines);
  Forms forms(file);
  std::size_t cursor = 0;
  std::vector<Edit> edits;
  Applied out;
  for (const Hunk& h : hunks) {
    if (h.anchor) {
      auto i = find_in(file, forms, {*h.anchor}, cursor, false);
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
    auto s = find_in(file, forms, old, cursor, h.end_of_file);
    if (!s && !old.empty() && old.back().empty()) {
      old.pop_back();
      drop_last_old_entry(entries);
      s = old.empty() ? std::optional<std::size_t>(cursor) : find_in(file, forms, old, cursor, h.end_of_file);
    }
    if (!s) s = near_match(file, forms, old, cursor, out.notes);
    if (!s) return not_found_message(file, forms, old, cursor);
    adjust_added(file, *s, old, entries);
    edits.push_back({*s, std::move(entries)});
    cursor = *s + old.size();
  }
  out.text = assemble(lines, std::move(edits));
  return out;
}

}  // namespace tovrin::tools
