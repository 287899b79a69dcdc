// A task's start in its project folder, in its fixed order.
#include "cli/agent/start/open.hpp"

#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/runner/internet_state.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <sodium.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/held.hpp"
#include "cli/agent/memory/inbox.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/project/facts.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/project/git.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/agent/plugins/run.hpp"
#include "cli/agent/rules_files/rules_files.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/start/parts.hpp"
#include "cli/agent/start/trust.hpp"
#include "cli/agent/trust/mcp_file.hpp"
#include "cli/agent/trust/store.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

constexpr int kScratchTries = 16;

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) randombytes_buf(&value, sizeof value);
  return value;
}

void note(const EventSink& sink, std::string text) {
  if (sink) sink(events::Note{"info", std::move(text)});
}

// Steps 1 and 2: the canonical folder, or the refusal of a folder too wide.
Result<fs::path> usable_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path made = fs::canonical(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (!made.has_relative_path()) return fail("tovrin code won't work at the top of the disk; open a project folder");
  if (auto home = home_dir_canonical(); home && made == *home)
    return fail("tovrin code won't work in your home folder itself; open a project folder");
  return made;
}

// Step 6: the accepted added folders, once each, and the notes of the refused ones.
std::vector<std::string> check_added_folders(TurnState& state, const fs::path& project) {
  std::vector<std::string> refused;
  for (const std::string& typed : state.options.added_folders) {
    const std::string text = to_valid_utf8(typed);
    auto checked = read_rules_check_added_folder(text, project, state.options.home_folder);
    if (auto* why = std::get_if<std::string>(&checked)) {
      refused.push_back(fmt::format("{} wasn't added for this task: {}", text, *why));
      continue;
    }
    const fs::path& folder = std::get<fs::path>(checked);
    bool known = false;
    for (const fs::path& f : state.added_folders) known = known || f == folder;
    if (!known) state.added_folders.push_back(folder);
  }
  return refused;
}


// The first pinned entry of a kind, when the task may use the folder's own files.
std::optional<std::string> pinned_digest_of(const TurnState& state, TrustKind kind) {
  if (!state.project_trust) return std::nullopt;
  for (const TrustEntry& e : state.trust.entries)
    if (e.kind == kind && e.state == TrustState::pinned) return e.sha256;
  return std::nullopt;
}

// The task's MCP servers: yours and the project's, none started. The
// project's are used only when every file of the folder is pinned and theirs
// is the pinned one, and a server of theirs starts only while the yes holds
// for the file as it is then.
void mcp_servers_read(TurnState& state) {
  auto set = std::make_shared<mcp::McpClientSet>(
      mcp::mcp_config_read(state.folder, find_git_root(state.folder), state.options.home_folder));
  state.mcp_project = ProjectMcp{};
  if (const std::optional<mcp::McpProjectState>& read = set->project_file) {
    state.mcp_project.file = read->file;
    state.mcp_project.sha256 = read->sha256;
    state.mcp_project.pin = read->yes_file;
    state.mcp_project.servers = read->servers;
    state.mcp_project.allowed = read->approved;
  } else {
    // A file whose servers didn't read, or a task without a home folder: the
    // file and its digest still stand for the trust checks.
    state.mcp_project = project_mcp_read(find_project_mcp_json(state.folder, set->root), state.options.home_folder);
  }
  if (state.mcp_project.file) {
    const std::optional<std::string> pinned = pinned_digest_of(state, TrustKind::mcp);
    state.mcp_project.allowed = pinned && *pinned == state.mcp_project.sha256;
  }
  set->project_yes = state.mcp_project.allowed;
  if (state.options.home_folder) set->signins = state.options.signin_keeping;
  set->project_yes_now = [file = state.mcp_project.file, home = state.options.home_folder] {
    return project_mcp_read(file, home).allowed;
  };
  // With the trust answers of the folder kept, a project server's own files
  // must still be as the person saw them when they said yes.
  const std::optional<fs::path> store = trust_store_path(state.options.home_folder, state.folder);
  std::error_code ec;
  if (store && fs::is_regular_file(*store, ec)) {
    hooks::Hook::Folders folders{state.folder, tools::find_git_root(state.folder).value_or(state.folder),
                                 state.options.home_folder};
    set->scripts_check = [folders](const mcp::StdioTransport& t) -> std::optional<mcp::ScriptsHeld> {
      std::optional<hooks::UnpinnedScript> held = hooks::script_pins_check(folders, t.command, t.args);
      if (!held) return std::nullopt;
      return mcp::ScriptsHeld{hooks::trust_change_words(*held), held->problem == hooks::ScriptProblem::refused};
    };
  }
  for (const std::string& warning : set->warnings) note(state.event_sink, warning);
  state.mcp_clients = std::move(set);
}

