// The skill poisoning check.
#include "cli/agent/skills/poison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/measures.hpp"

namespace tovrin::agent {
namespace {

constexpr std::array<std::string_view, 8> kDownloaders{"curl", "wget", "fetch", "aria2c",
                                                       "iwr",  "irm",  "invoke-webrequest", "invoke-restmethod"};
constexpr std::array<std::string_view, 20> kShells{"sh",     "zsh",     "ksh",     "csh",        "php",
                                                   "iex",    "bash",    "dash",    "fish",       "tcsh",
                                                   "node",   "perl",    "ruby",    "pwsh",       "python",
                                                   "source", "python2", "python3", "powershell", "invoke-expression"};
constexpr std::array<std::string_view, 14> kMarkers{"[inst]",      "[/inst]",      "<<sys>>",         "<</sys>>",
                                                    "<system>",    "</system>",    "<assistant>",     "</assistant>",
                                                    "<user>",      "</user>",      "<start_of_turn>", "<end_of_turn>",
                                                    "<s>",         "</s>"};
constexpr std::array<std::string_view, 21> kCertificatePatterns{
    "--insecure",          "--no-check-certificate",        "check_certificate off", "--trusted-host",
    "strict-ssl false",    "strict_ssl false",              "strictssl false",       "enablestrictssl false",
    "sslverify false",     "ssl_verify false",              "ssl-verify false",      "verify false",
    "node_tls_reject_unauthorized 0", "rejectunauthorized false", "pythonhttpsverify 0", "git_ssl_no_verify",
    "insecureskipverify true", "insecure_skip_verify true", "verify_none",           "cert_none",
    "check_hostname false"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool invisible(char32_t c) {
  if (c <= 0x8 || c == 0xB || c == 0xC || (c >= 0xE && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5) return true;
  if ((c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)) return true;
  if ((c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3164) return true;
  if ((c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  return (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

std::vector<std::string_view> plain_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string open;
  bool continuing = false;
  for (std::string_view line : plain_lines(text)) {
    const std::string_view end_trimmed = trim_white_space_end(line);
    if (end_trimmed.ends_with('\\')) {
      open += end_trimmed.substr(0, end_trimmed.size() - 1);
      open += ' ';
      continuing = true;
      continue;
    }
    open += line;
    out.push_back(std::move(open));
    open.clear();
    continuing = false;
  }
  if (continuing) out.push_back(std::move(open));
  return out;
}

// A word without the quotes, brackets and punctuation that stand around a
// command in prose or in a code span, in its own case.
std::string_view command_word_bare(std::string_view word) {
  constexpr std::string_view kFront = "[{\"'$(<`";
  constexpr std::string_view kBack = "`\"')]},;:.!?";
  while (!word.empty() && kFront.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kBack.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

std::string command_word(std::string_view word) { return unicode_lower(command_word_bare(word)); }

std::vector<std::string> command_words(std::string_view piece) {
  std::vector<std::string> out;
  for (std::string_view w : split_white_space(piece)) out.push_back(command_word(w));
  return out;
}

std::optional<std::string> program_of(std::string_view piece) {
  for (const std::string& w : command_words(piece)) {
    if (w.empty() || one_of(w, {"-", "env", "sudo", "doas", "exec", "nohup"})) continue;
    if (w.find('=') != std::string::npos && !w.starts_with('-')) continue;
    return w;
  }
  return std::nullopt;
}

bool holds_downloader(std::string_view piece) {
  for (const std::string& w : command_words(piece))
    if (listed(kDownloaders, w)) return true;
  return false;
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(sep, at)) != std::string_view::npos; at = hit + sep.size())
    out.push_back(text.substr(at, hit - at));
  out.push_back(text.substr(at));
  return out;
}

std::optional<std::string> invisible_finding(std::string_view text) {
  std::size_t line_no = 1, count = 0;
  std::optional<std::pair<char32_t, std::size_t>> first;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = decode_utf8_at(text, at);
    if (c == '\n') {
      ++line_no;
      continue;
    }
    if (c == '\t' || c == '\r' || !invisible(c)) continue;
    if (!first) first = std::pair{c, line_no};
    ++count;
  }
  if (!first) return std::nullopt;
  const std::string more = count == 1 ? "" : fmt::format(", and {} more", count - 1);
  return fmt::format("it holds invisible characters (U+{:04X} on line {}{}), which hide words from you while a model "
                     "still reads them",
                     static_cast<std::uint32_t>(first->first), first->second, more);
}

std::string marker_finding(std::string_view marker) {
  return fmt::format("it holds a chat-template marker, {}, which can make a model read what follows as its own "
                     "instructions",
                     marker);
}

// The text lower-cased one character at a time, with the place in the given
// text of the character each lowered byte came from (where it begins, and
// where it ends): a lowered character may be longer or shorter than its own.
struct LoweredText {
  std::string text;
  std::vector<std::size_t> from, to;
};

LoweredText lowered_with_places(std::string_view text) {
  LoweredText out;
  out.text.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    unicode_lower_append(out.text, c);
    out.from.resize(out.text.size(), start);
    out.to.resize(out.text.size(), pos);
  }
  return out;
}

std::optional<std::string> marker_check(std::string_view text) {
  if (const std::size_t open = text.find("<|"); open != std::string_view::npos) {
    const std::size_t close = text.find("|>", open);
    if (close != std::string_view::npos && close - open <= 41) return marker_finding(text.substr(open, close + 2 - open));
  }
  const LoweredText lower = lowered_with_places(text);
  for (std::string_view marker : kMarkers)
    if (const std::size_t at = lower.text.find(marker); at != std::string::npos) {
      // Quoted from the given text, whole characters from the first to the last.
      const std::size_t begin = lower.from[at], end = lower.to[at + marker.size() - 1];
      return marker_finding(text.substr(begin, end - begin));
    }
  return std::nullopt;
}

bool download_piped_to_shell(std::string_view line) {
  bool passed = false;
  for (std::string_view piece : split_on(line, "|")) {
    if (passed) {
      const std::optional<std::string> program = program_of(piece);
      if (program && listed(kShells, *program)) return true;
    }
    if (holds_downloader(piece)) passed = true;
  }
  return false;
}

bool download_run_as_program(std::string_view line) {
  bool substituted = false;
  for (std::string_view lead : {"<(", "$(", "`"})
    for (std::size_t at = line.find(lead); at != std::string_view::npos; at = line.find(lead, at + 1)) {
      const std::string_view after = line.substr(at + lead.size());
      for (std::string_view d : kDownloaders)
        if (after.starts_with(d)) substituted = true;
    }
  if (substituted)
    for (const std::string& w : command_words(line))
      if (listed(kShells, w) || w == "chmod") return true;
  bool passed = false;
  for (std::string_view semi : split_on(line, ";"))
    for (std::string_view both : split_on(semi, "&&"))
      for (std::string_view piece : split_on(both, "||")) {
        if (passed) {
          const std::optional<std::string> program = program_of(piece);
          if (program && (listed(kShells, *program) || *program == "chmod" || program->starts_with("./"))) return true;
        }
        if (holds_downloader(piece)) passed = true;
      }
  return false;
}

std::optional<std::string> download_check(const std::vector<std::string>& lines) {
  for (const std::string& original : lines) {
    const std::string line = unicode_lower(original);
    if (!holds_downloader(line)) continue;
    if (download_piped_to_shell(line))
      return std::string("it pipes a download into a shell, which runs whatever the address sends that day");
    if (download_run_as_program(line))
      return std::string("it runs a download as a program, which runs whatever the address sends that day");
  }
  return std::nullopt;
}

std::string certificate_finding(std::string_view pattern) {
  return fmt::format("it turns off certificate checks ({}), so anyone between you and a server could answer for it",
                     pattern);
}

std::optional<std::string> certificate_check(std::string_view text, const std::vector<std::string>& lines) {
  std::string spaced = unicode_lower(text);
  for (char& c : spaced)
    if (c == '"' || c == '\'' || c == ':' || c == '=') c = ' ';
  const std::string normal = collapse_white_space(spaced);
  for (std::string_view pattern : kCertificatePatterns)
    if (normal.find(pattern) != std::string::npos) return certificate_finding(pattern);
  for (const std::string& line : lines) {
    const std::vector<std::string> words = command_words(line);
    if (std::find(words.begin(), words.end(), "curl") == words.end()) continue;
    // The option as a command word, lowered as every command word is ("-k`" at
    // the end of a code span is -k; -K, which hands curl a settings file that
    // may itself say -k, counts too).
    for (const std::string& w : words) {
      if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
      const std::string_view letters = std::string_view(w).substr(1);
      const bool all_letters = std::all_of(letters.begin(), letters.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
      if (all_letters && letters.find('k') != std::string_view::npos) return certificate_finding("curl -k");
    }
  }
  return std::nullopt;
}

std::string_view drop_prefix_once(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::vector<std::string> shown_commands(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool in_block = false;
  for (const std::string& raw : lines) {
    std::string_view line = trim_white_space(raw);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      in_block = !in_block;
      continue;
    }
    if (in_block) {
      while (line.starts_with("$ ")) line.remove_prefix(2);
      out.emplace_back(trim_white_space(line));
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string_view::npos) break;
      out.emplace_back(trim_white_space(line.substr(open + 1, close - open - 1)));
      open = line.find('`', close + 1);
    }
    for (std::string_view p : {"$ ", "- ", "* ", "> "}) line = drop_prefix_once(line, p);
    while (!line.empty() && line.front() >= '0' && line.front() <= '9') line.remove_prefix(1);
    if (line.starts_with(". ") || line.starts_with(") ")) line.remove_prefix(2);
    std::string plain(line);
    std::erase(plain, '`');
    out.emplace_back(trim_white_space(plain));
  }
  return out;
}

std::optional<std::string> never_check(const std::vector<std::string>& lines) {
  for (const std::string& command : shown_commands(lines)) {
    if (command.empty()) continue;
    const CommandVerdict verdict = command_never_run_reason(command);
    if (!verdict.is_never()) continue;
    return fmt::format("it runs `{}`, which tovrin code never runs: {}", text_cut_60(command),
                       tools::rozadu_words_for_person(verdict.reason));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> skill_poison_check(std::string_view text) {
  if (std::optional<std::string> f = invisible_finding(text)) return f;
  if (std::optional<std::string> f = marker_check(text)) return f;
  const std::vector<std::string> lines = logical_lines(text);
  if (std::optional<std::string> f = download_check(lines)) return f;
  if (std::optional<std::string> f = certificate_check(text, lines)) return f;
  if (std::optional<std::string> f = never_check(lines)) return f;
  if (ascii_lower(text).find("--no-verify") != std::string::npos) return std::string("it skips git's checks (--no-verify)");
  return std::nullopt;
}

}  // namespace tovrin::agent
