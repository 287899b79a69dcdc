// The trust question and the session's commands for the folder's own files.
#include "cli/session/worker/trust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "cli/agent/hooks/trust_yes.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/signin_start.hpp"
#include "cli/agent/start/parts.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/session/worker/task_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::TrustEntry;
using agent::TrustKind;
using agent::TrustState;

constexpr std::string_view kHookEventsInOrder =
    "SessionStart, UserPromptSubmit, PreToolUse, PermissionRequest, PostToolUse, PostToolUseFailure, Notification, "
    "SubagentStart, SubagentStop, PreCompact, PostCompact, Stop, SessionEnd";

std::uint8_t row_state(TrustState state) { return static_cast<std::uint8_t>(state); }

// New if either is new, else changed if either is, else pinned.
std::uint8_t combined_state(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  if (a == 1 || b == 1) return 1;
  return 2;
}

// Counts `row` into the row of the same kind and text in `rows`, if there is one.
bool count_into(std::vector<TrustRow>& rows, const TrustRow& row) {
  for (TrustRow& r : rows)
    if (r.kind == row.kind && r.text == row.text) {
      r.count = r.count > UINT64_MAX - row.count ? UINT64_MAX : r.count + row.count;
      r.state = combined_state(r.state, row.state);
      return true;
    }
  return false;
}

void add_or_count(std::vector<TrustRow>& rows, TrustRow row) {
  if (!count_into(rows, row)) rows.push_back(std::move(row));
}

std::string trusted_rows_words(const std::vector<TrustRow>& rows) {
  std::string out;
  for (const TrustRow& r : rows) {
    if (!out.empty()) out += ", ";
    out += r.kind == static_cast<std::uint8_t>(TrustKind::skill) ? "the skill " + r.text : r.text;
  }
  return out;
}

}  // namespace

std::vector<TrustRow> trust_rows_of(const std::vector<TrustEntry>& entries) {
  std::vector<TrustRow> rows, hook_scripts, mcp_scripts;
  for (const TrustEntry& e : entries) {
    TrustRow row{e.path, 1, row_state(e.state), static_cast<std::uint8_t>(e.kind)};
    if (e.kind == TrustKind::skill && e.skill) {
      row.text = *e.skill;
      add_or_count(rows, std::move(row));
    } else if (e.kind == TrustKind::script) {
      // One row a script, counting the commands that run it, whether hooks or MCP servers run them.
      row.count = std::max<std::uint64_t>(e.commands, 1);
      if (!count_into(hook_scripts, row) && !count_into(mcp_scripts, row))
        (e.server ? mcp_scripts : hook_scripts).push_back(std::move(row));
    } else {
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TrustRow& a, const TrustRow& b) { return a.kind < b.kind; });
  auto after = [&rows](std::uint8_t kind, std::vector<TrustRow>& side) {
    const auto at = std::find_if(rows.begin(), rows.end(), [kind](const TrustRow& r) { return r.kind == kind; });
    if (at == rows.end()) return false;
    rows.insert(at + 1, side.begin(), side.end());
    side.clear();
    return true;
  };
  after(static_cast<std::uint8_t>(TrustKind::hooks), hook_scripts);
  after(static_cast<std::uint8_t>(TrustKind::mcp), mcp_scripts);
  rows.insert(rows.end(), hook_scripts.begin(), hook_scripts.end());
  rows.insert(rows.end(), mcp_scripts.begin(), mcp_scripts.end());
  return rows;
}

namespace {

// A plugin's row: its name and whose it is, and where it stands with the yes.
TrustRow trust_plugin_row(const agent::TaskPlugin& p) {
  const std::uint8_t state = p.state.trust == agent::PluginTrust::fresh     ? 0
                             : p.state.trust == agent::PluginTrust::changed ? 1
                                                                            : 2;
  return TrustRow{fmt::format("{} ({})", p.plugin.name, p.plugin.yours ? "yours" : "this project's"),
                  p.plugin.files.size(), state, static_cast<std::uint8_t>(TrustKind::plugin)};
}

}  // namespace

std::vector<TrustRow> trust_waiting_rows(const agent::TurnState& task) {
  const std::vector<TrustEntry>& entries = task.trust.entries;
  if (task.options.bare) return {};
  std::vector<TrustRow> rows;
  if (!entries.empty() && !(task.project_trust && task.trust.all_pinned())) rows = trust_rows_of(entries);
  // Plugins keep a yes of their own: each one that waits for it is a row.
  for (const agent::TaskPlugin& p : task.plugins.plugins)
    if (p.state.trust == agent::PluginTrust::fresh || p.state.trust == agent::PluginTrust::changed)
      rows.push_back(trust_plugin_row(p));
  return rows;
}

