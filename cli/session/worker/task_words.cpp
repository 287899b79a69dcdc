// The worker's status facts, views and picked-up words.
#include "cli/session/worker/task_words.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/credits_words.hpp"
#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/wait.hpp"
#include "cli/agent/commit/pull_request.hpp"
#include "cli/agent/mcp/offers.hpp"
#include "cli/agent/rules_files/rules_files.hpp"
#include "cli/agent/mcp/prompts.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/session/worker/trust.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace worker_events;

// The person's own words in a "msg" record's text: the part its first "yours"
// piece marks when that lies inside the text, else up to the first blank line.
std::string exchange_person_words(const json::Json& message, const std::string& text) {
  // A record is read as it stands on disk: a member of another type is as good as missing.
  if (const json::Json* pieces = json::member_at(message, "tovrin_pieces"); pieces && pieces->is_array())
    for (const auto& piece : *pieces) {
      const std::string* kind = json::string_at(piece, "kind");
      if (!kind || *kind != "yours") continue;
      const json::Json* at_value = json::member_at(piece, "at");
      const json::Json* bytes_value = json::member_at(piece, "bytes");
      if (!at_value || !bytes_value || !at_value->is_number_integer() || !bytes_value->is_number_integer()) break;
      const auto at = at_value->get<std::int64_t>(), bytes = bytes_value->get<std::int64_t>();
      if (at < 0 || bytes < 0 || std::uint64_t(at) + std::uint64_t(bytes) > text.size()) break;
      const std::string part = text.substr(std::size_t(at), std::size_t(bytes));
      if (to_valid_utf8(part) != part) break;
      auto inside = [&](std::size_t i) { return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
      if (!inside(std::size_t(at)) || !inside(std::size_t(at + bytes))) break;
      return std::string(trim_white_space(part));
    }
  const std::size_t blank = text.find("\n\n");
  return std::string(trim_white_space(blank == std::string::npos ? text : text.substr(0, blank)));
}

// A rules file's row as /rules lists it; the state words say how it was read.
RulesFileRow rules_file_row(const agent::RulesFile& f) {
  using S = agent::RulesFileStatus;
  RulesFileRow row;
  row.name = f.name;
  // An imported file's name carries its importer, which the scope words say.
  if (f.imported_by && row.name.ends_with(", imported by " + *f.imported_by))
    row.name.resize(row.name.size() - (", imported by " + *f.imported_by).size());
  row.scope = rules_file_scope_words(f);
  row.path = to_valid_utf8(f.path.native());
  row.tokens = f.tokens;
  const std::string tokens = digits_with_commas(f.tokens);
  switch (f.status) {
    case S::read: row.state = fmt::format("read, {} tokens", tokens); break;
    case S::cut: row.state = fmt::format("cut to fit the 2,000 tokens, {} tokens whole", tokens); break;
    case S::left_out: row.state = "not read: the nearer files take the 2,000 tokens"; break;
    case S::scoped: row.state = fmt::format("read with a file it names, {} tokens", tokens); break;
    case S::listed: row.state = "not read: in a folder added for this task"; break;
    case S::waiting_trust: row.state = "not read: it waits for your yes on the trust screen (/trust)"; break;
    case S::missing: row.state = "not there"; break;
    case S::not_read: row.state = f.reason.empty() ? std::string("not read") : "not read: " + f.reason; break;
  }
  return row;
}

}  // namespace

std::string rules_file_scope_words(const agent::RulesFile& f) {
  std::vector<std::string> words;
  switch (f.kind) {
    case agent::RulesFileKind::ordinary: break;
    case agent::RulesFileKind::personal_local: words.emplace_back("yours, for this project"); break;
    case agent::RulesFileKind::scoped:
      if (!f.globs.empty()) words.push_back(fmt::format("for {}", fmt::join(f.globs, ", ")));
      break;
    case agent::RulesFileKind::imported:
      if (f.imported_by)
        words.push_back(fmt::format("imported by {}{}", *f.imported_by, f.outside ? ", from outside the project" : ""));
      break;
  }
  if (f.from_home) words.emplace_back("yours, for every project");
  return fmt::format("{}", fmt::join(words, ", "));
}

StatusFacts session_status_facts(const agent::TurnState& task) {
  return session_status_facts(task, agent::shaped_pinned_text(task));
}

StatusFacts session_status_facts(const agent::TurnState& task, const agent::PinnedRead& pinned) {
  StatusFacts f;
  f.thinking = agent::shaped_step_effort(task);
  f.budget = task.options.budget_micro_credits;
  f.spent = task.spent_micro_credits;
  const auto [window, next] = turn_context_use(task, pinned);
  f.window = window;
  f.next_request = next;
  const agent::ContextBudget b = agent::turn_context_budget(task);
  f.limits = ContextLimits{b.window, b.usable, b.piece_limit, b.piece_half, b.piece_quarter, b.compact_point,
                           b.keep_after_compact};
  f.mode = static_cast<std::uint8_t>(task.options.mode);
  return f;
}

