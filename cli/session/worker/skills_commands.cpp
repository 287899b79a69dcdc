// The session's skills commands: the list goes to the screen as the skills
// listing; the check, a draft's offer and card and the answers as skills
// reports; refusals and failures as notices.
#include "cli/session/worker/skills_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/text.hpp"
#include "cli/agent/skills/growing.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/session/worker/plugin_commands.hpp"
#include "cli/session/worker/status_report.hpp"

namespace tovrin::tui::rozadu {
namespace {

void skills_notice(const QueueSender<WorkerEvent>& events, std::string text, bool failure = false) {
  worker_send_notice(events, outside_text(text), failure);
}

std::int64_t skills_now_ms() { return static_cast<std::int64_t>(agent::turn_now_ms()); }

void skills_report(const QueueSender<WorkerEvent>& events, worker_events::SkillDraft report) {
  events.send(std::move(report));
}

void skills_text(const QueueSender<WorkerEvent>& events, std::string text) {
  worker_events::SkillDraft r;
  r.kind = worker_events::SkillDraft::Kind::Text;
  r.text = std::move(text);
  skills_report(events, std::move(r));
}

// The offer to draft a skill, for the person's y or n.
worker_events::SkillDraft draft_offer_report(const agent::DraftCard& card) {
  worker_events::SkillDraft r;
  r.kind = worker_events::SkillDraft::Kind::Offer;
  r.name = card.name;
  r.tasks = card.tasks;
  r.lines = card.commands;
  r.charges = card.costs_credits;
  r.cost_micro = card.cost_bound;
  return r;
}

// The draft waiting in its file, for the person's k, e or d.
worker_events::SkillDraft draft_file_report(const agent::DraftOutcome& card) {
  worker_events::SkillDraft r;
  r.kind = worker_events::SkillDraft::Kind::Draft;
  r.name = card.name;
  r.text = card.text;
  r.path = card.draft_path.string();
  r.cost_micro = card.cost;
  r.cost_known = card.costs_credits;
  r.lines_left_out = card.lines_left_out;
  return r;
}

}  // namespace

Task<void> skills_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events) {
  const std::int64_t now = skills_now_ms();
  switch (command.byte) {
    case kSkillsListForm:
      events.send(co_await run_blocking([&task] { return skills_listing_event(task); }));
      co_return;
    case kSkillsCheckForm: {
      const std::vector<std::string> lines =
          co_await run_blocking([&task] { return agent::skills_check_run(task); });
      worker_events::SkillDraft r;
      r.kind = worker_events::SkillDraft::Kind::Check;
      r.lines = lines;
      skills_report(events, std::move(r));
      co_return;
    }
    case kSkillsRestoreForm: {
      const std::string name = command.text;
      Result<agent::SkillWords> said =
          co_await run_blocking([&task, &name, now] { return agent::skill_restore(task, name, now); });
      if (!said) {
        skills_notice(events, said.error().text(), true);
      } else if (said->refused) {
        skills_notice(events, said->text);
      } else {
        skills_text(events, said->text);
        events.send(plugins_loaded_event(task, 2));  // its name comes back to the completion list
      }
      co_return;
    }
    case kSkillsNewForm: {
      const std::optional<std::string> name =
          command.text.empty() ? std::nullopt : std::optional<std::string>(command.text);
      std::variant<agent::DraftCard, std::string> card =
          co_await run_blocking([&task, &name] { return agent::growing_prepare_draft(task, name); });
      // Nothing was tried yet: each reason why not is a refusal, a plain notice.
      if (auto* why = std::get_if<std::string>(&card)) skills_notice(events, *why);
      else skills_report(events, draft_offer_report(std::get<agent::DraftCard>(card)));
      co_return;
    }
    case kSkillsKeepForm: {
      Result<std::string> kept = co_await run_blocking([&task] { return agent::growing_keep_skill_draft(task); });
      if (kept) {
        skills_text(events, *kept);
        co_return;
      }
      skills_notice(events, kept.error().text(), true);
      std::variant<agent::DraftOutcome, std::string> again =
          co_await run_blocking([&task] { return agent::skill_draft_keep(task); });
      if (auto* card = std::get_if<agent::DraftOutcome>(&again)) skills_report(events, draft_file_report(*card));
      co_return;
    }
    case kSkillsRereadForm: {
      std::variant<agent::DraftOutcome, std::string> again =
          co_await run_blocking([&task] { return agent::skill_draft_keep(task); });
      if (auto* card = std::get_if<agent::DraftOutcome>(&again)) skills_report(events, draft_file_report(*card));
      else skills_notice(events, std::get<std::string>(again), true);
      co_return;
    }
    case kSkillsDropForm: {
      Result<std::string> dropped = co_await run_blocking([&task] { return agent::skill_draft_drop(task); });
      // Its one why-not is that no draft waits: a refusal, nothing was tried.
      if (dropped) skills_text(events, fmt::format("the draft {} is dropped: nothing was written into the project", *dropped));
      else skills_notice(events, dropped.error().text());
      co_return;
    }
    case kSkillsFixForm: {
      const bool yes = command.text == "yes";
      Result<std::string> said = co_await run_blocking([&task, yes] { return agent::growing_apply_skill_fix(task, yes); });
      if (said) skills_text(events, *said);
      else skills_notice(events, said.error().text(), true);
      co_return;
    }
    default: skills_notice(events, std::string(kSkillsUsage)); co_return;
  }
}

