// The helpers in words.
#include "cli/session/helper_lists.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/session/hidden_chars.hpp"

namespace tovrin::tui::rozadu {
namespace {

// "this task's model" unless the kind names one of its own.
bool agent_names_model(const AgentEntry& a) { return !::tovrin::agent::kind_model_inherits(a.model); }

std::string_view agent_may_do_words(bool changes_files, bool runs_commands) {
  return ::tovrin::agent::kind_rights_words(::tovrin::agent::KindRights{changes_files, runs_commands});
}

}  // namespace

void helpers_command_note(SessionState& state) {
  std::vector<std::string> at_work;
  for (const HelperRow& h : state.helpers)
    at_work.push_back(fmt::format("helper {} {}", h.number, outside_line(h.task.value_or(h.name))));
  session_push_item(state, DimNoteItem{at_work.empty() ? std::string("no helpers are at work; while some are, /helpers stop "
                                                                     "stops them")
                                                       : fmt::format("at work: {}; /helpers stop stops them",
                                                                     fmt::join(at_work, " \u00b7 "))});
  helpers_list_text(state);
}

void helpers_list_text(SessionState& state) {
  const std::vector<AgentEntry>& kinds = state.agents_data.entries;
  if (kinds.empty()) {
    session_push_item(state, DimNoteItem{"/helper JOB starts a helper of your own; /agents makes an agent of yours, kept in "
                                         ".agents/agents/ in a project (or Claude Code's .claude/agents/), or "
                                         "~/.tovrin/agents/"});
    return;
  }
  InfoSheet item;
  item.label = "HELPERS";
  item.text = kinds.size() == 1 ? std::string("1 kind of helper of your own")
                                : fmt::format("{} kinds of helper of your own", kinds.size());
  for (const AgentEntry& a : kinds) {
    item.lines.emplace_back(reveal_hidden_chars(outside_line(fmt::format("{} ({}): {}", a.name, a.origin, a.description))),
                            false);
    const std::string model = agent_names_model(a)
                                  ? fmt::format("its own model, {}, where this task reaches it", trim_white_space(*a.model))
                                  : std::string("this task's model");
    item.lines.emplace_back(
        reveal_hidden_chars(
            outside_line(fmt::format("  {} \u00b7 {}", agent_may_do_words(a.changes_files, a.runs_commands), model))),
        true);
  }
  if (!state.agents_data.note.empty())
    item.lines.emplace_back(reveal_hidden_chars(outside_line(state.agents_data.note)), true);
  item.lines.emplace_back("/helper KIND JOB starts one; /agents makes, edits or removes one", true);
  session_push_item(state, std::move(item));
}

std::vector<std::string> agents_list_lines(const AgentsData& agents) {
  std::vector<std::string> out;
  out.push_back(agents.entries.empty() ? std::string("agents: none yet")
                                       : agents.entries.size() == 1 ? std::string("agents: 1 kind of helper")
                                                                    : fmt::format("agents: {} kinds of helper",
                                                                                  agents.entries.size()));
  for (const AgentEntry& a : agents.entries) {
    const std::string model = agents_model_words(a.model);
    out.push_back(outside_line(fmt::format("{} ({}): {} \u00b7 {} \u00b7 {}", a.name, a.path.empty() ? a.origin : a.path,
                                           agent_may_do_words(a.changes_files, a.runs_commands), model, a.description)));
  }
  if (agents.entries.empty())
    out.emplace_back("no agents of your own: a project's go in .agents/agents/ (or .claude/agents/), yours in "
                     "~/.tovrin/agents/, as Markdown in Claude Code's format");
  out.emplace_back("/helper KIND JOB starts one; making one needs the full screen (/agents new), or write its file yourself");
  return out;
}

}  // namespace tovrin::tui::rozadu
