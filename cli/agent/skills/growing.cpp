// Drafts of skills: the card, the drafting step, the draft file, keeping and
// dropping a draft, and fixes to a skill.
#include "cli/agent/skills/growing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/place_key.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "cli/agent/skills/draft_read.hpp"
#include "cli/agent/skills/poison.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/run_results.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/agent/turn/step.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDraftSystem =
    "You write skills for a coding agent: short instructions in Markdown, in the Agent Skills format, that say how a "
    "job is done in one project.";

constexpr std::string_view kDraftClosing =
    "\nWrite a SKILL.md that tells a coding agent how to do this kind of task in this project, so a later task gets "
    "it right the first time. Answer with the file alone:\n\n---\nname: lower-case words joined by hyphens\n"
    "description: one sentence: what the job is, and when to use this skill\n---\n# A short title\n\nThe steps, as a "
    "numbered list, each command in backticks, with FILE where a file name goes.\n\nAt most 30 lines. Only what these "
    "commands show: name no file and write no code they don't show, no web addresses, no downloads, nothing that "
    "disables a check.";

// The keeping of a skill, noted in the project's skills-use record. Blocking.
Status skills_use_note_kept(const fs::path& home, const fs::path& folder, const std::string& name, std::int64_t now_ms) {
  return skills_use_change(home, folder,
                           [&](SkillsUse& record) { skill_life_find(record, name, now_ms).kept_ms = now_ms; });
}

// A draft refused before its step was paid for (or while it ran): the words as they are.
DraftOutcome refused(std::string name, std::string why, std::optional<StepUsage> usage) {
  DraftOutcome o;
  o.name = std::move(name);
  o.why = std::move(why);
  o.usage = std::move(usage);
  return o;
}

// A draft refused after its step: the words say the step is paid for.
DraftOutcome growing_refused_draft(std::string name, std::string_view why, std::optional<StepUsage> usage) {
  DraftOutcome o = refused(std::move(name), fmt::format("{}; its step is paid for, as a step is", why), std::move(usage));
  o.paid = true;
  return o;
}

std::uint64_t growing_draft_cost(const TurnState& state, const StepRequest& request) {
  return saturating_add(saturating_mul(turn_request_size(state, request).estimate, state.step_prices.first),
                        saturating_mul(std::uint64_t(kDraftAnswerTokens), state.step_prices.second));
}

std::vector<std::string> skills_taken(const TurnState& state) {
  std::vector<std::string> names;
  for (const Skill& s : state.skills) names.push_back(s.name);
  for (const Skill& s : state.skills_part.set_aside) names.push_back(s.name);
  return names;
}

bool inside(const fs::path& child, const fs::path& root) {
  auto r = root.begin(), c = child.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == child.end() || *c != *r) return false;
  return true;
}

