// Reading a plan's steps out of text, and moving their states from the
// model's plan calls.
#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <set>

#include <utf8proc.h>

#include "base/text.hpp"
#include "cli/agent/turn/plan.hpp"

namespace tovrin::agent {

namespace {

bool starts_with_fence(std::string_view line) {
  const std::string_view t = trim_white_space_start(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

// The lines of a text outside code fences, without their "\r".
std::vector<std::string_view> unfenced_lines(std::string_view text) {
  std::vector<std::string_view> out;
  bool fenced = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (starts_with_fence(line)) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) out.push_back(line);
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter_or_digit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The position (1-based) an item's text names ("3", "step 3", "Step 3: …"), or none.
std::optional<std::size_t> named_position(std::string_view text, std::size_t steps) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && (t.front() == 's' || t.front() == 'S')) t.remove_prefix(1);
  while (t.starts_with("tep")) t.remove_prefix(3);
  t = trim_white_space_start(t);
  std::size_t digits = 0;
  while (digits < t.size() && is_ascii_digit(t[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  if (digits < t.size()) {
    std::size_t pos = digits;
    if (is_letter_or_digit(decode_utf8_at(t, pos))) return std::nullopt;
  }
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + digits, n);
  if (error != std::errc() || n < 1 || n > steps) return std::nullopt;
  return n;
}

// The target of one item, or none when it counts for nothing.
std::optional<std::size_t> item_target(const PlanCallStep& item, const std::vector<PlanItem>& steps,
                                       std::size_t index, std::size_t items) {
  if (items == steps.size()) return index;
  if (std::optional<std::size_t> n = named_position(item.step, steps.size())) return *n - 1;
  const std::vector<std::string> words = plan_word_set(item.step);
  if (words.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  double best_similarity = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto [common, similarity] = plan_step_similarity(words, steps[i].step);
    if (common < 1 || similarity < 0.34) continue;
    if (!best || similarity >= best_similarity) {  // the later step wins a tie
      best = i;
      best_similarity = similarity;
    }
  }
  return best;
}

PlanStepState voted_state(const std::vector<PlanStepState>& votes) {
  if (std::ranges::all_of(votes, [](PlanStepState s) { return s == PlanStepState::done; })) return PlanStepState::done;
  if (std::ranges::any_of(votes, [](PlanStepState s) { return s != PlanStepState::next; })) return PlanStepState::now;
  return PlanStepState::next;
}

}  // namespace

std::string_view plan_state_name(PlanStepState state) {
  switch (state) {
    case PlanStepState::now: return "now";
    case PlanStepState::done: return "done";
    case PlanStepState::next: break;
  }
  return "next";
}

std::optional<PlanListLine> plan_line_strip_marker(std::string_view line) {
  const std::string_view t = trim_white_space_start(line);
  PlanListLine out;
  out.indent = line.size() - t.size();
  if (t.size() > 1 && (t.starts_with("- ") || t.starts_with("* "))) {
    out.text = std::string(t.substr(2));
    return out;
  }
  if (t.size() >= 4 && t.starts_with("\u2022 ")) {
    out.text = std::string(t.substr(4));
    return out;
  }
  std::string_view rest = t;
  bool prefixed = false;
  if (rest.size() > 4 && (rest.starts_with("Step ") || rest.starts_with("step "))) {
    rest.remove_prefix(5);
    prefixed = true;
  }
  std::size_t digits = 0;
  while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
  if (digits < 1 || digits > 2) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(". ") && !rest.starts_with(") ") && !(prefixed && rest.starts_with(": "))) return std::nullopt;
  out.kind = PlanLineKind::numbered;
  out.text = std::string(rest.substr(2));
  return out;
}

std::string plan_step_clean(std::string_view text) {
  std::string out(text);
  for (const std::string_view mark : {std::string_view("**"), std::string_view("__")})
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) out.erase(at, 2);
  return std::string(trim_white_space(out));
}

std::vector<std::string> plan_steps_from_text(std::string_view text) {
  std::vector<PlanListLine> lines;
  std::size_t numbered = 0;
  for (const std::string_view line : unfenced_lines(text))
    if (std::optional<PlanListLine> read = plan_line_strip_marker(line)) {
      numbered += read->kind == PlanLineKind::numbered ? 1 : 0;
      lines.push_back(std::move(*read));
    }
  const PlanLineKind kept = numbered >= 2 ? PlanLineKind::numbered : PlanLineKind::bullet;
  std::erase_if(lines, [kept](const PlanListLine& l) { return l.kind != kept; });
  if (lines.empty()) return {};
  const std::size_t least = std::ranges::min(lines, {}, &PlanListLine::indent).indent;
  std::vector<std::string> steps;
  for (const PlanListLine& line : lines) {
    if (line.indent != least) continue;
    std::string step = plan_step_clean(line.text);
    if (step.empty()) continue;
    steps.push_back(std::move(step));
    if (steps.size() == 20) break;
  }
  return steps;
}

bool looks_like_plan(std::string_view text) {
  std::size_t count = 0;
  for (const std::string_view line : unfenced_lines(text)) count += plan_line_strip_marker(line) ? 1 : 0;
  return count >= 2;
}

std::string plan_steps_text(const std::vector<PlanCallStep>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + ". " + items[i].step;
  }
  return out;
}

