// `tovrin code agents`: the person's helper kinds without the screen: list,
// show NAME, new and remove NAME.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::code {

/// What the command reads besides its record: the folder it runs in, the home
/// folder, the person's yes (none: no one can be asked), standard input's text
/// or why it couldn't be read (for --instructions-file -) and where its lines go.
struct AgentsCommandIo {
  std::filesystem::path folder;
  std::filesystem::path home;
  std::function<std::optional<bool>(std::string_view)> ask;
  std::function<Result<std::string>()> read_stdin;
  std::function<void(std::string_view)> print;
};

/// The body of `tovrin code agents`. Blocking: run it off the async threads.
Status agents_command(const Code& code, bool json, const AgentsCommandIo& io);

/// The same with the terminal's standard streams and the current folder, on the blocking pool.
Task<Status> agents_command_run(std::filesystem::path home, Code code, bool json);

/// A path as the person reads it: relative to `folder` inside it, else as
/// `path_for_display` shows it.
std::string agent_path_shown(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tovrin::app::code
