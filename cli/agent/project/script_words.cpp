// Expanding the words of a command as far as that can be done without running it.
#include "cli/agent/project/script_words.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

constexpr int kExpandDepth = 4;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

// The index of the ")" that closes the "(" just before `from`, nesting counted.
std::optional<std::size_t> closing_paren(std::string_view text, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    else if (text[i] == ')' && --depth == 0) return i;
  }
  return std::nullopt;
}

std::string folder_text(const fs::path& folder) { return folder.native(); }

// "${…}": the braced text `inner`, expanded or not known.
std::optional<std::string> braced_value(std::string_view inner, const fs::path& folder, const fs::path& top,
                                        int depth) {
  std::string_view name = inner;
  std::optional<std::string_view> fallback;
  if (std::size_t at = inner.find(":-"); at != std::string_view::npos) {
    name = inner.substr(0, at);
    fallback = inner.substr(at + 2);
  } else if (std::size_t dash = inner.find('-'); dash != std::string_view::npos && is_variable_name(inner.substr(0, dash))) {
    name = inner.substr(0, dash);
    fallback = inner.substr(dash + 1);
  }
  if (!is_variable_name(name)) return std::nullopt;
  if (std::optional<std::string> value = variable_value(name, folder); value && !value->empty()) return value;
  if (!fallback) return std::string();
  return expand_word(*fallback, folder, top, depth + 1);
}

}  // namespace

bool is_variable_name(std::string_view text) {
  if (text.empty() || ascii_digit(text.front())) return false;
  for (char c : text)
    if (!name_char(c)) return false;
  return true;
}

std::optional<std::string> variable_value(std::string_view name, const fs::path& folder) {
  if (name == "PWD" || name == "CLAUDE_PROJECT_DIR" || name == "TOVRIN_PROJECT_DIR") return folder_text(folder);
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

std::optional<std::string> known_substitution(std::string_view command, const fs::path& folder, const fs::path& top) {
  const std::vector<std::string_view> words = split_white_space(command);
  if (words.size() == 1 && words[0] == "pwd") return folder_text(folder);
  if (words.size() == 3 && words[0] == "git" && words[1] == "rev-parse" && words[2] == "--show-toplevel")
    return folder_text(top);
  return std::nullopt;
}

std::optional<std::string> expand_word(std::string_view text, const fs::path& folder, const fs::path& top, int depth) {
  if (depth >= kExpandDepth) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      const std::size_t end = text.find('`', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::optional<std::string> value = known_substitution(text.substr(i + 1, end - i - 1), folder, top);
      if (!value) return std::nullopt;
      out += *value;
      i = end + 1;
      continue;
    }
    if (c != '$' || i + 1 == text.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = text[i + 1];
    if (next == '{') {
      const std::size_t end = text.find('}', i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      std::optional<std::string> value = braced_value(text.substr(i + 2, end - i - 2), folder, top, depth);
      if (!value) return std::nullopt;
      out += *value;
      i = end + 1;
    } else if (next == '(') {
      const std::optional<std::size_t> end = closing_paren(text, i + 2);
      if (!end) return std::nullopt;
      std::optional<std::string> value = known_substitution(text.substr(i + 2, *end - i - 2), folder, top);
      if (!value) return std::nullopt;
      out += *value;
      i = *end + 1;
    } else if (ascii_letter(next) || next == '_') {
      std::size_t end = i + 1;
      while (end < text.size() && name_char(text[end])) ++end;
      if (std::optional<std::string> value = variable_value(text.substr(i + 1, end - i - 1), folder)) out += *value;
      i = end;
    } else if (ascii_digit(next) || std::string_view("@*#?$!-").find(next) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> resolve_script_word(const ShellWord& word, const fs::path& folder, const fs::path& top) {
  std::string text = word.value;
  if (word.starts_with_tilde) {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    const std::string home_text(home);
    if (to_valid_utf8(home_text) != home_text) return std::nullopt;
    if (text == "~") text = home_text;
    else if (text.starts_with("~/")) text = home_text + "/" + text.substr(2);
    else return std::nullopt;  // another person's home
  }
  // Quoted text is expanded too: handed to bash -c or sh -c, the inner shell expands it.
  return expand_word(text, folder, top, 0);
}

std::string url_host(std::string_view address) {
  if (std::size_t scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  if (std::size_t at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  return std::string(address);
}

}  // namespace tovrin::tools
