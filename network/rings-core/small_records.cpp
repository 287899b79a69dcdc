// The Routed JSON forms, the run-file card and the spoken-code record.
#include "network/rings-core/small_records.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace tovrin::rings {
namespace {

using json::Json;

Result<Routed> routed_from_array(const Json& a) {
  if (a.size() != 4)
    return fail(fmt::format("invalid length {}, expected struct Routed with 4 elements", a.size()));
  Routed r;
  r.tier = TOVRIN_TRY(json::read<std::string>(a[0]));
  r.species = TOVRIN_TRY(json::read<std::string>(a[1]));
  r.attempt = TOVRIN_TRY(json::read<std::uint32_t>(a[2]));
  r.continued = TOVRIN_TRY(json::read<bool>(a[3]));
  return r;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<Routed> routed_from_json(const Json& value) {
  if (value.is_array()) return routed_from_array(value);
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Routed"));
  auto r = TOVRIN_TRY(json::ObjectReader::open(value));
  Routed out;
  out.tier = TOVRIN_TRY(r.required<std::string>("tier"));
  out.species = TOVRIN_TRY(r.required<std::string>("species"));
  out.attempt = TOVRIN_TRY(r.required<std::uint32_t>("attempt"));
  out.continued = TOVRIN_TRY(r.required<bool>("continued"));
  return out;
}

Json card_line_json(const CardLine& line) {
  Json j = Json::object();
  j["kind"] = std::string(1, line.kind);
  j["number"] = line.number ? Json(*line.number) : Json(nullptr);
  j["text"] = line.text;
  return j;
}

Json dependency_change_json(const DependencyChange& change) {
  Json j = Json::object();
  j["name"] = change.name;
  j["was"] = optional_text(change.was);
  j["now"] = optional_text(change.now);
  if (change.lookalike) {
    const auto& l = *change.lookalike;
    j["lookalike"] = Json{{"registry", l.registry}, {"name", l.name}, {"popular", l.popular}, {"how", l.how}};
  }
  return j;
}

Json run_file_card_json(const RunFileCard& card) {
  Json j = Json::object();
  j["path"] = card.path;
  j["how"] = card.how;
  j["runs"] = card.runs;
  j["keys"] = card.keys;
  Json deps = Json::array();
  for (const auto& d : card.deps) deps.push_back(dependency_change_json(d));
  j["deps"] = std::move(deps);
  j["never"] = optional_text(card.never);
  Json lines = Json::array();
  for (const auto& l : card.lines) lines.push_back(card_line_json(l));
  j["lines"] = std::move(lines);
  j["unseen"] = card.unseen;
  return j;
}

void write(BorshWriter& w, const SpokenRecord& v) {
  w.fixed(v.first_id); w.text(v.text); w.fixed(v.first_key); w.fixed(v.second_key); w.bytes(v.bytes);
  w.fixed(v.second_id); w.u64(v.number);
}

bool read(BorshReader& r, SpokenRecord& v) {
  return r.fixed(v.first_id) && r.text(v.text) && r.fixed(v.first_key) && r.fixed(v.second_key) && r.bytes(v.bytes) &&
         r.fixed(v.second_id) && r.u64(v.number);
}

void spoken_record_write(const SpokenRecord& record, Bytes& out) {
  BorshWriter w(out);
  write(w, record);
}

std::expected<SpokenRecord, DecodeRefusal> canonical_decode_spoken(ByteView bytes) {
  return canonical_decode<SpokenRecord>(bytes);
}

}  // namespace tovrin::rings
