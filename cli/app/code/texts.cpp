// Short texts and task summaries.
#include "cli/app/code/texts.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/turn/outcome.hpp"

namespace tovrin::app::code {
namespace {

std::vector<std::string> chars_of(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    decode_utf8_at(text, pos);
    out.emplace_back(text.substr(start, pos - start));
  }
  return out;
}

std::string join_chars(const std::vector<std::string>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

const std::string* text_at(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A whole number of 0 or more, however the JSON reader typed it.
std::optional<std::uint64_t> whole_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reply_gist_line(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines_without_cr(text, false);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim_white_space(*it);
    while (!line.empty() && std::string_view(" #*->").find(line.front()) != std::string_view::npos) line.remove_prefix(1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with("```")) continue;
    std::string gist;
    for (char c : line)
      if (c != '`') gist += c;
    auto chars = chars_of(gist);
    if (chars.size() > 200) gist = join_chars(chars, 0, 199) + "…";
    return gist;
  }
  return std::nullopt;
}

TaskRecordSummary task_record_summary(const std::vector<nlohmann::json>& lines) {
  TaskRecordSummary s;
  std::string gist;
  std::optional<std::string> failure;
  for (const auto& line : lines) {
    if (!line.is_object()) continue;
    const std::string* record = text_at(line, "record");
    if (!record) continue;
    if (*record == "reply") {
      if (const std::string* text = text_at(line, "text"))
        if (auto g = reply_gist_line(*text)) gist = *g;
      if (auto step = whole_at(line, "step"))
        s.last_step = std::max(s.last_step, std::uint32_t(std::min<std::uint64_t>(*step, UINT32_MAX)));
    } else if (*record == "waiting") {
      if (line.contains("call")) {
        const std::string* what = text_at(line, "what");
        s.waiting_what = what ? std::optional<std::string>(*what) : std::nullopt;
      }
    } else if (*record == "answered") {
      s.waiting_what.reset();
    } else if (*record == "message" || *record == "resumed") {
      s.finished = false;
    } else if (*record == "task_done") {
      const std::string* outcome = text_at(line, "outcome");
      s.outcome = outcome ? std::optional<std::string>(*outcome) : std::nullopt;
      s.finished = true;
    } else if (*record == "step_failed") {
      const std::string* error = text_at(line, "error");
      failure = error ? std::optional<std::string>(*error) : std::nullopt;
    }
  }
  s.side_cost_micro_credits = agent::attempts_sum_side_costs(lines);
  if (s.waiting_what) {
    s.state = TaskState::needs_you;
    s.words = "waits for your answer: " + *s.waiting_what;
  } else if (!s.outcome) {
    s.state = TaskState::went_wrong;
    s.words = "it ended without a word";
  } else if (*s.outcome == "needs_yes") {
    s.state = TaskState::needs_you;
    s.words = std::string(agent::task_outcome_words(*s.outcome));
  } else if (*s.outcome == "error") {
    s.state = TaskState::went_wrong;
    s.words = failure.value_or("an error");
  } else if (*s.outcome == "done") {
    s.state = TaskState::done;
    s.words = gist.empty() ? "done" : gist;
  } else {
    s.state = TaskState::went_wrong;
    s.words = std::string(agent::task_outcome_words(*s.outcome));
  }
  return s;
}

}  // namespace tovrin::app::code
