// The skills inside a task: placing them, running one, listing and checking
// them, restoring one, and the skills' work at the end of every turn.
#include "cli/agent/skills/turn_skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "cli/agent/mcp/add.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/sandbox/secret_words.hpp"
#include "cli/agent/skills/check.hpp"
#include "cli/agent/skills/draft_read.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "cli/agent/skills/drafts.hpp"
#include "cli/agent/skills/growing.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/small.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> skill_names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.name);
  return out;
}

const Skill* skill_named(const std::vector<Skill>& skills, std::string_view name) {
  for (const Skill& s : skills)
    if (s.name == name) return &s;
  return nullptr;
}

void note_used(TurnState& state, const std::string& name, std::string how) {
  SkillsPart& part = state.skills_part;
  if (std::find(part.used.begin(), part.used.end(), name) == part.used.end()) part.used.push_back(name);
  for (const SkillMessageUse& u : part.message_uses)
    if (u.name == name && u.how == how) return;
  part.message_uses.push_back(
      SkillMessageUse{name, std::move(how), state.tests.checked_runs.size(), state.checkpoints.undo_stack.size()});
}

std::string owner_words(const Skill& skill) {
  if (skill.plugin) return fmt::format("from the plugin {}", *skill.plugin);
  return skill.yours ? "yours" : "the project's";
}

// One use of the message: what the first checked run after it settled, and the
// change the message made, which undoing later counts against the skill.
SkillUseEntry judged_use(const TurnState& state, const SkillMessageUse& use, const std::vector<CheckedRun>& runs,
                         std::int64_t now_ms) {
  SkillUseEntry entry{now_ms, state.task_id, use.how, std::nullopt, "", std::nullopt};
  const std::vector<CheckpointPair>& changes = state.checkpoints.undo_stack;
  if (changes.size() > use.checkpoints_before) entry.checkpoint = changes.back().after;
  if (std::optional<std::pair<std::string, std::string>> verdict = skill_use_verdict(runs, use.runs_before)) {
    entry.verdict = std::move(verdict->first);
    entry.why = std::move(verdict->second);
  }
  return entry;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> skill_use_verdict(const std::vector<CheckedRun>& runs,
                                                                     std::size_t from) {
  for (std::size_t i = from; i < runs.size(); ++i) {
    const CheckedRun& run = runs[i];
    if (run.is_test)
      return std::pair<std::string, std::string>(run.passed ? "for" : "against",
                                                 run.passed ? "the tests passed" : "the tests failed right after");
    // A passing command, or one that only reads, says nothing of the skill.
    if (!run.passed && command_never_run_reason(run.command).kind != CommandVerdict::Kind::ReadsOnly)
      return std::pair<std::string, std::string>("against", fmt::format("`{}` failed right after", text_cut_60(run.command)));
  }
  return std::nullopt;
}

void turn_skill_read(TurnState& state, const std::string& name) {
  if (skill_named(state.skills, name)) note_used(state, name, "read");
}

Result<std::vector<std::string>> turn_skills_undone(TurnState& state, const std::string& checkpoint) {
  if (!state.options.home_folder) return std::vector<std::string>{};
  return skills_use_mark_undone(*state.options.home_folder, state.folder, state.task_id, checkpoint);
}

void turn_skills_record_trouble(TurnState& state, const std::string& why) {
  std::vector<std::string>& said = state.skills_part.record_trouble_said;
  if (std::find(said.begin(), said.end(), why) != said.end()) return;
  said.push_back(why);
  turn_emit(state, turn_note_error(fmt::format("what skills did isn't kept: {}", why)));
}

void turn_skills_place(TurnState& state, std::vector<Skill> skills) {
  state.skills_part.set_aside.clear();
  if (state.options.home_folder) {
    const SkillsUse record = skills_use_load(*state.options.home_folder, state.folder);
    // Setting aside is part of skills growing from evidence: a task that doesn't
    // grow them uses every skill it gathered, the ones set aside before included.
    if (state.options.skills_use) {
      auto [aside, kept] = skills_split_by_names(skills, skills_use_set_aside_names(record));
      state.skills_part.set_aside = std::move(aside);
      skills = std::move(kept);
    }
    // The prompt lists 30 at most: past that, the ones that served the project come first.
    if (skills.size() > kSkillsListed) {
      std::vector<Skill> ordered;
      for (const std::string& name : skills_by_use(record, skill_names(skills)))
        if (auto it = std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.name == name; });
            it != skills.end())
          ordered.push_back(std::move(*it));
      skills = std::move(ordered);
    }
  }
  state.workspace.skills.clear();
  for (const Skill& s : skills) state.workspace.skills.push_back(tools::Skill{s.name, s.folder, s.file});
  state.skills = std::move(skills);
}

