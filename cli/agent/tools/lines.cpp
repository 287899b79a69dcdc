// Small text helpers the file tools share.
#include "cli/agent/tools/lines.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text.hpp"
#include "base/unicode_props.hpp"

namespace tovrin::tools {

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_utf8_at(text, pos));
  return out;
}

std::string from_chars(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) decode_utf8_at(text, pos);
  return text.substr(0, pos);
}

bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  return unicode_alphabetic(c) || unicode_numeric(c);
}

namespace {
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}
}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8_at(text, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (printable(c)) append_utf8(out, c);
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

std::string lf_to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  auto pieces = split_pieces(text);
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

std::size_t text_line_count(std::string_view text) {
  if (text.empty()) return 0;
  return count_byte(text, '\n') + (text.back() != '\n');
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string join_views(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view leading_white_space(std::string_view line) {
  return line.substr(0, line.size() - trim_white_space_start(line).size());
}

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

namespace {
template <class Map>
std::string map_chars(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = decode_utf8_at(text, pos);
    if (c < 0x80) {
      out.append(text.substr(at, pos - at));
      continue;
    }
    char32_t m = map(c);
    if (m == c) out.append(text.substr(at, pos - at));
    else append_utf8(out, m);
  }
  return out;
}
}  // namespace

std::string fold_punctuation(std::string_view text) {
  return map_chars(text, [](char32_t c) -> char32_t {
    if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) return U'-';
    if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) return U' ';
    if (c >= 0x2018 && c <= 0x201B) return U'\'';
    if (c >= 0x201C && c <= 0x201F) return U'"';
    return c;
  });
}

std::string fold_typography(std::string_view text) {
  return map_chars(text, [](char32_t c) -> char32_t {
    if (c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x2032) return U'\'';
    if (c == 0x201C || c == 0x201D || c == 0x201F || c == 0x2033) return U'"';
    if (c == 0x00A0 || c == 0x2007 || c == 0x202F) return U' ';
    if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) return U'-';
    return c;
  });
}

double line_similarity(std::string_view a, std::string_view b) {
  std::u32string x = to_chars(trim_white_space(a));
  std::u32string y = to_chars(trim_white_space(b));
  std::size_t d = std::max(x.size(), y.size());
  if (d == 0) return 1.0;
  if (x.empty() || y.empty()) return 0.0;
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return 1.0 - static_cast<double>(row[y.size()]) / static_cast<double>(d);
}

std::optional<double> line_similarity_at_least(std::string_view a, std::string_view b, double least) {
  std::u32string x = to_chars(trim_white_space(a));
  std::u32string y = to_chars(trim_white_space(b));
  std::size_t d = std::max(x.size(), y.size());
  if (d == 0) return 1.0 >= least ? std::optional<double>(1.0) : std::nullopt;
  auto allowed = static_cast<std::size_t>((1.0 - least) * static_cast<double>(d) + 1e-9);
  std::size_t diff = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
  if (diff > allowed) return std::nullopt;
  // Distances above `allowed` are all the same to the caller, so each row keeps
  // only its band and the walk stops when a whole row passes the bound.
  const std::size_t big = allowed + 1;
  std::vector<std::size_t> prev(y.size() + 1), row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = std::min(j, big);
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t lo = i > allowed ? i - allowed : 1;
    std::size_t hi = std::min(y.size(), i + allowed);
    row[0] = std::min(i, big);
    if (lo > 1) row[lo - 1] = big;
    std::size_t row_min = row[0];
    for (std::size_t j = lo; j <= hi; ++j) {
      std::size_t v = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
      row[j] = std::min(v, big);
      row_min = std::min(row_min, row[j]);
    }
    if (hi < y.size()) row[hi + 1] = big;
    if (row_min > allowed) return std::nullopt;
    std::swap(prev, row);
  }
  std::size_t dist = prev[y.size()];
  if (dist > allowed) return std::nullopt;
  double sim = 1.0 - static_cast<double>(dist) / static_cast<double>(d);
  return sim >= least ? std::optional<double>(sim) : std::nullopt;
}

void TextPlan::span(std::size_t from, std::size_t to) {
  if (from >= to) return;
  size += to - from;
  if (!pieces.empty() && !pieces.back().own && pieces.back().to == from) {
    pieces.back().to = to;
    return;
  }
  pieces.push_back({from, to, {}, false});
}

void TextPlan::words(std::string text) {
  if (text.empty()) return;
  size += text.size();
  pieces.push_back({0, 0, std::move(text), true});
}

std::string TextPlan::whole(std::string_view old) const {
  std::string out;
  out.reserve(size);
  for (const Piece& p : pieces) out += p.own ? std::string_view(p.words) : old.substr(p.from, p.to - p.from);
  return out;
}

std::vector<std::string_view> TextPlan::views(std::string_view old) const {
  std::vector<std::string_view> out;
  out.reserve(pieces.size());
  for (const Piece& p : pieces) out.push_back(p.own ? std::string_view(p.words) : old.substr(p.from, p.to - p.from));
  return out;
}

std::string TextPlan::lines_from(std::string_view old, std::size_t start, std::size_t lines) const {
  std::string out;
  std::size_t at = 0;  // where the piece begins in the new text
  for (const Piece& p : pieces) {
    std::string_view bytes = p.own ? std::string_view(p.words) : old.substr(p.from, p.to - p.from);
    const std::size_t next = at + bytes.size();
    if (next > start) {
      if (start > at) bytes.remove_prefix(start - at);
      for (std::size_t nl; lines > 0 && (nl = bytes.find('\n')) != std::string_view::npos; --lines) {
        out.append(bytes.substr(0, nl + 1));
        bytes.remove_prefix(nl + 1);
      }
      if (lines == 0) return out;
      out.append(bytes);
    }
    at = next;
  }
  return out;
}

}  // namespace tovrin::tools
