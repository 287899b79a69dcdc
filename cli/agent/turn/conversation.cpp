// The conversation, its record lines and the result records.
#include "cli/agent/turn/conversation.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/hex_prefix.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/shaped.hpp"

namespace tovrin::agent {

namespace {

bool is_turn_key(std::string_view key) {
  return key == "tovrin_part" || key == "tovrin_step" || key == "tovrin_label" || key == "tovrin_pieces" ||
         key == "tovrin_pictures";
}

}  // namespace

std::string cleared_note(std::uint64_t step, std::string_view label) {
  return fmt::format("(output of step {} cleared: {}; run it again if you need it)", step, label);
}

ContextPart context_part_of(const PromptPart& part) {
  return ContextPart{part.kind, part.label.str(), part.tokens, part.step, part.id};
}

void turn_push_message(TurnState& state, json::Json message) {
  if (state.record_file) turn_record(state, "msg", json::Json{{"message", message}});
  state.messages.push_back(std::move(message));
}

void turn_push_message(TurnState& state, json::Json message, const std::vector<HelperReportLinks>& reports) {
  if (reports.empty()) return turn_push_message(state, std::move(message));
  if (state.record_file)
    turn_record(state, "msg", json::Json{{"message", message}, {"reports", helper_reports_json(reports)}});
  state.messages.push_back(std::move(message));
}

json::Json helper_reports_json(const std::vector<HelperReportLinks>& reports) {
  json::Json out = json::Json::array();
  for (const HelperReportLinks& report : reports) {
    json::Json links = json::Json::array();
    for (const auto& [words, address] : report.links) links.push_back(json::Json::array({words, address}));
    out.push_back(json::Json{{"helper", report.number}, {"title", report.title}, {"links", std::move(links)}});
  }
  return out;
}

std::vector<HelperReportLinks> helper_reports_from_json(const json::Json& value) {
  std::vector<HelperReportLinks> out;
  if (!value.is_array()) return out;
  for (const json::Json& entry : value) {
    if (!entry.is_object()) continue;
    const json::Json* number = json::member_at(entry, "helper");
    const std::string* title = json::string_at(entry, "title");
    if (!number || !number->is_number_unsigned() || number->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() || !title) continue;
    HelperReportLinks report{static_cast<std::uint32_t>(number->get<std::uint64_t>()), *title, {}};
    if (const json::Json* links = json::member_at(entry, "links"); links && links->is_array())
      for (const json::Json& link : *links)
        if (link.is_array() && link.size() == 2 && link[0].is_string() && link[1].is_string())
          report.links.emplace_back(link[0].get<std::string>(), link[1].get<std::string>());
    out.push_back(std::move(report));
  }
  return out;
}

void turn_push_person_message(TurnState& state, json::Json message) {
  if (state.record_file) turn_record(state, "msg", json::Json{{"message", message}, {"yours", true}});
  state.yours.push_back(message);
  state.messages.push_back(std::move(message));
}

std::string first_line_label(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (has_non_white_space(line)) {
      std::string label = first_chars(line, 80);
      if (label.size() < line.size()) label += "...";
      return label;
    }
    start = end + 1;
  }
  return {};
}

std::string text_key_hex12(std::string_view text) {
  const tools::Digest digest = tools::sha256(text);
  return hex_lower_first_bytes(digest, 6);
}

std::string_view message_content(const json::Json& message) {
  const std::string* content = message.is_object() ? json::string_at(message, "content") : nullptr;
  return content ? std::string_view(*content) : std::string_view();
}

std::uint64_t message_pictures_tokens(const json::Json& message) {
  const json::Json* pictures = message.is_object() ? json::member_at(message, "tovrin_pictures") : nullptr;
  if (!pictures || !pictures->is_array()) return 0;
  std::uint64_t sum = 0;
  for (const json::Json& picture : *pictures) {
    const json::Json* out = picture.is_object() ? json::member_at(picture, "out") : nullptr;
    if (out && out->is_boolean() && out->get<bool>()) continue;  // taken out of what the model reads
    const json::Json* tokens = picture.is_object() ? json::member_at(picture, "tokens") : nullptr;
    sum = saturating_add(sum, json_count(tokens).value_or(0));
  }
  return sum;
}