bool command_holds_secret(std::string_view command) {
  std::string_view option;  // the option just before this word, when it names something
  bool after_bearer = false;
  for (std::string_view word : split_white_space(command)) {
    // "Authorization: Bearer TOKEN" splits into words: the word after "Bearer" is the token.
    std::string_view bare = word;
    while (!bare.empty() && (bare.front() == '\'' || bare.front() == '"')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '\'' || bare.back() == '"')) bare.remove_suffix(1);
    if (after_bearer && bare.size() >= 8) return true;
    after_bearer = bare == "Bearer" || bare == "bearer";
    std::string_view value = word;
    if (const std::size_t eq = word.find('='); eq != std::string_view::npos) {
      std::string_view name = word.substr(0, eq);
      while (name.starts_with('-')) name.remove_prefix(1);
      value = word.substr(eq + 1);
      // A setting named as a secret is one whatever its value: a short one, or a
      // variable, is still the person's secret in the command's text.
      if (!name.empty() && (name_looks_secret(name) || (!value.empty() && mcp::is_secret_setting(name, value))))
        return true;
    } else if (!option.empty() && !word.starts_with('-') && mcp::is_secret_setting(option, word)) {
      return true;
    }
    option = word.starts_with('-') && word.find('=') == std::string_view::npos ? word.substr(word.find_first_not_of('-'))
                                                                               : std::string_view();
    if (value.starts_with("Bearer ") || value.starts_with("bearer ")) value.remove_prefix(7);
    if (mcp::looks_like_secret(value) || value_looks_like_token(value) ||
        address_has_credentials(value))
      return true;
  }
  return false;
}

std::vector<std::string> skill_draft_commands(const std::vector<CheckedRun>& runs) {
  std::vector<std::string> out;
  for (const CheckedRun& run : runs) {
    if (!run.passed) continue;
    if (!run.is_test && command_never_run_reason(run.command).kind == CommandVerdict::Kind::ReadsOnly) continue;
    std::string core = command_without_output_filters(run.command);
    if (core.empty() || (!out.empty() && out.back() == core)) continue;
    out.push_back(std::move(core));
  }
  return out;
}

Result<std::optional<std::string>> skill_run_prepare(TurnState& state, std::string_view name,
                                                     std::string_view arguments) {
  turn_load_project_parts(state);
  const Skill* skill = skill_named(state.skills, name);
  if (!skill) {
    if (skill_named(state.skills_part.set_aside, name))
      return fmt::format("the skill {} is set aside, so it isn't used: /skills restore {} brings it back", name, name);
    return fmt::format("there's no skill {} here now", name);
  }
  Result<std::string> text = skill_text_for_prompt(*skill, arguments);
  if (!text) return fail(text.error());
  if (skill->plugin && skill->file)  // a plugin's prompt command: one file, no folder of its own
    state.skill_note = fmt::format("(The command {}, {}, which the person ran as /{}. Its instructions follow.)\n{}",
                                   skill->name, owner_words(*skill), skill->name, *text);
  else
    state.skill_note = fmt::format(
        "(The skill {}, {}, which the person ran as /{}. Its instructions follow; read the files it names as "
        "skill:{}/PATH.)\n{}",
        skill->name, owner_words(*skill), skill->name, skill->name, *text);
  turn_record(state, "skill",
              json::Json{{"skill", skill->name}, {"arguments", std::string(trim_white_space(arguments))}});
  note_used(state, skill->name, "ran");
  return std::nullopt;
}

