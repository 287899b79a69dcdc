// Switching the model or the place of a task between steps.
#include "cli/agent/turn/switch_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/place_key.hpp"
#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {
namespace {

constexpr std::string_view kSwitchNoteStart = "(A different model took the steps above";

bool names_hold(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every tool name the conversation's calls use, each once, in order of first use.
std::vector<std::string> switch_called_names(const TurnMessages& messages) {
  std::vector<std::string> names;
  for (const json::Json& message : messages) {
    const json::Json* calls = message.is_object() ? json::member_at(message, "tool_calls") : nullptr;
    if (!calls || !calls->is_array()) continue;
    for (const json::Json& call : *calls) {
      const json::Json* function = call.is_object() ? json::member_at(call, "function") : nullptr;
      const std::string* name = function && function->is_object() ? json::string_at(*function, "name") : nullptr;
      const std::string n = name ? *name : std::string();
      if (!names_hold(names, n)) names.push_back(n);
    }
  }
  return names;
}

// The pending note without an earlier switch's note, with `note` after it.
std::optional<std::string> switch_pending_note(std::optional<std::string> pending, const std::string& note) {
  std::vector<std::string> lines;
  if (pending) {
    std::string_view rest = *pending;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A carriage return is part of a line end only before a line feed.
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with(kSwitchNoteStart)) lines.emplace_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (!note.empty()) lines.push_back(note);
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

bool switch_on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// One message's memories card put right and the asides of private-group notes cut.
void switch_notes_out_of(json::Json& message, const std::vector<std::pair<std::string, std::string>>& forms,
                         const std::string& card) {
  if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) return;
  std::string content = message["content"].get<std::string>();
  if (auto pieces = message.find("tovrin_pieces"); pieces != message.end() && pieces->is_array() && !pieces->empty()) {
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      json::Json& piece = (*pieces)[i];
      const std::string* kind = piece.is_object() ? json::string_at(piece, "kind") : nullptr;
      if (!kind || *kind != "card") continue;
      const std::uint64_t at = json_count(json::member_at(piece, "at")).value_or(0);
      const std::uint64_t bytes = json_count(json::member_at(piece, "bytes")).value_or(0);
      const bool fits = at <= content.size() && bytes <= content.size() - at && switch_on_boundary(content, at) &&
                        switch_on_boundary(content, at + bytes);
      const std::string_view range = fits ? std::string_view(content).substr(at, bytes) : std::string_view();
      const bool holds = std::any_of(forms.begin(), forms.end(),
                                     [&](const auto& f) { return range.find(f.first) != std::string_view::npos; });
      if (holds) {
        content.replace(at, bytes, card);
        if (card.empty()) pieces->erase(pieces->begin() + static_cast<std::ptrdiff_t>(i));
        else piece["bytes"] = card.size();
      }
      break;
    }
  }
  constexpr std::string_view kOpening = "\n(A note from earlier sessions about ";
  for (const auto& [line, aside] : forms)
    for (std::size_t found = content.find(aside); found != std::string::npos; found = content.find(aside)) {
      const std::size_t open = content.rfind(kOpening, found);
      if (open == std::string::npos) break;
      content.erase(open, found + aside.size() - open);
    }
  message["content"] = std::move(content);
}

// The two forms a private-group memory note takes in the conversation: its
// line in the notes card, and the aside after a read of a file it names.
std::vector<std::pair<std::string, std::string>> switch_group_note_forms(const TurnState& state) {
  std::vector<std::pair<std::string, std::string>> forms;
  if (!state.memory_notes) return forms;
  for (const memory::Note& n : state.memory_notes->saved.notes) {
    if (!n.grove) continue;
    const std::string_view kind = memory::note_kind_word(n.kind);
    forms.emplace_back(fmt::format("- {}: {}", kind, n.text),
                       fmt::format("; it may be out of date: {}: {})", kind, first_chars(n.text, 320)));
  }
  return forms;
}

std::uint64_t switch_group_notes_counted(const TurnState& state,
                                         const std::vector<std::pair<std::string, std::string>>& forms) {
  const auto held = [&](const json::Json& m, const std::pair<std::string, std::string>& f) {
    const std::string* content = m.is_object() ? json::string_at(m, "content") : nullptr;
    return content && (content->find(f.first) != std::string::npos || content->find(f.second) != std::string::npos);
  };
  std::uint64_t kept = 0;
  for (const auto& f : forms) {
    bool found = false;
    for (const json::Json& m : state.messages) found = found || held(m, f);
    for (const json::Json& m : state.yours) found = found || held(m, f);
    kept += found ? 1 : 0;
  }
  return kept;
}

// Takes the private-group memory notes out of what the conversation holds:
// the number of them found there.
std::uint64_t switch_group_notes_out(TurnState& state) {
  if (!state.memory_notes) return 0;
  const std::vector<std::pair<std::string, std::string>> forms = switch_group_note_forms(state);
  const std::uint64_t kept = switch_group_notes_counted(state, forms);
  if (kept == 0) return 0;
  const std::optional<std::string> block = memory::memory_notes_text(*state.memory_notes, memory::kNotesBudgetTokens);
  const std::string card = block ? "\n\n" + *block : std::string();
  for (std::size_t i = 0; i < state.messages.size(); ++i)
    if (state.messages[i].is_object() && state.messages[i].contains("content") && state.messages[i]["content"].is_string())
      switch_notes_out_of(state.messages.edit(i), forms, card);
  for (json::Json& m : state.yours) switch_notes_out_of(m, forms, card);
  return kept;
}

}  // namespace

