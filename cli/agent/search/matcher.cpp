// The search tool's matcher on RE2, and its globs translated into RE2 expressions.
#include "cli/agent/search/matcher.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstring>

#include "base/text.hpp"
#include "cli/agent/search/prefilter.hpp"

namespace tovrin::search {
namespace {

constexpr std::size_t kNestingLimit = 250;
// The engine's budget: 100 MiB for the compiled program plus 1,000 MiB for its automata.
constexpr std::int64_t kMemoryBudget = (100LL + 1000LL) << 20;
// Lines holding the required literal go to the expression together while the next
// one starts within kBatchGap bytes of the last one's end, up to about kBatchSpan bytes.
constexpr std::size_t kBatchGap = 256;
constexpr std::size_t kBatchSpan = 4096;

// Unicode's \w, \d and \s, as the parts of a bracket class.
constexpr std::string_view kWordInner = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kDigitInner = "\\p{Nd}";
constexpr std::string_view kSpaceInner =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

bool upper_code_point(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LT;
}

// Copies from `i` through the first `close` (included); the index after it.
std::size_t copy_through(std::string_view s, std::size_t i, char close, std::string& out) {
  std::size_t end = s.find(close, i);
  end = end == std::string_view::npos ? s.size() : end + 1;
  out.append(s.substr(i, end - i));
  return end;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  PatternFacts run() {
    while (i_ < s_.size()) step();
    return std::move(facts_);
  }

 private:
  void literal() {
    std::size_t start = i_;
    char32_t c = decode_utf8_at(s_, i_);
    if (i_ == start) ++i_;
    if (upper_code_point(c)) facts_.has_upper_literal = true;
    facts_.pattern.append(s_.substr(start, i_ - start));
  }
  void note_depth() { facts_.depth = std::max(facts_.depth, depth_ + class_depth_); }

  void perl_class(char c) {
    bool negated = c == 'D' || c == 'W' || c == 'S';
    char lower = static_cast<char>(negated ? c - 'A' + 'a' : c);
    std::string_view inner = lower == 'w' ? kWordInner : lower == 'd' ? kDigitInner : kSpaceInner;
    if (class_depth_ == 0) {
      facts_.pattern += negated ? "[^" : "[";
      facts_.pattern.append(inner);
      facts_.pattern += ']';
    } else if (!negated) {
      facts_.pattern.append(inner);
    } else if (lower == 'd') {
      facts_.pattern += "\\P{Nd}";
    } else {
      // A negated word or space class inside brackets has no Unicode spelling in RE2.
      facts_.pattern += '\\';
      facts_.pattern += c;
    }
  }

  void escape() {
    if (i_ + 1 >= s_.size()) {
      facts_.pattern += '\\';
      ++i_;
      return;
    }
    char n = s_[i_ + 1];
    if (n == 'd' || n == 'D' || n == 'w' || n == 'W' || n == 's' || n == 'S') {
      perl_class(n);
      i_ += 2;
    } else if ((n == 'p' || n == 'P' || n == 'x') && i_ + 2 < s_.size() && s_[i_ + 2] == '{') {
      i_ = copy_through(s_, i_, '}', facts_.pattern);
    } else if (n == 'p' || n == 'P') {
      facts_.pattern.append(s_.substr(i_, std::min<std::size_t>(3, s_.size() - i_)));
      i_ += 3;
    } else if (n == 'Q') {
      // Literal text up to \E: its letters are literals.
      facts_.pattern += "\\Q";
      i_ += 2;
      while (i_ < s_.size() && !s_.substr(i_).starts_with("\\E")) literal();
      if (i_ < s_.size()) {
        facts_.pattern += "\\E";
        i_ += 2;
      }
    } else {
      std::size_t start = i_++;
      (void)decode_utf8_at(s_, i_);
      facts_.pattern.append(s_.substr(start, i_ - start));
    }
  }

  void open_group() {
    std::string_view rest = s_.substr(i_);
    if (rest.starts_with("(?P<") || (rest.starts_with("(?<") && !rest.starts_with("(?<=") && !rest.starts_with("(?<!"))) {
      i_ = copy_through(s_, i_, '>', facts_.pattern);
    } else if (rest.starts_with("(?")) {
      std::size_t end = s_.find_first_of(":)", i_ + 2);
      if (end == std::string_view::npos) {  // the engine says what is wrong
        facts_.pattern.append(rest);
        i_ = s_.size();
        return;
      }
      facts_.pattern.append(s_.substr(i_, end + 1 - i_));
      i_ = end + 1;
      if (s_[end] == ')') return;  // flags alone, as in (?i)
    } else {
      facts_.pattern += '(';
      ++i_;
    }
    ++depth_;
    note_depth();
  }

  void step() {
    char c = s_[i_];
    if (c == '\\') return escape();
    if (class_depth_ > 0) {
      if (c == '[' && i_ + 1 < s_.size() && s_[i_ + 1] == ':') {
        std::size_t end = s_.find(":]", i_ + 2);
        if (end != std::string_view::npos) {
          facts_.pattern.append(s_.substr(i_, end + 2 - i_));
          i_ = end + 2;
          return;
        }
      }
      if (c == '[') {
        ++class_depth_;
        note_depth();
        facts_.pattern += c;
        ++i_;
        return;
      }
      if (c == ']') {
        --class_depth_;
        facts_.pattern += c;
        ++i_;
        return;
      }
      if (c == '-' || c == '^' || c == '&' || c == '~') {
        facts_.pattern += c;
        ++i_;
        return;
      }
      return literal();
    }
    switch (c) {
      case '[': {
        ++class_depth_;
        note_depth();
        facts_.pattern += c;
        ++i_;
        if (i_ < s_.size() && s_[i_] == '^') facts_.pattern += s_[i_++];
        if (i_ < s_.size() && s_[i_] == ']') literal();  // a leading ] is a literal
        return;
      }
      case '(':
        return open_group();
      case ')':
        if (depth_ > 0) --depth_;
        facts_.pattern += c;
        ++i_;
        return;
      case '{': {
        // A repetition's counts hold no literals; other braces are literal text.
        std::size_t end = s_.find('}', i_);
        if (end != std::string_view::npos &&
            s_.substr(i_ + 1, end - i_ - 1).find_first_not_of("0123456789, ") == std::string_view::npos) {
          facts_.pattern.append(s_.substr(i_, end + 1 - i_));
          i_ = end + 1;
          return;
        }
        facts_.pattern += c;
        ++i_;
        return;
      }
      case '.': case '*': case '+': case '?': case '|': case '^': case '$':
        facts_.pattern += c;
        ++i_;
        return;
      default:
        return literal();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::size_t class_depth_ = 0;
  PatternFacts facts_;
};

std::variant<std::unique_ptr<re2::RE2>, std::string> compile(const std::string& pattern, bool ignore_case) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!ignore_case);
  options.set_never_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(kMemoryBudget);
  auto re = std::make_unique<re2::RE2>("(?m)" + pattern, options);
  if (!re->ok()) return re->error();
  return re;
}

}  // namespace

PatternFacts pattern_facts(std::string_view text) { return Scanner(text).run(); }

Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

std::optional<std::pair<std::size_t, std::size_t>> Matcher::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  auto found = [&] {
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    return std::pair{start, start + match.size()};
  };
  if (!line_literal_) {
    if (!re_->Match(whole, from, whole.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
    return found();
  }
  // No match spans a line feed, so the first match lies in the first line holding the
  // literal that has one; the expression sees the whole text around that line. Lines
  // holding it that follow close by go to the same call: the lines between them hold
  // no match, and one call over a few hundred bytes costs less than a call each.
  const auto line_end = [&](std::size_t at) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
  };
  for (std::size_t pos = from; pos <= text.size();) {
    const std::size_t at = line_literal_->find(text, pos);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = at;
    while (start > pos && text[start - 1] != '\n') --start;
    std::size_t end = line_end(at);
    while (end < text.size() && end - start < kBatchSpan) {
      const std::size_t window = std::min(text.size(), end + 1 + kBatchGap);
      const std::size_t next = line_literal_->find(text.substr(0, window), end + 1);
      if (next == std::string_view::npos) break;
      end = line_end(next);
    }
    if (re_->Match(whole, start, end, RE2::UNANCHORED, &match, 1)) return found();
    pos = end + 1;
  }
  return std::nullopt;
}

bool Matcher::may_match(std::string_view text) const { return !prefilter_ || prefilter_->may_match(text); }

Matcher Matcher::clone() const {
  Matcher copy;
  copy.text_ = text_;
  copy.pattern_ = pattern_;
  copy.plain_text_ = plain_text_;
  copy.ignores_case_ = ignores_case_;
  auto built = compile(pattern_, ignores_case_);
  copy.re_ = std::move(std::get<std::unique_ptr<re2::RE2>>(built));
  if (prefilter_) copy.prefilter_ = LiteralPrefilter::build(text_, pattern_, ignores_case_);
  copy.line_literal_ = line_literal_;
  return copy;
}

std::variant<Matcher, std::string> build_matcher(std::string_view text) {
  auto attempt = [](std::string_view source, bool plain) -> std::variant<Matcher, std::string> {
    if (source.find('\n') != std::string_view::npos) return std::string("a line break can't be matched: lines are searched one by one");
    PatternFacts facts = pattern_facts(source);
    if (facts.depth > kNestingLimit) return "the expression nests deeper than " + std::to_string(kNestingLimit) + " levels";
    bool ignore_case = !facts.has_upper_literal;
    auto built = compile(facts.pattern, ignore_case);
    if (auto* error = std::get_if<std::string>(&built)) return std::move(*error);
    Matcher m;
    m.text_ = std::string(source);
    m.prefilter_ = LiteralPrefilter::build(source, facts.pattern, ignore_case);
    m.line_literal_ = required_literal_scan(source, facts.pattern, ignore_case);
    m.pattern_ = std::move(facts.pattern);
    m.plain_text_ = plain;
    m.ignores_case_ = ignore_case;
    m.re_ = std::move(std::get<std::unique_ptr<re2::RE2>>(built));
    return m;
  };
  auto first = attempt(text, false);
  if (std::holds_alternative<Matcher>(first)) return first;
  return attempt(RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())), true);
}

