// The hooks' part of a task's state: the hooks read at task start and what the
// runner keeps beside them; and the hook events the turn itself starts (a
// turn's start, before and after a summary). cli/agent/hooks reads and runs the
// hooks and defines these events (hooks.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/plugins_part.hpp"

namespace tovrin::agent {
struct TurnState;
}

namespace tovrin::agent::hooks {

/// One hook as the task keeps it.
struct Hook {
  std::string event;                   // one of the 13 event names
  std::optional<std::string> matcher;  // as written in its group
  std::string command;                 // as written, not trimmed
  std::chrono::nanoseconds timeout{};
  bool yours = true;  // false: from the project's hooks file
  // A project hook's folders: the task's folder, its repository root, the
  // program's home folder (absent without one). None for the person's hooks.
  struct Folders {
    std::filesystem::path folder;
    std::filesystem::path git_root;
    std::optional<std::filesystem::path> home;
    bool operator==(const Folders&) const = default;
  };
  std::optional<Folders> folders;
  // A plugin's hook: its plugin, that plugin's folder and its files as the
  // person's yes pinned them. None for the person's and the project's hooks.
  struct Plugin {
    std::string name;
    std::filesystem::path folder;
    std::vector<FilePin> pins;
    bool operator==(const Plugin&) const = default;
  };
  std::optional<Plugin> plugin;
  bool operator==(const Hook&) const = default;
};

/// The project's own hooks file, when it could be read and parsed.
struct ProjectHooks {
  std::string digest;  // SHA-256 of the file's bytes, 64 lowercase hex digits
  std::vector<Hook> hooks;
  bool trusted = false;  // a trust pin exists and matches the digest
  bool changed = false;  // a trust pin exists and differs
};

/// The task's hooks, read once at task start, with the running state the
/// runner keeps beside them.
struct HooksSettings {
  std::vector<Hook> yours;
  std::optional<ProjectHooks> project;
  std::optional<std::filesystem::path> pin_path;
  std::vector<std::string> warnings;  // for the person, told at task start
  std::vector<Hook> plugins;
  std::set<std::string> held_hook_keys;  // holds already told in this task
  // Every file of a plugin's folder pinned now, or none when it can't be read
  // (blocking). None: a plugin's hooks can't be checked, so they don't run.
  std::function<std::optional<std::vector<FilePin>>(const std::filesystem::path&)> plugin_pins_now;
};

/// What the hooks at the start of a turn decided.
struct TurnStartHooks {
  std::optional<TaskOutcome> end;  // stopped or refused: the message goes nowhere
  std::string model_text;          // "\n\n(From the person's hooks:)\n…" to send with the message, or empty
};

/// At the start of every turn, before the first step: SessionStart once per
/// task ("startup", or "resume" when the task holds earlier messages of the
/// person), then UserPromptSubmit with `message` as "prompt". A stop ends the
/// turn stopped, a block of the message ends it refused with an error note.
Task<TurnStartHooks> hook_turn_start(TurnState& state, std::string_view message);

/// What the PreCompact hooks decided.
enum class PreCompactVerdict : std::uint8_t { summarise, not_now, stopped };

/// PreCompact, before a summary: `manual` when the person asked for it, with
/// their words (trimmed; blank counts as none). A stop leaves the pending hook
/// stop set; a block is told, and no summary is made this time.
Task<PreCompactVerdict> hook_pre_compact(TurnState& state, bool manual, std::optional<std::string> words);

/// PostCompact, after the summary was put in place; true when a hook asked to
/// stop the task (the pending hook stop is set).
Task<bool> hook_post_compact(TurnState& state, bool manual, std::string summary);

/// The idle prompt, when the task has finished its answer and waits for the
/// person: writes a "hook" record for each chosen hook not held back and starts
/// their run on its own. The run is owned by the runtime, not by the task: it
/// ends after its last hook, each bounded by its time limit.
Task<void> hook_idle_prompt(TurnState& state);

}  // namespace tovrin::agent::hooks
