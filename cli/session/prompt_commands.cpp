// /prompt's words, the next step's picture arriving, and the view's requests.
#include "cli/session/prompt_commands.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/slash_runner.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::string_view kPromptUsage =
    "/prompt, or /prompt N to read part N; /prompt drop N, pin FILE, unpin FILE, add FILE, remove FILE, map on or map "
    "off";

SessionCommand prompt_change(std::uint8_t byte, std::string text) {
  SessionCommand c = SessionCommand::with_text(CommandTag::PromptChange, std::move(text));
  c.byte = byte;
  return c;
}

std::optional<SessionCommand> prompt_usage(SessionState& state, std::string_view text) {
  session_notice(state, std::string(text));
  return std::nullopt;
}

// The file as typed after the verb: from the first word after it to the end of
// the last, so the blanks and tabs inside a name stay as they were.
std::string prompt_file_as_typed(const std::vector<std::string_view>& words, std::size_t from) {
  if (from >= words.size()) return {};
  const char* start = words[from].data();
  const char* end = words.back().data() + words.back().size();
  return std::string(start, static_cast<std::size_t>(end - start));
}

}  // namespace

std::optional<SessionCommand> prompt_command_parse(SessionState& state, std::string_view arguments) {
  std::vector<std::string_view> words = split_white_space(arguments);
  // --plain asks for the card in the transcript, also on the full screen.
  bool card = !state.full_screen;
  if (!words.empty() && words.front() == "--plain") {
    card = true;
    words.erase(words.begin());
  }
  std::optional<SessionCommand> out;
  if (words.size() <= 1) {
    std::optional<std::uint64_t> n;
    if (words.size() == 1) {
      n = slash_number(words[0]);
      if (!n || *n == 0) return prompt_usage(state, kPromptUsage);
    }
    out = SessionCommand::of(card ? CommandTag::PromptView : CommandTag::OpenPrompt);
    out->number = n;
  } else if (words[0] == "drop" && words.size() == 2) {
    const std::optional<std::uint64_t> n = slash_number(words[1]);
    // Digits too many for 64 bits still make a number, one past every part.
    std::string_view digits = words[1].starts_with('+') ? words[1].substr(1) : words[1];
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits) return prompt_usage(state, "/prompt drop N, with the part's number from /prompt");
    if (!state.prompt_numbered) return prompt_usage(state, "/prompt first: it numbers the parts");
    const auto& numbered = *state.prompt_numbered;
    if (!n || *n == 0 || *n > numbered.size()) {
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      return prompt_usage(state, fmt::format("there's no part {}: /prompt numbers them", digits));
    }
    if (!numbered[*n - 1])
      return prompt_usage(state, fmt::format("part {} isn't a result: only a result can be dropped", *n));
    out = prompt_change(0, *numbered[*n - 1]);
  } else if (words[0] == "pin" || words[0] == "unpin" || words[0] == "add" || words[0] == "remove") {
    const std::uint8_t byte = words[0] == "pin" ? 1 : words[0] == "unpin" ? 2 : words[0] == "add" ? 3 : 4;
    out = prompt_change(byte, prompt_file_as_typed(words, 1));
  } else if (words[0] == "map" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    out = prompt_change(5, {});
    out->number = words[1] == "on" ? 1 : 0;
  } else {
    return prompt_usage(state, kPromptUsage);
  }
  if (session_working(state))
    return prompt_usage(state, kPromptViewWaits);
  if (out->tag == CommandTag::PromptChange) {
    state.prompt_chosen.reset();
    // The picture after the change measures the message the typing area would send now.
    out->detail = typing_draft_text(state);
  } else {
    state.prompt_chosen = out->number;
  }
  if (out->tag == CommandTag::PromptView) out->byte = 0;
  return out;
}

namespace {

// The worker's words come as its notes do: a refusal as a warning.
void prompt_answer_say(SessionState& state, const std::string& text, bool warns) {
  if (warns) session_push_item(state, StopItem{outside_line(text)});
  else session_push_item(state, DimNoteItem{outside_line(text)});
}

}  // namespace

