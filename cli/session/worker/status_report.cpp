// /status, /report's check of the ledger, the tree in words and the look for
// an unknown command, as the worker answers them.
#include "cli/session/worker/status_report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/mcp/offers.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/session/plugin_lists.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/session/worker/session_commands.hpp"
#include "cli/session/worker/skills_commands.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/session/worker/trust.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"
#include "cli/tui/tree/project_tree.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace worker_events;

std::vector<std::string> json_texts(const json::Json& j, std::string_view key) {
  std::vector<std::string> out;
  const json::Json* list = json::member_at(j, key);
  if (!list || !list->is_array()) return out;
  for (const json::Json& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The folder's saved permission file as JSON, or none when it has no file.
Result<std::optional<json::Json>> saved_permissions_file(const std::filesystem::path& permissions_folder,
                                                         const std::filesystem::path& folder) {
  auto key = agent::folder_key_hex16(folder);
  if (!key) return std::unexpected(std::move(key).error());
  const std::filesystem::path path = permissions_folder / (*key + ".json");
  auto text = files::read_file_if_exists(path);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<json::Json>{};
  Result<json::Json> j = json::parse_strict(**text);
  if (!j) return fail(std::move(j).error().context(to_valid_utf8(path.native()) + " isn't readable"));
  if (!j->is_object()) return fail(to_valid_utf8(path.native()) + " isn't readable");
  return std::optional<json::Json>(std::move(*j));
}

// The task's MCP servers as the card lists them: the running ones with their
// tools. A server that isn't running starts when first used.
std::vector<StatusMcpServer> status_mcp_servers(const agent::TurnState& task) {
  std::vector<StatusMcpServer> out;
  if (!task.mcp_clients) return out;
  for (const agent::mcp::OfferedServer& s : agent::mcp::mcp_offers_catalog(*task.mcp_clients).servers) {
    StatusMcpServer row{s.name, s.live, 0};
    if (auto at = task.mcp_clients->states.find(s.name); at != task.mcp_clients->states.end())
      if (const auto* live = std::get_if<agent::mcp::McpLive>(&at->second); live && live->connection)
        row.tools = live->connection->tools.size();
    out.push_back(std::move(row));
  }
  return out;
}

std::string tree_list_words(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  if (names.size() <= 6) return fmt::format("{}", fmt::join(names, ", "));
  return fmt::format("{} and {} more", fmt::join(names.begin(), names.begin() + 6, ", "), names.size() - 6);
}

std::string tree_task_words(const TaskTree& t) {
  std::vector<std::string> parts;
  parts.push_back(count_words(t.steps.size(), "step", "steps"));
  parts.push_back(count_words(t.messages.size(), "message of yours", "messages of yours"));
  if (!t.helpers.empty()) parts.push_back(count_words(t.helpers.size(), "helper", "helpers"));
  parts.push_back(t.changed.empty() ? std::string("no files changed") : "changed " + tree_list_words(t.changed));
  if (t.outcome) parts.push_back(*t.outcome);
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

// A command line's first word: up to the first white space of any kind (a
// tab, a line end, a no-break or other Unicode space), after leading ones.
std::string_view extension_line_word(std::string_view line) {
  line = trim_white_space(line);
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t here = at;
    if (is_white_space(decode_utf8_at(line, at))) return line.substr(0, here);
  }
  return line;
}

// A line whose word names a skill of the task that is set aside now.
bool task_names_set_aside_skill(const agent::TurnState& task, std::string_view line) {
  std::string_view word = extension_line_word(line);
  while (word.starts_with('/')) word.remove_prefix(1);
  const auto named = [word](const agent::Skill& s) { return s.name == word; };
  return std::none_of(task.skills.begin(), task.skills.end(), named) &&
         std::any_of(task.skills_part.set_aside.begin(), task.skills_part.set_aside.end(), named);
}

}  // namespace

std::vector<std::string> string_set_of_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                             const std::vector<std::string>& c) {
  std::vector<std::string> out;
  for (const std::vector<std::string>* list : {&a, &b, &c})
    for (const std::string& text : *list)
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  return out;
}

Result<std::vector<watch::SavedPermission>> saved_permissions_read(const std::filesystem::path& permissions_folder,
                                                                   const std::filesystem::path& folder) {
  Result<std::optional<json::Json>> file = saved_permissions_file(permissions_folder, folder);
  if (!file) return std::unexpected(std::move(file).error());
  std::vector<watch::SavedPermission> rules;
  if (!*file) return rules;
  // Every list in full: a text saved under two decisions is listed under both.
  for (const char* decision : {"allow", "ask", "deny"})
    for (std::string& rule : json_texts(**file, decision)) rules.push_back({decision, std::move(rule)});
  return rules;
}

Result<std::vector<std::string>> saved_permission_texts(const std::filesystem::path& permissions_folder,
                                                        const std::filesystem::path& folder) {
  Result<std::optional<json::Json>> file = saved_permissions_file(permissions_folder, folder);
  if (!file) return std::unexpected(std::move(file).error());
  if (!*file) return std::vector<std::string>{};
  return string_set_of_lists(json_texts(**file, "allow"), json_texts(**file, "ask"), json_texts(**file, "deny"));
}

