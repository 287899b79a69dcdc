// Small readers and texts shared by the settings' users: model short names,
// the statusline check, the language-server and thinking-line texts and the
// private-group check.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/model_name.hpp"

namespace tovrin::app {

/// A model's id in short, for the settings' users as for the screens below them.
using ::tovrin::short_model_name;

/// The statusline value trimmed, or the refusal for an empty one, one with a
/// line break, or one over 2,000 characters. Pure.
Result<std::string> statusline_setting_check(std::string_view value);

/// What the language-servers setting means here, naming the servers found on
/// PATH when they are on. Reads PATH.
std::string lsp_after_edit_setting_text(bool off);

/// What the thinking-line setting means, on or off: /config's row and tovrin
/// config's line alike. Pure.
std::string_view thinking_line_setting_text(bool off);

}  // namespace tovrin::app
