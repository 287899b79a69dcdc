// The context parts: what the next step reads, part by part, each with a kind,
// a label, an estimate in tokens and its text.
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"

#include "cli/agent/tools/call_title.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/pictures.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/shaped_text.hpp"

namespace tovrin::agent {

namespace {

// The parts of one message, made once: the step fills in their tokens.
struct MessagePartsMaker {
  std::vector<MemoPart> parts;

  MemoPart& add(std::size_t index, std::string kind, std::string label, std::string text,
                std::optional<std::uint32_t> step) {
    MemoPart made;
    made.part.message_index = index;
    made.part.kind = std::move(kind);
    made.part.label = std::move(label);
    made.part.step = step;
    made.token_bytes = text.size();
    made.part.text = std::move(text);
    parts.push_back(std::move(made));
    return parts.back();
  }
};

std::string shown_tool_name(std::string_view name) { return name == "sprout" ? "helpers" : std::string(name); }

std::optional<std::uint32_t> message_step(const json::Json& message) {
  const std::optional<std::uint64_t> value = json_count(json::member_at(message, "tovrin_step"));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::uint64_t piece_number(const json::Json& piece, std::string_view key) {
  return json_count(piece.is_object() ? json::member_at(piece, key) : nullptr).value_or(0);
}

bool on_boundary(std::string_view text, std::uint64_t at) {
  if (at > text.size()) return false;
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string piece_label(std::string_view kind, std::string_view text) {
  if (kind == "map") return "the repository map: the code your message names, ranked";
  if (kind == "card") return "tovrin code's memories from earlier tasks";
  if (kind == "yours") return first_line_label(text);
  if (kind == "hooks") return "what your hooks added";
  if (kind == "skill") return "the skill you ran: its instructions";
  if (kind == "context") return "the date, the git branch and changed files";
  if (kind == "outline") return "the project's files";
  if (kind == "cleared") return "the repository map, taken out by you";
  if (kind == "attached") return "files you attached with @";
  return "a note from tovrin code";
}

void add_pieces(MessagePartsMaker& b, std::size_t index, const json::Json& pieces, std::string_view content) {
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const json::Json& piece = pieces[j];
    const std::string* kind_text = piece.is_object() ? json::string_at(piece, "kind") : nullptr;
    const std::string kind = kind_text ? *kind_text : "yours";
    const std::uint64_t at = piece_number(piece, "at");
    const std::uint64_t bytes = piece_number(piece, "bytes");
    const std::uint64_t start = j == 0 ? 0 : at;
    const std::uint64_t end = j + 1 < pieces.size() ? piece_number(pieces[j + 1], "at") : content.size();
    std::string text;
    if (start <= end && end <= content.size() && on_boundary(content, start) && on_boundary(content, end))
      text = std::string(content.substr(start, end - start));
    MemoPart made;
    made.part.message_index = index;
    made.part.kind = kind;
    made.part.label = piece_label(kind, text);
    if (at <= content.size() && bytes <= content.size() - at && on_boundary(content, at) &&
        on_boundary(content, at + bytes))
      made.part.id = text_key_hex12(content.substr(at, bytes));
    made.token_bytes = bytes;
    made.part.text = std::move(text);
    b.parts.push_back(std::move(made));
  }
}

std::string rozadu_label(std::string_view word, std::string_view content) {
  if (word == "tests") return "the tests' failures, for the model to fix";
  if (word == "empty") return "a note: the answer was empty";
  if (word == "cut") return "a note: the answer was cut off";
  return first_line_label(content);
}

// A pictures message: a piece for each picture, with its own estimate, and notes
// for its words; the captions are part of their pictures. The person's pictures
// are "picture" pieces, those read opened at a step "result" pieces.
void pictures_message_pieces(MessagePartsMaker& b, std::size_t i, const json::Json& m, std::optional<std::uint32_t> step) {
  const json::Json* parts = json::member_at(m, "content");
  if (!parts || !parts->is_array()) return;
  const std::vector<PictureEntry> entries = pictures_kept_in(m);
  const char* picture_kind = step && *step != 0 ? "result" : "picture";
  std::size_t next = 0;
  for (const json::Json& part : *parts) {
    const std::string* type = part.is_object() ? json::string_at(part, "type") : nullptr;
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = json::string_at(part, "text");
      if (!text || text->starts_with("(Picture ")) continue;
      b.add(i, "rozadu", *text, *text, step);
    } else if (*type == "image_url" && next < entries.size()) {
      const PictureEntry& e = entries[next++];
      std::string label = fmt::format("picture {} \u00b7 {} \u00b7 {}\u00d7{}", e.number, e.name, e.width, e.height);
      std::string text = fmt::format("({}: the picture itself, about {} tokens)", label, digits_with_commas(e.tokens));
      MemoPart& made = b.add(i, picture_kind, std::move(label), std::move(text), step);
      made.token_bytes = 0;
      made.extra_tokens = e.tokens;
    }
  }
}

void add_user(MessagePartsMaker& b, std::size_t i, const json::Json& m, std::string_view content,
              std::optional<std::uint32_t> step) {
  const std::string* part_word = json::string_at(m, "tovrin_part");
  const json::Json* pieces = json::member_at(m, "tovrin_pieces");
  if (part_word && *part_word == "pictures") {
    pictures_message_pieces(b, i, m, step);
  } else if (pieces && pieces->is_array()) {
    add_pieces(b, i, *pieces, content);
  } else if (part_word) {
    if (*part_word == "summary")
      b.add(i, "summary", "the summary of the older steps", std::string(content), step);
    else
      b.add(i, "rozadu", rozadu_label(*part_word, content), std::string(content), step);
  } else {
    b.add(i, "yours", first_line_label(content), std::string(content), std::nullopt);
  }
}

// Each call as the editor titles it: the tool's shown name ("helpers" for a
// helper's call) and what it is about; every call has its place, an empty
// title too.
std::string calls_label(const json::Json& calls) {
  std::string label;
  bool first = true;
  for (const std::string& title : tools::message_tool_call_titles(calls, tools::UnreadArguments::as_given, "helpers")) {
    if (!first) label += ", ";
    first = false;
    label += title;
  }
  return label;
}

void add_assistant(MessagePartsMaker& b, std::size_t i, const json::Json& m, std::string_view content,
                   std::optional<std::uint32_t> step) {
  if (has_non_white_space(content)) b.add(i, "answer", first_line_label(content), std::string(content), step);
  const json::Json* calls = json::member_at(m, "tool_calls");
  if (calls && calls->is_array()) b.add(i, "calls", calls_label(*calls), json::dump_compact(*calls), step);
  if (const std::string* thinking = json::string_at(m, "reasoning_content"))
    b.add(i, "thinking", std::string(kThinkingPartLabel), *thinking, step).thinking = true;
}

// The parts of message `i`: made the first time, kept with the message until it changes.
const std::vector<MemoPart>& message_parts(const TurnState& state, std::size_t i) {
  const MessageMemo& memo = state.messages.memo(i);
  if (memo.parts) return *memo.parts;
  MessagePartsMaker b;
  const json::Json& m = state.messages[i];
  const std::string* role = m.is_object() ? json::string_at(m, "role") : nullptr;
  const std::string_view content = message_content(m);
  const std::optional<std::uint32_t> step = m.is_object() ? message_step(m) : std::nullopt;
  if (role && *role == "assistant") {
    add_assistant(b, i, m, content, step);
  } else if (role && *role == "tool") {
    const std::string* label = json::string_at(m, "tovrin_label");
    b.add(i, "result", label ? *label : first_line_label(content), std::string(content), step).result = true;
    if (const std::string* id = json::string_at(m, "tool_call_id")) b.parts.back().part.call_id = *id;
  } else if (role && *role == "user") {
    add_user(b, i, m, content, step);
  }
  memo.parts = std::move(b.parts);
  return *memo.parts;
}

// The parts the step reads, in order, each handed to `visit` with the kind and
// tokens it has at this step: the system sections, the tools and the pinned
// files made now, the messages' parts as kept (nothing copied).
struct PartsWalk {
  const TurnState& state;
  const PartVisitor& visit;

