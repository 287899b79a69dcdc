// The shell command-line reader: words, redirections and heredocs, as a POSIX
// shell splits them, without running or expanding anything.
#include "cli/agent/tools/shell.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {
namespace {

enum class Pending { None, Heredoc, HeredocTabs, Write, Read, Ignored };

using HereDocs = std::vector<std::pair<std::string, bool>>;

// Where a finished word of a simple command goes, by the redirection operator
// before it: the words, the files written over, the files read, or the
// here-document delimiters (marked for <<-). After an append, a here-string or
// a descriptor copy the word names no file this reader files; it is kept apart.
void command_word_file(ShellWord word, Pending op, ShellCommand& command, HereDocs& heredocs) {
  switch (op) {
    case Pending::None: command.words.push_back(std::move(word)); break;
    case Pending::Write: command.writes.push_back(std::move(word)); break;
    case Pending::Read: command.reads.push_back(std::move(word)); break;
    case Pending::Ignored: command.other_redirections.push_back(std::move(word)); break;
    case Pending::Heredoc: heredocs.emplace_back(std::move(word.value), false); break;
    case Pending::HeredocTabs: heredocs.emplace_back(std::move(word.value), true); break;
  }
}

bool ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

class ShellReader {
 public:
  explicit ShellReader(std::string_view text) : s_(to_chars(text)) {}

  std::vector<ShellCommand> run() {
    while (i_ < s_.size()) step();
    end_word();
    end_command();
    return std::move(out_);
  }

 private:
  char32_t at(std::size_t k) const { return k < s_.size() ? s_[k] : U'\0'; }
  bool has(std::size_t k) const { return k < s_.size(); }

  void start() {
    if (!cur_) cur_.emplace();
  }
  void append(char32_t c) {
    start();
    append_utf8(cur_->value, c);
    append_utf8(cur_->raw, c);
  }
  void end_word() {
    if (!cur_) return;
    command_word_file(std::move(*cur_), pending_, cmd_, heredocs_);
    pending_ = Pending::None;  // the operator is used up by the word
    cur_.reset();
  }
  void end_command() {
    if (!cmd_.words.empty() || !cmd_.writes.empty() || !cmd_.reads.empty() || !cmd_.other_redirections.empty())
      out_.push_back(std::move(cmd_));
    cmd_ = ShellCommand{};
  }
  void separate() {
    end_word();
    pending_ = Pending::None;
    end_command();
  }
  // A word of digits right before > or < names a file descriptor.
  void descriptor_rule() {
    if (cur_ && !cur_->raw.empty() && std::all_of(cur_->raw.begin(), cur_->raw.end(), [](char c) { return c >= '0' && c <= '9'; }))
      cur_.reset();
    else
      end_word();
  }
  void take_expansion() {
    start();
    auto [text, next] = expansion_extent(s_, i_);
    std::string t = from_chars(text);
    cur_->value += t;
    cur_->raw += t;
    if (text.size() >= 2) cur_->has_expansion = true;
    i_ = next;
  }
  void skip_heredocs() {
    for (const auto& [delim, tabs] : heredocs_) {
      bool found = false;
      while (i_ < s_.size() && !found) {
        std::size_t e = i_;
        while (e < s_.size() && s_[e] != U'\n') ++e;
        std::u32string_view line(s_.data() + i_, e - i_);
        if (tabs) while (line.starts_with(U'\t')) line.remove_prefix(1);
        found = from_chars(line) == delim;
        i_ = e < s_.size() ? e + 1 : e;
      }
    }
    heredocs_.clear();
  }

  void single_quoted() {
    start();
    cur_->raw += '\'';
    ++i_;
    while (i_ < s_.size() && s_[i_] != U'\'') append(s_[i_++]);
    if (i_ < s_.size()) {
      cur_->raw += '\'';
      ++i_;
    }
  }
  void double_quoted() {
    start();
    cur_->raw += '"';
    ++i_;
    while (i_ < s_.size() && s_[i_] != U'"') {
      char32_t c = s_[i_];
      if (c == U'$' || c == U'`') {
        take_expansion();
      } else if (c == U'\\' && (at(i_ + 1) == U'"' || at(i_ + 1) == U'$' || at(i_ + 1) == U'\\' || at(i_ + 1) == U'`')) {
        append_utf8(cur_->value, at(i_ + 1));
        cur_->raw += '\\';
        append_utf8(cur_->raw, at(i_ + 1));
        i_ += 2;
      } else {
        append(c);
        ++i_;
      }
    }
    if (i_ < s_.size()) {
      cur_->raw += '"';
      ++i_;
    }
  }

