// The bodies of `tovrin ask` (one question) and `tovrin chat` in lines.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/home/home_app.hpp"

namespace tovrin::app::ask {

/// One question; the answer as it comes, then its cost and receipt (or one JSON line).
Task<Status> ask_command(std::filesystem::path home, Ask ask, bool json);

/// A conversation of one question per line of standard input.
Task<Status> chat_lines_run(std::filesystem::path home, Chat chat, bool json);

/// Another place chosen for the chat's questions: `group`, or the public
/// network when none. `resolve` is asked with `args` set to that choice; when
/// it fails and a model was asked for, the model is taken out of `args` and
/// `resolve` asked once more, letting the place choose its own. When one
/// succeeds `args` keeps what resolved (the asked-for model stays forgotten);
/// when none does, `args` is put back as it was. Gives whether one succeeded.
/// Runs where its caller runs; `resolve` is awaited there.
Task<bool> chat_place_switch(TalkArgs& args, std::optional<std::string> group, std::function<Task<bool>()> resolve);

/// The history's sealing key made ready (a key that can't be had is said
/// then), and for `chat --continue N` the record file of the kept conversation
/// to go on with; none without N, and the words of a wrong N as the error.
Task<Result<std::optional<std::filesystem::path>>> chat_kept_find(std::filesystem::path home,
                                                                  std::optional<std::uint64_t> n);

/// The chat's question options as the home application starts with them.
struct ChatOptions {
  TalkArgs talk;      // the private group filled from the settings
  bool scrub = true;  // whether a kept conversation is scrubbed as it is loaded
};

/// The chat's question options read before anything else of the screen: the
/// private group filled from the settings, then the question settings, whose
/// cost cap, thinking level and group `launch` starts with. Their failure
/// (settings that can't be read, a word refused) is the command's.
Task<Result<ChatOptions>> chat_options_read(std::filesystem::path home, TalkArgs talk, home::HomeLaunch& launch);

/// The full-screen home application with its chat: the conversation worker
/// started (where questions go, one turn at a time), the application run on a
/// blocking thread, the worker stopped when it ends. `chat` is what
/// `chat_options_read` gave for `launch`.
Task<Result<home::HomeOutcome>> home_screens_run(std::filesystem::path home, ChatOptions chat, home::HomeLaunch launch);

}  // namespace tovrin::app::ask
