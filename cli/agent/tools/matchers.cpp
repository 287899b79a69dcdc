// Loose matching for edits: strategies, adapted replacements and re-indenting.
#include "cli/agent/tools/matchers.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {

std::vector<LineInfo> line_table(std::string_view text) {
  std::vector<LineInfo> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({start, text.substr(start)});
      return out;
    }
    out.push_back({start, text.substr(start, nl - start)});
    start = nl + 1;
  }
}

// ---- indentation ----

namespace {

template <class ModelLines, class FileLines>
std::vector<IndentPair> indent_pairs_of(const ModelLines& model, const FileLines& file, std::size_t from,
                                        std::size_t to) {
  std::vector<IndentPair> out;
  for (std::size_t i = from; i < to && i < model.size() && i < file.size(); ++i) {
    const std::string_view m = model[i], f = file[i];
    if (is_blank(m) || is_blank(f)) continue;
    out.emplace_back(std::string(leading_white_space(m)), std::string(leading_white_space(f)));
  }
  return out;
}

}  // namespace

std::vector<IndentPair> indent_pairs(const std::vector<std::string_view>& model,
                                     const std::vector<std::string_view>& file, std::size_t from, std::size_t to) {
  return indent_pairs_of(model, file, from, to);
}

std::vector<IndentPair> indent_pairs(const std::vector<std::string>& model, const std::vector<std::string>& file,
                                     std::size_t from, std::size_t to) {
  return indent_pairs_of(model, file, from, to);
}

std::vector<IndentPair> indent_pairs(const std::vector<std::string>& model,
                                     const std::vector<std::string_view>& file, std::size_t from, std::size_t to) {
  return indent_pairs_of(model, file, from, to);
}

namespace {

bool only_of(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

}  // namespace

std::optional<std::vector<long>> indent_level_offsets(const std::vector<IndentPair>& pairs, bool spaces_to_tabs,
                                                      std::size_t width) {
  std::vector<long> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    const std::string& spaces = spaces_to_tabs ? p.first : p.second;
    const std::string& tabs = spaces_to_tabs ? p.second : p.first;
    if (spaces.size() % width != 0) return std::nullopt;
    long levels = static_cast<long>(spaces.size() / width);
    long t = static_cast<long>(tabs.size());
    out.push_back(spaces_to_tabs ? t - levels : levels - t);
  }
  return out;
}