std::vector<TranscriptItem> prompt_view_line_items(std::optional<PromptRequest>& slot) {
  std::vector<TranscriptItem> items;
  std::optional<PromptRequest> request = std::exchange(slot, std::nullopt);
  if (!request) return items;
  if (request->notice) {
    if (request->notice_alarm) items.emplace_back(StopItem{outside_line(*request->notice)});
    else items.emplace_back(DimNoteItem{outside_line(*request->notice)});
  }
  std::optional<PromptCard> card;
  if (request->part) {
    card = prompt_part_card(request->preview, *request->part);
    if (!card) items.emplace_back(StopItem{fmt::format("there's no part {}: /prompt numbers them", *request->part)});
  }
  if (!card) card = prompt_overview_card(request->preview);
  InfoSheet item;
  item.label = "PROMPT";
  item.text = std::move(card->title);
  for (auto& [text, aside] : card->lines) item.lines.emplace_back(std::move(text), aside);
  items.emplace_back(std::move(item));
  return items;
}

void prompt_view_update(std::optional<worker_events::ViewUpdate>& record, worker_events::ViewUpdate shown) {
  record = std::move(shown);
}

void prompt_shown_arrive(SessionState& state, worker_events::ViewUpdate shown) {
  std::vector<std::optional<std::string>> ids;
  for (const PromptViewPart& p : shown.snap.parts)
    ids.push_back(p.kind == "result" || p.kind == "cleared" ? p.id : std::nullopt);
  state.prompt_numbered = std::move(ids);
  if (shown.for_view) {
    prompt_view_update(state.prompt_arrived, std::move(shown));
    return;
  }
  // A change answered from the line's words needs no card.
  if (shown.answer && !shown.part) {
    prompt_answer_say(state, *shown.answer, shown.alarm);
    return;
  }
  std::optional<PromptRequest> slot =
      PromptRequest{std::move(shown.snap), shown.part, std::move(shown.answer), shown.alarm};
  for (TranscriptItem& item : prompt_view_line_items(slot)) session_push_item(state, std::move(item));
}

bool prompt_arrived_take(SessionState& state) {
  std::optional<worker_events::ViewUpdate> shown = std::exchange(state.prompt_arrived, std::nullopt);
  if (!shown) return false;
  if (shown->answer) prompt_answer_say(state, *shown->answer, shown->alarm);
  return true;
}

std::optional<worker_events::ViewUpdate> prompt_picture_wait(SessionState& state, QueueReceiver<WorkerEvent>& events,
                                                             const std::function<std::uint64_t()>& now_ms,
                                                             std::uint64_t wait_ms,
                                                             const std::function<void(WorkerEvent)>& apply,
                                                             const std::function<void()>& send) {
  const std::uint64_t deadline = now_ms() + wait_ms;
  while (!state.prompt_arrived) {
    if (session_working(state) || now_ms() >= deadline) {
      session_notice(state, std::string(kPromptViewWaits));
      return std::nullopt;
    }
    std::optional<WorkerEvent> event;
    const Received got = events.receive_for(event, std::chrono::milliseconds(50));
    if (got == Received::Closed) return std::nullopt;
    if (got == Received::Item) apply(std::move(*event));
    send();
  }
  return std::exchange(state.prompt_arrived, std::nullopt);
}

std::optional<SessionCommand> prompt_action_command(const PromptAction& action) {
  // 0x80: the change comes from the view, and its answer goes back there.
  switch (action.kind) {
    case PromptActionKind::DropPart: return prompt_change(0x80, action.text);
    case PromptActionKind::Pin: return prompt_change(0x81, action.text);
    case PromptActionKind::Unpin: return prompt_change(0x82, action.text);
    case PromptActionKind::Add: return prompt_change(0x83, action.text);
    case PromptActionKind::Remove: return prompt_change(0x84, action.text);
    case PromptActionKind::Map: {
      SessionCommand c = prompt_change(0x85, {});
      c.number = action.on ? 1 : 0;
      return c;
    }
    default: return std::nullopt;
  }
}

}  // namespace tovrin::tui::rozadu
