// How Shift+Enter reaches tovrin code in the terminal doctor runs in: the
// terminal recognised from the environment, the person's binding read from that
// terminal's own settings where it can be (kitty, Ghostty, VS Code), and what
// the binding sends. Only reads; never changes a settings file.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::app::doctor {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCtrlJ =
    "Ctrl+J makes a new line in every terminal, and Alt+Enter does where Alt (on a Mac, Option) sends ESC";

// A variable that is set and not empty, as its bytes: a folder's name need not
// be UTF-8, and what a finding shows of it is made safe there.
std::optional<std::string> se_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A settings file's text: read only when it is a regular file (a named pipe
// there never holds doctor up) and valid UTF-8.
std::optional<std::string> se_read(const fs::path& p) {
  auto text = files::read_file(p, std::size_t{4} << 20);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> se_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool fed = end != std::string::npos;
    if (!fed) end = text.size();
    std::string line = text.substr(start, end - start);
    // A carriage return goes only before its line feed; a last line keeps its own.
    if (fed && line.ends_with('\r')) line.pop_back();
    out.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// A kitty.conf line's words: split at runs of any white space, Unicode's too.
std::vector<std::string> se_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : split_white_space(text)) out.emplace_back(word);
  return out;
}

struct SeBinding {
  ShiftEnterSends sends;
  fs::path file;
};

std::optional<SeBinding> se_kitty(const TerminalIdentity& id) {
  fs::path folder;
  if (id.kitty_config_directory) folder = *id.kitty_config_directory;
  else if (id.xdg_config_home) folder = fs::path(*id.xdg_config_home) / "kitty";
  else if (id.home) folder = *id.home / ".config" / "kitty";
  else return std::nullopt;
  const fs::path file = folder / "kitty.conf";
  auto text = se_read(file);
  if (!text) return std::nullopt;
  std::optional<SeBinding> found;
  for (const std::string& line : se_lines(*text)) {
    auto w = se_words(line);
    if (w.size() < 3 || w[0] != "map" || !is_shift_enter_key_name(w[1])) continue;
    ShiftEnterSends sends;
    if (w[2] == "send_key" && w.size() >= 4) {
      const std::string key = ascii_lower(w[3]);
      if (key == "enter" || key == "return") sends = {ShiftEnterSends::Kind::enter, ""};
      else if (key == "ctrl+j") sends = {ShiftEnterSends::Kind::new_line, "Ctrl+J"};
      else if (key == "alt+enter" || key == "alt+return") sends = {ShiftEnterSends::Kind::new_line, "Alt+Enter"};
      else sends = {ShiftEnterSends::Kind::other, w[3]};
    } else if (w[2] == "send_text" && w.size() >= 5) {
      std::string joined;
      for (std::size_t i = 4; i < w.size(); ++i) joined += (i > 4 ? " " : "") + w[i];
      sends = describe_sent_bytes(unescape_terminal_text(joined));
    } else {
      sends = {ShiftEnterSends::Kind::other, w[2]};
    }
    found = SeBinding{sends, file};
  }
  return found;
}

std::optional<SeBinding> se_ghostty(const TerminalIdentity& id) {
  std::vector<fs::path> files;
  if (id.xdg_config_home) files.push_back(fs::path(*id.xdg_config_home) / "ghostty" / "config");
  else if (id.home) files.push_back(*id.home / ".config" / "ghostty" / "config");
  if (id.home) files.push_back(*id.home / "Library" / "Application Support" / "com.mitchellh.ghostty" / "config");
  std::optional<SeBinding> found;
  for (const fs::path& file : files) {
    auto text = se_read(file);
    if (!text) continue;
    for (const std::string& raw : se_lines(*text)) {
      std::string_view line = trim_white_space(raw);
      if (!line.starts_with("keybind")) continue;
      std::string_view rest = trim_white_space(line.substr(7));
      if (!rest.starts_with('=')) continue;
      std::string_view value = trim_white_space(rest.substr(1));
      std::optional<std::string_view> action;
      for (std::size_t at = value.find('='); at != std::string_view::npos; at = value.find('=', at + 1))
        if (is_shift_enter_key_name(value.substr(0, at))) {
          action = trim_white_space(value.substr(at + 1));
          break;
        }
      if (!action) continue;
      ShiftEnterSends sends;
      if (action->starts_with("text:")) sends = describe_sent_bytes(unescape_terminal_text(action->substr(5)));
      else if (action->starts_with("csi:")) sends = describe_sent_bytes("\x1b[" + std::string(action->substr(4)));
      else if (action->starts_with("esc:")) sends = describe_sent_bytes("\x1b" + unescape_terminal_text(action->substr(4)));
      else if (*action == "unbind") sends = {ShiftEnterSends::Kind::enter, ""};
      else sends = {ShiftEnterSends::Kind::other, std::string(*action)};
      found = SeBinding{sends, file};
    }
  }
  return found;
}