std::vector<TrustRow> trust_trusted_rows(const agent::TurnState& task) {
  std::vector<TrustRow> rows = trust_rows_of(task.trust.entries);
  // A plugin that can't be pinned has no yes to keep or to wait for.
  for (const agent::TaskPlugin& p : task.plugins.plugins)
    if (p.state.trust != agent::PluginTrust::problem) rows.push_back(trust_plugin_row(p));
  return rows;
}

void trust_after_open(const agent::TurnState& task, const SessionTrust& trust, const QueueSender<WorkerEvent>& events) {
  std::vector<TrustRow> rows = trust_waiting_rows(task);
  if (rows.empty()) return;
  if (trust.not_now) {
    worker_send_notice(events, "this task runs without the folder's own files too, as you said; /trust asks again");
    return;
  }
  events.send(worker_events::TrustAsk{std::move(rows)});
}

Task<void> trust_answer_run(agent::TurnState& task, SessionTrust& trust, std::uint8_t answer,
                            const QueueSender<WorkerEvent>& events) {
  if (answer == 0) {
    trust.not_now = true;
    worker_send_notice(events,
                 "not now: this task runs without the folder's own rules files, skills, hooks and MCP servers; /trust "
                 "asks again");
    co_return;
  }
  if (answer == 1) {
    Result<std::string> trusted = co_await run_blocking([&task] { return agent::trust_folder_parts(task); });
    if (!trusted) {
      worker_send_notice(events, trusted.error().text());
      co_return;
    }
    trust.not_now = false;
    // The status and the task's views (its plugins among them) go first: a
    // person who reads the note can use what it names at once.
    co_await task_status_send(events, task);
    worker_send_notice(events, fmt::format("trusted from now on: {}, as each file is now; if one changes, tovrin code asks "
                                     "again",
                                     *trusted));
    co_return;
  }
  co_await run_blocking([&task] { agent::turn_load_project_parts(task); });
  if (std::vector<TrustRow> rows = trust_waiting_rows(task); !rows.empty()) {
    events.send(worker_events::TrustAsk{std::move(rows)});
    co_return;
  }
  const std::vector<TrustRow> used = trust_trusted_rows(task);
  if (used.empty()) {
    worker_send_notice(events, std::string(agent::kNoOwnParts));
    co_return;
  }
  worker_send_notice(events, fmt::format("this folder's own files are used, as you said yes to them: {}; if one changes, "
                                   "tovrin code asks again",
                                   trusted_rows_words(used)));
}

Task<void> hooks_command_run(agent::TurnState& task, bool yes, const QueueSender<WorkerEvent>& events) {
  if (!yes) {
    std::vector<std::string> lines =
        co_await run_blocking([&task] { return agent::hooks::hooks_listing_lines(task.hooks); });
    if (lines.empty()) {
      worker_send_notice(events, fmt::format("no hooks: yours go in ~/.tovrin/hooks.json, a project's in .tovrin/hooks.json, "
                                       "in Claude Code's shape, for 13 of its events: {}",
                                       kHookEventsInOrder));
      co_return;
    }
    std::string joined;
    for (const std::string& l : lines) joined += (joined.empty() ? "" : " \u00b7 ") + l;
    worker_send_notice(events, "hooks, which run as you, outside the sandbox: " + joined);
    co_return;
  }
  std::variant<std::uint64_t, std::string> kept = co_await run_blocking([&task] { return hooks_yes(task); });
  if (auto* why = std::get_if<std::string>(&kept)) {
    worker_send_notice(events, std::move(*why));
    co_return;
  }
  const std::uint64_t n = std::get<std::uint64_t>(kept);
  const std::string runs = n == 1 ? std::string("hook runs") : fmt::format("{} hooks run", n);
  worker_send_notice(events, fmt::format("this project's {} from now on, as you, outside the sandbox, as .tovrin/hooks.json "
                                   "is now; if it changes, they wait for your yes again",
                                   runs));
}

std::variant<std::uint64_t, std::string> hooks_yes(agent::TurnState& task) {
  std::variant<std::uint64_t, std::string> kept = agent::hooks::keep_hooks_file_yes(task);
  if (const auto* n = std::get_if<std::uint64_t>(&kept))
    agent::turn_record(task, "hooks_allowed", json::Json{{"count", *n}});
  return kept;
}

std::variant<std::uint64_t, std::string> mcp_yes(agent::TurnState& task) {
  std::variant<std::uint64_t, std::string> kept = agent::mcp_json_yes_store(task.mcp_project);
  if (const auto* n = std::get_if<std::uint64_t>(&kept)) {
    // The project's servers may start in this session at once.
    if (task.mcp_clients) task.mcp_clients->project_yes = true;
    agent::turn_record(task, "mcp_allowed", json::Json{{"count", *n}});
  }
  return kept;
}