std::vector<std::string> skills_check_run(TurnState& state) {
  turn_load_project_parts(state);
  const SkillsUse record =
      state.options.home_folder ? skills_use_load(*state.options.home_folder, state.folder) : SkillsUse{};
  const auto now_ms = static_cast<std::int64_t>(turn_now_ms());
  return skills_check(state.skills, state.skills_part.set_aside, record, now_ms);
}

std::vector<SkillRow> turn_skills_view(const TurnState& state) {
  const SkillsUse record =
      state.options.home_folder ? skills_use_load(*state.options.home_folder, state.folder) : SkillsUse{};
  const auto now_ms =
      static_cast<std::int64_t>(std::min<std::uint64_t>(turn_now_ms(), std::numeric_limits<std::int64_t>::max()));
  std::vector<SkillRow> rows;
  for (const Skill& s : state.skills) rows.push_back(skill_row_of(record, s.name, s.description, now_ms, false));
  for (const Skill& s : state.skills_part.set_aside)
    rows.push_back(skill_row_of(record, s.name, s.description, now_ms, true));
  return rows;
}

Result<SkillWords> skill_restore(TurnState& state, std::string_view name, std::int64_t now_ms) {
  if (!state.options.home_folder) return SkillWords{"there's no tovrin home here, so nothing is set aside", true};
  Result<bool> restored = skills_use_restore(*state.options.home_folder, state.folder, name, now_ms);
  if (!restored) return fail(restored.error());
  if (!*restored) return SkillWords{fmt::format("{} isn't set aside: /skills lists those that are", name), true};
  turn_emit(state, events::Skill{std::string(name), "restored", "you restored it", {}, {}});
  turn_load_project_parts(state);
  return SkillWords{fmt::format("{} is listed again; what counted before doesn't set it aside again", name), false};
}

namespace {

// The message's text as the person wrote it, for the draft prompt.
std::string last_message_text(const TurnState& state) {
  if (state.yours.empty()) return state.task_name.value_or(state.task_id);
  const json::Json& m = state.yours.back();
  if (const auto it = m.find("content"); it != m.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array())
      for (const json::Json& part : *it)
        if (part.is_object() && part.value("type", "") == "text") return part.value("text", "");
  }
  return state.task_name.value_or(state.task_id);
}

// A use whose first command after it failed, in a message whose tests then
// passed, brings the offer of a fix to that skill.
void skill_fix_offers(TurnState& state, const std::vector<SkillMessageUse>& uses, const std::vector<CheckedRun>& runs,
                      bool passed) {
  if (!passed) return;
  for (const SkillMessageUse& u : uses) {
    if (u.runs_before >= runs.size() || runs[u.runs_before].passed) continue;
    const CheckedRun& failed = runs[u.runs_before];
    const std::vector<CheckedRun> after(runs.begin() + static_cast<std::ptrdiff_t>(u.runs_before) + 1, runs.end());
    skill_fix_offer(state, u.name, failed.command, failed.output, after);
    return;  // one fix waits at a time
  }
}

// The words of a passing run's command that name files of the project it
// didn't write: what the generator read. Blocking.
std::vector<std::string> generator_sources(const fs::path& folder, const CheckedRun& run) {
  std::vector<std::string> out;
  std::string_view rest = run.command;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
    std::string word(rest.substr(0, end));
    rest.remove_prefix(end);
    if (const std::size_t eq = word.find('='); eq != std::string::npos && word.starts_with('-')) word.erase(0, eq + 1);
    while (word.size() > 2 && word.starts_with("./")) word.erase(0, 2);
    if (word.empty() || word.starts_with('-') || word.starts_with('/') || word.find("..") != std::string::npos) continue;
    if (std::find(run.wrote.begin(), run.wrote.end(), word) != run.wrote.end()) continue;
    if (std::find(out.begin(), out.end(), word) != out.end()) continue;
    std::error_code ec;
    if (fs::is_regular_file(folder / word, ec)) out.push_back(std::move(word));
  }
  return out;
}

}  // namespace

