// The session's skills commands: each answer is one notice per line.
#include "cli/session/worker/skills_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/text.hpp"
#include "cli/agent/skills/growing.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::tui::rozadu {
namespace {

void skills_notice(const QueueSender<WorkerEvent>& events, std::string text, bool failure = false) {
  events.send(worker_events::Note{outside_text(text), failure});
}

std::int64_t skills_now_ms() { return static_cast<std::int64_t>(agent::turn_now_ms()); }

void draft_card_notices(const agent::DraftCard& card, const QueueSender<WorkerEvent>& events) {
  std::string tasks;
  for (const std::string& t : card.tasks) tasks += (tasks.empty() ? "\u201c" : ", \u201c") + t + "\u201d";
  skills_notice(events, fmt::format("a skill {} can be drafted from {}:", card.name, tasks));
  for (std::size_t i = 0; i < card.commands.size(); ++i)
    skills_notice(events, fmt::format("  {}. {}", i + 1, card.commands[i]));
  skills_notice(events, card.costs_credits
                            ? fmt::format("drafting it is one step of up to {} credits: /skills draft drafts it, "
                                          "/skills new NAME names it otherwise",
                                          agent::format_micro_credits(card.cost_bound))
                            : std::string("drafting it is one step: /skills draft drafts it, /skills new NAME names it "
                                          "otherwise"));
}

void draft_outcome_notices(const agent::DraftOutcome& card, const QueueSender<WorkerEvent>& events) {
  skills_notice(events, fmt::format("the draft of {} waits in {}; kept, it becomes {}:", card.name,
                                    card.draft_path.string(), card.project_path));
  std::size_t at = 0;
  while (at < card.text.size()) {
    const std::size_t end = std::min(card.text.find('\n', at), card.text.size());
    skills_notice(events, "  " + card.text.substr(at, end - at));
    at = end + 1;
  }
  if (card.lines_left_out)
    skills_notice(events, fmt::format("its last {} lines were left out, for length: a skill is best kept short",
                                      card.lines_left_out));
  skills_notice(events, "/skills keep keeps it (change its file first if you like); /skills drop drops it");
}

}  // namespace

Task<void> skills_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events) {
  const std::int64_t now = skills_now_ms();
  switch (command.byte) {
    case kSkillsListForm:
    case kSkillsCheckForm: {
      const bool check = command.byte == kSkillsCheckForm;
      const std::vector<std::string> lines = co_await run_blocking([&task, now, check] {
        return check ? agent::skills_check_run(task, now) : agent::skills_list_lines(task, now);
      });
      for (const std::string& line : lines) skills_notice(events, line);
      co_return;
    }
    case kSkillsRestoreForm: {
      const std::string name = command.text;
      Result<std::string> said =
          co_await run_blocking([&task, &name, now] { return agent::skill_restore(task, name, now); });
      skills_notice(events, said ? *said : said.error().text(), !said);
      co_return;
    }
    case kSkillsNewForm: {
      const std::optional<std::string> name =
          command.text.empty() ? std::nullopt : std::optional<std::string>(command.text);
      std::variant<agent::DraftCard, std::string> card =
          co_await run_blocking([&task, &name] { return agent::growing_prepare_draft(task, name); });
      if (auto* why = std::get_if<std::string>(&card)) skills_notice(events, *why, true);
      else draft_card_notices(std::get<agent::DraftCard>(card), events);
      co_return;
    }
    case kSkillsKeepForm: {
      Result<std::string> kept = co_await run_blocking([&task] { return agent::growing_keep_skill_draft(task); });
      if (kept) {
        skills_notice(events, *kept);
        co_return;
      }
      skills_notice(events, kept.error().text(), true);
      std::variant<agent::DraftOutcome, std::string> again =
          co_await run_blocking([&task] { return agent::skill_draft_reread(task); });
      if (auto* card = std::get_if<agent::DraftOutcome>(&again)) draft_outcome_notices(*card, events);
      co_return;
    }
    case kSkillsDropForm: {
      Result<std::string> dropped = co_await run_blocking([&task] { return agent::skill_draft_drop(task); });
      skills_notice(events,
                    dropped ? fmt::format("the draft {} is dropped: nothing was written into the project", *dropped)
                            : dropped.error().text(),
                    !dropped);
      co_return;
    }
    case kSkillsFixForm: {
      const bool yes = command.text == "yes";
      Result<std::string> said = co_await run_blocking([&task, yes] { return agent::growing_apply_skill_fix(task, yes); });
      skills_notice(events, said ? *said : said.error().text(), !said);
      co_return;
    }
    default: skills_notice(events, "that /skills form is not in this build yet", true); co_return;
  }
}

Task<void> skill_draft_job(agent::TurnState& task, std::shared_ptr<agent::ModelClient> client, StopSignal stop,
                           const QueueSender<WorkerEvent>& events) {
  skills_notice(events, "drafting the skill: esc stops it");
  std::variant<agent::DraftOutcome, std::string> drafted =
      co_await agent::growing_draft_skill(task, std::move(client), std::move(stop));
  if (auto* why = std::get_if<std::string>(&drafted)) {
    skills_notice(events, *why, true);
    co_return;
  }
  const agent::DraftOutcome& outcome = std::get<agent::DraftOutcome>(drafted);
  if (outcome.kept) {
    draft_outcome_notices(outcome, events);
    co_return;
  }
  const std::uint64_t cost = outcome.paid && outcome.usage ? outcome.usage->micro_credits : 0;
  skills_notice(events, cost ? fmt::format("{} ({} credits)", outcome.why, format_micro_amount(cost)) : outcome.why,
                true);
  skills_notice(events, "no draft waits");
}

Task<bool> skill_run_command(agent::TurnState& task, std::string_view typed, const QueueSender<WorkerEvent>& events) {
  const std::string_view line = trim_white_space(typed);
  const std::size_t space = line.find_first_of(" \t\n");
  const std::string word(line.substr(0, space));
  const std::string name = word.substr(1);
  const std::string arguments(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
  const bool known = co_await run_blocking([&task, &name] {
    agent::turn_load_project_parts(task);
    for (const agent::Skill& s : task.skills)
      if (s.name == name) return true;
    for (const agent::Skill& s : task.skills_part.set_aside)
      if (s.name == name) return true;
    return false;
  });
  if (!known) {
    skills_notice(events, fmt::format("there's no {}: type / to see the commands", outside_line(word)));
    co_return false;
  }
  Status ready = co_await run_blocking([&] { return agent::skill_run_prepare(task, name, arguments); });
  if (!ready) {
    skills_notice(events, ready.error().text(), true);
    co_return false;
  }
  co_return true;
}

}  // namespace tovrin::tui::rozadu
