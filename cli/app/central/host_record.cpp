// This computer's host record: reading it strictly, writing it back, fetching it.
#include "cli/app/central/host_record.hpp"
#include "cli/app/central/views.hpp"

#include <fmt/format.h>

#include "cli/app/central/client.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::central {
namespace {

using json::Json;
using json::ObjectReader;

// A view as an object: the object itself, or an array of exactly all its values in order.
Result<Json> hostrec_object(const Json& value, std::string_view name, std::initializer_list<std::string_view> keys,
                            const std::string& path) {
  return record_object(value, name, keys, keys.size(), path);
}

// A list whose every element reads with `one`.
template <class T>
Result<std::vector<T>> hostrec_list(const ObjectReader& r, std::string_view key,
                                    Result<T> (*one)(const Json&, const std::string&)) {
  const Json* v = TOVRIN_TRY(r.named(key));
  const std::string path(key);
  if (!v->is_array()) return std::unexpected(json::at_field(json::invalid_type(*v, "a sequence"), path));
  std::vector<T> out;
  for (std::size_t i = 0; i < v->size(); ++i) out.push_back(TOVRIN_TRY(one((*v)[i], fmt::format("{}[{}]", path, i))));
  return out;
}

// The value of a host record's "ripening": an array of lots, its order kept.
Result<std::vector<LotView>> lot_views_read(const ObjectReader& r) { return hostrec_list<LotView>(r, "ripening", lot_view_read); }

Result<AdmissionView> admission_at(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(hostrec_object(
      value, "AdmissionView",
      {"model", "admitted", "at_ms", "until_ms", "decode_tps", "matched", "prompts", "reason"}, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  AdmissionView a;
  TOVRIN_TRY_STATUS(r.read_if_came("model", a.model));
  TOVRIN_TRY_STATUS(r.read_if_came("admitted", a.admitted));
  TOVRIN_TRY_STATUS(r.read_if_came("at_ms", a.at_ms));
  TOVRIN_TRY_STATUS(r.read_if_came("until_ms", a.until_ms));
  TOVRIN_TRY_STATUS(r.read_if_came("decode_tps", a.decode_tps));
  TOVRIN_TRY_STATUS(r.read_if_came("matched", a.matched));
  TOVRIN_TRY_STATUS(r.read_if_came("prompts", a.prompts));
  a.reason = TOVRIN_TRY(r.optional<std::string>("reason"));
  TOVRIN_TRY_STATUS(r.all_came({"model", "admitted", "at_ms", "until_ms", "decode_tps", "matched", "prompts"}));
  return a;
}

Result<Age> age_at(const Json& value) {
  std::optional<Result<Age>> word;
  if (value.is_string()) word = age_from_word(value.get<std::string>());
  else if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    word = age_from_word(value.begin().key());
  if (!word) return std::unexpected(json::at_field(json::invalid_type(value, "enum Age"), "age"));
  if (!*word) return std::unexpected(json::at_field(std::move(*word).error(), "age"));
  return **word;
}

}  // namespace

Result<Age> age_from_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {"sapling", "young", "mature", "elder"};
  for (std::size_t i = 0; i < 4; ++i)
    if (word == kWords[i]) return static_cast<Age>(i);
  return fail(fmt::format("unknown variant `{}`, expected one of `sapling`, `young`, `mature`, `elder`", word));
}

std::string_view age_word(Age age) {
  switch (age) {
    case Age::sapling: return "sapling";
    case Age::young: return "young";
    case Age::mature: return "mature";
    case Age::elder: return "elder";
  }
  return "sapling";
}

Result<LotView> lot_view_read(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(hostrec_object(value, "LotView", {"amount", "vest_at_ms"}, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  LotView lot;
  TOVRIN_TRY_STATUS(r.read_if_came("amount", lot.amount));
  TOVRIN_TRY_STATUS(r.read_if_came("vest_at_ms", lot.vest_at_ms));
  TOVRIN_TRY_STATUS(r.all_came({"amount", "vest_at_ms"}));
  return lot;
}

Json lot_view_to_json(const LotView& lot) { return Json{{"amount", lot.amount}, {"vest_at_ms", lot.vest_at_ms}}; }

Result<HostRecordView> host_record_read(const Json& value) {
  Json object = TOVRIN_TRY(hostrec_object(value, "HostRecordView",
                                          {"at_ms", "node", "account", "listed", "state", "served", "age", "checked",
                                           "failed_30_days", "first_checked_ms", "admissions", "day", "cap",
                                           "ripening"},
                                          {}));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object));
  HostRecordView h;
  TOVRIN_TRY_STATUS(r.read_if_came("at_ms", h.at_ms));
  TOVRIN_TRY_STATUS(r.read_if_came("node", h.node));
  h.account = TOVRIN_TRY(r.optional<std::string>("account"));
  TOVRIN_TRY_STATUS(r.read_if_came("listed", h.listed));
  TOVRIN_TRY_STATUS(r.read_if_came("state", h.state));
  TOVRIN_TRY_STATUS(r.read_if_came("served", h.served));
  if (r.has("age")) {
    const Json* age = TOVRIN_TRY(r.named("age"));
    h.age = TOVRIN_TRY(age_at(*age));
  }
  TOVRIN_TRY_STATUS(r.read_if_came("checked", h.checked));
  TOVRIN_TRY_STATUS(r.read_if_came("failed_30_days", h.failed_30_days));
  h.first_checked_ms = TOVRIN_TRY(r.optional<std::uint64_t>("first_checked_ms"));
  if (r.has("admissions")) h.admissions = TOVRIN_TRY(hostrec_list<AdmissionView>(r, "admissions", admission_at));
  if (r.has("day")) {
    const Json* day = TOVRIN_TRY(r.named("day"));
    Json d = TOVRIN_TRY(hostrec_object(*day, "DayView",
                                       {"jobs", "prompt_tokens", "completion_tokens", "charged", "fee"}, "day"));
    ObjectReader dr = TOVRIN_TRY(ObjectReader::open(d, "day"));
    TOVRIN_TRY_STATUS(dr.read_if_came("jobs", h.day.jobs));
    TOVRIN_TRY_STATUS(dr.read_if_came("prompt_tokens", h.day.prompt_tokens));
    TOVRIN_TRY_STATUS(dr.read_if_came("completion_tokens", h.day.completion_tokens));
    TOVRIN_TRY_STATUS(dr.read_if_came("charged", h.day.charged));
    TOVRIN_TRY_STATUS(dr.read_if_came("fee", h.day.fee));
    TOVRIN_TRY_STATUS(dr.all_came({"jobs", "prompt_tokens", "completion_tokens", "charged", "fee"}));
  }
  if (r.has("cap")) {
    const Json* cap = TOVRIN_TRY(r.named("cap"));
    Json c = TOVRIN_TRY(hostrec_object(*cap, "CapView", {"limit", "used", "resets_at_ms"}, "cap"));
    ObjectReader cr = TOVRIN_TRY(ObjectReader::open(c, "cap"));
    TOVRIN_TRY_STATUS(cr.read_if_came("limit", h.cap.limit));
    TOVRIN_TRY_STATUS(cr.read_if_came("used", h.cap.used));
    TOVRIN_TRY_STATUS(cr.read_if_came("resets_at_ms", h.cap.resets_at_ms));
    TOVRIN_TRY_STATUS(cr.all_came({"limit", "used", "resets_at_ms"}));
  }
  if (r.has("ripening")) h.ripening = TOVRIN_TRY(lot_views_read(r));
  // Every value that came has read; a key that didn't is named now, the first in
  // the record's order.
  TOVRIN_TRY_STATUS(r.all_came({"at_ms", "node", "listed", "state", "served", "age", "checked", "failed_30_days",
                                "admissions", "day", "cap", "ripening"}));
  return h;
}

Result<HostRecordView> host_record_from_json(std::string_view body) { return view_from_text(body, host_record_read); }

Json host_record_to_json(const HostRecordView& h) {
  Json admissions = Json::array();
  for (const auto& a : h.admissions) {
    admissions.push_back(Json{{"model", a.model},
                              {"admitted", a.admitted},
                              {"at_ms", a.at_ms},
                              {"until_ms", a.until_ms},
                              {"decode_tps", a.decode_tps},
                              {"matched", a.matched},
                              {"prompts", a.prompts},
                              {"reason", a.reason ? Json(*a.reason) : Json(nullptr)}});
  }
  Json ripening = Json::array();
  for (const auto& lot : h.ripening) ripening.push_back(lot_view_to_json(lot));
  return Json{{"at_ms", h.at_ms},
              {"node", h.node},
              {"account", h.account ? Json(*h.account) : Json(nullptr)},
              {"listed", h.listed},
              {"state", h.state},
              {"served", h.served},
              {"age", std::string(age_word(h.age))},
              {"checked", h.checked},
              {"failed_30_days", h.failed_30_days},
              {"first_checked_ms", h.first_checked_ms ? Json(*h.first_checked_ms) : Json(nullptr)},
              {"admissions", std::move(admissions)},
              {"day", Json{{"jobs", h.day.jobs},
                           {"prompt_tokens", h.day.prompt_tokens},
                           {"completion_tokens", h.day.completion_tokens},
                           {"charged", h.day.charged},
                           {"fee", h.day.fee}}},
              {"cap", Json{{"limit", h.cap.limit}, {"used", h.cap.used}, {"resets_at_ms", h.cap.resets_at_ms}}},
              {"ripening", std::move(ripening)}};
}

std::string host_query_header(const rings::KeyPair& key, std::uint64_t at_ms) {
  rings::HostQuery query{key.public_key(), at_ms};
  return rings::host_query_text(rings::host_query_sign(query, key));
}

Task<Result<HostRecordView>> client_host_me(const ServerClient& client, rings::KeyPair key) {
  http::Request request = client.request("GET", "/v1/hosts/me");
  request.headers.push_back({"x-tovrin-node", host_query_header(key, hosting::unix_now_ms())});
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto body = answer_body(*answer);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return host_record_from_json(*body);
}

}  // namespace tovrin::app::central