std::optional<std::filesystem::path> skills_made_draft_path(const agent::TurnState& task) {
  const std::optional<agent::WaitingDraft>& waiting = task.skills_part.waiting_draft;
  if (!waiting || !waiting->fact) return std::nullopt;
  return waiting->draft_path;
}

Task<void> skills_made_draft_show(agent::TurnState& task, std::optional<std::filesystem::path> before,
                                  const QueueSender<WorkerEvent>& events) {
  const std::optional<std::filesystem::path> now = skills_made_draft_path(task);
  if (!now || now == before) co_return;
  std::variant<agent::DraftOutcome, std::string> card =
      co_await run_blocking([&task] { return agent::skill_draft_keep(task); });
  if (auto* outcome = std::get_if<agent::DraftOutcome>(&card)) skills_report(events, draft_file_report(*outcome));
}

Task<std::variant<agent::DraftOutcome, std::string>> skill_draft_job(agent::TurnState& task,
                                                                    std::shared_ptr<agent::ModelClient> client,
                                                                    StopSignal stop,
                                                                    const QueueSender<WorkerEvent>& events) {
  worker_events::SkillDraft begun;
  begun.kind = worker_events::SkillDraft::Kind::Drafting;
  skills_report(events, std::move(begun));
  co_return co_await agent::growing_draft_skill(task, std::move(client), std::move(stop));
}

void skill_draft_end_send(const QueueSender<WorkerEvent>& events,
                          const std::optional<std::variant<agent::DraftOutcome, std::string>>& drafted) {
  worker_events::SkillDraft ended;
  ended.kind = worker_events::SkillDraft::Kind::Ended;
  // A job that ended badly has said so already: only the end of drafting follows.
  if (!drafted) {
    skills_report(events, std::move(ended));
    return;
  }
  if (const auto* why = std::get_if<std::string>(&*drafted)) {
    skills_notice(events, *why, true);
    skills_report(events, std::move(ended));
    return;
  }
  const agent::DraftOutcome& outcome = std::get<agent::DraftOutcome>(*drafted);
  if (outcome.kept) {
    skills_report(events, draft_file_report(outcome));
    return;
  }
  const std::uint64_t cost = outcome.paid && outcome.usage ? outcome.usage->micro_credits : 0;
  skills_notice(events, cost ? fmt::format("{} ({} credits)", outcome.why, format_micro_amount(cost)) : outcome.why,
                true);
  skills_report(events, std::move(ended));
}

std::string slash_argument_text(std::string_view line) {
  line = trim_white_space(line);
  const std::vector<std::string_view> words = split_white_space(line);
  if (words.size() < 2) return {};
  return std::string(trim_white_space(line.substr(words.front().size())));
}

Task<bool> skill_run_command(agent::TurnState& task, std::string_view typed, const QueueSender<WorkerEvent>& events,
                             std::string_view skill) {
  const std::string_view line = trim_white_space(typed);
  const std::vector<std::string_view> words = split_white_space(line);
  const std::string word(words.empty() ? std::string_view() : words.front());
  const std::string name(skill.empty() ? std::string_view(word).substr(std::min(word.find_first_not_of('/'), word.size()))
                                       : skill);
  const std::string arguments = slash_argument_text(line);
  // A skill the screen named goes straight to the run, which says when it is
  // gone or set aside; a bare word is first looked for among the skills.
  bool known = !skill.empty();
  if (!known)
    known = co_await run_blocking([&task, &name] {
      agent::turn_load_project_parts(task);
      for (const agent::Skill& s : task.skills)
        if (s.name == name) return true;
      for (const agent::Skill& s : task.skills_part.set_aside)
        if (s.name == name) return true;
      return false;
    });
  if (!known) {
    skills_notice(events, no_command_words(word));
    co_return false;
  }
  Result<std::optional<std::string>> ready =
      co_await run_blocking([&] { return agent::skill_run_prepare(task, name, arguments); });
  if (!ready) {
    skills_notice(events, ready.error().text(), true);
    co_return false;
  }
  if (*ready) {  // gone or set aside since: a refusal
    skills_notice(events, **ready);
    co_return false;
  }
  co_return true;
}

}  // namespace tovrin::tui::rozadu
