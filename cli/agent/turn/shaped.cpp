// What each step sends the model, and the per-message bookkeeping of the
// person's context commands.
#include "cli/agent/turn/shaped.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/beneath.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/attach.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/prompt.hpp"

namespace tovrin::agent {

namespace {

bool shaped_has_role(const json::Json& message, std::string_view role) {
  const std::string* r = message.is_object() ? json::string_at(message, "role") : nullptr;
  return r && *r == role;
}

template <class Messages>
std::optional<std::size_t> last_user_index(const Messages& messages) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (shaped_has_role(messages[i], "user")) return i;
  return std::nullopt;
}

// The conversation keeps its latest user message's index as messages are added.
std::optional<std::size_t> last_user_index(const TurnMessages& messages) { return messages.last_user(); }

// A piece's "at" or "bytes": a JSON integer that is not negative.
std::optional<std::uint64_t> piece_count(const json::Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return std::uint64_t(signed_value);
}

}  // namespace

std::vector<PromptSection> turn_prompt_sections(const TurnState& state, TaskMode mode) {
  if (!state.prompt_sections.empty()) return state.prompt_sections;
  return turn_prompt_sprout_hints(state, mode != TaskMode::plan);
}

std::string turn_system_prompt(const TurnState& state) {
  std::string prompt;
  for (const PromptSection& section : turn_prompt_sections(state, state.options.mode)) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += section.text;
  }
  return prompt;
}

std::string pinned_files_text(const TurnState& state) {
  tools::ToolContext ctx;
  ctx.project = state.folder;
  ctx.added_folders = state.added_folders;
  std::string text(kPinnedFilesHeader);
  for (const std::string& path : state.pinned_files) {
    // Read as an @ mention of the whole file is, afresh at every step.
    auto attached = message_file_attachment(ctx, path, std::nullopt);
    if (auto* file = std::get_if<MessageAttachment>(&attached)) {
      text += file->text;
    } else {
      text += fmt::format("\n\n(The person pinned {}, which can't be read now: it was moved or deleted, or isn't text.)",
                          path);
    }
  }
  return text;
}

PinnedRead shaped_pinned_text(const TurnState& state) {
  if (state.pinned_files.empty() || !last_user_index(state.messages)) return PinnedRead{};
  return PinnedRead{pinned_files_text(state)};
}

Task<PinnedRead> shaped_pinned_read(const TurnState& state) {
  if (state.pinned_files.empty() || !last_user_index(state.messages)) co_return PinnedRead{};
  PinnedRead read = co_await run_blocking([&state] { return shaped_pinned_text(state); });
  state.pinned_text_read = read.text;
  co_return read;
}

PinnedRead shaped_pinned_last(const TurnState& state) {
  if (state.pinned_files.empty() || !last_user_index(state.messages)) return PinnedRead{};
  return PinnedRead{state.pinned_text_read};
}

namespace {

// Message `i` of the conversation as the model reads it: made once per message
// (see TurnMessages), its thinking kept only after the latest user message.
const SentMessagePtr& stripped_message(const TurnState& state, std::optional<std::size_t> last_user, std::size_t i) {
  const MessageMemo& memo = state.messages.memo(i);
  return last_user && i > *last_user && state.keep_thinking ? memo.thinking : memo.read;
}

// The message list of a step without pinned files: the last step's, with the
// pieces of the messages added since, while the conversation only grew and the
// system message and the thinking shown stay the same; made whole otherwise.
RequestMessages shaped_kept_list(const TurnState& state) {
  const TurnMessages& messages = state.messages;
  SentListKept& kept = state.sent_list_kept;
  const ConversationKeptKey key{kept.key.count, messages.rewrites(), messages.last_user(), state.keep_thinking, true};
  const bool holds = kept.key.made && kept.key.rewrites == key.rewrites && kept.key.last_user == key.last_user &&
                     kept.key.keep_thinking == key.keep_thinking && kept.key.count <= messages.size() &&
                     !kept.list.empty() && kept.list.pieces().front() == state.system_message;
  if (!holds) {
    kept = SentListKept{};
    kept.key = key;
    kept.key.count = 0;
    kept.list.push_back(state.system_message);
    kept.compact_bytes = state.system_message->compact().size();
    kept.picture_bytes = state.system_message->picture_bytes();
  }
  for (std::size_t i = kept.key.count; i < messages.size(); ++i) {
    const SentMessagePtr& piece = stripped_message(state, key.last_user, i);
    kept.compact_bytes = saturating_add(kept.compact_bytes, piece->compact().size());
    kept.picture_bytes = saturating_add(kept.picture_bytes, piece->picture_bytes());
    kept.list.push_back(piece);
  }
  kept.key.count = messages.size();
  return kept.list;
}

// The effort word of a step: the one the person chose stands in every mode;
// without one, plan mode asks for the profile's plan-mode word.
std::string step_effort(const TurnState& state) {
  if (state.options.mode == TaskMode::plan && state.effort == state.profile.effort) return state.profile.high_effort;
  return state.effort;
}

}  // namespace

