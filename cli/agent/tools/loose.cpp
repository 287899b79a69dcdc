// The eight loose matching strategies and the replacement adapted to a place.
#include <algorithm>
#include <functional>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/matchers.hpp"

namespace tovrin::tools {
namespace {

using Lines = std::vector<LineInfo>;

Place whole_lines(const Lines& lines, std::size_t first, std::size_t last) {
  return {lines[first].start, lines[last].start + lines[last].text.size()};
}

std::vector<std::string_view> texts_of(const Lines& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

template <class Form>
std::vector<Place> equal_windows(const Lines& file, const std::vector<std::string_view>& old, Form form) {
  std::size_t n = old.size(), m = file.size();
  if (n == 0 || m < n) return {};
  std::vector<std::string> f, o;
  f.reserve(m);
  for (const auto& l : file) f.push_back(form(l.text));
  for (auto l : old) o.push_back(form(l));
  return line_window_matches(file, f, o, 0, m - n);
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }
std::string trimmed_folded(std::string_view s) { return fold_typography(trim_white_space(s)); }

// Old lines for the anchor strategies: a final empty line is not counted.
std::vector<std::string_view> anchor_lines(std::string_view old) {
  auto lines = split_pieces(old);
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<Place> by_anchors(const Lines& file, std::string_view old) {
  std::vector<Place> out;
  auto o = anchor_lines(old);
  std::size_t n = o.size();
  // A file of fewer lines than the old text holds no place of it, even though
  // a block may be a little shorter than the old text.
  if (n < 3 || file.size() < n) return out;
  auto first = trim_white_space(o.front()), last = trim_white_space(o.back());
  if (first.empty() || last.empty()) return out;
  std::size_t tolerance = std::max<std::size_t>(1, n / 4);
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (trim_white_space(file[i].text) != first) continue;
    std::size_t e = i + 2;
    while (e < file.size() && trim_white_space(file[e].text) != last) ++e;
    if (e >= file.size()) continue;
    std::size_t count = e - i + 1;
    if ((count > n ? count - n : n - count) > tolerance) continue;
    std::size_t middle = std::min(e - i - 1, n - 2);
    double sum = 0;
    for (std::size_t k = 1; k <= middle; ++k) sum += line_similarity(file[i + k].text, o[k]);
    double sim = middle == 0 ? 1.0 : sum / static_cast<double>(middle);
    if (sim >= 0.65) out.push_back(whole_lines(file, i, e));
  }
  return out;
}

// The words of `old` joined by runs of white space, matched inside one line;
// offsets within the line.
std::vector<Place> word_pattern_in(std::string_view text, const std::vector<std::string_view>& words) {
  std::vector<Place> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool ok = true;
    for (std::size_t w = 0; w < words.size() && ok; ++w) {
      if (w > 0) {
        std::size_t ws = at;
        while (ws < text.size()) {
          std::size_t next = ws;
          if (!is_white_space(decode_utf8_at(text, next))) break;
          ws = next;
        }
        if (ws == at) ok = false;
        at = ws;
      }
      if (ok && text.substr(at).starts_with(words[w])) at += words[w].size();
      else ok = false;
    }
    if (ok && at > pos) {
      out.push_back({pos, at});
      pos = at;
    } else {
      decode_utf8_at(text, pos);
    }
  }
  return out;
}

std::vector<Place> by_words(const Lines& file, std::string_view old) {
  std::vector<Place> out;
  auto words = split_white_space(old);
  if (words.empty()) return out;
  std::string phrase = join_views(words, " ");
  for (const auto& l : file) {
    auto lw = split_white_space(l.text);
    if (lw == words) {
      out.push_back({l.start, l.start + l.text.size()});
      continue;
    }
    if (join_views(lw, " ").find(phrase) == std::string::npos) continue;
    for (Place p : word_bounded_matches(words, l.text, static_cast<std::size_t>(&l - file.data()), file))
      out.push_back(p);
  }
  auto o = split_pieces(old);
  std::size_t n = o.size();
  if (n > 1 && file.size() >= n) {
    for (std::size_t i = 0; i + n <= file.size(); ++i) {
      std::vector<std::string_view> ww;
      for (std::size_t k = 0; k < n; ++k)
        for (auto w : split_white_space(file[i + k].text)) ww.push_back(w);
      if (ww == words) out.push_back(whole_lines(file, i, i + n - 1));
    }
  }
  return out;
}

std::size_t smallest_indent(const std::vector<std::string_view>& lines) {
  std::optional<std::size_t> w;
  for (auto l : lines)
    if (!is_blank(l)) w = std::min(w.value_or(SIZE_MAX), leading_space_width(l));
  return w.value_or(0);
}

// The window of the file's lines starting at `start`, with the indentation its
// non-blank lines share taken off, equals the needle's lines (already dedented).
bool window_equal_dedented(const std::vector<std::string_view>& file, std::size_t start,
                           const std::vector<std::string>& needle) {
  std::vector<std::string_view> window(file.begin() + static_cast<std::ptrdiff_t>(start),
                                       file.begin() + static_cast<std::ptrdiff_t>(start + needle.size()));
  return strip_indent_width(window, smallest_indent(window)) == needle;
}

std::vector<Place> by_indent_shift(const Lines& file, std::string_view old) {
  std::vector<Place> out;
  auto o = split_pieces(old);
  std::size_t n = o.size();
  if (file.size() < n) return out;
  if (n == 0) return out;
  auto ref = strip_indent_width(o, smallest_indent(o));
  auto f = texts_of(file);
  return window_matches_where(file, 0, f.size() - n, [&](std::size_t i) { return window_equal_dedented(f, i, ref); }, n);
}

void occurrences(std::string_view file_text, std::string_view needle, std::vector<Place>& out) {
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = file_text.find(needle, pos)) != std::string_view::npos) {
    if (at_word_boundaries(file_text, pos, pos + needle.size())) out.push_back({pos, pos + needle.size()});
    pos += needle.size();
  }
}