// keybindings.json's comments and trailing commas taken out, for a strict reader.
std::string se_clean_jsonc(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      out += c;
    }
  }
  // A comma before nothing but white space and a closing bracket goes (outside strings).
  std::string cleaned;
  in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      cleaned += c;
      if (c == '\\' && i + 1 < out.size()) cleaned += out[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < out.size() && (out[j] == ' ' || out[j] == '\t' || out[j] == '\n' || out[j] == '\r')) ++j;
      if (j < out.size() && (out[j] == '}' || out[j] == ']')) continue;
    }
    cleaned += c;
  }
  return cleaned;
}

std::optional<SeBinding> se_vscode(const TerminalIdentity& id) {
  if (!id.home) return std::nullopt;
  const fs::path file = id.xdg_config_home ? fs::path(*id.xdg_config_home) / "Code" / "User" / "keybindings.json"
                                           : *id.home / ".config" / "Code" / "User" / "keybindings.json";
  auto text = se_read(file);
  if (!text) return std::nullopt;
  const std::optional<json::Json> read = json::parse_or_none(se_clean_jsonc(*text));
  if (!read || !read->is_array()) return std::nullopt;
  const json::Json& doc = *read;
  std::optional<SeBinding> found;
  for (const json::Json& e : doc) {
    if (!e.is_object()) continue;
    const auto key = e.find("key");
    const std::string key_text = key != e.end() && key->is_string() ? key->get<std::string>() : std::string();
    const auto command = e.find("command");
    if (!is_shift_enter_key_name(key_text) || command == e.end() || !command->is_string() ||
        command->get<std::string>() != "workbench.action.terminal.sendSequence")
      continue;
    std::string sent;
    if (const auto args = e.find("args"); args != e.end() && args->is_object())
      if (const auto t = args->find("text"); t != args->end() && t->is_string()) sent = t->get<std::string>();
    found = SeBinding{describe_sent_bytes(sent), file};
  }
  return found;
}

}  // namespace

TerminalIdentity terminal_identity() {
  TerminalIdentity id;
  id.term_program = se_env("TERM_PROGRAM");
  id.lc_terminal = se_env("LC_TERMINAL");
  id.term = se_env("TERM");
  if (auto home = se_env("HOME")) id.home = fs::path(*home);
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) id.home = fs::path(pw->pw_dir);
  id.xdg_config_home = se_env("XDG_CONFIG_HOME");
  id.kitty_config_directory = se_env("KITTY_CONFIG_DIRECTORY");
  id.kitty = se_env("KITTY_WINDOW_ID").has_value();
  id.windows_terminal = se_env("WT_SESSION").has_value();
  id.tmux = se_env("TMUX").has_value();
  return id;
}

bool is_shift_enter_key_name(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  if (const auto colon = t.rfind(':'); colon != std::string::npos) t = t.substr(colon + 1);
  return t == "shift+enter" || t == "enter+shift" || t == "shift+return" || t == "return+shift";
}

ShiftEnterSends describe_sent_bytes(std::string_view text) {
  using K = ShiftEnterSends::Kind;
  if (text == "\r") return {K::enter, ""};
  if (text == "\n") return {K::new_line, "a line feed, which tovrin code takes as Ctrl+J"};
  if (text == "\x1b\r" || text == "\x1b\n") return {K::new_line, "ESC and Enter, which tovrin code takes as Alt+Enter"};
  if (text == "\\\r" || text == "\\\n" || text == "\\\r\n")
    return {K::other,
            "a backslash and a line's end, as Claude Code's terminal setup writes it, which isn't a new line in "
            "tovrin code"};
  if (text == "\x1b[13;2u") return {K::new_line, "Shift+Enter apart from Enter (ESC [13;2u)"};
  return {K::other, quoted_word(text)};
}

std::string unescape_terminal_text(std::string_view text) {
  std::string out;
  auto hex_value = [](std::string_view digits) -> std::optional<std::uint32_t> {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + std::uint32_t(d);
    }
    return v;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[i + 1];
    if (e == '\\') out += '\\', ++i;
    else if (e == 'e') out += '\x1b', ++i;
    else if (e == 'n') out += '\n', ++i;
    else if (e == 'r') out += '\r', ++i;
    else if (e == 't') out += '\t', ++i;
    else if (e == 'u' || e == 'x') {
      // Up to four (two) characters, not bytes: a character of several bytes
      // is taken whole, and the text goes on after it.
      std::size_t end = i + 2;
      for (std::size_t n = 0; n < (e == 'u' ? 4u : 2u) && end < text.size(); ++n) decode_utf8_at(text, end);
      const auto v = hex_value(text.substr(i + 2, end - (i + 2)));
      if (v && (e == 'x' || *v <= 0x10FFFF) && !(*v >= 0xD800 && *v <= 0xDFFF)) append_utf8(out, char32_t(*v));
      i = end - 1;
    } else {
      out += '\\';
      out += e;
      ++i;
    }
  }
  return out;
}