Task<StatusFacts> session_status_facts_read(const agent::TurnState& task) {
  co_return co_await run_blocking([&task] { return session_status_facts(task); });
}

std::pair<std::uint32_t, std::uint64_t> turn_context_use(const agent::TurnState& task) {
  return turn_context_use(task, agent::shaped_pinned_text(task));
}

std::pair<std::uint32_t, std::uint64_t> turn_context_use(const agent::TurnState& task, const agent::PinnedRead& pinned) {
  const agent::StepRequest request = agent::shaped_build_messages(task, agent::turn_credits_left(task), pinned);
  return {task.window, agent::turn_request_size(task, request).estimate};
}

void session_set_mode(agent::TurnState& task, std::uint8_t mode) {
  agent::turn_set_mode(task, static_cast<agent::TaskMode>(std::min<std::uint8_t>(mode, 2)));
}

TaskLists mcp_task_lists(const agent::TurnState& task) {
  TaskLists lists;
  if (!task.mcp_clients) return lists;
  const agent::mcp::McpOffers offers = agent::mcp::mcp_offers_catalog(*task.mcp_clients);
  for (const agent::mcp::OfferedServer& s : offers.servers) lists.mcp_servers.emplace_back(s.name, s.live);
  for (const agent::mcp::OfferedPrompt& p : offers.prompts) {
    McpPromptRow row;
    row.name = agent::mcp::mcp_prompt_command_name(p);
    std::vector<std::string> shown;
    for (const agent::mcp::OfferedPromptArgument& a : p.arguments) {
      shown.push_back(tools::prompt_argument_shown(a.name, a.required));
      row.needs_words = row.needs_words || a.required;
    }
    row.hint = fmt::format("{}", fmt::join(shown, " "));
    row.help = p.text;
    row.has_arguments = !p.arguments.empty();
    lists.mcp_prompts.push_back(std::move(row));
  }
  for (const agent::mcp::OfferedResource& r : offers.resources)
    lists.mcp_resources.push_back(McpResourceRow{mention_text(r.server, r.uri), r.text});
  return lists;
}

// The task's helper kinds as the agents screen lists them: the project's,
// then the person's, then the plugins'.
std::vector<AgentEntry> task_agent_entries(const agent::TurnState& task) {
  std::vector<AgentEntry> out;
  for (const agent::AgentKindSource source :
       {agent::AgentKindSource::project, agent::AgentKindSource::yours, agent::AgentKindSource::plugin})
    for (const agent::AgentKind& kind : task.agents) {
      if (kind.source != source) continue;
      AgentEntry e;
      e.origin = agent::agent_kind_source_words(kind);
      e.name = kind.name;
      e.description = kind.description;
      const agent::KindRights rights = agent::agent_kind_tool_flags(kind);
      e.changes_files = rights.changes_files;
      e.runs_commands = rights.runs_commands;
      e.model = kind.model;
      e.notes = kind.notes;
      e.max_steps = kind.max_turns;
      e.path = to_valid_utf8(kind.file.native());
      out.push_back(std::move(e));
    }
  return out;
}

RulesFiles rules_in_use_view(const agent::TurnState& task, const std::vector<agent::RulesFile>& added) {
  RulesFiles rules;
  for (const agent::RulesFile& f : task.rules.files) {
    RulesFileRow row = rules_file_row(f);
    // A file read only with the files it names counts as read while those
    // words are in the conversation.
    if (f.status == agent::RulesFileStatus::scoped && agent::path_rule_in_context(task, f.name))
      row.state = fmt::format("read with a file it names in this task, {} tokens", digits_with_commas(f.tokens));
    rules.files.push_back(std::move(row));
  }
  for (const agent::RulesFile& f : added) rules.files.push_back(rules_file_row(f));
  rules.tokens = task.rules.rules_tokens + agent::path_rules_tokens_sent(task);
  if (!task.rules.files.empty()) {
    bool cut = false;
    for (const agent::RulesFile& f : task.rules.files) cut = cut || f.status == agent::RulesFileStatus::cut;
    rules.counted = std::pair{task.rules.rules_tokens, cut};
  }
  rules.untrusted = !trust_waiting_rows(task).empty();
  return rules;
}

TaskCounts cache_use_view(const agent::TurnState& task) {
  TaskCounts cache;
  const std::size_t n = task.recent_steps.size();
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
    ++cache.looked;
    const auto& [read, cached] = task.recent_steps[i];
    if (!cached) continue;
    cache.input += read;
    cache.cached += std::min(read, *cached);
    ++cache.counted;
  }
  return cache;
}