std::string joined(const Lines& file, std::size_t i, std::size_t k) {
  std::string s;
  for (std::size_t j = 0; j < k; ++j) {
    if (j) s += '\n';
    s += file[i + j].text;
  }
  return s;
}

std::vector<Place> by_escapes(std::string_view file_text, const Lines& file, std::string_view old) {
  std::vector<Place> out;
  std::string u = unescape_copied_text(old);
  if (u != old && !u.empty()) occurrences(file_text, u, out);
  auto ul = split_pieces(u);
  std::size_t k = ul.size();
  for (std::size_t i = 0; i + k <= file.size(); ++i) {
    if (k > 1 && unescape_copied_text(file[i].text) != ul.front()) continue;
    if (unescape_copied_text(joined(file, i, k)) == u) out.push_back(whole_lines(file, i, i + k - 1));
  }
  return out;
}

std::vector<Place> by_trimmed_edges(std::string_view file_text, const Lines& file, std::string_view old) {
  std::vector<Place> out;
  std::string_view t = trim_white_space(old);
  if (t == old || t.empty()) return out;
  occurrences(file_text, t, out);
  std::size_t k = split_pieces(old).size();
  std::string_view f = trim_white_space(split_pieces(t).front());
  for (std::size_t i = 0; i + k <= file.size(); ++i) {
    if (!is_blank(file[i].text) && trim_white_space(file[i].text) != f) continue;
    if (trim_white_space(joined(file, i, k)) == t) out.push_back(whole_lines(file, i, i + k - 1));
  }
  return out;
}

std::vector<Place> by_agreeing_middle(const Lines& file, std::string_view old) {
  std::vector<Place> out;
  auto o = anchor_lines(old);
  std::size_t n = o.size();
  if (n < 3) return out;
  auto first = trim_white_space(o.front()), last = trim_white_space(o.back());
  if (first.empty() || last.empty()) return out;
  for (std::size_t i = 0; i + 2 < file.size(); ++i) {
    if (trim_white_space(file[i].text) != first) continue;
    std::size_t e = i + 2;
    while (e < file.size() && trim_white_space(file[e].text) != last) ++e;
    if (e >= file.size() || e != i + n - 1) continue;
    std::size_t pairs = 0, equal = 0;
    for (std::size_t k = 1; k + 1 < n; ++k) {
      auto a = trim_white_space(file[i + k].text), b = trim_white_space(o[k]);
      if (a.empty() && b.empty()) continue;
      ++pairs;
      equal += a == b;
    }
    if (pairs == 0 || equal * 2 >= pairs) out.push_back(whole_lines(file, i, e));
  }
  return out;
}

void drop_containing(std::vector<Place>& places) {
  std::vector<Place> kept;
  for (const Place& p : places) {
    bool holds_other = std::any_of(places.begin(), places.end(), [&](const Place& q) {
      return !(q == p) && p.start <= q.start && p.end >= q.end;
    });
    if (!holds_other) kept.push_back(p);
  }
  places = std::move(kept);
}

}  // namespace

std::vector<Place> line_window_matches(const std::vector<LineInfo>& lines, const std::vector<std::string>& text,
                                       const std::vector<std::string>& needle, std::size_t first, std::size_t last) {
  std::vector<Place> out;
  std::size_t n = needle.size();
  if (n == 0) return out;
  for (std::size_t i = first; i <= last && i + n <= text.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < n && ok; ++k) ok = text[i + k] == needle[k];
    if (ok) out.push_back(whole_lines(lines, i, i + n - 1));
  }
  return out;
}