  std::uint64_t estimate(std::uint64_t bytes) const { return token_estimate_for_bytes(bytes, state.tokens_factor); }

  // `token_bytes`: the bytes the estimate is made of, when not the whole text.
  void add(std::optional<std::size_t> index, std::string kind, std::string label, PartText text,
           std::optional<std::uint32_t> step, std::optional<std::string> id = std::nullopt,
           std::optional<std::string> pin_path = std::nullopt, std::optional<std::size_t> token_bytes = std::nullopt) {
    PromptPart part;
    part.message_index = index;
    part.kind = std::move(kind);
    part.label = std::move(label);
    part.step = step;
    part.tokens = estimate(token_bytes.value_or(text.size()));
    part.text = std::move(text);
    part.id = std::move(id);
    part.pin_path = std::move(pin_path);
    visit(part, part.kind, part.tokens, nullptr);
  }
};

void add_pinned(PartsWalk& b, const StepRequest& request) {
  const json::Json* last_user = nullptr;
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    const std::string* role = it->is_object() ? json::string_at(*it, "role") : nullptr;
    if (role && *role == "user") {
      last_user = &*it;
      break;
    }
  }
  const std::string* content = last_user ? json::string_at(*last_user, "content") : nullptr;
  if (!content || !content->starts_with(kPinnedFilesHeader)) return;
  const std::vector<std::string_view> sections = prompt_view_sections(*content);
  const auto& pinned = b.state.pinned_files;
  if (sections.size() == pinned.size()) {
    for (std::size_t k = 0; k < sections.size(); ++k)
      b.add(std::nullopt, "pinned", pinned[k], std::string(sections[k]), std::nullopt, text_key_hex12(sections[k]),
            pinned[k]);
    return;
  }
  std::string label;
  for (const std::string& path : pinned) label += (label.empty() ? "" : ", ") + path;
  b.add(std::nullopt, "pinned", std::move(label), *content, std::nullopt, text_key_hex12(*content));
}

}  // namespace