void skills_after_turn(TurnState& state, const std::vector<CheckedRun>& runs) {
  if (!state.options.home_folder) return;
  std::vector<std::string> offered;
  for (const CheckedRun& run : runs) {
    if (!run.passed || run.wrote.empty() || command_holds_secret(run.command)) continue;
    // Each written file as the tools resolve it; only those inside the project itself count.
    std::vector<std::string> files;
    for (const std::string& f : run.wrote) {
      const auto where = tools::resolve_project_path(state.workspace, f);
      const fs::path* path = std::get_if<fs::path>(&where);
      if (!path) continue;
      const fs::path rel = path->lexically_relative(state.workspace.project);
      if (!rel.empty() && *rel.begin() != ".." && rel != ".") files.push_back(f);
    }
    if (files.empty()) continue;
    const SkillDraftText draft =
        generated_files_skill(run.command, files, generator_sources(state.folder, run), state.facts.test_command);
    const auto named = [&](const Skill& k) { return k.name == draft.name; };
    if (std::any_of(state.skills.begin(), state.skills.end(), named) ||
        std::any_of(state.skills_part.set_aside.begin(), state.skills_part.set_aside.end(), named) ||
        std::find(offered.begin(), offered.end(), draft.name) != offered.end())
      continue;
    offered.push_back(draft.name);
    std::string joined;
    for (const std::string& f : files) joined += (joined.empty() ? "" : ", ") + f;
    turn_emit(state, events::Skill{draft.name, "offered",
                                   fmt::format("`{}` wrote {} in a run that passed", text_cut_60(run.command), joined),
                                   {run.command}, {}});
    const std::string note = fmt::format("tovrin code saw that {} is generated by `{}`; it can be kept as the skill {}",
                                         joined, text_cut_60(run.command), draft.name);
    if (!task_watched(state.options) && !state.options.skills_draft_unasked) {
      turn_emit(state, turn_note_info(note));
      continue;
    }
    // The draft waits in a private file, as a drafted one does: the person's
    // /skills keep keeps it, and it is checked again then. A draft that can't
    // wait in its file can't be kept, now or later: the offer ends in the words
    // why, as every other failure to keep it does.
    Result<fs::path> path = growing_draft_path(*state.options.home_folder, state.folder, draft.name);
    if (!path) {
      skill_not_kept_note(state, draft.name, run.command, path.error().text());
      continue;
    }
    if (Status written = growing_write_private(*path, skill_file_text(draft)); !written) {
      skill_not_kept_note(state, draft.name, run.command, written.error().text());
      continue;
    }
    WaitingDraft waiting{draft.name, draft.description, draft.instructions, 0, *path, {run.command}, 0, 0};
    waiting.fact = true;
    state.skills_part.waiting_draft = std::move(waiting);
    if (!task_watched(state.options) && state.options.skills_draft_unasked) {
      Result<std::string> kept = growing_keep_skill_draft(state, false);
      if (kept) {
        turn_emit(state, turn_note_info(*kept));
        continue;
      }
      // Nobody is here to change it and keep it later: it waits no more.
      state.skills_part.waiting_draft.reset();
      std::error_code gone;
      fs::remove(*path, gone);
      skill_not_kept_note(state, draft.name, run.command, kept.error().text());
      continue;
    }
    turn_emit(state, turn_note_info(note));
  }
}

Result<SkillResults> skills_record_results(const fs::path& home, const fs::path& folder, const SkillFacts& facts) {
  SkillResults results;
  const Status kept = skills_use_change(home, folder, [&](SkillsUse& record) {
    skills_use_note_life(record, facts.offered, facts.now_ms);
    for (const auto& [name, use] : facts.used) skills_use_life_update(record, name, use);
    if (facts.run) {
      results.draft = skills_use_drafts(record, *facts.run);
      if (!facts.offers) results.draft.reset();
      if (results.draft) skills_use_offered_add(record, results.draft->commands);
    }
    if (facts.growing) results.set_aside = skills_set_aside(record, facts.offered, facts.now_ms);
  });
  if (!kept) return fail(kept.error());
  return results;
}

