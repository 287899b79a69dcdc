// The run-file card and the spoken-code record.
#include "network/rings-core/small_records.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace tovrin::rings {
namespace {

using json::Json;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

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