// The hooks files and the MCP files. The project's hooks are used only when
// every file of the folder is pinned and theirs is the pinned one.
void read_hooks_and_mcp(TurnState& state) {
  state.hooks = hooks::read_hooks_files(state.folder, state.options.home_folder);
  if (state.hooks.project) {
    const std::optional<std::string> pinned = pinned_digest_of(state, TrustKind::hooks);
    state.hooks.project->trusted = pinned && *pinned == state.hooks.project->digest;
  }
  for (const std::string& warning : state.hooks.warnings) note(state.event_sink, warning);
  mcp_servers_read(state);
}

// The saved allow rules join the task's allowed rules, each once, in their order.
void saved_allows_take(TurnState& state, const permissions::PermissionsFile& saved) {
  std::vector<std::string>& allows = state.options.allow_rules;
  for (const std::string& text : saved.list(permissions::PermissionDecision::allow))
    if (std::find(allows.begin(), allows.end(), text) == allows.end()) allows.push_back(text);
}

// The project's memory notes, when the task keeps them: the store loaded, the
// notes other agents left waiting taken in as proposals, and one memories
// event listing those that wait for the person's yes. An unreadable store
// gives the note kept for its place among the start's notes, and the task
// goes on without notes, leaving the file as it is.
std::optional<std::string> memory_notes_open(TurnState& state) {
  auto store = memory::memory_notes_load(*state.options.memory_folder, state.folder, state.options.on_public_network);
  if (!store) return fmt::format("tovrin code's memories weren't read: {}", outside_line(store.error().text()));
  (void)memory::agent_notes_import(*store);
  std::vector<MemoryProposal> waiting;
  for (const memory::WaitingNote& w : memory::agent_notes_waiting(store->saved.notes))
    waiting.push_back(MemoryProposal{w.id, w.label, outside_line(w.text)});
  if (!waiting.empty() && state.event_sink) state.event_sink(events::Memory{std::move(waiting)});
  state.memory_notes = std::move(*store);
  return std::nullopt;
}

}  // namespace

void set_model_profile(TurnState& state) {
  const TaskOptions& o = state.options;
  const std::optional<std::string_view> family =
      o.family ? std::optional<std::string_view>(*o.family) : std::nullopt;
  state.profile = profile_fit_served_window(model_prompt_profile(state.model, family), o.served_window);
  state.patch_edits = o.patch_edits.value_or(state.profile.patch_edits);
  state.keep_thinking = state.profile.reasoning_back;
  state.tokens_factor = 1.0;
  state.profile_file = o.numbers_file;
  if (o.numbers_file)
    if (auto factor = profile_number_read(*o.numbers_file, state.model)) state.tokens_factor = *factor;
  state.window = state.profile.window;
  state.window_reserve = state.profile.reserve;
  // Fitted to a served window the answer limit is already the smaller; else a fixed limit holds.
  state.answer_tokens = o.served_window.value_or(0) != 0 ? state.profile.answer_limit
                                                         : state.profile.answer_cap.value_or(state.profile.answer_limit);
}

std::string task_id_new() { return fmt::format("{}-{:08x}", turn_now_ms(), random_u32()); }

