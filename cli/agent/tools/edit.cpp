// The edit engine: the readings of `old`, the exact and loose passes, and the
// small rules behind them.
#include "cli/agent/tools/edit.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {

std::optional<std::string> strip_plus_marks(std::string_view text) {
  auto pieces = split_pieces(text);
  bool any = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (is_blank(pieces[i])) continue;
    if (!pieces[i].starts_with('+')) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i].starts_with('+') ? pieces[i].substr(1) : pieces[i];
  }
  return out;
}

std::optional<std::string> strip_copied_line_numbers(std::string_view text) {
  auto pieces = split_pieces(text);
  bool any = false;
  std::vector<std::string_view> out;
  for (auto p : pieces) {
    if (is_blank(p)) {
      out.push_back(p);
      continue;
    }
    std::string_view rest = trim_white_space_start(p);
    std::size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    if (d == 0 || d >= rest.size() || rest[d] != '\t') return std::nullopt;
    out.push_back(rest.substr(d + 1));
    any = true;
  }
  if (!any) return std::nullopt;
  return join_views(out, "\n");
}

bool region_too_large(std::string_view region, std::string_view old) {
  std::size_t old_pieces = split_pieces(old).size();
  std::size_t region_pieces = split_pieces(region).size();
  if (region_pieces >= std::max(2 * old_pieces, old_pieces + 3)) return true;
  if (old_pieces == 1) return false;
  std::size_t r = char_count(trim_white_space(region)), o = char_count(trim_white_space(old));
  return r > std::max(4 * o, o + 500);
}

std::pair<std::vector<Place>, std::vector<Place>> split_by_size(const std::vector<Place>& regions,
                                                                std::string_view file, std::string_view old) {
  std::pair<std::vector<Place>, std::vector<Place>> out;
  for (const Place& p : regions)
    (region_too_large(file.substr(p.start, p.end - p.start), old) ? out.second : out.first).push_back(p);
  return out;
}

std::size_t line_number_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + count_byte(text.substr(0, offset), '\n');
}