namespace {

std::optional<Reindent> infer_levels(const std::vector<IndentPair>& pairs) {
  for (bool s2t : {true, false}) {
    bool fits = std::all_of(pairs.begin(), pairs.end(), [&](const IndentPair& p) {
      return s2t ? only_of(p.first, ' ') && only_of(p.second, '\t') : only_of(p.first, '\t') && only_of(p.second, ' ');
    });
    if (!fits) continue;
    for (std::size_t width : {4u, 2u, 8u, 3u}) {
      auto offsets = indent_level_offsets(pairs, s2t, width);
      if (!offsets || offsets->empty()) continue;
      if (std::all_of(offsets->begin(), offsets->end(), [&](long o) { return o == offsets->front(); })) {
        Reindent r;
        r.kind = Reindent::Kind::Levels;
        r.spaces_to_tabs = s2t;
        r.width = width;
        r.offset = offsets->front();
        return r;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Reindent infer_reindent(const std::vector<IndentPair>& pairs) {
  Reindent r;
  if (pairs.empty() ||
      std::all_of(pairs.begin(), pairs.end(), [](const IndentPair& p) { return p.first == p.second; }))
    return r;
  const auto& [a, b] = pairs.front();
  if (b.ends_with(a)) {
    std::string prefix = b.substr(0, b.size() - a.size());
    if (std::all_of(pairs.begin(), pairs.end(), [&](const IndentPair& p) { return p.second == prefix + p.first; })) {
      r.kind = Reindent::Kind::AddPrefix;
      r.prefix = prefix;
      return r;
    }
  }
  if (a.ends_with(b)) {
    std::string prefix = a.substr(0, a.size() - b.size());
    if (std::all_of(pairs.begin(), pairs.end(), [&](const IndentPair& p) { return p.first == prefix + p.second; })) {
      r.kind = Reindent::Kind::RemovePrefix;
      r.prefix = prefix;
      return r;
    }
  }
  if (pairs.size() >= 2 &&
      std::all_of(pairs.begin() + 1, pairs.end(), [](const IndentPair& p) { return p.first == p.second; })) {
    r.kind = Reindent::Kind::FirstLine;
    r.from = a;
    r.to = b;
    return r;
  }
  if (auto levels = infer_levels(pairs)) return *levels;
  return r;
}

namespace {

std::optional<std::string> reindent_line(const Reindent& r, const std::string& line) {
  std::string_view indent = leading_white_space(line);
  std::string_view rest = std::string_view(line).substr(indent.size());
  switch (r.kind) {
    case Reindent::Kind::AddPrefix:
      return r.prefix + line;
    case Reindent::Kind::RemovePrefix:
      if (line.starts_with(r.prefix)) return line.substr(r.prefix.size());
      if (indent.size() <= r.prefix.size() && std::string_view(r.prefix).starts_with(indent)) return std::string(rest);
      return std::nullopt;
    case Reindent::Kind::Levels: {
      long n = 0;
      if (r.spaces_to_tabs) {
        if (!only_of(indent, ' ') || indent.size() % r.width != 0) return std::nullopt;
        n = static_cast<long>(indent.size() / r.width) + r.offset;
        if (n < 0) return std::nullopt;
        return std::string(static_cast<std::size_t>(n), '\t') + std::string(rest);
      }
      if (!only_of(indent, '\t')) return std::nullopt;
      n = static_cast<long>(indent.size()) + r.offset;
      if (n < 0) return std::nullopt;
      return std::string(static_cast<std::size_t>(n) * r.width, ' ') + std::string(rest);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool apply_reindent(const Reindent& r, std::vector<std::string>& lines) {
  bool changed = false;
  if (r.kind == Reindent::Kind::None) return false;
  if (r.kind == Reindent::Kind::FirstLine) {
    if (lines.empty() || is_blank(lines.front())) return false;
    if (lines.front().starts_with(r.from)) {
      std::string next = r.to + lines.front().substr(r.from.size());
      changed = next != lines.front();
      lines.front() = std::move(next);
    }
    return changed;
  }
  for (auto& line : lines) {
    if (is_blank(line)) {
      changed |= !line.empty();
      line.clear();
      continue;
    }
    if (auto next = reindent_line(r, line)) {
      changed |= *next != line;
      line = std::move(*next);
    }
  }
  return changed;
}

// ---- small pieces ----

bool at_word_boundaries(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end) return true;
  auto char_at = [&](std::size_t pos) {
    std::size_t p = pos;
    return decode_utf8_at(text, p);
  };
  auto char_before = [&](std::size_t pos) {
    std::size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    return char_at(p);
  };
  if (is_word_char(char_at(start)) && start > 0 && is_word_char(char_before(start))) return false;
  if (is_word_char(char_before(end)) && end < text.size() && is_word_char(char_at(end))) return false;
  return true;
}

std::string unescape_copied_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char n = text[i + 1];
    switch (n) {
      case 'n': out += '\n'; ++i; break;
      case 't': out += '\t'; ++i; break;
      case 'r': out += '\r'; ++i; break;
      case '\\': case '`': case '"': case '\'': case '$': out += n; ++i; break;
      case '\n': out += '\n'; ++i; break;
      default: out += '\\';
    }
  }
  return out;
}

std::size_t leading_space_width(std::string_view line) { return char_count(leading_white_space(line)); }

std::vector<std::string_view> drop_blank_edge_lines(const std::vector<std::string_view>& lines) {
  std::size_t a = 0, b = lines.size();
  while (a < b && is_blank(lines[a])) ++a;
  while (b > a && is_blank(lines[b - 1])) --b;
  return {lines.begin() + static_cast<std::ptrdiff_t>(a), lines.begin() + static_cast<std::ptrdiff_t>(b)};
}

std::vector<std::string> strip_indent_width(const std::vector<std::string_view>& lines, std::size_t width) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto line : lines) {
    if (is_blank(line)) {
      out.emplace_back(line);
      continue;
    }
    std::string_view head = first_chars(line, width);
    out.emplace_back(line.substr(head.size()));
  }
  return out;
}

}  // namespace tovrin::tools