Result<std::pair<std::string, fs::path>> scratch_folder_new() {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path temporary = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  fs::create_directories(temporary, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  for (int attempt = 0; attempt < kScratchTries; ++attempt) {
    std::string id = task_id_new();
    const fs::path folder = temporary / ("tovrin-rozadu-" + id);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(Error::from_errno(errno));
    }
    fs::path made = fs::canonical(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return std::pair{std::move(id), std::move(made)};
  }
  return fail(Error::from_errno(EEXIST));
}

void scratch_folder_drop(TurnState& state) {
  if (state.scratch_folder.empty()) return;
  std::error_code ec;
  fs::remove_all(state.scratch_folder, ec);
  state.scratch_folder.clear();
}

Result<TurnState> turn_open_project(const fs::path& folder, std::string model, TaskOptions options, EventSink sink) {
  const fs::path project = TOVRIN_TRY(usable_folder(folder));
  auto [id, scratch] = TOVRIN_TRY(scratch_folder_new());
  TurnState state(std::move(id), project, std::move(model), std::move(options), std::move(sink));
  state.scratch_folder = std::move(scratch);
  const std::vector<std::string> refused = check_added_folders(state, project);
  // The tools' workspace and the tool-call runner take the task's added folders
  // from its options: only the accepted ones stay there, as their canonical paths.
  state.options.added_folders.clear();
  for (const fs::path& f : state.added_folders) state.options.added_folders.push_back(f.native());
  state.facts = project_facts_read(project);
  for (const fs::path& f : state.added_folders) state.facts.added_folders.push_back(to_valid_utf8(f.native()));
  if (state.options.records_folder) {
    auto made = record_file_create(*state.options.records_folder, state.task_id, state.options.record_sealing);
    if (!made) {
      scratch_folder_drop(state);
      return std::unexpected(std::move(made).error());
    }
    state.record_file.emplace(std::move(*made));
  }
  set_model_profile(state);
  std::optional<std::string> no_checkpoints;
  if (state.options.home_folder) no_checkpoints = checkpoint_store_attach(state, *state.options.home_folder);
  state.run_files = permissions::run_files_snapshot_new(project);
  std::optional<std::string> permissions_unread;
  // The saved permissions are the person's, not the project's: a bare task has them too.
  ProjectTrust loaded = project_trust_load(project, state.options.home_folder, state.options.home_folder);
  permissions_unread = std::move(loaded.permissions_warning);
  if (loaded.permissions) saved_allows_take(state, *loaded.permissions);
  if (!state.options.bare) {
    state.trust = std::move(loaded.trust);
    state.project_trust = loaded.all_pinned;
    read_hooks_and_mcp(state);
    // The plugins are listed from the start (the trust question names those
    // that wait); their notes come with the first gathering of the parts.
    std::vector<std::pair<std::string, std::string>> plugin_notes;
    plugins::PluginExtras extras = plugins::plugins_load(state, plugin_notes, sprout::plugin_helper_kinds_count);
    state.hooks.plugins = std::move(extras.hooks);
    // A clash of names is told with the first gathering of the parts, which places them again.
    (void)plugins::plugin_servers_place(state, std::move(extras.servers));
    turn_trust_notify(state);
    rules_follow_trust(state);
  } else {
    state.mcp_clients = mcp::mcp_servers_empty();
  }
  // The project parts are gathered once now (skills, helper kinds, plugins'
  // parts, with their notes), so every host finds them before its first
  // message; each turn gathers them again. The start tells the skills' own
  // problems with its other notes, as a later gathering would; the first
  // turn's gathering is then the first one after the start, and keeps them
  // as told.
  state.project_parts_loaded = true;
  turn_load_project_parts(state);
  state.project_parts_loaded = false;
  std::optional<std::string> memories_unread;
  if (state.options.memory_folder) memories_unread = memory_notes_open(state);
  // The task's sites follow its allowed rules, the saved ones now among them.
  internet_state_refresh(state);
  const RulesText rules = turn_rules_take(state);
  // The notes gathered along the way, in their fixed order.
  if (rules.cut_note) note(state.event_sink, *rules.cut_note);
  if (no_checkpoints) note(state.event_sink, std::move(*no_checkpoints));
  if (permissions_unread) {
    note(state.event_sink, std::move(*permissions_unread));
    state.permissions_unread_told = true;
  }
  if (memories_unread) note(state.event_sink, std::move(*memories_unread));
  for (const std::string& text : rules.notes) note(state.event_sink, text);
  for (std::string& text : local_rules_tracked_notes(project)) note(state.event_sink, std::move(text));
  for (const std::string& text : refused) note(state.event_sink, text);
  for (const fs::path& f : state.added_folders) {
    const std::string& text = f.native();
    if (to_valid_utf8(text) == text) turn_record(state, "add_dir", json::Json{{"folder", text}});
  }
  // Go without a sandbox starts in ask, with the note that says why.
  turn_set_mode(state, state.options.mode);
  return state;
}

}  // namespace tovrin::agent