std::vector<Place> window_matches_where(const std::vector<LineInfo>& lines, std::size_t first, std::size_t last,
                                        const std::function<bool(std::size_t)>& test, std::size_t n) {
  std::vector<Place> out;
  if (n == 0) return out;
  for (std::size_t i = first; i <= last && i + n <= lines.size(); ++i)
    if (test(i)) out.push_back(whole_lines(lines, i, i + n - 1));
  return out;
}

std::vector<Place> word_bounded_matches(const std::vector<std::string_view>& words, std::string_view piece,
                                        std::size_t base_line, const std::vector<LineInfo>& lines) {
  std::vector<Place> out;
  std::size_t base = base_line < lines.size() ? lines[base_line].start : 0;
  for (Place p : word_pattern_in(piece, words))
    if (at_word_boundaries(piece, p.start, p.end)) out.push_back({base + p.start, base + p.end});
  return out;
}

std::vector<Place> find_loose_matches(int strategy, std::string_view file_text, std::string_view old) {
  if (is_blank(old)) return {};
  Lines file = line_table(file_text);
  std::vector<Place> out;
  switch (strategy) {
    case 0: out = equal_windows(file, split_pieces(old), trimmed); break;
    case 1: out = equal_windows(file, split_pieces(old), trimmed_folded); break;
    case 2: out = by_anchors(file, old); break;
    case 3: out = by_words(file, old); break;
    case 4: out = by_indent_shift(file, old); break;
    case 5: out = by_escapes(file_text, file, old); break;
    case 6: out = by_trimmed_edges(file_text, file, old); break;
    case 7: out = by_agreeing_middle(file, old); break;
    default: return {};
  }
  std::sort(out.begin(), out.end(),
            [](const Place& a, const Place& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (strategy == 3 || strategy == 5 || strategy == 6) drop_containing(out);
  return out;
}

namespace {

std::size_t leading_blank_count(const std::vector<std::string_view>& lines) {
  std::size_t n = 0;
  while (n < lines.size() && is_blank(lines[n])) ++n;
  return n;
}
std::size_t trailing_blank_count(const std::vector<std::string_view>& lines) {
  std::size_t n = 0;
  while (n < lines.size() && is_blank(lines[lines.size() - 1 - n])) ++n;
  return n;
}

std::vector<IndentPair> place_pairs(std::string_view old, std::string_view p) {
  auto o = drop_blank_edge_lines(split_pieces(old));
  auto f = drop_blank_edge_lines(split_pieces(p));
  if (o.size() == f.size()) return indent_pairs(o, f, 0, o.size());
  if (o.empty() || f.empty()) return {};
  return {{std::string(leading_white_space(o.front())), std::string(leading_white_space(f.front()))},
          {std::string(leading_white_space(o.back())), std::string(leading_white_space(f.back()))}};
}

}  // namespace

Adapted adapt_replacement(int strategy, std::string_view file, Place place, std::string_view old,
                          std::string_view new_text) {
  Adapted out;
  std::string_view p = file.substr(place.start, place.end - place.start);
  std::string working(new_text);
  if (strategy == 5 && unescape_copied_text(old) == p) {
    working = unescape_copied_text(new_text);
    out.unescaped = working != new_text;
  }
  auto old_lines = split_pieces(old);
  auto p_lines = split_pieces(p);
  std::vector<std::string> lines;
  for (auto l : split_pieces(working)) lines.emplace_back(l);

  std::size_t lo = leading_blank_count(old_lines), lp = leading_blank_count(p_lines);
  for (std::size_t i = lp; i < lo; ++i)
    if (lines.size() > 1 && is_blank(lines.front())) lines.erase(lines.begin());
  std::size_t to = trailing_blank_count(old_lines), tp = trailing_blank_count(p_lines);
  for (std::size_t i = tp; i < to; ++i)
    if (lines.size() > 1 && is_blank(lines.back())) lines.pop_back();

  std::string_view old_tail = old.substr(trim_white_space_end(old).size());
  bool p_ends_white = trim_white_space_end(p).size() != p.size();
  if (!old_tail.empty() && old_tail.find('\n') == std::string_view::npos && !p_ends_white && !lines.empty())
    lines.back() = std::string(trim_white_space_end(lines.back()));

  auto pairs = place_pairs(old, p);
  out.starts_ignored = std::any_of(pairs.begin(), pairs.end(), [](const IndentPair& x) { return x.first != x.second; });
  out.reindented = apply_reindent(infer_reindent(pairs), lines);
  out.text = join(lines, "\n");
  return out;
}

}  // namespace tovrin::tools