  void step() {
    char32_t c = s_[i_];
    switch (c) {
      case U' ': case U'\t': end_word(); ++i_; return;
      case U'\n': separate(); ++i_; skip_heredocs(); return;
      case U';': case U'(': case U')': separate(); ++i_; return;
      case U'|':
        separate();
        i_ += (at(i_ + 1) == U'|' || at(i_ + 1) == U'&') ? 2 : 1;
        return;
      case U'&':
        if (at(i_ + 1) == U'&') {
          separate();
          i_ += 2;
        } else if (at(i_ + 1) == U'>') {
          end_word();
          if (at(i_ + 2) == U'>') pending_ = Pending::Ignored, i_ += 3;
          else pending_ = Pending::Write, i_ += 2;
        } else {
          separate();
          ++i_;
        }
        return;
      case U'>':
        descriptor_rule();
        if (at(i_ + 1) == U'|') pending_ = Pending::Write, i_ += 2;
        else if (at(i_ + 1) == U'>') pending_ = Pending::Ignored, i_ += 2;
        else if (at(i_ + 1) == U'&') pending_ = (at(i_ + 2) == U'-' || ascii_digit(at(i_ + 2))) ? Pending::Ignored : Pending::Write, i_ += 2;
        else pending_ = Pending::Write, ++i_;
        return;
      case U'<':
        descriptor_rule();
        if (at(i_ + 1) == U'&' || at(i_ + 1) == U'>') pending_ = Pending::Ignored, i_ += 2;
        else if (at(i_ + 1) == U'<' && at(i_ + 2) == U'<') pending_ = Pending::Ignored, i_ += 3;
        else if (at(i_ + 1) == U'<' && at(i_ + 2) == U'-') pending_ = Pending::HeredocTabs, i_ += 3;
        else if (at(i_ + 1) == U'<') pending_ = Pending::Heredoc, i_ += 2;
        else pending_ = Pending::Read, ++i_;
        return;
      case U'\'': single_quoted(); return;
      case U'"': double_quoted(); return;
      case U'\\':
        if (at(i_ + 1) == U'\n' && has(i_ + 1)) {
          i_ += 2;
          return;
        }
        start();
        if (has(i_ + 1)) {
          append_utf8(cur_->value, s_[i_ + 1]);
          cur_->raw += '\\';
          append_utf8(cur_->raw, s_[i_ + 1]);
          i_ += 2;
        } else {
          ++i_;
        }
        return;
      case U'$': case U'`': take_expansion(); return;
      case U'*': case U'?': case U'[':
        start();
        cur_->has_glob = true;
        append(c);
        ++i_;
        return;
      case U'#':
        if (cur_) {
          append(c);
          ++i_;
        } else {
          while (i_ < s_.size() && s_[i_] != U'\n') ++i_;
        }
        return;
      case U'~':
        if (!cur_) {
          cur_.emplace();
          cur_->starts_with_tilde = true;
        }
        append(c);
        ++i_;
        return;
      default:
        append(c);
        ++i_;
    }
  }

  std::u32string s_;
  std::size_t i_ = 0;
  std::optional<ShellWord> cur_;
  ShellCommand cmd_;
  Pending pending_ = Pending::None;
  HereDocs heredocs_;
  std::vector<ShellCommand> out_;
};

std::size_t matching(const std::u32string& s, std::size_t i, char32_t open, char32_t close) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == U'\\') {
      ++i;
      continue;
    }
    if (s[i] == open) ++depth;
    else if (s[i] == close && --depth == 0) return i + 1;
  }
  return s.size();
}

}  // namespace

std::vector<ShellCommand> read_shell_commands(std::string_view text) { return ShellReader(text).run(); }

std::pair<std::u32string, std::size_t> expansion_extent(const std::u32string& s, std::size_t index) {
  std::size_t end = index + 1;
  if (s[index] == U'`') {
    while (end < s.size() && s[end] != U'`') end += s[end] == U'\\' ? 2 : 1;
    end = std::min(end + 1, s.size());
  } else if (index + 1 < s.size() && s[index + 1] == U'(') {
    end = matching(s, index + 1, U'(', U')');
  } else if (index + 1 < s.size() && s[index + 1] == U'{') {
    end = matching(s, index + 1, U'{', U'}');
  } else if (index + 1 < s.size() && (ascii_alpha(s[index + 1]) || s[index + 1] == U'_')) {
    while (end < s.size() && (ascii_alpha(s[end]) || ascii_digit(s[end]) || s[end] == U'_')) ++end;
  } else if (index + 1 < s.size() && (ascii_digit(s[index + 1]) || std::u32string_view(U"?$!#@*-").find(s[index + 1]) != std::u32string_view::npos)) {
    end = index + 2;
  }
  return {s.substr(index, end - index), end};
}

std::optional<std::pair<std::size_t, std::string>> command_word_find(const std::vector<ShellWord>& words) {
  static const std::vector<std::string_view> skipped = {"",     "!",     "{",     "}",    "do",      "if",
                                                        "then", "else",  "elif",  "time", "exec",    "nohup",
                                                        "while", "until", "command", "builtin"};
  auto base = [](const std::string& v) {
    auto slash = v.rfind('/');
    return slash == std::string::npos ? v : v.substr(slash + 1);
  };
  auto assignment = [](const std::string& v) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || ascii_digit(static_cast<unsigned char>(v[0]))) return false;
    return std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(eq),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& v = words[i].value;
    if (assignment(v)) continue;
    std::string b = base(v);
    if (std::find(skipped.begin(), skipped.end(), b) != skipped.end()) continue;
    if (b == "env" || b == "nice") {
      while (i + 1 < words.size()) {
        const std::string& w = words[i + 1].value;
        if (w == "-u" || w == "-n" || w == "-C" || w == "-S") i += 2;
        else if ((w.starts_with('-') && !w.empty()) || w.find('=') != std::string::npos) ++i;
        else break;
      }
      continue;
    }
    return std::pair{i, b};
  }
  return std::nullopt;
}

std::vector<std::string> split_command_segments(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  auto end_segment = [&] {
    std::string_view t = trim_white_space(current);
    if (!t.empty()) out.emplace_back(t);
    current.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A backslash keeps the next character from the shell, outside quotes and
    // inside double quotes alike: echo \'; rm x runs rm, so it splits there.
    if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
      current += c;
      current += line[++i];
    } else if (quote) {
      current += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      current += c;
      quote = c;
    } else if (c == '\n' || c == ';') {
      end_segment();
    } else if (c == '&' || c == '|') {
      end_segment();
      if (i + 1 < line.size() && line[i + 1] == c) ++i;
    } else {
      current += c;
    }
  }
  end_segment();
  return out;
}

}  // namespace tovrin::tools
