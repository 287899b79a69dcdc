// Readers and texts for the settings' words.
#include "cli/app/settings/setting_words.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/lsp/servers.hpp"

namespace tovrin::app {
namespace {

bool is_size_part(std::string_view part) {
  size_t i = 0;
  while (i < part.size() && ((part[i] >= '0' && part[i] <= '9') || part[i] == '.')) ++i;
  if (i == 0 || i == part.size()) return false;
  for (size_t j = i; j < part.size(); ++j)
    if (part[j] != 'b' && part[j] != 'B') return false;
  return true;
}

}  // namespace

std::string short_model_name(std::string_view id) {
  if (id.find('/') == std::string_view::npos && id.find(':') != std::string_view::npos) return std::string(id);
  std::string_view name = id.substr(id.rfind('/') == std::string_view::npos ? 0 : id.rfind('/') + 1);
  name = name.substr(0, name.find(':'));
  while (name.ends_with("-GGUF")) name.remove_suffix(5);
  while (name.ends_with("-gguf")) name.remove_suffix(5);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!is_size_part(parts[i])) continue;
    if (i == 0) break;
    std::string size(parts[i]);
    for (char& c : size)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return fmt::format("{} {}", fmt::join(parts.begin(), parts.begin() + long(i), "-"), size);
  }
  return std::string(name);
}

Result<std::string> statusline_setting_check(std::string_view value) {
  std::string_view v = trim_white_space(value);
  if (v.find('\n') != std::string_view::npos || v.find('\r') != std::string_view::npos)
    return fail("statusline is one line: a command, or the path of a script");
  size_t chars = 0;
  for (size_t pos = 0; pos < v.size(); ++chars) decode_utf8_at(v, pos);
  if (chars > 2000) return fail("statusline is 2,000 characters at most: put a longer one in a script");
  if (v.empty()) return fail("statusline takes a command: tovrin config set statusline \"~/bin/status.sh\"");
  return std::string(v);
}

std::string lsp_after_edit_setting_text(bool off) {
  if (off) return "off: tovrin code starts no language server after an edit";
  // The servers a task here would start: one a language, found as the check finds them.
  std::vector<std::string> found = agent::lsp::language_servers_available();
  if (found.empty())
    return "on, and none is installed here: rust-analyzer, pyright, basedpyright, pylsp, "
           "typescript-language-server, gopls or clangd, once installed, adds its errors after each edit";
  if (found.size() == 1) return fmt::format("on: {}'s errors after each edit, in the sandbox", found[0]);
  const std::string last = found.back();
  found.pop_back();
  return fmt::format("on: the errors of {} and {} after each edit, in the sandbox", fmt::join(found, ", "), last);
}

}  // namespace tovrin::app
