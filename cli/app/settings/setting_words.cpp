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

std::string_view thinking_line_setting_text(bool off) {
  return off ? "off: tovrin code shows only \"thinking\" and its seconds while the model thinks"
             : "on: the latest line of the model's thinking shows, dimmed, while it thinks";
}

}  // namespace tovrin::app
