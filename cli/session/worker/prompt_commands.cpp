// The prompt view in the worker: the next step's picture and its changes.
#include "cli/session/worker/prompt_commands.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/attach.hpp"
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/context_map.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/person_message.hpp"
#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/git_facts.hpp"

namespace tovrin::tui::rozadu {
namespace {

// The parts the newest "context" record lists, with its step; none without one.
std::optional<std::pair<std::uint32_t, std::vector<GonePart>>> prompt_last_step(const agent::TurnState& task) {
  if (!task.record_file) return std::nullopt;
  auto lines = agent::read_file_lines(task.record_file->path(), task.options.record_sealing.get());
  if (!lines) return std::nullopt;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    // A line whose "record" isn't a text is no "context" record: passed over.
    const std::string* kind = json::string_at(*it, "record");
    if (!kind || *kind != "context") continue;
    const std::optional<std::uint64_t> step = agent::json_count(json::member_at(*it, "step"));
    const json::Json* parts = json::member_at(*it, "parts");
    if (!step || *step > UINT32_MAX || !parts || !parts->is_array()) return std::nullopt;
    std::vector<GonePart> out;
    for (const json::Json& value : *parts) {
      auto part = agent::context_part_from_json(value);
      if (!part) return std::nullopt;
      out.push_back(GonePart{part->kind, part->label, part->step, part->tokens, part->id});
    }
    return std::pair{static_cast<std::uint32_t>(*step), std::move(out)};
  }
  return std::nullopt;
}

// The skills list shares the rules files' part of the system prompt: it shows
// as a row of its own, with its share of the part's tokens.
void skills_rows_split(const agent::TurnState& task, std::vector<PromptViewPart>& parts) {
  const std::optional<std::string> list = agent::prompt_skills_text(task.skills);
  if (!list) return;
  std::string label = "the skills: ";
  for (std::size_t i = 0; i < task.skills.size(); ++i) label += (i ? ", " : "") + task.skills[i].name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    PromptViewPart& row = parts[i];
    if (row.kind != "notes") continue;
    const std::size_t at = row.content.find(*list);
    if (at == std::string::npos) continue;
    const std::uint64_t share =
        (row.content.size() - at) * row.tokens / std::max<std::uint64_t>(row.content.size(), 1);
    PromptViewPart skills = row;
    skills.kind = "skills";
    skills.text = label;
    skills.content = row.content.substr(at);
    skills.tokens = share;
    if (at == 0) {
      row = std::move(skills);
      continue;
    }
    row.content.resize(at);
    row.tokens -= share;
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(skills));
    ++i;
  }
}

}  // namespace

NextMessagePreview prompt_snapshot_make(const agent::TurnState& task) {
  NextMessagePreview snap;
  for (const agent::PromptPart& p : agent::turn_next_step_parts(task)) {
    PromptViewPart part;
    part.kind = p.kind;
    part.text = p.label.str();
    part.step = p.step;
    part.tokens = p.tokens;
    part.content = p.text.str();
    part.id = p.call_id;
    part.path = p.pin_path;
    part.content_key = p.id;
    snap.parts.push_back(std::move(part));
  }
  for (const std::string& path : task.added) {
    auto got = agent::message_file_attachment(task.workspace, path, std::nullopt);
    PromptViewPart part;
    part.kind = "attached";
    part.text = path;
    part.path = path;
    part.added = part.in_next_message = true;
    if (auto* file = std::get_if<agent::MessageAttachment>(&got)) {
      part.content = file->text;
      part.tokens = agent::token_estimate_for_bytes(file->text.size(), task.tokens_factor);
    } else {
      part.content = std::get<std::string>(got);
    }
    snap.parts.push_back(std::move(part));
  }
  for (const PromptViewPart& p : snap.parts) snap.tokens = agent::saturating_add(snap.tokens, p.tokens);
  if (auto last = prompt_last_step(task)) {
    const PromptChanges changes = prompt_parts_compare(snap.parts, last->second);
    PromptCompare compare;
    compare.since_step = last->first;
    compare.out_tokens = changes.dropped;
    for (std::size_t i = 0; i < snap.parts.size(); ++i) {
      snap.parts[i].change = changes.states[i];
      if (changes.states[i] == 0) compare.new_tokens = agent::saturating_add(compare.new_tokens, snap.parts[i].tokens);
    }
    for (std::size_t j : changes.gone) snap.gone.push_back(last->second[j]);
    snap.compare = compare;
  }
  // After the comparison: the skills row takes the change mark of the part it came from.
  skills_rows_split(task, snap.parts);
  snap.added_files = task.added;
  snap.place = task.options.place;
  if (task.options.on_public_network) snap.price = task.step_prices.first;
  snap.window = task.window;
  snap.next_step = task.steps + 1;
  snap.map_state = static_cast<std::uint8_t>(agent::shaped_map_state(task));
  return snap;
}