std::optional<PlanStepState> plan_state_word(std::string_view word) {
  const std::string w = ascii_lower(trim_white_space(word));
  if (w == "now" || w == "active" || w == "in_progress") return PlanStepState::now;
  if (w == "next" || w == "todo" || w == "pending") return PlanStepState::next;
  if (w == "done" || w == "complete" || w == "completed") return PlanStepState::done;
  return std::nullopt;
}

std::vector<std::string> plan_word_set(std::string_view text) {
  static const std::set<std::string_view> common = {"every", "with", "into", "from", "that", "this",
                                                    "then",  "each", "make", "the",  "and",  "for",
                                                    "its",   "all",  "any",  "add",  "use",  "new"};
  std::set<std::string> words;
  std::string word;
  auto finish = [&] {
    if (word.size() > 2 && !common.contains(word)) {
      if (word.size() >= 4 && word.back() == 's' && !word.ends_with("ss")) word.pop_back();
      words.insert(word);
    }
    word.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8_at(text, pos);
    if (c == U'_' || is_letter_or_digit(c)) {
      append_utf8(word, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    } else {
      finish();
    }
  }
  finish();
  return {words.begin(), words.end()};
}

std::pair<std::size_t, double> plan_step_similarity(const std::vector<std::string>& words, std::string_view step) {
  const std::vector<std::string> other = plan_word_set(step);
  std::vector<std::string> both;
  std::ranges::set_intersection(words, other, std::back_inserter(both));
  std::set<std::string> either(words.begin(), words.end());
  either.insert(other.begin(), other.end());
  const double divisor = either.empty() ? 1.0 : static_cast<double>(either.size());
  return {both.size(), static_cast<double>(both.size()) / divisor};
}

bool plan_merge_states(std::vector<PlanItem>& steps, const std::vector<PlanCallStep>& items) {
  const std::vector<PlanItem> before = steps;
  std::vector<std::vector<PlanStepState>> votes(steps.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::optional<PlanStepState> state = plan_state_word(items[i].state);
    if (!state) continue;
    if (std::optional<std::size_t> target = item_target(items[i], steps, i, items.size()))
      votes[*target].push_back(*state);
  }
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (!votes[i].empty()) steps[i].state = voted_state(votes[i]);
  if (std::ranges::none_of(steps, [](const PlanItem& s) { return s.state == PlanStepState::now; })) {
    auto open = std::ranges::find_if(steps, [](const PlanItem& s) { return s.state != PlanStepState::done; });
    if (open != steps.end()) open->state = PlanStepState::now;
  }
  return steps != before;
}

json::Json plan_steps_json(const std::vector<PlanItem>& steps) {
  json::Json out = json::Json::array();
  for (const PlanItem& s : steps) out.push_back(json::Json{{"step", s.step}, {"state", plan_state_name(s.state)}});
  return out;
}

std::vector<PlanCallStep> plan_call_steps(const json::Json& arguments) {
  std::vector<PlanCallStep> out;
  if (!arguments.is_object()) return out;
  const auto steps = arguments.find("steps");
  if (steps == arguments.end() || !steps->is_array()) return out;
  for (const json::Json& item : *steps) {
    PlanCallStep one;
    if (item.is_object()) {
      if (auto s = item.find("step"); s != item.end() && s->is_string()) one.step = s->get<std::string>();
      if (auto s = item.find("state"); s != item.end() && s->is_string()) one.state = s->get<std::string>();
    }
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace tovrin::agent
