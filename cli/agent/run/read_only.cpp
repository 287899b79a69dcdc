// The reads-only test of a command line, segment by segment.
#include "cli/agent/run/read_only.hpp"

#include <algorithm>
#include <optional>
#include <cctype>
#include <utility>

#include "base/text.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::agent {
namespace {

bool read_only_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }


bool git_passes(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i].starts_with('-')) ++i;
  if (i == args.size() || args[i].empty()) return false;
  std::string_view sub = args[i];
  std::vector<std::string_view> after(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (sub == "log" || sub == "diff" || sub == "show") return !has_long_option(after, "--output");
  if (sub == "grep")
    return !has_long_option(after, "--open-files-in-pager") &&
           std::none_of(after.begin(), after.end(), [](std::string_view w) {
             return (w.size() >= 2 && w.starts_with("-O")) || short_cluster_holds(w, 'O', "ABCefm");
           });
  return sub == "blame" || sub == "status" || sub == "ls-files" || sub == "rev-parse";
}

// Skips to the end of an `s` or `y` part, honouring backslashes; false when it runs out.
std::size_t part_end(std::string_view s, std::size_t i, char delimiter) {
  while (i < s.size() && s[i] != delimiter) i += (s[i] == '\\') ? 2 : 1;
  return std::min(i, s.size());
}

// Past the white space (any, a no-break space too) and the `;`, `{` and `}` between commands.
std::size_t past_command_gap(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (s[i] == ';' || s[i] == '{' || s[i] == '}') {
      ++i;
      continue;
    }
    std::size_t next = i;
    if (!is_white_space(decode_utf8_at(s, next))) break;
    i = next;
  }
  return i;
}

bool sed_script_passes(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    i = past_command_gap(s, i);
    i = sed_address_end(s, i);
    if (i < s.size() && s[i] == ',') i = sed_address_end(s, i + 1);
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
    if (i >= s.size()) return true;
    char c = s[i++];
    if (std::string_view("#acirR").find(c) != std::string_view::npos) {
      while (i < s.size() && s[i] != '\n') i += (s[i] == '\\') ? 2 : 1;
    } else if (std::string_view(":btT").find(c) != std::string_view::npos) {
      while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
    } else if (std::string_view("=dDFgGhHnNpPxz;{}").find(c) != std::string_view::npos) {
    } else if (std::string_view("lLqQ").find(c) != std::string_view::npos) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == ' ' || s[i] == '\t')) ++i;
    } else if (c == 's' || c == 'y') {
      if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
      char d = s[i++];
      i = part_end(s, i, d);
      if (i < s.size()) i = part_end(s, i + 1, d);
      if (i < s.size()) ++i;
      std::size_t flags = i;
      while (i < s.size() && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
      std::string_view f = s.substr(flags, i - flags);
      if (c == 's' && f.find_first_of("we") != std::string_view::npos) return false;
    } else {
      return false;
    }
  }
}

bool unquoted_brace(std::string_view raw);

// Whether the shell may turn a word into file names that begin with "-": a glob
// (* ? [ outside quotes) whose first character is a dash or a glob character. A
// project may hold a file named like an option ("-delete", "--output=README.md"),
// and `find *` or `sort *.md` hands it to the program as that option. A glob
// after a plain beginning (src/*.c, ./*) names only files that don't.
bool glob_may_name_option(const tools::ShellWord& w) {
  return w.has_glob && !w.value.empty() && std::string_view("-*?[").find(w.value.front()) != std::string_view::npos;
}

// The first command's words as the shell hands them over, quotes removed (none
// for an empty segment), or nothing when a word after the program is one the
// shell expands ($IFS, a variable, braces, a glob that may name an option-named
// file): it may become an option or a script nobody can see here.
std::optional<std::vector<tools::ShellWord>> words_as_run(std::string_view segment) {
  std::vector<tools::ShellCommand> commands = tools::read_shell_commands(segment);
  if (commands.empty()) return std::vector<tools::ShellWord>{};
  std::vector<tools::ShellWord>& read = commands.front().words;
  if (!read.empty() && std::any_of(read.begin() + 1, read.end(), [](const tools::ShellWord& w) {
        return w.has_expansion || unquoted_brace(w.raw) || glob_may_name_option(w);
      }))
    return std::nullopt;
  return std::move(read);
}