void turn_context_parts_each(const TurnState& state, const StepRequest& request, const PartVisitor& visit,
                             std::size_t first_message) {
  PartsWalk b{state, visit};
  const std::vector<PromptSection> sections = turn_prompt_sections(state, state.options.mode);
  for (std::size_t k = 0; k < sections.size(); ++k) {
    // The blank line that joins a section to the next is in its text, not in its estimate.
    std::string text = sections[k].text;
    const std::size_t own_bytes = text.size();
    if (k + 1 < sections.size()) text += "\n\n";
    b.add(std::nullopt, sections[k].kind, sections[k].label, std::move(text), std::nullopt, std::nullopt, std::nullopt,
          own_bytes);
  }
  std::string tool_names;
  for (const json::Json& tool : request.tools) {
    const json::Json* function = tool.is_object() ? json::member_at(tool, "function") : nullptr;
    const std::string* name = function && function->is_object() ? json::string_at(*function, "name") : nullptr;
    if (name) tool_names += (tool_names.empty() ? "" : ", ") + shown_tool_name(*name);
  }
  // The definitions are the same step after step: their text is made when they change.
  if (state.parts_tools_text.empty() || state.parts_tools != request.tools) {
    state.parts_tools = request.tools;
    state.parts_tools_text = PartText(request.tools.compact());
  }
  b.add(std::nullopt, "tools", std::move(tool_names), state.parts_tools_text, std::nullopt);

  const auto& messages = state.messages;
  const std::optional<std::size_t> last_user = messages.last_user();
  std::unordered_set<std::size_t> cleared;
  for (const ResultRecord& r : state.pieces)
    if (r.cleared) cleared.insert(r.message_index);

  static const std::string kCleared = "cleared";
  for (std::size_t i = first_message; i < messages.size(); ++i) {
    const bool thinking_shown = last_user && i > *last_user && state.keep_thinking;
    for (const MemoPart& made : message_parts(state, i)) {
      if (made.thinking && !thinking_shown) continue;
      const bool now_cleared = made.result && cleared.contains(i);
      visit(made.part, now_cleared ? kCleared : made.part.kind,
            saturating_add(b.estimate(made.token_bytes), made.extra_tokens), &made.record);
    }
    if (last_user && i == *last_user && !state.pinned_files.empty()) add_pinned(b, request);
  }
}

ContextRecordText::Around turn_context_record_line(const TurnState& state, const StepRequest& request,
                                                   std::uint64_t at_ms, std::uint32_t step, std::uint64_t room,
                                                   std::uint64_t total) {
  const TurnMessages& messages = state.messages;
  RecordPartsKept& kept = state.record_parts_kept;
  std::size_t cleared = 0;
  for (const ResultRecord& r : state.pieces) cleared += r.cleared ? 1 : 0;
  // A part's tokens follow the factor and its kind the cleared results; the
  // pinned files stand among the messages' parts and are read again each step.
  const bool holds = kept.key.made && kept.key.rewrites == messages.rewrites() &&
                     kept.key.last_user == messages.last_user() && kept.key.keep_thinking == state.keep_thinking &&
                     kept.key.count <= messages.size() && kept.tokens_factor == state.tokens_factor &&
                     kept.cleared == cleared && state.pinned_files.empty();
  if (!holds) {
    kept = RecordPartsKept{};
    kept.key = {0, messages.rewrites(), messages.last_user(), state.keep_thinking, state.pinned_files.empty()};
    kept.tokens_factor = state.tokens_factor;
    kept.cleared = cleared;
  }
  const std::size_t first = kept.key.made ? kept.key.count : 0;
  ContextRecordText text(at_ms, 16);
  turn_context_parts_each(
      state, request,
      [&](const PromptPart& part, const std::string& kind, std::uint64_t tokens, PartRecordBytes* bytes) {
        if (!kept.key.made || !part.message_index) {
          // Made now: the system sections and the tools (or every part, with pinned files).
          if (bytes) text.add_kept(kind, part.label, part.id, part.step, tokens, *bytes);
          else text.add(kind, part.label, part.id, part.step, tokens);
          return;
        }
        PartRecordBytes made_now;
        if (!kept.joined.empty()) kept.joined += ',';
        kept.joined += context_record_part_bytes(kind, part.label, part.id, part.step, tokens, bytes ? *bytes : made_now);
      },
      first);
  kept.key.count = messages.size();
  // The kept parts stay where they are: the line is sealed and written from its pieces.
  return std::move(text).finish_around(kept.joined, step, room, total);
}

std::vector<PromptPart> turn_context_parts(const TurnState& state, const StepRequest& request) {
  std::vector<PromptPart> parts;
  parts.reserve(2 * state.messages.size() + 16);
  turn_context_parts_each(state, request,
                          [&parts](const PromptPart& part, const std::string& kind, std::uint64_t tokens,
                                   PartRecordBytes*) {
                            parts.push_back(part);
                            if (parts.back().kind != kind) parts.back().kind = kind;
                            parts.back().tokens = tokens;
                          });
  return parts;
}

}  // namespace tovrin::agent