std::string shaped_step_effort(const TurnState& state) { return state.effort_override.value_or(step_effort(state)); }

std::string shaped_side_effort(const TurnState& state) {
  return state.effort_override.value_or(state.effort) == "none" ? "none" : "low";
}

std::vector<SentMessagePtr> shaped_strip_own_keys(const TurnState& state) {
  const std::optional<std::size_t> last_user = last_user_index(state.messages);
  std::vector<SentMessagePtr> out;
  out.reserve(state.messages.size());
  for (std::size_t i = 0; i < state.messages.size(); ++i) out.push_back(stripped_message(state, last_user, i));
  return out;
}

StepRequest shaped_build_messages(const TurnState& state, std::uint64_t credits_left, const PinnedRead& pinned) {
  StepRequest request;
  std::string prompt = turn_system_prompt(state);
  if (!state.system_message || message_content(state.system_message->value()) != prompt)
    state.system_message =
        std::make_shared<const SentMessage>(json::Json{{"role", "system"}, {"content", std::move(prompt)}});
  if (state.pinned_files.empty()) {
    request.messages = shaped_kept_list(state);
  } else {
    // The pinned files, read again for each build, follow the latest user message.
    request.messages.push_back(state.system_message);
    const std::vector<SentMessagePtr> conversation = shaped_strip_own_keys(state);
    const std::optional<std::size_t> pinned_after = last_user_index(state.messages);
    for (std::size_t i = 0; i < conversation.size(); ++i) {
      request.messages.push_back(conversation[i]);
      if (pinned_after && i == *pinned_after && pinned.text)
        request.messages.push_back(json::Json{{"role", "user"}, {"content", *pinned.text}});
    }
  }
  request.tools = shaped_step_tools(state);
  // The conversation's key is the task's id: its replays and its affinity are
  // its own, and an attempt's id ("….attempt2") spreads the attempts of one
  // task over a private group's computers.
  request.session_key = state.task_id;
  request.reasoning_effort = shaped_step_effort(state);
  request.hold_micros = credits_left;
  request.max_tokens = state.answer_tokens;
  return request;
}

std::optional<std::string> shaped_replace_piece(json::Json& message, std::size_t index, std::string_view kind,
                                                std::string_view note) {
  if (!message.is_object()) return std::nullopt;
  const std::string* content = json::string_at(message, "content");
  json::Json* pieces = message.contains("tovrin_pieces") ? &message["tovrin_pieces"] : nullptr;
  if (!content || !pieces || !pieces->is_array() || index >= pieces->size()) return std::nullopt;
  const json::Json& piece = (*pieces)[index];
  const json::Json* at_value = piece.is_object() ? json::member_at(piece, "at") : nullptr;
  const json::Json* bytes_value = piece.is_object() ? json::member_at(piece, "bytes") : nullptr;
  const std::optional<std::uint64_t> at_count = piece_count(at_value), n_count = piece_count(bytes_value);
  if (!at_count || !n_count) return std::nullopt;
  const std::uint64_t at = *at_count, n = *n_count;
  auto boundary = [&](std::uint64_t i) { return i >= content->size() || (std::uint8_t((*content)[i]) & 0xC0) != 0x80; };
  if (at > content->size() || n > content->size() - at || !boundary(at) || !boundary(at + n)) return std::nullopt;
  std::string removed = content->substr(at, n);
  std::string changed = content->substr(0, at) + std::string(note) + content->substr(at + n);
  const std::int64_t shift = std::int64_t(note.size()) - std::int64_t(n);
  (*pieces)[index] = json::Json{{"kind", kind}, {"at", at}, {"bytes", note.size()}};
  for (std::size_t j = index + 1; j < pieces->size(); ++j) {
    json::Json& later = (*pieces)[j];
    const std::optional<std::uint64_t> a = piece_count(later.is_object() ? json::member_at(later, "at") : nullptr);
    if (!a) continue;
    const std::int64_t moved = std::int64_t(*a) + shift;
    later["at"] = std::uint64_t(std::max<std::int64_t>(0, moved));
  }
  message["content"] = std::move(changed);
  return removed;
}