Findings shift_enter_advice(const TerminalIdentity& id) {
  constexpr std::string_view area = "terminal";
  enum class T { terminal, iterm2, ghostty, kitty, wezterm, vscode, windows_terminal, unknown };
  T t = T::unknown;
  const std::string program = id.term_program.value_or("");
  if (program == "vscode") t = T::vscode;
  else if (program == "ghostty") t = T::ghostty;
  else if (program == "WezTerm") t = T::wezterm;
  else if (program == "iTerm.app") t = T::iterm2;
  else if (program == "Apple_Terminal") t = T::terminal;
  else if (id.lc_terminal == "iTerm2") t = T::iterm2;
  else if (id.kitty || (id.term && id.term->starts_with("xterm-kitty"))) t = T::kitty;
  else if (id.windows_terminal) t = T::windows_terminal;

  auto row = [&](std::string_view sentence, std::optional<std::string> detail = std::nullopt) {
    return tui::finding_note(area, fmt::format("Shift+Enter: {}; {}", sentence, kCtrlJ), std::move(detail));
  };
  Findings out;
  std::optional<SeBinding> binding;
  std::string name;
  if (t == T::kitty) binding = se_kitty(id), name = "kitty";
  else if (t == T::ghostty) binding = se_ghostty(id), name = "Ghostty";
  else if (t == T::vscode) binding = se_vscode(id), name = "VS Code's terminal";
  if (binding) {
    const std::string file = path_for_display(binding->file, id.home);
    if (binding->sends.kind == ShiftEnterSends::Kind::new_line)
      out.push_back(tui::finding_fine(area, fmt::format("Shift+Enter: your {} settings ({}) send {}, so it makes a new "
                                                        "line in tovrin code",
                                                        name, file, binding->sends.description)));
    else
      out.push_back(tui::finding_note(
          area, fmt::format("Shift+Enter: your {} settings ({}) send {} for it, so it doesn't make a new line in "
                            "tovrin code; {}",
                            name, file,
                            binding->sends.kind == ShiftEnterSends::Kind::enter ? std::string("Enter")
                                                                                : binding->sends.description,
                            kCtrlJ)));
  } else {
    switch (t) {
      case T::terminal:
        out.push_back(row("Terminal sends it as Enter unless a key mapping in its profile says otherwise, and tovrin "
                          "can't read Terminal's settings: as Enter, it sends your message",
                          "for Alt+Enter: Terminal, Settings, Profiles, Keyboard, Use Option as Meta Key"));
        break;
      case T::iterm2:
        out.push_back(row("iTerm2 sends it as Enter unless its profile reports modifiers as CSI u or maps the key, "
                          "and tovrin can't read iTerm2's settings: as Enter, it sends your message",
                          "iTerm2, Settings, Profiles, Keys: Report modifiers using CSI u makes Shift+Enter a new "
                          "line here; Left Option key Esc+ makes Alt+Enter one"));
        break;
      case T::ghostty:
      case T::kitty:
        out.push_back(row(fmt::format("{} reports Shift+Enter apart from Enter when tovrin code asks, so it makes a "
                                      "new line",
                                      name)));
        break;
      case T::wezterm:
        out.push_back(row("WezTerm sends it as Enter unless its config, a program tovrin doesn't run, says "
                          "otherwise: as Enter, it sends your message"));
        break;
      case T::vscode:
        out.push_back(row("VS Code's terminal sends it as Enter, and your keybindings.json binds it to nothing else: "
                          "it sends your message"));
        break;
      case T::windows_terminal:
        out.push_back(row("Windows Terminal sends it as Enter unless its settings, which tovrin can't read from "
                          "here, say otherwise: as Enter, it sends your message"));
        break;
      case T::unknown:
        out.push_back(tui::finding_note(
            area, fmt::format("Shift+Enter: this terminal doesn't say which it is{}, so what it sends for Shift+Enter "
                              "can't be known from inside; {}",
                              id.term ? fmt::format(" (TERM={})", *id.term) : std::string(), kCtrlJ)));
        break;
    }
  }
  // What the settings file, the folders and TERM put in the sentence is text
  // from outside: no control character of it reaches the terminal.
  for (tui::DoctorFinding& f : out) f.words = outside_line(f.words);
  if (id.tmux)
    out.push_back(tui::finding_note(area,
                                    "inside tmux, which passes Shift+Enter on apart from Enter only with its "
                                    "extended-keys on, and tovrin can't see the terminal around it",
                                    "set -s extended-keys on, in ~/.tmux.conf"));
  return out;
}

}  // namespace tovrin::app::doctor
