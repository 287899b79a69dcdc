// The bodies of `tovrin ask` (one question) and `tovrin chat` in lines.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::ask {

/// One question; the answer as it comes, then its cost and receipt (or one JSON line).
Task<Status> ask_command_run(std::filesystem::path home, Ask ask, bool json);

/// A conversation of one question per line of standard input.
Task<Status> chat_lines_run(std::filesystem::path home, Chat chat, bool json);

}  // namespace tovrin::app::ask
