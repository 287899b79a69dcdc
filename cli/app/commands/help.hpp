// The help around the parser: per-word help of `code`, the `help` command and the
// glossary of `help words`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovrin::app {

/// For `tovrin code WORD ... --help` (or -h anywhere) with WORD one of connect,
/// disconnect, models, agents, tasks, import: that word's help text, without a
/// final newline. `args` are the process's arguments, the program's name first.
std::optional<std::string> code_word_help(const std::vector<std::string>& args);

/// The `help` command on its words: the glossary for `help words`, else the named
/// command's help exactly as its --help prints it (which ends the process there,
/// status 0; an unknown word ends it as a parse error, status 2).
Status help_command(const std::vector<std::string>& topic);

/// The glossary's lines, without line ends.
std::vector<std::string> glossary_text();

}  // namespace tovrin::app