Task<void> turn_skills_after(TurnState& state, std::shared_ptr<ModelClient> client, TaskOutcome outcome,
                             StopSignal stop) {
  const std::vector<SkillMessageUse> uses = std::exchange(state.skills_part.message_uses, {});
  const std::vector<CheckedRun> runs = std::exchange(state.tests.checked_runs, {});
  if (!state.options.home_folder || state.options.bare) co_return;
  const bool growing = state.options.skills_use;
  const std::int64_t now = static_cast<std::int64_t>(turn_now_ms());
  // The message's run: its commands, when its tests passed and none holds a secret.
  bool tests_ran = false, tests_passed = false;
  for (const CheckedRun& r : runs)
    if (r.is_test) tests_ran = true, tests_passed = r.passed;
  std::optional<SkillRun> run;
  const bool passed = outcome == TaskOutcome::done && tests_ran && tests_passed;
  if (passed) {
    // The runs' commands are read through the never list, which resolves the home folder
    // and expands rm's globs: on the blocking pool, as the record's keeping is.
    auto draft_commands = [&runs] { return skill_draft_commands(runs); };
    std::vector<std::string> commands = co_await run_blocking(draft_commands);
    if (!commands.empty() && std::none_of(commands.begin(), commands.end(), command_holds_secret)) {
      SkillRun made{state.task_id, state.task_name.value_or(state.task_id), now, std::move(commands), {}};
      for (const std::string& c : made.commands) made.shape.push_back(command_file_form(c));
      state.skills_part.last_passed = PassedMessage{state.task_id, last_message_text(state), made.commands, made.shape};
      run = std::move(made);
    }
  }
  // The passing run is kept whether or not skills grow now, so that growing them
  // later finds the history; a draft is offered only while they grow, and not
  // beside a skill the message used.
  const bool offers = growing && run && uses.empty() && run->shape.size() >= 2;
  std::optional<RunDraft> draft;
  // Every turn that offered skills keeps the record, one that used none too:
  // a skill's first offer starts its life, and the idle time that sets it
  // aside counts from there.
  std::vector<std::string> offered = skill_names(state.skills);
  if (!offered.empty() || !state.skills_part.used.empty() || !uses.empty() || run) {
    SkillFacts facts{std::move(offered), now, {}, run, offers, growing};
    auto judge = [&] {
      for (const SkillMessageUse& u : uses) facts.used.emplace_back(u.name, judged_use(state, u, runs, now));
    };
    co_await run_blocking(judge);
    const fs::path home = *state.options.home_folder, folder = state.folder;
    Result<SkillResults> kept = co_await run_blocking([&] { return skills_record_results(home, folder, facts); });
    // A record that can't be kept is told once, with no cards of its own; the
    // offers that follow are still made.
    if (!kept) turn_skills_record_trouble(state, kept.error().text());
    if (kept) {
      for (const auto& [name, u] : facts.used)
        turn_emit(state,
                  events::Skill{name, u.verdict.value_or("used"), u.verdict ? u.why : "no run came after it", {}, {}});
      for (const auto& [name, why] : kept->set_aside) turn_emit(state, events::Skill{name, "set_aside", why, {}, {}});
      // The skills are read again from their files: on the blocking pool.
      if (!kept->set_aside.empty()) co_await run_blocking([&state] { turn_load_project_parts(state); });
      draft = std::move(kept->draft);
    }
  }
  // Then the fix of a skill whose use failed, and the skill that says which
  // files a passing command generates.
  if (growing) co_await run_blocking([&] {
    skill_fix_offers(state, uses, runs, passed);
    skills_after_turn(state, runs);
  });
  if (!draft) co_return;
  // Arguments of an awaited call are named first: g++ 12 mishandles braced temporaries there.
  Repetition repetition{{draft->earlier.name, run->name}, draft->commands_run, draft->commands};
  co_await growing_after_turn(state, std::move(repetition), std::move(client), std::move(stop));
}

}  // namespace tovrin::agent
