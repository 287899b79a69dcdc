// The start every code session passes: the options that say how the agent
// works, where the model runs and which model it is, the place opened, and the
// records handed to the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/code/session_places.hpp"
#include "cli/agent/worktrees/worktrees.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {

/// The server options of the code command.
struct ServerOptions {
  std::optional<std::string> server;
  std::optional<std::string> key_env;
  std::optional<std::string> allow_server;
  std::optional<std::uint32_t> window;
  bool this_computer = false;
};

/// What the main task hands to the start.
struct CodeStartArgs {
  std::string mode = "ask";
  std::optional<std::string> think;
  std::optional<std::string> edit_format;
  std::optional<std::string> helpers;
  std::vector<std::string> add_dir;
  std::optional<std::string> model;
  ServerOptions server;
  std::optional<std::string> group;
  bool is_public = false;
  std::string relays = "tovrin";
  std::optional<std::string> resume;
  double budget = 5;
  double daily_limit = 50;
  bool no_scrub = false;
  bool memory = false;
  bool model_as_given = false;
  bool no_questions = false;
  std::optional<std::string> task;
  std::vector<std::string> allow;
  std::uint32_t max_steps = 60;
  std::optional<std::string> answer_schema;       // the loaded schema's compact JSON
  std::optional<std::string> answer_schema_name;  // its path as the person wrote it
  bool outline = true;
  bool bare = false, second_look = false, send_pictures = false, grow_skills = false, keep_drafts = false;
  bool watch = false;
  std::optional<std::string> goal;
  std::optional<std::string> worktree;  // "" for --worktree alone
};

enum class Mode : std::uint8_t { plan = 0, ask = 1, go = 2 };
enum class EditFormat : std::uint8_t { edit = 0, patch = 1, not_given = 2 };
enum class Helpers : std::uint8_t { off = 0, on = 1, not_given = 2 };

/// What a session starts from.
struct CodeOptions {
  Mode mode = Mode::ask;
  std::optional<std::string> thinking;
  EditFormat edit_format = EditFormat::not_given;
  Helpers helpers = Helpers::not_given;
  std::vector<std::filesystem::path> added_folders;
  std::filesystem::path sessions_folder, snapshots_folder, permissions_folder, counts_file, home;
  std::optional<std::filesystem::path> memory_folder;
  std::optional<std::string> model_family;
  std::string place_label;
  std::optional<std::string> provider_name;
  std::optional<std::uint32_t> window;
  std::uint64_t budget = 0;  // millionths of a credit
  bool is_public = false;
  bool language_servers = true;
  std::optional<std::uint8_t> summary_point;
  bool summary_reread = false;
  std::optional<std::filesystem::path> gh_program;
  bool sandbox_available = false;
  // Carried from the start arguments unchanged.
  std::vector<std::string> allow;
  std::uint32_t max_steps = 60;
  std::optional<std::string> answer_schema;
  std::optional<std::string> answer_schema_name;
  bool outline = true;
  bool bare = false, second_look = false, send_pictures = false, grow_skills = false, keep_drafts = false;
};

/// What the start gives every session.
struct CodeStart {
  Place place;
  CodeOptions options;
  std::shared_ptr<RozaduClient> model_client;
  std::shared_ptr<SessionPlaces> places;
  // The task's own worktree (`--worktree`), the process's current folder.
  std::optional<agent::Worktree> worktree;
};

/// The start arguments from the parsed command, the task and the front's switches.
CodeStartArgs code_start_args_build(const Code& code, std::optional<std::string> task, bool model_as_given,
                                    std::optional<std::string> group, bool json);

/// "plan" 0, "ask"/"ask-first" 1, "go"/"go-ahead" 2 (exactly as typed); go
/// only where commands can run in a sandbox (`sandbox_missing_reason`).
Result<Mode> mode_parse(std::string_view text);
Result<std::optional<std::string>> think_parse(const std::optional<std::string>& text);
/// The parsed edit format when it is edit or patch; else the error `message`.
Result<EditFormat> edit_format_or_error(std::optional<EditFormat> parsed, std::string_view message);
Result<EditFormat> edit_format_parse(const std::optional<std::string>& text);
Result<Helpers> helpers_parse(const std::optional<std::string>& text);
/// The text with "or choose a smaller model: /model lists them" replaced by the
/// advice for the command line.
std::string first_run_hint_text(std::string text);
/// A failure to open the first place, its words through first_run_hint_text.
Error first_run_hint_error(std::string text);
/// Whether commands can run in a sandbox here (checked once per process).
bool sandbox_available();
/// The first `gh` on PATH that is a regular file with an execute bit.
std::optional<std::filesystem::path> gh_on_path();

/// Runs the start: history key, the options, where the model runs (asking on
/// the very first start when allowed), the place opened and the model client.
/// Writes notes and questions to standard error. With --worktree the process
/// moves into the task's worktree first (and an empty one made for a start that
/// then fails is removed again). A start that fails once its places are made
/// closes them within `close_limit`, the caller's own limit for a session's end.
/// Runs on the main task.
Task<Result<CodeStart>> code_first_run(std::filesystem::path home, CodeStartArgs args, bool offer_local,
                                       std::chrono::milliseconds close_limit);

}  // namespace tovrin::app::code