namespace {

// The note and result lines waiting for the next message, as it would take them
// (without taking them).
std::string preview_pending_note(const agent::TurnState& task) {
  const std::optional<std::string> note = agent::note_lines_join(task.note, task.pending_results);
  return note && !note->empty() ? *note + "\n\n" : std::string();
}

// The draft's words less its MCP mentions, joined by single blanks.
std::string words_less_mentions(std::string_view words, const std::vector<agent::ResourceMention>& mentions) {
  std::string out;
  for (std::string_view word : split_white_space(words)) {
    if (std::any_of(mentions.begin(), mentions.end(), [&](const agent::ResourceMention& m) { return m.word == word; }))
      continue;
    out += (out.empty() ? "" : " ") + std::string(word);
  }
  return out;
}

// The draft as its message would go, pushed onto the conversation for as long
// as the request is built and measured: the message's parts and the estimate.
struct DraftMeasured {
  std::vector<PromptViewPart> parts;
  std::uint64_t estimate = 0;
};
DraftMeasured measure_draft(agent::TurnState& task, const agent::MessageTexts& texts, std::string_view named) {
  task.messages.push_back(agent::shaped_user_message_pieces(texts));
  const std::size_t at = task.messages.size() - 1;
  DraftMeasured out;
  try {
    const agent::StepRequest request =
        agent::shaped_build_messages(task, agent::turn_credits_left(task), agent::shaped_pinned_text(task));
    out.estimate = agent::turn_request_size(task, request).estimate;
    for (const agent::PromptPart& p : agent::turn_context_parts(task, request)) {
      if (p.message_index != at) continue;
      PromptViewPart part;
      part.kind = p.kind;
      part.text = p.label.str();
      part.tokens = p.tokens;
      part.content = p.text.str();
      part.in_next_message = true;
      part.change = 0;
      if (p.kind == "attached") {
        // The added files keep their own rows; this one is what the @ words attach.
        if (named.empty()) continue;
        part.content = std::string(named);
        part.tokens = agent::token_estimate_for_bytes(named.size(), task.tokens_factor);
      }
      out.parts.push_back(std::move(part));
    }
  } catch (...) {
    task.messages.pop_back();
    throw;
  }
  task.messages.pop_back();
  return out;
}

// The ten texts of the draft's message as a send would make them now.
agent::MessageTexts draft_message_texts(const agent::TurnState& task, const std::string& words,
                                        std::string_view at_words, const std::string& named) {
  agent::MessageTexts texts;
  texts.rozadu = preview_pending_note(task);
  texts.yours = words;
  if (task.skill_note) texts.skill = "\n\n" + *task.skill_note;
  texts.attached = named;
  for (const agent::MessageAttachment& file : agent::pending_file_attachments(task, at_words))
    texts.attached += file.text;
  texts.schema = agent::answer_schema_instruction(agent::turn_answer_schema(task));
  texts.context = agent::prompt_git_facts_blocking(task.folder);
  std::tie(texts.map_kind, texts.map) = agent::turn_map_piece(task, words);
  texts.card = agent::turn_memories_piece(task);
  return texts;
}

}  // namespace

NextMessagePreview shaped_next_message_preview(agent::TurnState& task, std::string_view draft) {
  agent::turn_load_project_parts(task);
  NextMessagePreview snap = prompt_snapshot_make(task);
  preview_draft_add(task, draft, snap);
  return snap;
}