// The nearest existing folder of `path` or its parents, resolved.
std::optional<fs::path> nearest_resolved(fs::path path) {
  std::error_code ec;
  while (true) {
    if (fs::exists(path, ec)) {
      fs::path real = fs::canonical(path, ec);
      if (ec) return std::nullopt;
      return real;
    }
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

std::string error_words(const std::error_code& ec) { return ec.message(); }

// The system's own words for why the draft's file couldn't be read, without the
// path the person already knows.
std::string draft_unread_words(const Error& e) {
  return fmt::format("the draft's file couldn't be read: {}", e.innermost());
}

DraftOutcome card_of(const TurnState& state, const WaitingDraft& w, const SkillDraftText& draft) {
  DraftOutcome o;
  o.kept = true;
  o.name = draft.name;
  o.text = skill_file_text(draft);
  o.project_path = skill_project_path(draft.name);
  o.draft_path = w.draft_path;
  o.step = w.step;
  o.cost = w.cost;
  o.costs_credits = growing_place_costs_credits(state.options.place);
  o.lines_left_out = draft.lines_left_out;
  return o;
}

}  // namespace

bool growing_place_costs_credits(const std::optional<std::string>& place) {
  return !place_label_is_valid(place.value_or(""));
}

std::optional<DraftSource> growing_draft_source(const TurnState& state) {
  const SkillsPart& part = state.skills_part;
  if (part.last_offer) return part.last_offer;
  if (!part.last_passed) return std::nullopt;
  const PassedMessage& p = *part.last_passed;
  return DraftSource{{p.message}, p.commands_as_run, p.commands, growing_skill_name(p.commands_as_run), false};
}

std::pair<std::string, std::string> growing_draft_prompt(const DraftSource& source,
                                                         const std::optional<std::string>& test_command) {
  std::string user = source.tasks.size() >= 2
                         ? "In this project, these tasks both ran these commands, in this order, and passed their "
                           "tests (FILE is where a file name changed):"
                         : "In this project, this task passed its tests after running these commands, in this order "
                           "(FILE is where a file name goes):";
  user += "\n";
  for (std::size_t i = 0; i < source.tasks.size(); ++i)
    user += fmt::format("{}- \"{}\"", i ? "\n" : "", source.tasks[i]);
  user += "\n\nThe commands:\n";
  for (std::size_t i = 0; i < source.commands.size(); ++i)
    user += fmt::format("{}{}. {}", i ? "\n" : "", i + 1, source.commands[i]);
  user += "\n";
  if (test_command) user += fmt::format("\nThe project's tests: {}\n", *test_command);
  user += kDraftClosing;
  return {std::string(kDraftSystem), std::move(user)};
}

StepRequest growing_draft_request(const TurnState& state, const DraftSource& source, std::uint64_t budget_left) {
  auto [system, user] = growing_draft_prompt(source, state.facts.test_command);
  StepRequest request;
  request.messages.push_back(json::Json{{"role", "system"}, {"content", std::move(system)}});
  request.messages.push_back(json::Json{{"role", "user"}, {"content", std::move(user)}});
  request.max_tokens = kDraftAnswerTokens;
  request.reasoning_effort = "low";
  request.session_key = state.task_id;
  request.hold_micros = budget_left;
  return request;
}

DraftCard growing_draft_offer(const TurnState& state, const DraftSource& source) {
  const std::uint64_t left = turn_credits_left(state);
  return DraftCard{source.name, source.tasks, source.commands,
                   growing_draft_cost(state, growing_draft_request(state, source, left)),
                   growing_place_costs_credits(state.options.place)};
}

std::variant<DraftCard, std::string> growing_prepare_draft(TurnState& state, const std::optional<std::string>& name) {
  if (!state.options.home_folder) return std::string(kNoDraftHome);
  std::optional<DraftSource> source = growing_draft_source(state);
  if (!source) return std::string(kNothingToDraft);
  if (name) {
    const std::optional<std::string> slug = skill_name_slug(*name);
    if (!slug) return std::string("a skill's name is letters and digits, words joined by hyphens");
    source->name = *slug;
    source->named = true;
  }
  DraftCard card = growing_draft_offer(state, *source);
  state.skills_part.pending_draft = std::move(source);
  return card;
}

Result<fs::path> growing_draft_path(const fs::path& home, const fs::path& folder, std::string_view name) {
  Result<std::string> key = folder_key_hex16(folder);
  if (!key) return fail(key.error().text());
  return home / "code" / "skills" / "drafts" / *key / (std::string(name) + ".md");
}

Status growing_write_private(const fs::path& path, std::string_view text) {
  for (const fs::path& dir : {path.parent_path().parent_path().parent_path(), path.parent_path().parent_path(),
                              path.parent_path()})
    if (Status made = files::ensure_private_dir(dir); !made) return made;
  return files::write_private_file(path, text);
}

Task<std::variant<DraftOutcome, std::string>> growing_draft_skill(TurnState& state, std::shared_ptr<ModelClient> client,
                                                                  StopSignal stop) {
  std::optional<DraftSource> source = std::exchange(state.skills_part.pending_draft, std::nullopt);
  if (!source) source = growing_draft_source(state);
  if (!source) co_return std::string(kNothingToDraft);
  if (!state.options.home_folder) co_return std::string(kNoDraftHome);
  const std::uint64_t left = turn_credits_left(state);
  StepRequest request = growing_draft_request(state, *source, left);
  const std::uint64_t bound = growing_draft_cost(state, request);
  if (left < bound)
    co_return refused(source->name,
                      fmt::format("the draft may cost up to {} credits, and {} are left of the budget: /budget N "
                                  "raises it",
                                  format_micro_credits(bound), format_micro_credits(left)),
                      std::nullopt);
  const std::uint32_t step = ++state.steps;
  turn_emit(state, events::StepStarted{step, left});
  StepResult result = co_await model_call_stoppable(client, std::move(request), stop);
  if (!result) {
    if (result.error().kind == StepFailureKind::stopped) {
      // Only usage that came back counts; a step that read nothing adds no step to the task's.
      const std::optional<StepUsage>& came = result.error().usage;
      if (came) turn_add_step_usage(state, *came);
      const StepUsage usage = came.value_or(StepUsage{});
      turn_emit(state, step_cost_event(step, usage));
      DraftOutcome o = refused(source->name, "you stopped the draft; what was written is paid for", usage);
      o.paid = true;
      co_return o;
    }
    // An answer the budget ended after it had begun is paid for as far as it came.
    const std::optional<StepUsage>& came = result.error().usage;
    if (came) {
      turn_pay_step(state, step, *came);
    }
    DraftOutcome o = refused(source->name, "the draft didn't come back: " + sprout_end_word(result.error()), came);
    o.paid = came.has_value();
    co_return o;
  }
  const StepUsage usage = result->usage;
  turn_pay_step(state, step, usage);
  turn_record(state, "skill_draft",
              json::Json{{"step", step}, {"name", source->name}, {"commands", source->commands},
                         {"text", result->text}, {"cost", to_json_value(usage)}});
  auto poisoned = [&](const std::string& why) {
    turn_record(state, "skill_refused", json::Json{{"name", source->name}, {"why", why}});
    return growing_refused_draft(source->name, fmt::format("the draft can't be kept: {}", why), usage);
  };
  // The check reads the commands through the never list, which resolves the home folder
  // and expands rm's globs: on the blocking pool, as the draft's reading is.
  const std::string answer = result->text;
  auto check_answer = [&answer] { return skill_poison_check(answer); };
  if (const std::optional<std::string> finding = co_await run_blocking(check_answer)) co_return poisoned(*finding);
  const fs::path folder = state.folder;
  std::variant<SkillDraftText, std::string> read = co_await run_blocking(
      [&] { return skill_draft_from_commands(result->text, *source, std::optional<fs::path>(folder)); });
  if (auto* why = std::get_if<std::string>(&read)) co_return growing_refused_draft(source->name, *why, usage);
  const SkillDraftText draft = std::get<SkillDraftText>(std::move(read));
  const std::string text = skill_file_text(draft);
  auto check_text = [&text] { return skill_poison_check(text); };
  if (const std::optional<std::string> finding = co_await run_blocking(check_text)) co_return poisoned(*finding);
  const fs::path home = *state.options.home_folder;
  Result<fs::path> path = co_await run_blocking([&]() -> Result<fs::path> {
    Result<fs::path> p = growing_draft_path(home, folder, draft.name);
    if (!p) return p;
    if (Status written = growing_write_private(*p, text); !written) return fail(written.error().text());
    return p;
  });
  if (!path) co_return growing_refused_draft(draft.name, path.error().text(), usage);
  WaitingDraft waiting{draft.name, draft.description, draft.instructions, draft.lines_left_out, *path,
                       source->commands, usage.micro_credits, step};
  DraftOutcome outcome = card_of(state, waiting, draft);
  state.skills_part.waiting_draft = std::move(waiting);
  co_return outcome;
}

std::variant<std::pair<std::string, std::string>, std::string> skill_draft_write(const fs::path& folder,
                                                                                 const SkillDraftText& draft,
                                                                                 const std::vector<std::string>& taken) {
  constexpr std::string_view kOutside = ".agents/skills leads outside the project, so the draft isn't written there";
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return error_words(ec);
  const fs::path skills = root / ".agents" / "skills";
  const std::optional<fs::path> near = nearest_resolved(skills);
  if (!near || !inside(*near, root)) return std::string(kOutside);
  const std::string base = skill_name_slug(draft.name).value_or("steps");
  std::string name = base;
  for (int n = 2;; ++n) {
    const bool used = std::find(taken.begin(), taken.end(), name) != taken.end();
    if (!used && !fs::exists(fs::symlink_status(skills / name, ec))) break;
    name = fmt::format("{}-{}", base, n);
  }
  fs::create_directories(skills / name, ec);
  if (ec) return error_words(ec);
  const fs::path made = fs::canonical(skills / name, ec);
  if (ec || !inside(made, root)) return std::string(kOutside);
  SkillDraftText named = draft;
  named.name = name;
  if (Status written = files::create_file_whole(made / "SKILL.md", skill_file_text(named), files::kPublicFileMode); !written)
    return written.error().innermost();
  return std::pair{name, skill_project_path(name)};
}

std::variant<DraftOutcome, std::string> skill_draft_keep(TurnState& state) {
  if (!state.skills_part.waiting_draft) return std::string(kNoDraftWaiting);
  WaitingDraft& w = *state.skills_part.waiting_draft;
  Result<std::string> text = files::read_file(w.draft_path);
  if (!text) return draft_unread_words(text.error());
  std::variant<SkillDraftText, std::string> checked = skill_draft_check(*text);
  if (auto* why = std::get_if<std::string>(&checked)) return *why;
  SkillDraftText draft = std::get<SkillDraftText>(std::move(checked));
  if (const std::optional<std::string> finding = skill_poison_check(skill_file_text(draft)))
    return fmt::format("the draft can't be kept as it is now: {}; change it again, or drop it", *finding);
  w.name = draft.name;
  w.description = draft.description;
  w.instructions = draft.instructions;
  w.lines_left_out = draft.lines_left_out;
  return card_of(state, w, draft);
}

Result<std::string> growing_keep_skill_draft(TurnState& state, bool persons_yes) {
  std::optional<WaitingDraft> waiting = std::exchange(state.skills_part.waiting_draft, std::nullopt);
  if (!waiting) return fail(std::string(kNoDraftWaiting));
  auto put_back = [&](std::string why) -> Result<std::string> {
    state.skills_part.waiting_draft = std::move(waiting);
    return fail(std::move(why));
  };
  Result<std::string> text = files::read_file(waiting->draft_path);
  if (!text) return put_back(draft_unread_words(text.error()));
  std::variant<SkillDraftText, std::string> checked = skill_draft_check(*text);
  if (auto* why = std::get_if<std::string>(&checked)) return put_back(*why);
  const SkillDraftText draft = std::get<SkillDraftText>(std::move(checked));
  // A generated-files skill was never a draft the model wrote: its refusal says "it".
  if (const std::optional<std::string> finding = skill_poison_check(skill_file_text(draft)))
    return put_back(fmt::format("{} can't be kept: {}", waiting->fact ? "it" : "the draft", *finding));
  auto written = skill_draft_write(state.folder, draft, skills_taken(state));
  if (auto* why = std::get_if<std::string>(&written)) return put_back(*why);
  const auto [name, path] = std::get<std::pair<std::string, std::string>>(written);
  if (persons_yes) turn_trust_note_use(state, {path});
  if (state.options.home_folder)
    if (Status noted = skills_use_note_kept(*state.options.home_folder, state.folder, name,
                                            static_cast<std::int64_t>(turn_now_ms()));
        !noted)
      turn_skills_record_trouble(state, noted.error().text());
  std::error_code ec;
  fs::remove(waiting->draft_path, ec);
  turn_record(state, "skill_kept",
              waiting->fact ? json::Json{{"name", name}, {"path", path}, {"fact", true}}
                            : json::Json{{"name", name}, {"path", path}, {"step", waiting->step}});
  turn_emit(state, events::SkillDraft{name, path, true, waiting->cost, std::nullopt, waiting->commands});
  state.skills_part.last_offer.reset();
  turn_load_project_parts(state);
  if (persons_yes && state.project_trust)
    return fmt::format("kept as {}: tovrin code reads it when it fits, from your next message", path);
  return fmt::format("kept as {}: this folder's own files wait for the trust screen's yes, so it's used after that "
                     "(/trust)",
                     path);
}

void skill_not_kept_note(TurnState& state, std::string_view name, std::string_view command, std::string_view reason) {
  turn_emit(state, events::SkillDraft{std::string(name), skill_project_path(name), false, 0, std::string(reason),
                                      {std::string(command)}});
  turn_emit(state, turn_note_info(fmt::format("the skill wasn't kept: {}", reason)));
}

Result<std::string> skill_draft_drop(TurnState& state) {
  std::optional<WaitingDraft> waiting = std::exchange(state.skills_part.waiting_draft, std::nullopt);
  if (!waiting) return fail(std::string(kNoDraftWaiting));
  std::error_code ec;
  fs::remove(waiting->draft_path, ec);
  turn_record(state, "skill_dropped", json::Json{{"name", waiting->name}});
  turn_emit(state, events::SkillDraft{waiting->name, skill_project_path(waiting->name), false, 0, std::nullopt,
                                      waiting->commands});
  return waiting->name;
}

}  // namespace tovrin::agent