std::uint64_t switch_group_notes_held(const TurnState& state) {
  return switch_group_notes_counted(state, switch_group_note_forms(state));
}

std::vector<std::string> profile_tool_names(const ModelPromptProfile& profile) {
  std::vector<std::string> names = sprout_tool_names(true, profile.plan_tool, profile.patch_edits);
  for (std::string& name : sprout_tool_names(false, profile.plan_tool, profile.patch_edits))
    if (!names_hold(names, name)) names.push_back(std::move(name));
  return names;
}

std::vector<std::string> edit_tool_names(const ModelPromptProfile& profile) {
  std::vector<std::string> names;
  for (std::string& name : sprout_tool_names(true, profile.plan_tool, profile.patch_edits))
    if (name == "apply_patch" || name == "write" || name == "edit") names.push_back(std::move(name));
  return names;
}

std::string different_model_note(const std::vector<std::string>& missing, const std::vector<std::string>& edit_tools) {
  std::string note = fmt::format("{}, with {} you don't have: {}.", kSwitchNoteStart,
                                 missing.size() == 1 ? "a tool" : "tools", names_joined(missing));
  const bool edits = std::any_of(missing.begin(), missing.end(), [](const std::string& n) {
    return n == "apply_patch" || n == "write" || n == "edit";
  });
  if (edits) note += fmt::format(" Change files with {}.", names_joined(edit_tools));
  return note + ")";
}

SwitchSummary switch_model_mid_task(TurnState& state, SwitchRequest request) {
  SwitchSummary summary;
  // The tools the earlier model had, as the task offered them.
  ModelPromptProfile before = state.profile;
  before.patch_edits = state.patch_edits;
  summary.from_model = std::exchange(state.model, request.model);
  const std::optional<std::string> from_place = state.options.place;
  summary.from_place = from_place.value_or("");
  state.options.place = request.place;
  state.options.place_words.reset();

  const bool was_public = state.options.on_public_network;
  const bool is_public = request.place == "Dozovo";
  state.options.on_public_network = is_public;
  state.options.provider = is_public ? std::nullopt : place_label_provider(request.place);
  state.options.served_window = request.served;
  state.options.family = request.family;

  const std::optional<std::string_view> family =
      request.family ? std::optional<std::string_view>(*request.family) : std::nullopt;
  state.profile = profile_fit_served_window(model_prompt_profile(state.model, family), request.served);
  state.patch_edits = state.options.patch_edits.value_or(state.profile.patch_edits);
  state.keep_thinking = state.profile.reasoning_back;
  state.window = state.profile.window;
  state.window_reserve = state.profile.reserve;
  state.answer_tokens = request.served.value_or(0) != 0 ? state.profile.answer_limit
                                                        : state.profile.answer_cap.value_or(state.profile.answer_limit);

  if (state.model != summary.from_model) {
    state.tokens_factor = 1.0;
    if (state.profile_file)
      if (auto factor = profile_number_read(*state.profile_file, state.model)) state.tokens_factor = *factor;
  }
  state.step_prices = request.prices.value_or(std::pair<std::uint64_t, std::uint64_t>{8, 30});

  if (state.options.memory_folder && was_public != is_public) {
    auto store = memory::memory_notes_load(*state.options.memory_folder, state.folder, is_public);
    if (store) {
      state.memory_notes = std::move(*store);
    } else {
      turn_emit(state, turn_note_info("tovrin code's memories weren't read again: " + store.error().text()));
      // The notes already read stay, but they are shown as for the new place:
      // on the public network the private-group ones stay out of every card.
      if (state.memory_notes) state.memory_notes->flag = is_public;
    }
  }

  if (!was_public && is_public) summary.group_notes_out = switch_group_notes_out(state);

  // The earlier model's reasoning means nothing to the new one.
  for (std::size_t i = 0; i < state.messages.size(); ++i)
    if (state.messages[i].is_object() && state.messages[i].contains("reasoning_content"))
      state.messages.edit(i).erase("reasoning_content");

  ModelPromptProfile now = state.profile;
  now.patch_edits = state.patch_edits;
  const std::vector<std::string> earlier = profile_tool_names(before), later = profile_tool_names(now);
  for (std::string& name : switch_called_names(state.messages))
    if (names_hold(earlier, name) && !names_hold(later, name)) summary.missing_tools.push_back(std::move(name));
  summary.edit_tools = edit_tool_names(now);
  const std::string note =
      summary.missing_tools.empty() ? std::string() : different_model_note(summary.missing_tools, summary.edit_tools);
  state.note = switch_pending_note(std::move(state.note), note);

  json::Json line{{"step", state.steps},
                  {"from", json::Json{{"model", summary.from_model}, {"place", from_place ? json::Json(*from_place) : json::Json()}}},
                  {"model", state.model},
                  {"place", request.place},
                  {"served", request.served ? json::Json(*request.served) : json::Json()},
                  {"family", request.family ? json::Json(*request.family) : json::Json()},
                  {"note", note.empty() ? json::Json() : json::Json(note)}};
  if (summary.group_notes_out > 0) {
    line["messages"] = state.messages.all();
    line["yours"] = state.yours;
  }
  turn_record(state, "switch", std::move(line));

  summary.model = state.model;
  summary.place = request.place;
  summary.window = state.window;
  const StepRequest next = shaped_build_messages(state, turn_credits_left(state), shaped_pinned_text(state));
  summary.next_request = turn_request_size(state, next).estimate;
  return summary;
}

}  // namespace tovrin::agent