Task<void> task_views_refresh(const agent::TurnState& task, const QueueSender<WorkerEvent>& events) {
  std::vector<agent::RulesFile> added;
  if (!task.added_folders.empty())
    added = co_await run_blocking([&task] {
      std::vector<agent::RulesFile> out;
      for (const std::filesystem::path& folder : task.added_folders)
        for (agent::RulesFile& f : agent::rules_file_names(folder, task.folder)) out.push_back(std::move(f));
      return out;
    });
  events.send(rules_in_use_view(task, added));
  if (!task.plugins.plugins.empty() || !task.skills.empty()) events.send(plugins_loaded_event(task, 2));
  events.send(cache_use_view(task));
  TaskLists lists = mcp_task_lists(task);
  lists.agents = task_agent_entries(task);
  lists.agent_errors = task.agent_problems;
  events.send(std::move(lists));
  events.send(turn_place_record(task, 2));
}

PlaceFacts turn_place_record(const agent::TurnState& task, std::uint8_t view) {
  PlaceFacts place;
  place.place_label = task.options.place.value_or("");
  place.model = task.model;
  place.family = task.options.family;
  place.view = view;
  return place;
}

Task<void> task_status_send(const QueueSender<WorkerEvent>& events, const agent::TurnState& task) {
  StatusFacts facts = co_await session_status_facts_read(task);
  events.send(Settings{std::move(facts)});
  co_await task_views_refresh(task, events);
}

std::string picked_up_words(const agent::TurnState& task, const std::function<std::string(std::string_view)>& short_name) {
  const std::string steps = task.steps == 1 ? std::string("1 step") : fmt::format("{} steps", task.steps);
  std::string credits;
  const std::uint64_t spent = task.spent_micro_credits;
  if (spent > 0 && spent < 1000) {
    credits = " and " + format_micro_amount(spent) + " credits";
  } else if (spent >= 1000) {
    credits = " and " + credits_three_places(spent) + " credits";
  }
  const std::string model = short_name ? short_name(task.model) : task.model;
  std::string place;
  if (task.options.place)
    if (auto description = place_label_description(*task.options.place)) place = " " + *description;
  std::string name;
  if (task.task_name) name = *task.task_name;
  else if (std::optional<std::string> first = agent::commit::task_request_first_paragraph(task))
    name = std::string(trim_white_space(*first));
  return fmt::format("picked up \u201c{}\u201d: {}{} so far, on {}{}", name, steps, credits, model, place);
}

std::vector<std::pair<std::string, std::string>> task_last_exchanges(const std::vector<json::Json>& lines) {
  std::vector<std::pair<std::string, std::string>> exchanges;
  for (const auto& r : lines) {
    const std::string* kind_text = json::string_at(r, "record");
    const std::string kind = kind_text ? *kind_text : std::string();
    const json::Json* yours = json::member_at(r, "yours");
    const json::Json* message_value = json::member_at(r, "message");
    if (kind == "msg" && yours && yours->is_boolean() && yours->get<bool>() && message_value &&
        message_value->is_object()) {
      const json::Json& message = *message_value;
      const std::string text(agent::message_content(message));
      std::string words = exchange_person_words(message, text);
      if (!words.empty()) exchanges.emplace_back(std::move(words), std::string());
    } else if (const std::string* reply_text = json::string_at(r, "text");
               kind == "reply" && reply_text && !exchanges.empty()) {
      const std::string_view reply = trim_white_space(*reply_text);
      if (!reply.empty()) exchanges.back().second = std::string(reply);
    }
  }
  if (exchanges.size() > 3) exchanges.erase(exchanges.begin(), exchanges.end() - 3);
  return exchanges;
}

PickedUpRecord picked_up_record_read(const agent::TurnState& task) {
  PickedUpRecord read;
  if (!task.record_file) return read;
  auto lines = agent::read_file_lines(task.record_file->path(), task.options.record_sealing.get());
  if (!lines) return read;
  read.last_read = record_last_read(*lines);
  read.exchanges = task_last_exchanges(*lines);
  return read;
}

void opened_task_notices(const agent::TurnState& task, const std::optional<std::filesystem::path>& worktree,
                         const QueueSender<WorkerEvent>& events) {
  if (worktree)
    worker_send_notice(events, fmt::format("it ran in the background, in its worktree at {}: /keep brings its "
                                           "changes into the project; leaving while it works stops it",
                                           outside_line(worktree->string())));
  if (const std::optional<agent::WaitingCall> waits = agent::turn_waiting_call(task))
    worker_send_notice(events, "it waits for your answer: " + outside_line(tools::rozadu_words_for_person(waits->what)));
}

}  // namespace tovrin::tui::rozadu
