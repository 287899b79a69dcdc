// The session's skills commands: each answer is one notice per line.
#include "cli/session/worker/skills_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::tui::rozadu {
namespace {

void skills_notice(const QueueSender<WorkerEvent>& events, std::string text, bool failure = false) {
  events.send(worker_events::Note{outside_text(text), failure});
}

std::int64_t skills_now_ms() { return static_cast<std::int64_t>(agent::turn_now_ms()); }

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
    case kSkillsDropForm:
      // No draft is ever made in this build, so none can wait to be dropped.
      skills_notice(events, "there's no draft waiting: /skills new drafts one", true);
      co_return;
    default: skills_notice(events, "that /skills form is not in this build yet", true); co_return;
  }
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
