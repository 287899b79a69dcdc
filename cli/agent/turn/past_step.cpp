// A past step's part, rebuilt from the record lines the turn wrote at the time.
#include "cli/agent/turn/past_step.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"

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

// "step" (or a message's "tovrin_step") against the filter: equal to it when
// one is given, absent or not a count when none is.
bool ps_step_matches(const Json* value, const std::optional<std::uint32_t>& filter) {
  const std::optional<std::uint64_t> n = json_count(value);
  if (!filter) return !value || !value->is_number();
  return n && *n == *filter;
}

std::optional<std::size_t> ps_step_index(const std::vector<Json>& records, std::uint32_t step) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (ps_kind_is(records[i], "step") && json_count(json::member_at(records[i], "step")) == step) return i;
  return std::nullopt;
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

// A section of the instructions: the system text newest at the step, cut by its pieces.
std::optional<std::string> ps_system_part(const std::vector<Json>& records, std::uint32_t step, std::string_view kind) {
  const Json* system = nullptr;
  for (auto it = records.rbegin(); it != records.rend() && !system; ++it)
    if (ps_kind_is(*it, "system") && ps_step_not_above(*it, step)) system = &*it;
  for (auto it = records.begin(); it != records.end() && !system; ++it)
    if (ps_kind_is(*it, "system")) system = &*it;
  if (!system) return std::nullopt;
  const std::string* text = json::string_at(*system, "text");
  if (!text) return std::nullopt;
  const Json* pieces = json::member_at(*system, "parts");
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

std::string ps_call_text(const Json& call) {
  const Json* function = json::member_at(call, "function");
  const std::string* name = function ? json::string_at(*function, "name") : nullptr;
  std::string out = name ? *name : "a call";
  out += "\n";
  const Json* args = function ? json::member_at(*function, "arguments") : nullptr;
  if (!args) return out + "null";
  if (args->is_string()) {
    if (auto parsed = json::parse_or_none(args->get_ref<const std::string&>())) return out + json::dump_pretty(*parsed);
    return out + args->get_ref<const std::string&>();
  }
  return out + json::dump_pretty(*args);
}

// The model's thinking or its calls: the assistant message of the step, searched back from the step record.
std::optional<std::string> ps_assistant_part(const std::vector<Json>& records, std::size_t step_at,
                                             const StepPartRequest& request) {
  for (std::size_t i = step_at; i-- > 0;) {
    if (!ps_kind_is(records[i], "msg")) continue;
    const Json* m = json::member_at(records[i], "message");
    const std::string* role = m ? json::string_at(*m, "role") : nullptr;
    if (!role || *role != "assistant") continue;
    if (!ps_step_matches(json::member_at(*m, "tovrin_step"), request.step_filter)) continue;
    if (request.kind == "thinking") return ps_text_of(*m, "reasoning_content");
    const Json* calls = json::member_at(*m, "tool_calls");
    if (!calls || !calls->is_array()) return std::nullopt;
    std::string out;
    for (const Json& call : *calls) {
      if (!out.empty()) out += "\n\n";
      out += ps_call_text(call);
    }
    return out;
  }
  return std::nullopt;
}

// A pinned file's text as the step before read it.
std::optional<std::string> ps_pinned_part(const std::vector<Json>& records, std::uint32_t step, std::string_view path) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!ps_kind_is(*it, "pinned") || !ps_step_not_above(*it, step)) continue;
    const std::string* text = json::string_at(*it, "text");
    const Json* paths = json::member_at(*it, "paths");
    if (!text || !paths || !paths->is_array()) return std::nullopt;
    const std::vector<std::string_view> sections = prompt_view_sections(*text);
    if (sections.size() != paths->size()) return std::nullopt;
    for (std::size_t k = 0; k < paths->size(); ++k) {
      const Json& p = (*paths)[k];
      if (p.is_string() && p.get_ref<const std::string&>() == path) return std::string(trim_white_space(sections[k]));
    }
    return std::nullopt;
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