bool holds_glob_characters(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

std::optional<Glob> search_glob(std::string_view pattern_in) {
  std::string pattern(pattern_in);
  if (pattern.find('/') == std::string::npos) pattern = "**/" + pattern;
  std::string re;
  std::size_t i = 0;
  if (pattern.starts_with("**/")) {
    re += "(?:.*/)?";
    i = 3;
  }
  while (i < pattern.size()) {
    char c = pattern[i];
    if (pattern.compare(i, 4, "/**/") == 0) {
      re += "/(?:.*/)?";
      i += 4;
    } else if (c == '*') {
      re += ".*";
      while (i < pattern.size() && pattern[i] == '*') ++i;
    } else if (c == '?') {
      re += '.';
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      std::size_t at = i + 1;
      std::size_t next = at;
      (void)decode_utf8_at(pattern, next);
      if (next == at) next = at + 1;
      re += RE2::QuoteMeta(re2::StringPiece(pattern.data() + at, next - at));
      i = next;
    } else if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        cls += '^';
        ++j;
      }
      bool first = true;
      while (j < pattern.size() && (pattern[j] != ']' || first)) {
        first = false;
        char d = pattern[j];
        if (d == '\\' || d == '[' || d == ']' || d == '^') {
          if (d == '\\' && j + 1 < pattern.size()) ++j;
          cls += '\\';
          cls += pattern[j];
        } else {
          cls += d;
        }
        ++j;
      }
      if (j >= pattern.size()) return std::nullopt;
      re += cls + "]";
      i = j + 1;
    } else {
      std::size_t next = i;
      (void)decode_utf8_at(pattern, next);
      if (next == i) next = i + 1;
      re += RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, next - i));
      i = next;
    }
  }
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(re, options);
  if (!compiled->ok()) return std::nullopt;
  Glob g;
  g.pattern_ = std::move(re);
  g.re_ = std::move(compiled);
  return g;
}

bool Glob::matches(std::string_view path) const {
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

}  // namespace tovrin::search