TreeViewItem tree_words_item(const ProjectTree& p, std::string_view task_id) {
  TreeViewItem item;
  item.heading = p.folder_name.empty() ? to_valid_utf8(p.folder.native()) : p.folder_name;
  std::vector<std::string> rules, skills, languages;
  for (const RulesFile& r : p.rules) rules.push_back(fmt::format("{} ({})", r.path, count_words(r.lines, "line", "lines")));
  for (const auto& [name, description] : p.skills) skills.push_back(name);
  for (const auto& [language, files] : p.languages) languages.push_back(fmt::format("{} {}", files, language));
  item.entries.push_back({"rules", tree_list_words(rules)});
  item.entries.push_back({"skills", tree_list_words(skills)});
  item.entries.push_back({"memory", p.memory_on ? fmt::format("{} kept, {} new, {} waiting for your yes", p.memories_confirmed,
                                                              p.memories_new, p.memories_waiting)
                                                : std::string("off")});
  item.entries.push_back({"files", fmt::format("{}{}", p.files, languages.empty() ? "" : ": " + tree_list_words(languages))});
  if (p.branch) {
    std::string git = fmt::format("on {}, {} changed", *p.branch, p.changed);
    if (!p.commits.empty()) git += fmt::format(" \u00b7 last commit {} {}", p.commits.front().hash, p.commits.front().subject);
    item.entries.push_back({"git", std::move(git)});
  }
  for (const TaskTree& t : p.tasks)
    if (t.id == task_id) item.entries.push_back({"this task", fmt::format("{}: {}", t.name, tree_task_words(t))});
  std::size_t others = 0;
  for (const TaskTree& t : p.tasks) {
    if (t.id == task_id) continue;
    if (++others > 5) continue;
    item.entries.push_back({"task", fmt::format("{}: {}", t.name, tree_task_words(t))});
  }
  if (others > 5) item.entries.push_back({"older", fmt::format("{} more tasks; the full screen's tree shows them all", others - 5)});
  return item;
}

StatusSummary status_summary(const agent::TurnState& task) {
  StatusSummary s;
  if (Result<PermissionListing> listing = permission_rules_listing(task)) {
    std::vector<std::string> texts;
    for (const NumberedRule& r : listing->rules) texts.push_back(r.text);
    s.saved_rules = string_set_of_lists(texts, {}, {});
    s.task_allows = listing->task_allows;
  }
  s.trust_rows = trust_rows_of(task.trust.entries);
  s.folder_trusted = task.project_trust;
  s.mcp_servers = status_mcp_servers(task);
  // The configured servers the list leaves out: the project's that wait for a yes,
  // and any whose settings can't be read.
  if (task.mcp_clients && task.mcp_clients->entries.size() > s.mcp_servers.size())
    s.mcp_waiting = task.mcp_clients->entries.size() - s.mcp_servers.size();
  for (const agent::Skill& skill : task.skills) s.skills.push_back(skill.name);
  return s;
}

StatusViewItem status_card_item(const agent::TurnState& task, const StatusSummary& summary) {
  StatusViewItem v;
  const std::string label = task.options.place.value_or("this computer");
  if (place_label_provider(label)) v.billing = StatusBilling::ProviderKey;
  v.task_name = task.task_name;
  if (!v.task_name && !task.yours.empty()) {
    const std::string first(trim_white_space(agent::message_content(task.yours.front())));
    if (!first.empty()) v.task_name = first.substr(0, first.find('\n'));
  }
  v.model = task.model;
  v.thinking = agent::shaped_step_effort(task);
  v.place = place_label_kind_words(label);
  const std::optional<PlaceLabel> parsed = place_parse_label(label);
  v.is_public = parsed && parsed->kind == PlaceLabel::Kind::Public;
  v.mode = task.options.mode == agent::TaskMode::plan  ? StatusMode::PlanMode
           : task.options.mode == agent::TaskMode::go ? StatusMode::GoAhead
                                                       : StatusMode::AskFirst;
  const auto [window, next] = turn_context_use(task);
  v.window = window;
  v.conversation = next;
  v.spent = task.spent_micro_credits;
  v.budget = task.options.budget_micro_credits;
  v.permissions = summary.saved_rules.size() + summary.task_allows.size();
  v.folder_trust = summary.trust_rows.empty() ? FolderTrust::NoOwnFiles
                   : summary.folder_trusted  ? FolderTrust::Trusted
                                             : FolderTrust::NotTrusted;
  v.mcp_servers = summary.mcp_servers;
  v.mcp_waiting = summary.mcp_waiting;
  v.skills = summary.skills;
  return v;
}

Task<void> status_command_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  // The card reads files (the summary's) and the pinned files (the next request's size).
  StatusViewItem card = co_await run_blocking([&task] { return status_card_item(task, status_summary(task)); });
  events.send(StatusCard{std::move(card)});
}