std::optional<std::string> ps_person_part(const std::vector<Json>& records, std::size_t step_at,
                                          const StepPartRequest& request) {
  const std::string* first_content = nullptr;
  bool any = false;
  for (std::size_t i = 0; i < step_at; ++i) {
    const Json* m = ps_person_message(records[i]);
    if (!m) continue;
    const std::string* content = json::string_at(*m, "content");
    if (!any) first_content = content;
    any = true;
    const Json* pieces = json::member_at(*m, "tovrin_pieces");
    if (!content || !pieces || !pieces->is_array()) continue;
    for (const Json& p : *pieces) {
      const std::string* k = json::string_at(p, "kind");
      if (!k || *k != request.kind) continue;
      const std::optional<std::uint64_t> at = json_count(json::member_at(p, "at"));
      const std::optional<std::uint64_t> bytes = json_count(json::member_at(p, "bytes"));
      if (!at || !bytes) continue;
      const std::optional<std::string> text = ps_range(*content, *at, *bytes);
      if (!text) continue;
      if (request.text_key && text_key_hex12(*text) != *request.text_key) continue;
      return std::string(trim_white_space(*text));
    }
  }
  // A message written without pieces is read whole; only the person's own
  // words fall back to it, never a note of tovrin code's or a picture.
  if (any && request.kind == "yours" && first_content) return *first_content;
  return std::nullopt;
}

std::optional<std::string> ps_part_at(const std::vector<Json>& records, std::size_t step_at, std::uint32_t step,
                                      const StepPartRequest& request) {
  const std::string& kind = request.kind;
  if (kind == "instructions" || kind == "notes" || kind == "project") return ps_system_part(records, step, kind);
  if (kind == "thinking" || kind == "calls") return ps_assistant_part(records, step_at, request);
  if (kind == "answer") {
    for (std::size_t i = 0; i < step_at; ++i)
      if (ps_kind_is(records[i], "reply") && ps_step_matches(json::member_at(records[i], "step"), request.step_filter))
        return ps_text_of(records[i], "text");
    return std::nullopt;
  }
  if (kind == "summary") {
    for (std::size_t i = step_at; i-- > 0;)
      if (ps_kind_is(records[i], "summary")) return ps_text_of(records[i], "summary");
    return std::nullopt;
  }
  if (kind == "pinned") return ps_pinned_part(records, step, request.key);
  if (kind == "tools") return std::nullopt;
  if (kind == "result" || kind == "cleared") {
    const Json* first = nullptr;
    for (std::size_t i = 0; i < step_at; ++i) {
      const Json& r = records[i];
      if (!ps_kind_is(r, "tool_result") || !ps_step_matches(json::member_at(r, "step"), request.step_filter)) continue;
      const std::string* summary = json::string_at(r, "summary");
      if (summary && *summary == request.key) return ps_text_of(r, "content");
      if (!first) first = &r;
    }
    return first ? ps_text_of(*first, "content") : std::nullopt;
  }
  return ps_person_part(records, step_at, request);
}

}  // namespace

std::optional<std::string> step_part_from_records(const std::vector<Json>& records, std::uint32_t step,
                                                  const StepPartRequest& request) {
  const std::optional<std::size_t> at = ps_step_index(records, step);
  if (!at) return std::nullopt;
  return ps_part_at(records, *at, step, request);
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

std::optional<std::string> part_text_at_step(const std::vector<Json>& records, std::uint32_t step,
                                             const ReadPart& part) {
  return step_part_from_records(records, step, step_part_request_of(part));
}

std::vector<std::optional<std::string>> parts_text_at_step(const std::vector<Json>& records, std::uint32_t step,
                                                           const std::vector<ReadPart>& parts) {
  std::vector<std::optional<std::string>> out(parts.size());
  const std::optional<std::size_t> at = ps_step_index(records, step);
  if (!at) return out;
  for (std::size_t i = 0; i < parts.size(); ++i) out[i] = ps_part_at(records, *at, step, step_part_request_of(parts[i]));
  return out;
}

}  // namespace tovrin::agent
