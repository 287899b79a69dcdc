// /copy: the last answer, or one answer, block of code or command's output
// from the list "/copy " opens, put on the clipboard; and the code blocks and
// the one-line preview of an answer.

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/session/input.hpp"
#include "cli/tui/outside/outside.hpp"

namespace tovrin::tui::rozadu {
namespace {

// A fence: at most three characters of leading white space (any white
// space, a no-break space as well as a blank), then "```" or "~~~". Its three
// characters and what follows them on the line.
struct CopyFence {
  std::string_view marks, after;
};

std::optional<CopyFence> copy_fence_of(std::string_view line) {
  std::size_t at = 0;
  for (int lead = 0; at < line.size(); ++lead) {
    std::size_t next = at;
    if (!is_white_space(decode_utf8_at(line, next))) break;
    if (lead == 3) return std::nullopt;
    at = next;
  }
  const std::string_view rest = line.substr(at);
  for (std::string_view marks : {std::string_view("```"), std::string_view("~~~")})
    if (rest.starts_with(marks)) return CopyFence{marks, rest.substr(marks.size())};
  return std::nullopt;
}

void copy_notice(SessionState& state, std::string text) { session_notice(state, std::move(text)); }

}  // namespace

std::vector<std::pair<std::string, std::string>> code_blocks_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;  // language, code
  std::optional<std::string_view> fence;
  std::string language;
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    const std::optional<CopyFence> here = copy_fence_of(line);
    if (!fence) {
      if (!here) continue;
      fence = here->marks;
      const std::vector<std::string_view> words = split_white_space(here->after);
      language = words.empty() ? std::string() : std::string(words[0]);
      lines.clear();
      continue;
    }
    if (here && here->marks == *fence && trim_white_space(here->after).empty()) {
      std::string code;
      for (std::string_view l : lines) code += std::string(l) + "\n";
      if (!trim_white_space(code).empty()) out.emplace_back(std::move(language), std::move(code));
      fence.reset();
      continue;
    }
    lines.push_back(line);
  }
  return out;
}

std::string answer_preview_line(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view t = trim_white_space(text.substr(at, end - at));
    at = end + 1;
    if (t.empty() || t.starts_with("```")) continue;
    return agent::text_cut_60(t);
  }
  return {};
}

std::vector<const Copyable*> copy_list(const SessionState& state) {
  std::vector<const Copyable*> out;
  bool newest_output = true;
  for (auto it = state.copyables.rbegin(); it != state.copyables.rend(); ++it) {
    if (it->kind == Copyable::Kind::Output) {
      if (newest_output || it->step.value_or(0) != 0) out.push_back(&*it);
      newest_output = false;
    } else {
      out.push_back(&*it);
    }
  }
  return out;
}

std::optional<SessionCommand> copy_command(SessionState& state, std::optional<std::string_view> argument) {
  if (!argument) {
    if (state.last_answer.empty()) {
      copy_notice(state, "tovrin code hasn't answered yet");
      return std::nullopt;
    }
    copy_notice(state, "copied tovrin code's last answer");
    return SessionCommand::with_text(CommandTag::CopyToClipboard, state.last_answer);
  }
  const std::string word = ascii_lower(*argument);
  const std::vector<const Copyable*> list = copy_list(state);
  const Copyable* chosen = nullptr;
  if (word == "code" || word == "answer" || word == "output") {
    const Copyable::Kind kind = word == "code"     ? Copyable::Kind::Code
                                : word == "answer" ? Copyable::Kind::Answer
                                                   : Copyable::Kind::Output;
    for (const Copyable* c : list)
      if (c->kind == kind) {
        chosen = c;
        break;
      }
    if (chosen == nullptr) {
      copy_notice(state, "there's no " + word + " to copy yet");
      return std::nullopt;
    }
  } else {
    // Leading zeros are digits like any other: only a value past 64 bits is no number.
    const std::optional<std::uint64_t> n = plus_decimal_u64(word);
    if (!n || *n == 0 || *n > list.size()) {
      copy_notice(state, "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output");
      return std::nullopt;
    }
    chosen = list[*n - 1];
  }
  switch (chosen->kind) {
    case Copyable::Kind::Answer: copy_notice(state, "copied an answer of tovrin code's"); break;
    case Copyable::Kind::Code:
      copy_notice(state, chosen->language.empty() ? std::string("copied a block of code")
                                                  : "copied a block of " + chosen->language);
      break;
    case Copyable::Kind::Output: {
      // The screen keeps the output's last lines; the worker has it whole.
      copy_notice(state, fmt::format("copying the output of {}", outside_line(chosen->command)));
      SessionCommand request = SessionCommand::with_text(CommandTag::CopyOutputRequest, chosen->command);
      request.byte = chosen->step ? 1 : 0;
      request.number = chosen->step.value_or(0);
      return request;
    }
  }
  return SessionCommand::with_text(CommandTag::CopyToClipboard, chosen->text);
}

bool copy_to_clipboard(SessionState& state, std::string_view text) {
  if (clipboard_copy(text)) return true;
  session_notice_trouble(state, "couldn't reach the clipboard");
  return false;
}

}  // namespace tovrin::tui::rozadu
