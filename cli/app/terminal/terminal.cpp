// Colours, notifications and the title, decided from the environment and the
// person's settings.
#include "cli/app/terminal/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/settings/settings.hpp"

namespace tovrin::app {
namespace {

bool valid_text(std::string_view text) { return to_valid_utf8(text) == text; }

}  // namespace

EnvReader process_env_reader() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !valid_text(v)) return std::nullopt;
    return std::string(v);
  };
}

std::string_view colours_word(ColourScheme scheme) {
  switch (scheme) {
    case ColourScheme::Night: return "night";
    case ColourScheme::Day: return "day";
    case ColourScheme::Terminal: return "terminal";
    case ColourScheme::Clock: break;
  }
  return "clock";
}

// The choice is the drawing layer's process-wide colours setting, which
// every full screen's theme reads.
void set_colours_choice(ColourScheme scheme) { tui::colours_setting_set(scheme); }

std::optional<ColourScheme> colours_choice() { return tui::colours_setting(); }

void view_colours_choice(const std::filesystem::path& home) {
  std::optional<std::string> word = process_env_reader()("TOVRIN_VIEW");
  if (!word) word = load_settings(home).view;
  if (!word) return;
  if (auto scheme = parse_colours_word(*word)) set_colours_choice(*scheme);
}

bool colours_allowed(bool plain, bool to_terminal) {
  if (plain || !to_terminal) return false;
  if (const char* term = std::getenv("TERM"); term && std::string_view(term) == "dumb") return false;
  const char* no_color = std::getenv("NO_COLOR");
  return !no_color || !*no_color;
}

NotifyStyle terminal_notify_style(const EnvReader& env) {
  if (auto v = env("TOVRIN_NOTIFY")) {
    std::string w = ascii_lower(trim_white_space(*v));
    if (w == "off") return NotifyStyle::Off;
    if (w == "osc9") return NotifyStyle::Osc9;
    if (w == "osc777") return NotifyStyle::Osc777;
  }
  if (auto p = env("TERM_PROGRAM"); p && (*p == "WezTerm" || *p == "ghostty" || *p == "WarpTerminal" || *p == "iTerm.app"))
    return NotifyStyle::Osc9;
  if (auto t = env("LC_TERMINAL"); t && *t == "iTerm2") return NotifyStyle::Osc9;
  if (env("KITTY_WINDOW_ID")) return NotifyStyle::Osc9;
  if (auto term = env("TERM")) {
    if (term->starts_with("xterm-kitty") || term->starts_with("xterm-ghostty")) return NotifyStyle::Osc9;
    if (term->starts_with("foot") || term->starts_with("rxvt-unicode")) return NotifyStyle::Osc777;
  }
  return NotifyStyle::Off;
}

TerminalSignals terminal_signals_from_env(const EnvReader& env) {
  TerminalSignals s;
  s.notify_style = terminal_notify_style(env);
  auto tmux = env("TMUX");
  s.in_tmux = tmux && !tmux->empty();
  if (auto title = env("TOVRIN_TITLE")) s.title_allowed = ascii_lower(trim_white_space(*title)) != "off";
  return s;
}

Result<std::string> ask_line_if_terminal(std::string_view prompt, std::string_view no_terminal) {
  if (::isatty(STDIN_FILENO) != 1) return fail(fmt::format("no terminal to ask in: {}", no_terminal));
  const std::string shown = "       " + std::string(prompt);
  if (std::fwrite(shown.data(), 1, shown.size(), stderr) != shown.size() || std::fflush(stderr) != 0)
    return fail(Error::from_errno(errno));
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0 || c == '\n') break;
    line += c;
  }
  return std::string(trim_white_space(line));
}

Result<std::optional<std::string>> read_stdin_line() {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&buffer, &capacity, stdin);
  const int saved = errno;
  std::optional<std::string> line;
  if (n > 0) line.emplace(buffer, static_cast<std::size_t>(n));
  std::free(buffer);
  if (n < 0) {
    if (std::ferror(stdin)) {
      std::clearerr(stdin);
      return fail(Error::from_errno(saved ? saved : EIO).context("reading standard input"));
    }
    return std::optional<std::string>();
  }
  if (line->ends_with('\n')) line->pop_back();
  return line;
}

Result<std::string> read_stdin_all() {
  std::string all;
  char chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, stdin);
    all.append(chunk, n);
    if (n == sizeof chunk) continue;
    if (std::ferror(stdin)) {
      const int saved = errno;
      std::clearerr(stdin);
      return fail(Error::from_errno(saved ? saved : EIO).context("reading standard input"));
    }
    return all;
  }
}

std::string stdout_text(std::string_view text, bool terminal) {
  return terminal ? json::escape_del_and_c1(text) : std::string(text);
}

void write_stdout(std::string_view text) {
  const std::string shown = stdout_text(text, ::isatty(STDOUT_FILENO) == 1);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tovrin::app
