// Path globs turned into linear-time regular expressions.
#include "cli/agent/permissions/glob.hpp"

#include <re2/re2.h>

#include <string>

#include "base/text.hpp"

namespace tovrin::agent::permissions {
namespace {

void quote_into(std::string& out, char c) {
  const char one[2] = {c, 0};
  out += RE2::QuoteMeta(re2::StringPiece(one, 1));
}

// A "[...]" class starting at `i` (the "["); false when it never closes. A
// negated class never matches the folder separator.
bool class_into(std::string_view p, std::size_t& i, std::string& out) {
  std::size_t j = i + 1;
  bool negated = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negated = true;
    ++j;
  }
  std::string body;
  for (bool first = true; j < p.size(); ++j, first = false) {
    const char c = p[j];
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++j >= p.size()) return false;
      quote_into(body, p[j]);
    } else if (c == '-') {
      body += '-';
    } else {
      quote_into(body, c);
    }
  }
  if (j >= p.size()) return false;
  out += negated ? "[^/" + body + "]" : "[" + body + "]";
  i = j;
  return true;
}

std::optional<std::string> glob_to_regex(std::string_view p) {
  std::string out;
  int braces = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      quote_into(out, p[++i]);
    } else if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      i += 1;
      if (i + 1 < p.size() && p[i + 1] == '/') {
        ++i;
        out += "(?:.*/)?";
      } else {
        out += ".*";
      }
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      if (!class_into(p, i, out)) return std::nullopt;
    } else if (c == '{') {
      ++braces;
      out += "(?:";
    } else if (c == '}' && braces > 0) {
      --braces;
      out += ")";
    } else if (c == ',' && braces > 0) {
      out += "|";
    } else {
      quote_into(out, c);
    }
  }
  if (braces != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<PathGlob> PathGlob::compile(std::string_view pattern, bool fold_case) {
  std::optional<std::string> expression = glob_to_regex(pattern);
  if (!expression) return std::nullopt;
  RE2::Options options;
  options.set_case_sensitive(!fold_case);
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto re = std::make_shared<const re2::RE2>(*expression, options);
  if (!re->ok()) return std::nullopt;
  PathGlob glob;
  glob.re_ = std::move(re);
  return glob;
}

bool PathGlob::matches(std::string_view path) const {
  const std::string text = to_valid_utf8(path);
  return RE2::FullMatch(text, *re_);
}

bool path_glob_matches(std::string_view pattern, std::string_view path, bool fold_case) {
  auto glob = PathGlob::compile(pattern, fold_case);
  return glob && glob->matches(path);
}

}  // namespace tovrin::agent::permissions