// sed's words as the shell-line reader reads them, quotes removed. A word the
// shell expands ($IFS, a variable, braces) may become an option or a script
// nobody can see here (f${IFS}-i is an in-place edit), so it doesn't pass.
bool sed_passes(std::string_view segment) {
  const std::optional<std::vector<tools::ShellWord>> read = words_as_run(segment);
  if (!read) return false;
  if (read->empty()) return true;
  std::vector<std::string> words;
  for (const tools::ShellWord& w : *read) words.push_back(w.value);
  // A script from a word that holds a glob is the name of whatever file the
  // shell finds for it (s/a/b/* can become "s/a/b/w out"), not the text read here.
  bool glob_script = false;
  const auto next_word = [&](std::size_t& i, bool is_script) {
    if (i + 1 >= words.size()) return std::string();
    ++i;
    if (is_script) glob_script = glob_script || (*read)[i].has_glob;
    return words[i];
  };
  std::vector<std::string> scripts;
  std::vector<std::size_t> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-e") {
      scripts.push_back(next_word(i, true));
    } else if (w == "--") {
      for (std::size_t k = i + 1; k < words.size(); ++k) operands.push_back(k);
      break;
    } else if (w.starts_with("--")) {
      // sed takes a long option's beginning for the option (--in-pl is
      // --in-place, --expr=… an expression), and --line-length without "="
      // takes the next word as its value, as -l does.
      const std::size_t equals = w.find('=');
      if (long_option_named(w, "--file") || long_option_named(w, "--in-place")) return false;
      if (long_option_named(w, "--expression")) {
        if (equals != std::string::npos) glob_script = glob_script || (*read)[i].has_glob;
        scripts.push_back(equals != std::string::npos ? w.substr(equals + 1) : next_word(i, true));
      } else if (long_option_named(w, "--line-length") && equals == std::string::npos) {
        ++i;
      }
    } else if (w.starts_with('-') && w.size() > 1) {
      if (w.find_first_of("if", 1) != std::string::npos) return false;
      // Letters of options without a value, then at most one (e or l) whose
      // value is the rest of the word, or else the next word: -ne p, -nes/a/b/.
      const std::size_t valued = w.find_first_of("el", 1);
      if (valued != std::string::npos) {
        const bool is_script = w[valued] == 'e';
        if (is_script && valued + 1 < w.size()) glob_script = glob_script || (*read)[i].has_glob;
        std::string value = valued + 1 < w.size() ? w.substr(valued + 1) : next_word(i, is_script);
        if (is_script) scripts.push_back(std::move(value));
      }
    } else {
      operands.push_back(i);
    }
  }
  if (scripts.empty()) {
    if (operands.empty()) return true;
    glob_script = (*read)[operands.front()].has_glob;
    scripts.push_back(words[operands.front()]);
  }
  if (glob_script) return false;
  return std::all_of(scripts.begin(), scripts.end(), [](const std::string& s) { return sed_script_passes(s); });
}

// A date operand that sets the clock: MMDDhhmm[[CC]YY][.ss].
bool date_clock_operand(std::string_view w) {
  const std::size_t dot = w.find('.');
  const std::string_view digits = w.substr(0, dot);
  const auto all_digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(digits) || (digits.size() != 8 && digits.size() != 10 && digits.size() != 12)) return false;
  return dot == std::string_view::npos || (w.size() == dot + 3 && all_digits(w.substr(dot + 1)));
}

// The programs whose options decide: whether these words (the program's after it) only read.
bool options_pass(std::string_view program, const std::vector<std::string_view>& words) {
  std::vector<std::string_view> args(words.begin() + 1, words.end());
  if (program == "rg")
    return std::none_of(args.begin(), args.end(), [](std::string_view w) { return w == "--pre" || w.starts_with("--pre="); });
  // sort runs the program --compress-program names on its temporary files.
  if (program == "sort")
    return !has_short_option(args, 'o') && !has_long_option(args, "--output") &&
           !has_long_option(args, "--compress-program");
  if (program == "tree") return !has_short_option(args, 'o');
  if (program == "uniq") return uniq_operand_count(args) < 2;
  if (program == "file") return !has_short_option(args, 'C') && !has_long_option(args, "--compile");
  if (program == "date")
    return std::none_of(args.begin(), args.end(),
                        [](std::string_view w) {
                          return (w.size() >= 2 && w.starts_with("-s")) || short_cluster_holds(w, 's', "dfrI") ||
                                 date_clock_operand(w);
                        }) &&
           !has_long_option(args, "--set");
  if (program == "find") return !find_has_action(words);
  if (program == "git") return git_passes(args);
  return false;
}

// Whether a word as written holds a "{" outside quotes: the shell's brace
// expansion makes new words of it ({-delete,} is -delete).
bool unquoted_brace(std::string_view raw) {
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (quote == '"' && c == '\\') ++i;
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '{') {
      return true;
    }
  }
  return false;
}

