// A past step's part, rebuilt from the record lines the turn wrote at the time.
#include "cli/agent/turn/past_step.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent {

namespace {

using json::Json;

bool ps_kind_is(const Json& record, std::string_view kind) {
  const std::string* k = json::string_at(record, "record");
  return k && *k == kind;
}

// A record's "step" counts as at or before `step` when it is absent or not a
// number (older lines wrote none), or a number not above it.
bool ps_step_not_above(const Json& record, std::uint32_t step) {
  const Json* s = json::member_at(record, "step");
  if (!s || !s->is_number()) return true;
  return s->get<double>() <= static_cast<double>(step);
}

bool ps_on_boundary(std::string_view text, std::uint64_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// The bytes [at, at + bytes) of `text` when they lie inside it on character boundaries.
std::optional<std::string> ps_range(std::string_view text, std::uint64_t at, std::uint64_t bytes) {
  if (at > text.size() || bytes > text.size() - at) return std::nullopt;
  if (!ps_on_boundary(text, at) || !ps_on_boundary(text, at + bytes)) return std::nullopt;
  return std::string(text.substr(at, bytes));
}

std::optional<std::string> ps_text_of(const Json& record, std::string_view key) {
  const std::string* t = json::string_at(record, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// A section of the instructions, cut out of a "system" record by its pieces.
std::optional<std::string> ps_system_part(const Json& system, std::string_view kind) {
  const std::string* text = json::string_at(system, "text");
  if (!text) return std::nullopt;
  const Json* pieces = json::member_at(system, "parts");
  bool has_kind = false;
  if (pieces && pieces->is_array())
    for (const Json& p : *pieces) {
      const std::string* k = json::string_at(p, "kind");
      if (k && *k == kind) has_kind = true;
    }
  if (!has_kind) return *text;
  std::uint64_t at = 0;
  for (const Json& p : *pieces) {
    const std::optional<std::uint64_t> bytes = json_count(json::member_at(p, "bytes"));
    if (!bytes) return std::nullopt;
    const std::string* k = json::string_at(p, "kind");
    if (k && *k == kind) return ps_range(*text, at, *bytes);
    at = saturating_add(at, saturating_add(*bytes, 2));
  }
  return std::nullopt;
}

// A pinned file's section of a "pinned" record, when its sections and paths agree.
std::optional<std::string> ps_pinned_part(const Json& record, std::string_view path) {
  const std::string* text = json::string_at(record, "text");
  const Json* paths = json::member_at(record, "paths");
  if (!text || !paths || !paths->is_array()) return std::nullopt;
  const std::vector<std::string_view> sections = prompt_view_sections(*text);
  if (sections.size() != paths->size()) return std::nullopt;
  for (std::size_t k = 0; k < paths->size(); ++k) {
    const Json& p = (*paths)[k];
    if (p.is_string() && p.get_ref<const std::string&>() == path) return std::string(trim_white_space(sections[k]));
  }
  return std::nullopt;
}

// The person's messages: "yours" lines, and the turn's "msg" lines marked as theirs.
const Json* ps_person_message(const Json& record) {
  if (ps_kind_is(record, "yours")) return json::member_at(record, "message");
  if (!ps_kind_is(record, "msg")) return nullptr;
  const Json* yours = json::member_at(record, "yours");
  return yours && yours->is_boolean() && yours->get<bool>() ? json::member_at(record, "message") : nullptr;
}

// The key a record's "step" (or "tovrin_step") is filed under: its count, or
// kNoStep when it is absent or not a number; a number that is no count
// (negative, fractional) is filed nowhere.
constexpr std::int64_t kNoStep = -1;
std::optional<std::int64_t> ps_step_key(const Json* value) {
  if (!value || !value->is_number()) return kNoStep;
  const std::optional<std::uint64_t> n = json_count(value);
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// The same for a reply or a tool result, whose "step" matches no filter at all
// when it is there but not a number: only an absent one stands for no step.
std::optional<std::int64_t> ps_written_step_key(const Json* value) {
  if (value && !value->is_number()) return std::nullopt;
  return ps_step_key(value);
}

std::int64_t ps_filter_key(const std::optional<std::uint32_t>& filter) { return filter ? *filter : kNoStep; }

// The first of the sorted indices that lies before `end`, or none.
std::optional<std::size_t> ps_first_before(const std::vector<std::size_t>* at, std::size_t end) {
  if (!at || at->empty() || at->front() >= end) return std::nullopt;
  return at->front();
}
// The last of the sorted indices that lies before `end`, or none.
std::optional<std::size_t> ps_last_before(const std::vector<std::size_t>* at, std::size_t end) {
  if (!at) return std::nullopt;
  auto it = std::lower_bound(at->begin(), at->end(), end);
  if (it == at->begin()) return std::nullopt;
  return *std::prev(it);
}

template <class Map, class Key>
const std::vector<std::size_t>* ps_find(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// One readable piece of a person's message: the record it is in and its text.
struct PsPiece {
  std::size_t at;
  std::string_view text;
};

}  // namespace

struct PastRecords::Index {
  std::map<std::uint64_t, std::size_t> steps;  // step number → its first "step" record
  std::vector<std::size_t> systems, pinned, summaries;
  std::map<std::int64_t, std::vector<std::size_t>> replies, results, assistants;
  std::map<std::pair<std::int64_t, std::string>, std::vector<std::size_t>, std::less<>> results_by_summary;
  // The pieces of the person's messages in order, by kind and by kind and text key.
  std::map<std::string, std::vector<PsPiece>, std::less<>> pieces;
  std::map<std::pair<std::string, std::string>, std::vector<PsPiece>, std::less<>> pieces_by_key;
  std::optional<std::size_t> first_person;
};

PastRecords::PastRecords(const std::vector<Json>& records) : records_(records), index_(std::make_unique<Index>()) {
  Index& x = *index_;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& r = records[i];
    const std::string* kind = json::string_at(r, "record");
    if (!kind) continue;
    const std::string_view k = *kind;
    if (k == "step") {
      if (auto n = json_count(json::member_at(r, "step"))) x.steps.try_emplace(*n, i);
    } else if (k == "system") {
      x.systems.push_back(i);
    } else if (k == "pinned") {
      x.pinned.push_back(i);
    } else if (k == "summary") {
      x.summaries.push_back(i);
    } else if (k == "reply") {
      if (auto key = ps_written_step_key(json::member_at(r, "step"))) x.replies[*key].push_back(i);
    } else if (k == "tool_result") {
      if (auto key = ps_written_step_key(json::member_at(r, "step"))) {
        x.results[*key].push_back(i);
        if (const std::string* summary = json::string_at(r, "summary")) x.results_by_summary[{*key, *summary}].push_back(i);
      }
    }
    if (k == "msg") {
      const Json* m = json::member_at(r, "message");
      const std::string* role = m ? json::string_at(*m, "role") : nullptr;
      if (role && *role == "assistant")
        if (auto key = ps_step_key(json::member_at(*m, "tovrin_step"))) x.assistants[*key].push_back(i);
    }
    const Json* m = ps_person_message(r);
    if (!m) continue;
    if (!x.first_person) x.first_person = i;
    const std::string* content = json::string_at(*m, "content");
    const Json* pieces = json::member_at(*m, "tovrin_pieces");
    if (!content || !pieces || !pieces->is_array()) continue;
    for (const Json& p : *pieces) {
      const std::string* pk = json::string_at(p, "kind");
      const std::optional<std::uint64_t> at = json_count(json::member_at(p, "at"));
      const std::optional<std::uint64_t> bytes = json_count(json::member_at(p, "bytes"));
      if (!pk || !at || !bytes) continue;
      if (*at > content->size() || *bytes > content->size() - *at || !ps_on_boundary(*content, *at) ||
          !ps_on_boundary(*content, *at + *bytes))
        continue;
      const PsPiece piece{i, std::string_view(*content).substr(*at, *bytes)};
      x.pieces[*pk].push_back(piece);
      x.pieces_by_key[{*pk, text_key_hex12(piece.text)}].push_back(piece);
    }
  }
}

PastRecords::~PastRecords() = default;

std::optional<std::string> PastRecords::part(std::uint32_t step, const StepPartRequest& request) const {
  const Index& x = *index_;
  const auto step_it = x.steps.find(step);
  if (step_it == x.steps.end()) return std::nullopt;
  const std::size_t step_at = step_it->second;
  const std::string& kind = request.kind;
  const std::int64_t filter = ps_filter_key(request.step_filter);
  if (kind == "instructions" || kind == "notes" || kind == "project") {
    const Json* system = nullptr;
    for (auto it = x.systems.rbegin(); it != x.systems.rend() && !system; ++it)
      if (ps_step_not_above(records_[*it], step)) system = &records_[*it];
    if (!system && !x.systems.empty()) system = &records_[x.systems.front()];
    return system ? ps_system_part(*system, kind) : std::nullopt;
  }
  if (kind == "thinking" || kind == "calls") {
    const auto at = ps_last_before(ps_find(x.assistants, filter), step_at);
    if (!at) return std::nullopt;
    const Json& m = *json::member_at(records_[*at], "message");
    if (kind == "thinking") return ps_text_of(m, "reasoning_content");
    const Json* calls = json::member_at(m, "tool_calls");
    if (!calls || !calls->is_array()) return std::nullopt;
    const std::vector<Json> list(calls->begin(), calls->end());
    std::string out;
    for (const std::string& text : tools::tool_call_texts(list)) {
      if (!out.empty()) out += "\n\n";
      out += text;
    }
    return out;
  }
  if (kind == "answer") {
    const auto at = ps_first_before(ps_find(x.replies, filter), step_at);
    return at ? ps_text_of(records_[*at], "text") : std::nullopt;
  }
  if (kind == "summary") {
    const auto at = ps_last_before(&x.summaries, step_at);
    return at ? ps_text_of(records_[*at], "summary") : std::nullopt;
  }
  if (kind == "pinned") {
    for (auto it = x.pinned.rbegin(); it != x.pinned.rend(); ++it)
      if (ps_step_not_above(records_[*it], step)) return ps_pinned_part(records_[*it], request.key);
    return std::nullopt;
  }
  if (kind == "tools") return std::nullopt;
  if (kind == "result" || kind == "cleared") {
    auto at = ps_first_before(ps_find(x.results_by_summary, std::pair<std::int64_t, std::string>{filter, request.key}), step_at);
    if (!at) at = ps_first_before(ps_find(x.results, filter), step_at);
    return at ? ps_text_of(records_[*at], "content") : std::nullopt;
  }
  // The pieces of the person's messages.
  const std::vector<PsPiece>* candidates = nullptr;
  if (request.text_key) {
    auto it = x.pieces_by_key.find(std::pair<std::string, std::string>{kind, *request.text_key});
    if (it != x.pieces_by_key.end()) candidates = &it->second;
  } else if (auto it = x.pieces.find(kind); it != x.pieces.end()) {
    candidates = &it->second;
  }
  if (candidates && !candidates->empty() && candidates->front().at < step_at)
    return std::string(trim_white_space(candidates->front().text));
  // A message written without pieces is read whole; only the person's own
  // words fall back to it, never a note of tovrin code's or a picture.
  if (kind != "yours" || !x.first_person || *x.first_person >= step_at) return std::nullopt;
  const Json* m = ps_person_message(records_[*x.first_person]);
  return m ? ps_text_of(*m, "content") : std::nullopt;
}

std::vector<std::optional<std::string>> PastRecords::parts(std::uint32_t step, const std::vector<ReadPart>& parts) const {
  std::vector<std::optional<std::string>> out(parts.size());
  if (!index_->steps.contains(step)) return out;
  for (std::size_t i = 0; i < parts.size(); ++i) out[i] = part(step, step_part_request_of(parts[i]));
  return out;
}

std::optional<std::string> step_part_from_records(const std::vector<Json>& records, std::uint32_t step,
                                                  const StepPartRequest& request) {
  return PastRecords(records).part(step, request);
}

std::vector<Json> helper_records(const std::vector<Json>& records, std::uint64_t helper, std::string_view mode) {
  std::vector<const Json*> kept;
  for (const Json& r : records)
    if (json_count(json::member_at(r, "helper")) == helper) kept.push_back(&r);
  Json start = nullptr;
  for (const Json* r : kept)
    if (ps_kind_is(*r, "helper")) {
      if (const Json* at = json::member_at(*r, "at_ms")) start = *at;
      break;
    }
  std::vector<Json> out;
  out.push_back(Json{{"record", "task"}, {"at_ms", std::move(start)}, {"mode", std::string(mode)}});
  for (const Json* r : kept) {
    const std::string* kind = json::string_at(*r, "record");
    if (!kind || !kind->starts_with("helper_") || *kind == "helper_done") continue;
    Json copy = *r;
    copy["record"] = kind->substr(7);
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<std::string> step_part_from_file(const std::filesystem::path& path, std::uint32_t step,
                                               const StepPartRequest& request, const LineSealing* sealing) {
  auto lines = read_file_lines(path, sealing);
  if (!lines) return std::nullopt;
  return step_part_from_records(*lines, step, request);
}

std::optional<std::string> helper_step_part_from_file(const std::filesystem::path& path, std::uint64_t helper,
                                                      std::uint32_t step, const StepPartRequest& request,
                                                      const LineSealing* sealing) {
  auto lines = read_file_lines(path, sealing);
  if (!lines) return std::nullopt;
  return step_part_from_records(helper_records(*lines, helper, ""), step, request);
}

StepPartRequest step_part_request_of(const ReadPart& part) {
  return StepPartRequest{part.kind, part.label, part.id, part.step};
}

std::vector<std::optional<std::string>> parts_text_at_step(const std::vector<Json>& records, std::uint32_t step,
                                                           const std::vector<ReadPart>& parts) {
  return PastRecords(records).parts(step, parts);
}

}  // namespace tovrin::agent