std::pair<std::size_t, std::size_t> score_window(const std::vector<std::string_view>& file_lines, std::size_t length,
                                                 const std::set<std::string, std::less<>>& look_for,
                                                 std::pair<std::size_t, std::size_t> best, std::size_t start) {
  std::size_t score = 0;
  for (std::size_t i = start; i < start + length && i < file_lines.size(); ++i) {
    auto t = trim_white_space(file_lines[i]);
    if (!t.empty() && look_for.contains(t)) ++score;
  }
  if (score > best.first || (score == best.first && start < best.second)) return {score, start};
  return best;
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

namespace {

struct EditCandidate {
  std::string old;
  std::string new_text;
  std::optional<std::string> reading_note;
};

std::vector<EditCandidate> candidates_of(std::string_view old, std::string_view new_text) {
  std::vector<EditCandidate> out;
  out.push_back({std::string(old), std::string(new_text), std::nullopt});
  if (auto o = strip_copied_line_numbers(old))
    out.push_back({*o, strip_copied_line_numbers(new_text).value_or(std::string(new_text)),
                   std::string(kLineNumbersRemoved)});
  if (auto o = strip_plus_marks(old))
    out.push_back({*o, strip_plus_marks(new_text).value_or(std::string(new_text)),
                   std::string(kPlusMarksRemoved)});
  return out;
}

std::string with_crlf_if(bool crlf, std::string_view text) {
  if (!crlf || text.find("\r\n") != std::string_view::npos) return std::string(text);
  return lf_to_crlf(text);
}

std::size_t at_least_one(std::size_t n) { return std::max<std::size_t>(n, 1); }

using Try = std::expected<EditOutcome, EditFailure>;

Try exact_try(std::string_view text, const EditCandidate& c, bool all, bool crlf) {
  std::string needle = with_crlf_if(crlf, c.old);
  std::string repl = with_crlf_if(crlf, c.new_text);
  // A reading left empty (an `old` that was only a copied line number) stands nowhere.
  if (needle.empty()) return std::unexpected(EditFailure{});
  std::vector<std::size_t> at;
  for (std::size_t pos = find_bytes(text, needle); pos != std::string_view::npos;
       pos = find_bytes(text, needle, pos + needle.size()))
    at.push_back(pos);
  if (at.empty()) return std::unexpected(EditFailure{});
  if (at.size() > 1 && !all) {
    EditFailure f{EditFailure::Kind::Several, {}, std::nullopt};
    for (auto p : at) f.lines.push_back(line_number_at(text, p));
    return std::unexpected(f);
  }
  if (!all) at.resize(1);
  EditOutcome o;
  std::size_t w = 0;
  for (auto p : at) {
    o.plan.span(w, p);
    o.plan.words(repl);
    w = p + needle.size();
  }
  o.plan.span(w, text.size());
  o.old_found = c.old;
  o.new_put = c.new_text;
  o.first_line = line_number_at(text, at.front());
  o.new_lines = at_least_one(text_line_count(o.new_put));
  o.places = at.size();
  o.old_lines_total = o.places * at_least_one(text_line_count(o.old_found));
  o.new_lines_total = o.places * text_line_count(o.new_put);
  return o;
}

const char* success_note(int s) {
  static const char* notes[] = {
      "ignoring spaces at line ends",
      "reading curly quotes and long dashes as plain",
      "by its first and last lines, with the lines between them alike",
      "ignoring how spaces and line breaks fall",
      "ignoring indentation",
      "reading escapes such as \\n and \\\" as what they stand for",
      "ignoring spaces at its start and end",
      "by its first and last lines, with half the lines between them the same",
  };
  return notes[s];
}

std::string fixed_note(int s) { return s == 0 ? "ignoring spaces at line starts and ends" : success_note(s); }

std::string tolerant_note(int s, std::string_view needle, std::string_view first_match, const Adapted& first) {
  std::string note = success_note(s);
  if (s == 0 && first.starts_ignored)
    note = first.reindented ? "ignoring indentation, and re-indented" : "ignoring spaces at line starts and ends";
  if ((s == 3 || s == 6) && trim_white_space(needle) == trim_white_space(first_match)) {
    std::string_view lead = leading_white_space(needle);
    std::string_view trail = needle.substr(trim_white_space_end(needle).size());
    bool blank_edge = lead.find('\n') != std::string_view::npos || trail.find('\n') != std::string_view::npos;
    note = blank_edge ? "ignoring a blank first or last line" : "ignoring spaces at its start and end";
  }
  if (first.reindented && note != "ignoring indentation, and re-indented") note += ", and re-indented";
  return note;
}

std::string drop_final_newline(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s;
}

Try tolerant_try(std::string_view text, const EditCandidate& c, bool all, bool crlf) {
  std::string norm;
  std::vector<std::size_t> dropped;  // offsets in `norm` where a "\r" was taken out
  norm.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      dropped.push_back(norm.size());
      continue;
    }
    norm += text[i];
  }
  std::string needle = drop_final_newline(crlf_to_lf(c.old));
  std::string repl = drop_final_newline(crlf_to_lf(c.new_text));
  int strategy = -1;
  std::vector<Place> matches;
  for (int s = 0; s < 8 && matches.empty(); ++s) {
    matches = find_loose_matches(s, norm, needle);
    strategy = s;
  }
  if (matches.empty()) return std::unexpected(EditFailure{});
  auto [kept, far] = split_by_size(matches, norm, needle);
  auto lines_of = [&](const std::vector<Place>& ps) {
    std::vector<std::size_t> out;
    for (const auto& p : ps) out.push_back(line_number_at(norm, p.start));
    return out;
  };
  if (kept.empty()) return std::unexpected(EditFailure{EditFailure::Kind::FarPast, lines_of(far), fixed_note(strategy)});
  if (kept.size() > 1 && !all)
    return std::unexpected(EditFailure{EditFailure::Kind::Several, lines_of(kept), fixed_note(strategy)});
  std::vector<Place> chosen;
  for (const Place& p : kept)
    if (chosen.empty() || p.start >= chosen.back().end) chosen.push_back(p);

  auto back = [&](std::size_t pos) {
    return pos + static_cast<std::size_t>(std::lower_bound(dropped.begin(), dropped.end(), pos) - dropped.begin());
  };
  EditOutcome o;
  std::size_t w = 0;
  std::optional<Adapted> first;
  for (const Place& p : chosen) {
    Adapted a = adapt_replacement(strategy, norm, p, needle, repl);
    std::size_t s = back(p.start), e = back(p.end);
    o.plan.span(w, s);
    o.plan.words(crlf ? lf_to_crlf(a.text) : a.text);
    w = e;
    std::string_view piece = std::string_view(norm).substr(p.start, p.end - p.start);
    o.old_lines_total += 1 + static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    o.new_lines_total += a.text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(a.text.begin(), a.text.end(), '\n'));
    if (!first) {
      o.old_found = std::string(piece);
      o.new_put = a.text;
      first = std::move(a);
    }
  }
  o.plan.span(w, text.size());
  o.first_line = line_number_at(norm, chosen.front().start);
  o.new_lines = 1 + static_cast<std::size_t>(std::count(o.new_put.begin(), o.new_put.end(), '\n'));
  o.places = chosen.size();
  o.note = tolerant_note(strategy, needle, o.old_found, *first);
  return o;
}

}  // namespace

std::expected<EditOutcome, EditFailure> edit_replace(std::string_view text, std::string_view old,
                                                     std::string_view new_text, bool all, bool crlf) {
  auto cands = candidates_of(old, new_text);
  for (auto pass : {exact_try, tolerant_try}) {
    std::optional<EditFailure> kept;
    for (const auto& c : cands) {
      Try t = pass(text, c, all, crlf);
      if (t) {
        t->reading_note = c.reading_note;
        return t;
      }
      if (t.error().kind != EditFailure::Kind::NotFound && !kept) kept = t.error();
    }
    if (kept) return std::unexpected(*kept);
  }
  return std::unexpected(EditFailure{});
}

std::optional<std::string> edit_result_text(std::string_view text, const nlohmann::json& arguments) {
  auto str = [&](const char* key) -> std::string {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string old = str("old"), neu = str("new");
  bool all = false;
  if (arguments.is_object()) {
    auto it = arguments.find("all");
    all = it != arguments.end() && it->is_boolean() && it->get<bool>();
  }
  if (old.empty() || old == neu) return std::nullopt;
  std::string_view bom;
  if (text.starts_with("\xEF\xBB\xBF")) {
    bom = text.substr(0, 3);
    text.remove_prefix(3);
  }
  auto r = edit_replace(text, old, neu, all, text.find("\r\n") != std::string_view::npos);
  if (!r) return std::nullopt;
  return std::string(bom) + r->plan.whole(text);
}

}  // namespace tovrin::tools
