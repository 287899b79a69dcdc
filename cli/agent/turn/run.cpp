// One turn of a task, from the person's message to its outcome.
#include "cli/agent/turn/run.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/turn/attach.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/agent/turn/finish.hpp"
#include "cli/agent/turn/git_facts.hpp"
#include "cli/agent/turn/hooks_part.hpp"
#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/names_part.hpp"
#include "cli/agent/turn/person_message.hpp"
#include "cli/agent/turn/pictures.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/agent/turn/totals.hpp"
#include "cli/agent/turn/wait.hpp"
#include "cli/agent/turn/waiting.hpp"

namespace tovrin::agent {

namespace {

namespace fs = std::filesystem;

// The task's first message: its name, the task-started event and the opening records.
void first_message(TurnState& state, const ModelClient& client, std::string_view message) {
  state.task_begun = true;
  if (!state.task_name) state.task_name = task_title_from_message(message);
  const std::string mode(task_mode_word(state.options.mode));
  turn_emit(state, events::TaskStarted{1, state.task_id, *state.task_name, state.folder.string(), mode,
                                       std::string(client.name()), state.options.budget_micro_credits,
                                       state.options.bare});
  turn_record(state, "task", task_start_fields(state, *state.task_name));
  turn_record(state, "run_files", runfiles_hooks_note(state));
  internet_state_load(state);
  goal_record_state(state);
  if (state.options.on_public_network)
    turn_emit(state, events::Note{"disclosure", std::string(kPublicNetworkDisclosure)});
}

// What goes with the message besides the person's words and the hooks.
struct Gathered {
  MessageTexts texts;
  std::vector<AgentKind> agents;
  std::vector<tools::Picture> pictures;  // the person's, queued and named, that may go
};

// The note, the memories and the map. The map's walk, parsing and cache file
// run on the blocking pool.
Task<void> gather_context(TurnState& state, std::string_view message, Gathered& g) {
  if (state.note) {
    g.texts.rozadu = *state.note + "\n\n";
    state.note.reset();
  }
  // The notes' rooted files are read for their digests: off the async threads.
  auto [card, ids] = co_await run_blocking(
      [&state] { return std::pair{turn_memories_piece(state), turn_memories_piece_ids(state)}; });
  g.texts.card = std::move(card);
  if (!state.card_marked) {
    state.card_marked = true;
    if (!g.texts.card.empty())
      for (std::string& id : ids) state.notes_used.push_back(std::move(id));
  }
  const TurnState& seen = state;
  auto make_map = [&seen, message] { return turn_map_piece(seen, message); };
  auto [map_kind, map] = co_await run_blocking(make_map);
  g.texts.map_kind = std::move(map_kind);
  g.texts.map = std::move(map);
  state.map_given = true;
  state.map_asked = false;  // the person's ask went with this message
}

// Files and pictures named in the text, and the files added to the message:
// the "attached" text (the named files, the added files, the MCP resources,
// then what was said of the pictures), with the notes for the person sent in
// the order made.
Task<void> gather_attachments(TurnState& state, std::string text, std::string resources, Gathered& g) {
  std::vector<std::string> notes;
  std::string attached;
  auto read_files = [&] {
    auto [named, named_notes] = turn_attach_named_files(state.workspace, text);
    notes = std::move(named_notes);
    std::string unsent;
    g.pictures = pictures_attach_to_message(state, text, notes, unsent);
    attached = named + turn_note_file_content(state, text, notes) + resources + unsent;
  };
  co_await run_blocking(read_files);
  g.texts.attached = std::move(attached);
  for (const std::string& note : notes) turn_emit(state, turn_note_info(note));
}

// The mark's tree is of the files as they are now: the checkpoint's, made at
// the turn's start beside the git facts, unless the turn has waited since.
Task<void> record_mark(TurnState& state, const std::string& message, bool waited) {
  std::optional<std::string> files = co_await turn_mark_snapshot(state, waited);
  MessageMark mark{message, std::move(files), state.messages.size(), state.yours.size()};
  turn_record(state, "mark",
              json::Json{{"at", mark.at}, {"yours", mark.yours}, {"files", json_from_optional_text(mark.files)}, {"text", message}});
  state.marks.push_back(std::move(mark));
}

std::string agent_names(const std::vector<AgentKind>& agents) {
  std::string names;
  for (const AgentKind& agent : agents) {
    if (!names.empty()) names += " and ";
    names += agent.name;
  }
  return names;
}

// Helpers named with "@" work on the message first. An outcome: the step loop is skipped.
Task<std::optional<TaskOutcome>> named_helpers_run(TurnState& state, const std::string& message,
                                                   const std::vector<AgentKind>& agents,
                                                   std::shared_ptr<ModelClient> client, StopSignal stop) {
  std::vector<std::string> names;
  for (const AgentKind& agent : agents) names.push_back(agent.name);
  const std::string job(trim_white_space(message_without_agent_words(message, names)));
  if (job.empty()) {
    turn_emit(state, turn_note_info(agent_names(agents) + " needs a job: say what it should do after its name"));
    co_return std::nullopt;
  }
  const std::uint64_t share = turn_credits_left(state) / 4;
  std::vector<HelperJobResult> results = co_await sprout_named_jobs_start(state, agents, job, share, std::move(client), stop);
  std::optional<TaskOutcome> outcome;
  for (HelperJobResult& result : results) {
    state.spent_micro_credits = saturating_add(state.spent_micro_credits, result.spent);
    if (result.prices) state.step_prices = *result.prices;
    if (result.outcome && !outcome) outcome = result.outcome;
    std::string content = fmt::format(
        "(The person handed this message to their agent {}, by name, and it worked on it first. Its report follows: "
        "check what it did, carry on from it, and answer the person.)\n{}",
        result.agent, result.report);
    std::vector<HelperReportLinks> reports;
    if (result.links) {
      reports.push_back(std::move(*result.links));
      state.named_helper_reports[text_key_hex12(content)] = reports;
    }
    turn_push_message(state, json::Json{{"role", "user"}, {"content", std::move(content)}, {"tovrin_part", "helper"}},
                      reports);
  }
  if (stop.stopped()) co_return TaskOutcome::stopped;
  co_return outcome;
}

// Everything between the hooks and the step loop. An outcome: the turn ends there.
Task<std::optional<TaskOutcome>> prepare_message(TurnState& state, const std::string& message, std::string hooks,
                                                 StopSignal stop, std::vector<AgentKind>& agents) {
  Gathered g;
  g.texts.yours = message;
  g.texts.hooks = std::move(hooks);
  // The checkpoint's snapshot, the git facts and the note, memories and map each
  // read the project and none reads what another writes (the facts' git takes
  // no optional lock, the snapshot writes only its own store and the task's
  // checkpoints, the rest their own pieces of the message): they run at once.
  auto facts = [](const TurnState& state, StopSignal stop, std::string& context) -> Task<void> {
    context = co_await prompt_git_facts(state.folder, stop);
  };
  std::vector<Task<void>> starting;
  starting.push_back(turn_checkpoint_make(state));
  starting.push_back(facts(state, stop, g.texts.context));
  starting.push_back(gather_context(state, message, g));
  co_await join_all(std::move(starting));

  ResourceAttachments resources = co_await turn_mentioned_resources(state, message, stop);
  // Past here the files may have changed since the checkpoint: a server was
  // waited on, or the person is asked about pictures below.
  bool waited = resources.asked;
  // A name that is a file or folder of the project is a mention: looked up on disk.
  const TurnState& asked = state;
  agents = co_await run_blocking([&asked, &message] { return message_named_agents(asked, message); });
  std::vector<std::string> names;
  for (const AgentKind& agent : agents) names.push_back(agent.name);
  std::string looked_at = message_without_agent_words(resources.cleaned, names);
  co_await gather_attachments(state, std::move(looked_at), std::move(resources.attached), g);
  g.texts.skill = turn_take_note(state);

  // The pictures the host queued with the message come first, numbered as
  // its "[picture N]" labels are; those the message names follow.
  std::vector<tools::Picture> yours = std::move(g.pictures);
  bool yours_go = false;
  if (!yours.empty()) {
    waited = waited || state.workspace.picture_setting == tools::PictureRule::ask_first;
    auto [decision, ended_by] = co_await turn_ask_send_pictures(state, yours, stop);
    if (decision == PicturesDecision::end) co_return turn_record_outcome(state, ended_by.value_or(TaskOutcome::stopped));
    yours_go = decision == PicturesDecision::send;
    if (!yours_go) {
      turn_emit(state, turn_note_info("the pictures weren't sent"));
      // Only an answer of the person's keeps pictures back here: those the model
      // can't take were left out, with their own words, when they were attached.
      g.texts.attached += "\n\n(The person attached pictures and chose not to send them, since pictures aren't scrubbed.)";
    }
  }
  co_await record_mark(state, message, waited);
  g.texts.schema = answer_schema_instruction(turn_answer_schema(state));
  turn_push_person_message(state, shaped_user_message_pieces(g.texts));
  if (yours_go) turn_push_pictures(state, yours);
  turn_record(state, "message", json::Json{{"text", message}});
  co_return std::nullopt;
}

}  // namespace

json::Json task_start_fields(const TurnState& state, const std::string& name) {
  return json::Json{{"folder", state.folder.string()},
                    {"mode", std::string(task_mode_word(state.options.mode))},
                    {"model", state.model},
                    {"family", json_from_optional_text(state.options.family)},
                    {"place", json_from_optional_text(state.options.place)},
                    {"budget_micro_credits", state.options.budget_micro_credits},
                    {"name", name}};
}

void turn_workspace_ready(TurnState& state) {
  if (!state.workspace.project.empty()) return;
  std::error_code ec;
  fs::path project = fs::canonical(state.folder, ec);
  state.workspace.project = ec ? state.folder : project;
  for (const std::string& folder : state.options.added_folders) {
    fs::path added = fs::canonical(folder, ec);
    if (!ec) state.workspace.added_folders.push_back(std::move(added));
  }
}

Task<tools::PictureRule> pictures_support_for_place(TurnState& state, ModelClient& client) {
  const std::optional<std::string>& place = state.options.place;
  tools::PictureRule& rule = state.workspace.picture_setting;
  if (state.options.on_public_network || place == "Dozovo") {
    rule = tools::PictureRule::not_public;
    co_return rule;
  }
  const PictureSight sight = co_await client.model_sees_pictures();
  if (!model_reads_pictures(client.name(), state.options.family, sight == PictureSight::yes)) {
    rule = tools::PictureRule::text_only;
  } else if (place == "this computer") {
    rule = tools::PictureRule::send;
  } else {
    rule = tools::PictureRule::ask_first;
  }
  co_return rule;
}

Task<TaskOutcome> turn_run(TurnState& state, std::shared_ptr<ModelClient> client, std::string message,
                           StopSignal stop) {
  auto ready = [&state] { turn_workspace_ready(state); };
  co_await run_blocking(ready);
  // The person wrote: the wait for them is over before anything looks at it,
  // so no idle notification fires for a message that came.
  state.waiting_since.reset();
  // The runner knows the project's test command before any call of this turn runs,
  // carried-on waiting calls included: a resumed task begins no first message.
  turn_tests_command_known(state);
  if (std::optional<TaskOutcome> carried = co_await turn_wait_settle(state, client, message, stop)) co_return *carried;
  if (!state.task_begun) first_message(state, *client, message);
  co_await run_blocking([&state] { turn_load_project_parts(state); });
  (void)co_await pictures_support_for_place(state, *client);
  turn_trust_notify(state);
  co_await turn_rules_merge_notify(state);
  (void)co_await turn_notify_waiting(state);
  turn_flush_results(state);

  hooks::TurnStartHooks hooked = co_await hooks::hook_turn_start(state, message);
  if (hooked.end) co_return turn_record_outcome(state, *hooked.end);

  std::vector<AgentKind> agents;
  std::optional<TaskOutcome> ended = co_await prepare_message(state, message, std::move(hooked.model_text), stop, agents);
  if (ended) co_return *ended;
  std::optional<TaskOutcome> outcome;
  if (!agents.empty()) outcome = co_await named_helpers_run(state, message, agents, client, stop);
  if (!outcome) outcome = co_await turn_step_loop(state, client, stop);
  co_return co_await turn_finish(state, client, *outcome, stop);
}

}  // namespace tovrin::agent
