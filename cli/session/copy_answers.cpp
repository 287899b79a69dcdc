// /copy: the last answer, or one answer, block of code or command's output
// from the list "/copy " opens, put on the clipboard; and the code blocks and
// the one-line preview of an answer.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/session/input.hpp"
#include "cli/tui/outside/outside.hpp"

namespace tovrin::tui::rozadu {
namespace {

// A fence's three characters, when the line is one: at most three blanks,
// then "```" or "~~~".
std::optional<std::string_view> copy_fence_of(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && lead < 4 && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  if (lead > 3) return std::nullopt;
  const std::string_view rest = line.substr(lead);
  if (rest.starts_with("```")) return std::string_view("```");
  if (rest.starts_with("~~~")) return std::string_view("~~~");
  return std::nullopt;
}

std::string_view copy_after_fence(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return line.substr(at + 3);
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
    const std::optional<std::string_view> here = copy_fence_of(line);
    if (!fence) {
      if (!here) continue;
      fence = here;
      const std::vector<std::string_view> words = split_white_space(copy_after_fence(line));
      language = words.empty() ? std::string() : std::string(words[0]);
      lines.clear();
      continue;
    }
    if (here == fence && trim_white_space(copy_after_fence(line)).empty()) {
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
    std::string kept = first_chars(t, 60);
    if (kept.size() < t.size()) kept += "\u2026";
    return kept;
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
    std::string_view digits = word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    bool number = !digits.empty() && digits.size() <= 19 &&
                  std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) n = std::stoull(std::string(digits));
    if (!number || n == 0 || n > list.size()) {
      copy_notice(state, "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output");
      return std::nullopt;
    }
    chosen = list[n - 1];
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