namespace {

// The first piece of one of `kinds` in a message, by its index.
std::optional<std::size_t> piece_of_kind(const json::Json& message, std::initializer_list<std::string_view> kinds) {
  const json::Json* pieces = message.is_object() ? json::member_at(message, "tovrin_pieces") : nullptr;
  if (!pieces || !pieces->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const std::string* kind = (*pieces)[i].is_object() ? json::string_at((*pieces)[i], "kind") : nullptr;
    for (std::string_view k : kinds)
      if (kind && *kind == k) return i;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Message `m` of the conversation replaced by `changed`, and every equal copy
// of it among the person's own messages with it.
void replace_conversation_message(TurnState& state, std::size_t m, json::Json changed) {
  const json::Json before = state.messages[m];
  for (json::Json& kept : state.yours)
    if (kept == before) kept = changed;
  state.messages.edit(m) = std::move(changed);
}

}  // namespace

std::optional<std::string> shaped_take_map_out(TurnState& state) {
  for (std::size_t m = state.messages.size(); m-- > 0;) {
    const std::optional<std::size_t> index = piece_of_kind(state.messages[m], {"map", "outline"});
    if (!index) continue;
    json::Json message = state.messages[m];
    std::string kind = *json::string_at(message["tovrin_pieces"][*index], "kind");
    auto removed = shaped_replace_piece(message, *index, "cleared",
                                        "\n\n(The person took the project's map out of this message.)");
    if (!removed) return std::string("the map couldn't be taken out");
    replace_conversation_message(state, m, std::move(message));
    state.kept_map = std::pair{std::move(kind), std::move(*removed)};
    return std::nullopt;
  }
  return std::string("there's no map in what the next step reads");
}

std::optional<std::string> shaped_put_map_back(TurnState& state) {
  for (std::size_t m = state.messages.size(); m-- > 0;) {
    const std::optional<std::size_t> index = piece_of_kind(state.messages[m], {"cleared"});
    if (!index) continue;
    if (!state.kept_map) return std::string("the map isn't kept to put back");
    // The kept map stays until it is back in the message: a put-back that fails changes nothing.
    const auto& [kind, text] = *state.kept_map;
    json::Json message = state.messages[m];
    if (!shaped_replace_piece(message, *index, kind, text)) return std::string("the map couldn't be put back");
    replace_conversation_message(state, m, std::move(message));
    state.kept_map.reset();
    return std::nullopt;
  }
  return std::string("the map isn't out of what the next step reads");
}

bool shaped_map_switch(const TurnState& state) {
  return (!state.map_given && state.options.map_wanted) || state.map_asked;
}

int shaped_map_state(const TurnState& state) {
  bool cleared = false;
  for (auto it = state.messages.rbegin(); it != state.messages.rend(); ++it) {
    if (piece_of_kind(*it, {"map", "outline"})) return 1;
    cleared = cleared || piece_of_kind(*it, {"cleared"});
  }
  if (state.kept_map && cleared) return 2;
  if (!shaped_map_switch(state)) return 3;
  return 0;
}

void shaped_clear_result(TurnState& state, std::size_t index, std::uint32_t step) {
  ResultRecord& result = state.pieces.at(index);
  result.cleared = true;
  std::optional<std::string> former;
  if (result.message_index < state.messages.size()) {
    json::Json& message = state.messages.edit(result.message_index);
    const std::string* content = message.is_object() ? json::string_at(message, "content") : nullptr;
    if (content && !content->starts_with("(output of step ")) former = *content;
    if (message.is_object())
      message["content"] = fmt::format("(output of step {} cleared by the person: {}; run it again if you need it)",
                                       step, result.label);
  }
  state.put_back_store[result.call_id] = {step, std::move(former)};
}

void shaped_record_pinned(TurnState& state, std::uint32_t step, const RequestMessages& messages) {
  if (state.pinned_files.empty()) return;
  const std::optional<std::size_t> last_user = last_user_index(messages);
  if (!last_user) return;
  const std::string* content = json::string_at(messages[*last_user], "content");
  if (!content || !content->starts_with(kPinnedFilesHeader)) return;
  std::string key = text_key_hex12(*content);
  if (state.pinned_key == key) return;
  state.pinned_key = std::move(key);
  turn_record(state, "pinned", json::Json{{"step", step}, {"paths", state.pinned_files}, {"text", *content}});
}

}  // namespace tovrin::agent