Task<void> mcp_yes_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  std::variant<std::uint64_t, std::string> kept = co_await run_blocking([&task] { return mcp_yes(task); });
  if (auto* why = std::get_if<std::string>(&kept)) {
    worker_send_notice(events, std::move(*why));
    co_return;
  }
  const std::uint64_t n = std::get<std::uint64_t>(kept);
  worker_send_notice(events, fmt::format("this project's MCP servers ({}) may run from now on, as you, outside the sandbox, "
                                   "as .mcp.json is now; if it changes, they wait for your yes again",
                                   n));
}

std::optional<std::string> mcp_server_start_reason(const agent::mcp::McpClientSet& set,
                                                   const agent::mcp::McpServerEntry& entry) {
  if (auto it = set.states.find(entry.name);
      it != set.states.end() && std::holds_alternative<agent::mcp::McpLive>(it->second))
    return std::nullopt;
  const auto* stdio = std::get_if<agent::mcp::StdioTransport>(&entry.transport);
  if (entry.personal || !stdio || !set.scripts_check) return std::nullopt;
  const std::optional<agent::mcp::ScriptsHeld> held = set.scripts_check(*stdio);
  if (!held) return std::nullopt;
  return (held->beyond_pins ? "can't start: " : "waiting for /trust: ") + held->words;
}

Task<std::optional<std::string>> mcp_servers_summary(agent::TurnState& task) {
  std::vector<agent::McpServerView> views;
  bool allowed = false, changed = false;
  if (task.mcp_clients) {
    auto now = [&task] { return agent::project_mcp_read(task.mcp_project.file, task.options.home_folder); };
    const agent::ProjectMcp read = co_await run_blocking(now);
    allowed = read.allowed;
    changed = !read.allowed && read.pin && co_await run_blocking([&read] { return std::filesystem::exists(*read.pin); });
    const agent::mcp::McpClientSet& set = *task.mcp_clients;
    auto suffixes = [&set] {
      std::vector<std::string> out;
      for (const agent::mcp::McpServerEntry& e : set.entries) out.push_back(agent::mcp::mcp_signin_status_suffix(set, e));
      return out;
    };
    const std::vector<std::string> signin_notes = co_await run_blocking(suffixes);
    auto reasons = [&set] {
      std::vector<std::optional<std::string>> out;
      for (const agent::mcp::McpServerEntry& e : set.entries) out.push_back(mcp_server_start_reason(set, e));
      return out;
    };
    const std::vector<std::optional<std::string>> start_reasons = co_await run_blocking(reasons);
    std::size_t at = 0;
    for (const agent::mcp::McpServerEntry& e : task.mcp_clients->entries) {
      agent::McpServerView v;
      v.server.name = e.name;
      v.server.env_names = e.env_names;
      if (const auto* stdio = std::get_if<agent::mcp::StdioTransport>(&e.transport)) {
        v.server.command = stdio->command;
        v.server.args = stdio->args;
      } else {
        v.server.url = std::get<agent::mcp::HttpTransport>(e.transport).url;
      }
      v.yours = e.personal;
      v.plugins = std::any_of(set.plugin_servers.begin(), set.plugin_servers.end(),
                              [&e](const agent::mcp::McpPluginServer& p) { return p.name == e.name; });
      v.broken = e.expand_error;
      v.note = start_reasons[at];
      v.signin_note = signin_notes[at++];
      if (auto it = task.mcp_clients->states.find(e.name); it != task.mcp_clients->states.end()) {
        if (const auto* live = std::get_if<agent::mcp::McpLive>(&it->second)) {
          v.live = agent::McpServerView::Live::running;
          v.tools = live->connection->tools.size();
        } else if (const auto* failed = std::get_if<agent::mcp::McpFailed>(&it->second)) {
          v.live = agent::McpServerView::Live::failed;
          v.how = failed->reason;
        } else {
          v.live = agent::McpServerView::Live::ended;
          v.how = std::get<agent::mcp::McpEnded>(it->second).how;
        }
      }
      views.push_back(std::move(v));
    }
  }
  const std::vector<std::string> lines = agent::mcp_server_lines(views, allowed, changed);
  if (lines.empty()) co_return std::nullopt;
  std::string joined;
  for (const std::string& l : lines) joined += (joined.empty() ? "" : " \u00b7 ") + l;
  co_return "MCP servers, which run as you, outside the sandbox: " + joined;
}

Task<void> mcp_list_run(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  std::optional<std::string> summary = co_await mcp_servers_summary(task);
  worker_send_notice(events, summary ? std::move(*summary)
                               : std::string("no MCP servers: yours go in ~/.tovrin/mcp.json, a project's in its "
                                             ".mcp.json, in Claude Code's shape"));
}

Task<void> mcp_summary_send(agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  if (std::optional<std::string> summary = co_await mcp_servers_summary(task)) worker_send_notice(events, std::move(*summary));
  co_await task_views_refresh(task, events);
}

}  // namespace tovrin::tui::rozadu