LedgerRecordRow ledger_record_of(std::uint64_t entry, std::string_view words) {
  LedgerRecordRow row;
  row.entry = entry;
  const std::string head = fmt::format("entry {}", entry);
  if (words.starts_with(head + " checked")) {
    row.state = LedgerState::Checked;
    return row;
  }
  row.state = LedgerState::Failed;
  std::string_view reason = words;
  if (reason.starts_with(head + ": ")) reason.remove_prefix(head.size() + 2);
  row.reason = outside_line(reason);
  return row;
}

namespace {

// One entry's settle into `words`; a stop sets `stopped` instead.
Task<void> check_entry(std::shared_ptr<agent::ModelClient> client, std::uint64_t entry, StopSignal stop,
                       std::string& words, bool& stopped) {
  if (!client) {
    words = fmt::format("entry {}: nothing here checks it", entry);
    co_return;
  }
  auto settle = [](std::shared_ptr<agent::ModelClient> c, std::uint64_t e) -> Task<Result<std::string>> {
    co_return co_await c->settle(e);
  };
  Result<std::string> settled = co_await until_stopped(settle(std::move(client), entry), std::move(stop));
  if (!settled) stopped = true;
  else words = std::move(*settled);
}

}  // namespace

Task<void> check_entries_run(std::shared_ptr<agent::ModelClient> client, std::string numbers,
                             QueueSender<WorkerEvent> events, StopSignal stop) {
  std::vector<std::uint64_t> entries;
  for (std::string_view rest = numbers; !rest.empty();) {
    rest = trim_white_space(rest);
    const std::size_t blank = rest.find(' ');
    const std::string word(rest.substr(0, blank));
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        word.size() < 20)
      entries.push_back(std::stoull(word));
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
  }
  // Every entry is asked at once; each answer is kept at its entry's place, so
  // the records follow the list however the answers come.
  std::vector<std::string> words(entries.size());
  bool stopped = false;
  std::vector<Task<void>> checks;
  checks.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    checks.push_back(check_entry(client, entries[i], stop, words[i], stopped));
  co_await join_all(std::move(checks));
  if (stopped) co_return;
  ReportReady ready;
  for (std::size_t i = 0; i < entries.size(); ++i) ready.ledger.push_back(ledger_record_of(entries[i], words[i]));
  events.send(std::move(ready));
}

Task<void> tree_words_run(const agent::TurnState& task, const QueueSender<WorkerEvent>& events, StopSignal stop) {
  const std::filesystem::path folder = task.folder;
  const std::optional<std::filesystem::path> home = task.options.home_folder;
  const agent::LineSealing* sealing = task.options.record_sealing.get();
  ProjectTree project = co_await run_blocking([&] {
    ProjectTree p = rules_files_survey(folder, [&stop] { return stop.stopped(); }, home);
    if (home && !stop.stopped()) p.tasks = project_task_trees(*home / "code" / "sessions", folder, sealing);
    return p;
  });
  if (stop.stopped()) co_return;
  events.send(TreeShown{tree_words_item(project, task.task_id)});
}

std::string no_command_words(std::string_view word) {
  return fmt::format("there's no {}: type / to see the commands", outside_line(word));
}

std::string no_such_command_words(std::string_view word) {
  return fmt::format("there's no {}: type / to see the commands; /skills and /plugins list yours", outside_line(word));
}

bool extension_line_named(const SessionExtensions& extensions, std::string_view line) {
  const std::string_view word = extension_line_word(line);
  // As the screen finds it: a skill of the whole name, PLUGIN:NAME's command,
  // or the one command or plugin's skill of a bare name.
  const ExtensionFound found = extension_lookup(extensions, word);
  if (found.skill || found.command) return true;
  std::string_view name = word;
  while (name.starts_with('/')) name.remove_prefix(1);
  if (name.find(':') == std::string_view::npos) return false;
  // PLUGIN:NAME in other capitals still names the plugin's command.
  const std::string lowered = ascii_lower(name);
  for (const ExtensionCommandRow& c : extensions.commands)
    if (ascii_lower(c.plugin + ":" + c.name) == lowered) return true;
  return false;
}

Task<bool> extension_command_run(agent::TurnState& task, std::string line, const QueueSender<WorkerEvent>& events) {
  co_await run_blocking([&task] { agent::turn_load_project_parts(task); });
  // The place view as the routine refresh sends it, then the skills and
  // plugins read again, which the screen looks the word up in.
  events.send(turn_place_record(task, 2));
  worker_events::PluginsLoaded loaded = plugins_loaded_event(task, 2);
  const bool named = extension_line_named(loaded.extensions, line);
  events.send(std::move(loaded));
  // The screen doesn't list a set-aside skill: the skill's own refusal says how it comes back.
  // Restored on disk since the look (another session's /skills restore), the
  // skill runs: its piece is set, so the caller starts the turn it goes with.
  if (task_names_set_aside_skill(task, line)) co_return co_await skill_run_command(task, line, events);
  if (named) {
    events.send(ExtensionCommand{std::string(trim_white_space(line))});
    co_return false;
  }
  worker_send_notice(events, no_such_command_words(extension_line_word(line)));
  co_return false;
}

}  // namespace tovrin::tui::rozadu