// The same test on the words as the shell hands them to the program: quotes
// and backslashes gone, so "-delete" in quotes or -del''ete is the option it
// is to find; a word the shell expands ($IFS, a variable, braces, a glob that
// may name an option-named file) may become options nobody can see here, so it
// doesn't pass.
bool options_pass_as_run(std::string_view program, std::string_view segment) {
  const std::optional<std::vector<tools::ShellWord>> read = words_as_run(segment);
  if (!read) return false;
  if (read->empty()) return true;
  // A glob is as many operands as files match it, and any of their names: for
  // uniq two of them are an input and the output it writes over, and for date
  // a name of digits sets the clock.
  if ((program == "uniq" || program == "date") &&
      std::any_of(read->begin() + 1, read->end(), [](const tools::ShellWord& w) { return w.has_glob; }))
    return false;
  // Cut again at any white space, as the words as written were.
  std::vector<std::string_view> words;
  for (const tools::ShellWord& w : *read)
    for (std::string_view piece : split_white_space(w.value)) words.push_back(piece);
  if (words.empty()) return true;
  return options_pass(program, words);
}

bool segment_passes(std::string_view segment) {
  // Words end at any white space, a no-break or wide space too, so an option
  // written after one is seen as the word it is.
  std::vector<std::string_view> words = split_white_space(segment);
  if (words.empty()) return true;
  std::string_view program = words.front();
  static constexpr std::string_view kAlways[] = {"ls",   "wc",   "du",   "df",   "tr",   "nl",    "cat",
                                                 "pwd",  "cut",  "cmp",  "head", "tail", "grep",  "echo",
                                                 "stat", "diff", "true", "which", "dirname", "basename", "realpath"};
  if (std::find(std::begin(kAlways), std::end(kAlways), program) != std::end(kAlways)) return true;
  if (program == "sed") return sed_passes(segment);
  static constexpr std::string_view kByOptions[] = {"rg", "sort", "tree", "uniq", "file", "date", "find", "git"};
  if (std::find(std::begin(kByOptions), std::end(kByOptions), program) == std::end(kByOptions)) return false;
  return options_pass(program, words) && options_pass_as_run(program, segment);
}

}  // namespace

std::vector<std::string_view> split_blank(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && read_only_blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !read_only_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool commands_read_only(const std::vector<std::string>& segments) {
  return std::all_of(segments.begin(), segments.end(), [](const std::string& s) { return segment_passes(s); });
}

bool has_short_option(const std::vector<std::string_view>& words, char letter) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return w.size() >= 2 && w.starts_with('-') && !w.starts_with("--") && w.substr(1).find(letter) != std::string_view::npos;
  });
}

bool short_cluster_holds(std::string_view w, char letter, std::string_view valued) {
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (w[k] == letter) return true;
    if (valued.find(w[k]) != std::string_view::npos) return false;
  }
  return false;
}

bool long_option_named(std::string_view word, std::string_view option) {
  const std::string_view name = word.substr(0, word.find('='));
  return name.size() >= 3 && name.starts_with("--") && option.starts_with(name);
}

bool has_long_option(const std::vector<std::string_view>& words, std::string_view option) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return long_option_named(w, option); });
}

bool find_has_action(const std::vector<std::string_view>& words) {
  static constexpr std::string_view kActions[] = {"-exec",   "-execdir", "-ok",      "-okdir",  "-delete",
                                                  "-fls",    "-fprint",  "-fprint0", "-fprintf"};
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return std::find(std::begin(kActions), std::end(kActions), w) != std::end(kActions);
  });
}

std::size_t uniq_operand_count(const std::vector<std::string_view>& words) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "-f" || w == "-s" || w == "-w")
      ++i;
    else if (!(w.size() >= 2 && w.starts_with('-')))
      ++count;
  }
  return count;
}

std::size_t sed_address_end(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  if (i >= s.size()) return pos;
  auto digits = [&] {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  };
  char c = s[i];
  if (c == '+' || c == '~') {
    ++i;
    digits();
  } else if (c == '/') {
    i = part_end(s, i + 1, '/');
    if (i < s.size()) ++i;
  } else if (c == '$') {
    ++i;
  } else if (std::isdigit(static_cast<unsigned char>(c))) {
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
  } else if (c == '\\' && i + 1 < s.size()) {
    char d = s[i + 1];
    i = part_end(s, i + 2, d);
    if (i < s.size()) ++i;
  } else {
    return pos;
  }
  while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
  return i;
}

}  // namespace tovrin::agent