namespace {

// What a value weighs before the step's factor: its compact bytes (the turn's
// own keys and the pictures left out) and its pictures' tokens.
MessageMeasure message_measure(const json::Json& value) {
  std::uint64_t bytes = 0;
  if (value.is_object()) {
    json::Json trimmed = json::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!is_turn_key(it.key())) trimmed[it.key()] = it.value();
    bytes = json::dump_compact(trimmed).size();
  } else {
    bytes = json::dump_compact(value).size();
  }
  const std::uint64_t pictures = picture_bytes_in_json(value);
  return {bytes > pictures ? bytes - pictures : 0, message_pictures_tokens(value)};
}

std::uint64_t measure_tokens(const TurnState& state, MessageMeasure m) {
  return saturating_add(token_estimate_for_bytes(m.bytes, state.tokens_factor), m.picture_tokens);
}

}  // namespace

std::uint64_t message_token_estimate(const TurnState& state, const json::Json& value) {
  return measure_tokens(state, message_measure(value));
}

std::uint64_t pictures_total_weight(const std::vector<json::Json>& messages) {
  std::uint64_t sum = 0;
  for (const json::Json& m : messages) sum = saturating_add(sum, message_pictures_tokens(m));
  return sum;
}

std::uint64_t pictures_total_weight(const TurnMessages& messages) {
  return messages.totals().pictures_tokens;
}

std::vector<std::string_view> prompt_view_sections(std::string_view text) {
  std::vector<std::size_t> cuts;
  bool skipped_first = false;
  for (std::size_t at = text.find("\n\n("); at != std::string_view::npos; at = text.find("\n\n(", at + 1)) {
    if (at == 0) continue;
    if (!skipped_first) {
      skipped_first = true;
      continue;
    }
    cuts.push_back(at);
  }
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    sections.push_back(text.substr(start, cut - start));
    start = cut;
  }
  sections.push_back(text.substr(start));
  return sections;
}

std::string piece_key(const PromptPart& part) {
  const std::uint32_t step = part.step.value_or(0);
  const std::string& kind = part.kind;
  if (kind == "tools") return "tools";
  if ((kind == "answer" || kind == "calls" || kind == "thinking") && part.step)
    return fmt::format("turn:{}:{}", step, kind);
  if ((kind == "result" || kind == "cleared") && part.call_id) return "call:" + *part.call_id;
  if (kind == "pinned") return "pin:" + part.pin_path.value_or(part.label.str());
  if (kind == "summary") return fmt::format("summary:{}", step);
  if (!part.message_index) return "sys:" + kind;
  if (part.id) return fmt::format("{}:{}", kind, *part.id);
  return fmt::format("{}:{}:{}", kind, step, text_key_hex12(part.text));
}

std::vector<std::size_t> results_to_clear(const std::vector<ClearCandidate>& candidates, std::uint64_t need,
                                               std::uint64_t least) {
  if (need == 0) return {};
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return candidates[a].search && !candidates[b].search; });
  std::vector<std::size_t> taken;
  std::uint64_t sum = 0;
  for (std::size_t i : order) {
    if (sum >= need) break;
    taken.push_back(i);
    sum = saturating_add(sum, candidates[i].saving);
  }
  if (sum == 0 || sum < least) return {};
  std::sort(taken.begin(), taken.end());
  return taken;
}

std::vector<std::size_t> uncleared_result_indexes(const TurnState& state) {
  std::vector<std::size_t> out;
  if (state.pieces.size() <= 3) return out;
  for (std::size_t i = 0; i + 3 < state.pieces.size(); ++i)
    if (!state.pieces[i].cleared) out.push_back(i);
  return out;
}

std::vector<std::size_t> step_result_indexes(const TurnState& state, std::uint32_t step) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < state.pieces.size(); ++i)
    if (state.pieces[i].step == step && !state.pieces[i].cleared) out.push_back(i);
  return out;
}

namespace {

// What clearing result `r` saves. Each step asks again while the request stays
// past its point: the measures are kept with the message and the result, made once.
std::uint64_t clear_saving(const TurnState& state, const ResultRecord& r) {
  std::uint64_t now = 0;
  if (r.message_index < state.messages.size()) {
    const MessageMemo& memo = state.messages.memo(r.message_index);
    if (!memo.content_measure)
      memo.content_measure = message_measure(state.messages[r.message_index].value("content", json::Json("")));
    now = measure_tokens(state, *memo.content_measure);
  }
  if (!r.cleared_note_measure) r.cleared_note_measure = message_measure(json::Json(cleared_note(r.step, r.label)));
  const std::uint64_t after = measure_tokens(state, *r.cleared_note_measure);
  return now > after ? now - after : 0;
}

}  // namespace