void preview_draft_add(agent::TurnState& task, std::string_view draft, NextMessagePreview& snap) {
  const std::string words(trim_white_space(draft));
  snap.typed = words;
  std::vector<std::string>& notes = snap.notes;
  if (task.background && !agent::background_tasks_snapshot(*task.background).empty())
    notes.push_back("what your background commands say by the time you send it goes with it too");
  // An MCP prompt's own text is sent as it is: its @ words are read by no one.
  std::string at_words;
  if (!task.offered_message || *task.offered_message != words) {
    const std::vector<agent::ResourceMention> mentions =
        agent::turn_message_mentions(agent::turn_mcp_server_names(task), words);
    if (!mentions.empty())
      notes.push_back("the MCP resources you named with @ are read from their servers when you send it");
    at_words = words_less_mentions(words, mentions);
  }
  const bool prompt_hooks = !agent::hooks::hooks_for_event(task.hooks, "UserPromptSubmit", std::nullopt).empty();
  const bool start_hooks =
      !task.session_start_fired && !agent::hooks::hooks_for_event(task.hooks, "SessionStart", std::nullopt).empty();
  if (prompt_hooks || start_hooks) notes.push_back("your hooks run when you send it: what they add isn't shown here");
  // An added file that can't be attached goes without a word.
  std::erase_if(snap.parts, [](const PromptViewPart& p) { return p.added && p.tokens == 0 && !p.content.empty() &&
                                                                 p.content.starts_with("@"); });
  // The draft's message goes in whether or not words are typed yet: the date,
  // the git facts, the map and the memories go with it all the same.
  const std::string named = agent::shaped_attach_mentions(task.workspace, at_words).text;
  const agent::MessageTexts texts = draft_message_texts(task, words, at_words, named);
  if (texts.map_kind == "map" || (words.empty() && !texts.map.empty()))
    notes.push_back("the map is ranked by your message's words: what you type changes it");
  DraftMeasured measured = measure_draft(task, texts, named);
  const std::uint64_t tokens = measured.estimate;
  auto at = std::find_if(snap.parts.begin(), snap.parts.end(), [](const PromptViewPart& p) { return p.in_next_message; });
  snap.parts.insert(at, std::make_move_iterator(measured.parts.begin()), std::make_move_iterator(measured.parts.end()));
  snap.tokens = tokens;
  const agent::ContextBudget budget = agent::turn_context_budget(task);
  if (tokens > budget.usable)
    notes.push_back(fmt::format("it's over what the model can hold ({} of {} tokens), so it won't be sent: /compact "
                                "summarises the older steps",
                                tokens, budget.usable));
  else if (tokens > budget.compact_point)
    notes.push_back("it's past the summary point: before it's sent, tovrin code writes a summary of the older steps, a "
                    "step of its own");
  else if (tokens > budget.piece_limit)
    notes.push_back("it's past the clearing point: before it's sent, tovrin code may clear older results in a batch");
}

Task<void> worker_send_preview(agent::TurnState& task, std::string draft, worker_events::ViewUpdate shown,
                               const QueueSender<WorkerEvent>& events) {
  shown.snap = co_await run_blocking([&task, &draft] { return shaped_next_message_preview(task, draft); });
  events.send(std::move(shown));
}

std::expected<std::string, std::string> prompt_change_apply(agent::TurnState& task, const SessionCommand& command) {
  using Kind = agent::ContextCommand::Kind;
  static constexpr Kind kinds[] = {Kind::drop, Kind::pin, Kind::unpin, Kind::add, Kind::remove, Kind::map};
  const std::uint8_t which = command.byte & 0x7f;
  if (which >= std::size(kinds)) return std::unexpected(std::string(agent::kNotAPromptChange));
  agent::ContextCommand change;
  change.kind = kinds[which];
  change.text = command.text;
  change.on = command.number.value_or(0) == 1;
  return agent::shaped_context_command(task, change);
}

Task<void> context_command_run(agent::TurnState& task, const SessionCommand& command,
                               const QueueSender<WorkerEvent>& events) {
  worker_events::ViewUpdate shown;
  // A change from the view comes back to the view; one typed in the line to the transcript.
  shown.for_view = (command.byte & 0x80) != 0;
  auto answer = co_await run_blocking([&task, &command] { return prompt_change_apply(task, command); });
  shown.alarm = !answer;
  shown.answer = answer ? *answer : answer.error();
  // What the next step reads may have changed: the status and the task's
  // views come before the view's new picture.
  co_await task_status_send(events, task);
  // The view's picture holds the typed draft as the would-be message: a
  // change carries it as its detail.
  co_await worker_send_preview(task, command.detail, std::move(shown), events);
}

Task<void> prompt_command_run(agent::TurnState& task, const SessionCommand& command,
                              const QueueSender<WorkerEvent>& events) {
  if (command.tag == CommandTag::PromptChange) {
    co_await context_command_run(task, command, events);
    co_return;
  }
  worker_events::ViewUpdate shown;
  shown.for_view = command.byte == 1;
  shown.part = command.number;
  // The view's picture holds the typed draft as the would-be message.
  co_await worker_send_preview(task, command.text, std::move(shown), events);
}

}  // namespace tovrin::tui::rozadu
