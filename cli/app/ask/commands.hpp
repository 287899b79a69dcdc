// The bodies of `tovrin ask` (one question) and `tovrin chat` in lines.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/home/home_app.hpp"

namespace tovrin::app::ask {

/// One question; the answer as it comes, then its cost and receipt (or one JSON line).
Task<Status> ask_command_run(std::filesystem::path home, Ask ask, bool json);

/// A conversation of one question per line of standard input.
Task<Status> chat_lines_run(std::filesystem::path home, Chat chat, bool json);

/// The full-screen home application with its chat: the conversation worker
/// started (where questions go, one turn at a time), the application run on a
/// blocking thread, the worker stopped when it ends. Settings that can't be
/// read fail before anything opens.
Task<Result<home::HomeOutcome>> home_screens_run(std::filesystem::path home, TalkArgs talk, home::HomeLaunch launch);

}  // namespace tovrin::app::ask