std::vector<ClearCandidate> cleared_result_savings(const TurnState& state, const std::vector<std::size_t>& positions) {
  std::vector<ClearCandidate> out;
  out.reserve(positions.size());
  for (std::size_t i : positions) {
    const ResultRecord& r = state.pieces.at(i);
    out.push_back({clear_saving(state, r), r.tool == "search"});
  }
  return out;
}

namespace {

// Whether clearing every result it may clear saves nothing or less than
// `least`, so that no choice would clear any. The sum is kept from step to
// step and adds the results that came within reach since, while the messages
// only grew and the factor and the cleared results stay as they were.
bool clearing_saves_too_little(const TurnState& state, std::uint64_t least) {
  ClearSavingsKept& kept = state.clear_savings_kept;
  const std::size_t reach = state.pieces.size() > 3 ? state.pieces.size() - 3 : 0;
  std::size_t cleared = 0;
  for (const ResultRecord& r : state.pieces) cleared += r.cleared ? 1 : 0;
  if (!kept.made || kept.rewrites != state.messages.rewrites() || kept.tokens_factor != state.tokens_factor ||
      kept.cleared != cleared || kept.counted > reach)
    kept = ClearSavingsKept{state.messages.rewrites(), state.tokens_factor, cleared, 0, 0, true};
  for (; kept.counted < reach; ++kept.counted) {
    const ResultRecord& r = state.pieces[kept.counted];
    if (!r.cleared) kept.total = saturating_add(kept.total, clear_saving(state, r));
  }
  return kept.total == 0 || kept.total < least;
}

}  // namespace

std::size_t turn_clear_old_results(TurnState& state, std::uint64_t need, std::uint64_t least) {
  if (need == 0 || clearing_saves_too_little(state, least)) return 0;
  const std::vector<std::size_t> indexes = uncleared_result_indexes(state);
  const std::vector<std::size_t> chosen = results_to_clear(cleared_result_savings(state, indexes), need, least);
  for (std::size_t c : chosen) {
    ResultRecord& r = state.pieces[indexes[c]];
    r.cleared = true;
    if (r.message_index < state.messages.size())
      state.messages.edit(r.message_index)["content"] = cleared_note(r.step, r.label);
  }
  return chosen.size();
}

std::size_t turn_drop_step_results(TurnState& state, std::uint32_t step) {
  const std::vector<std::size_t> indexes = step_result_indexes(state, step);
  if (indexes.empty()) return 0;
  for (std::size_t i : indexes) {
    // Cleared on the person's word: its text is kept, so it can be put back.
    shaped_clear_result(state, i, step);
    const ResultRecord& r = state.pieces[i];
    turn_record(state, "shaped", json::Json{{"what", "drop"}, {"id", r.call_id}, {"step", step}, {"label", r.label}});
  }
  turn_record(state, "cleared", json::Json{{"step", step}, {"by", "you"}});
  return indexes.size();
}

std::vector<std::string> turn_summarised_part_keys(TurnState& state, std::uint64_t credits_left, std::size_t cut) {
  // Only the conversation's parts are kept, and the pinned files' parts are none
  // of them: the files aren't read for it.
  const StepRequest request = shaped_build_messages(state, credits_left, PinnedRead{});
  std::vector<std::string> keys;
  for (const PromptPart& part : turn_context_parts(state, request))
    if (part.message_index && *part.message_index < cut) keys.push_back(piece_key(part));
  return keys;
}

std::size_t count_numbered_entries(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder / std::filesystem::path(std::string(name)), ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (!entry.empty() && entry[0] >= '0' && entry[0] <= '9' && to_valid_utf8(entry) == entry) ++count;
  }
  return count;
}

std::string tool_call_arguments_object(std::string_view arguments) {
  // A key given twice is still an object: the call ran with its later value, as
  // the tool runner reads arguments, so the text goes back as the model wrote it.
  Result<json::Json> parsed = json::parse_strict(arguments, json::RepeatedKey::keep_last);
  return parsed && parsed->is_object() ? std::string(arguments) : std::string("{}");
}

}  // namespace tovrin::agent
