// Reading the central server's records by their key names, and their printed forms.
#include "cli/app/central/views.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::app::central {
namespace {

using json::Json;
using json::ObjectReader;


// A required field read as T; null is read as T too, and refused by it.
template <class T>
Result<T> field(const ObjectReader& r, std::string_view key) {
  return r.required<T>(key);
}

// `rangers`: a list of pairs, each an array of exactly two strings (the witness's
// name, then its key).
Result<std::vector<std::pair<std::string, std::string>>> rangers_read(const Json& v, const std::string& path) {
  if (!v.is_array()) return std::unexpected(json::at_field(json::invalid_type(v, "a sequence"), path));
  constexpr std::string_view kPair = "a pair of the witness's name and key";
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& pair = v[i];
    const std::string at = fmt::format("{}[{}]", path, i);
    if (!pair.is_array()) return std::unexpected(json::at_field(json::invalid_type(pair, kPair), at));
    if (pair.size() != 2)
      return std::unexpected(
          json::at_field(Error(fmt::format("invalid length {}, expected {}", pair.size(), kPair)), at));
    std::string name = TOVRIN_TRY(json::read<std::string>(pair[0], at + "[0]"));
    std::string key = TOVRIN_TRY(json::read<std::string>(pair[1], at + "[1]"));
    out.emplace_back(std::move(name), std::move(key));
  }
  return out;
}

}  // namespace

Result<DeviceView> device_view_read(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(record_object(value, "DeviceView", {"key", "label", "daily_cap", "spent_today",
                                                                "expires_at_ms"}, 5, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  // Every value that came is read before a missing key is named.
  DeviceView d;
  TOVRIN_TRY_STATUS(r.read_if_came("key", d.key));
  TOVRIN_TRY_STATUS(r.read_if_came("label", d.label));
  TOVRIN_TRY_STATUS(r.read_if_came("daily_cap", d.daily_cap));
  TOVRIN_TRY_STATUS(r.read_if_came("spent_today", d.spent_today));
  TOVRIN_TRY_STATUS(r.read_if_came("expires_at_ms", d.expires_at_ms));
  TOVRIN_TRY_STATUS(r.all_came({"key", "label", "daily_cap", "spent_today", "expires_at_ms"}));
  return d;
}

Result<SupplyView> supply_view_read(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(record_object(value, "SupplyView", {"issued", "commons", "escrowed", "pending",
                                                                "ledger_size", "balanced"}, 6, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  // Every value that came is read before a missing key is named.
  SupplyView s;
  TOVRIN_TRY_STATUS(r.read_if_came("issued", s.issued));
  TOVRIN_TRY_STATUS(r.read_if_came("commons", s.commons));
  TOVRIN_TRY_STATUS(r.read_if_came("escrowed", s.escrowed));
  TOVRIN_TRY_STATUS(r.read_if_came("pending", s.pending));
  TOVRIN_TRY_STATUS(r.read_if_came("ledger_size", s.ledger_size));
  TOVRIN_TRY_STATUS(r.read_if_came("balanced", s.balanced));
  TOVRIN_TRY_STATUS(r.all_came({"issued", "commons", "escrowed", "pending", "ledger_size", "balanced"}));
  return s;
}

namespace {

Result<SpeciesCounts> species_counts_read(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(record_object(value, "SpeciesCounts", {"birch", "pine", "oak"}, 3, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  SpeciesCounts s;
  TOVRIN_TRY_STATUS(r.read_if_came("birch", s.birch));
  TOVRIN_TRY_STATUS(r.read_if_came("pine", s.pine));
  TOVRIN_TRY_STATUS(r.read_if_came("oak", s.oak));
  TOVRIN_TRY_STATUS(r.all_came({"birch", "pine", "oak"}));
  return s;
}

Result<RegionCount> region_count_read(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(record_object(value, "RegionCount", {"region", "hosts"}, 2, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  RegionCount c;
  TOVRIN_TRY_STATUS(r.read_if_came("region", c.region));
  TOVRIN_TRY_STATUS(r.read_if_came("hosts", c.hosts));
  TOVRIN_TRY_STATUS(r.all_came({"region", "hosts"}));
  return c;
}

// A defaulted number: 0 when the key is missing; a present null is refused.
Result<std::uint64_t> zero_unless_given(const ObjectReader& r, std::string_view key) {
  if (!r.has(key)) return std::uint64_t{0};
  return field<std::uint64_t>(r, key);
}

Result<ModelCount> model_count_read(const Json& value, const std::string& path) {
  Json object = TOVRIN_TRY(
      record_object(value, "ModelCount", {"model", "class", "hosts", "read_price", "written_price"}, 3, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  ModelCount m;
  TOVRIN_TRY_STATUS(r.read_if_came("model", m.model));
  TOVRIN_TRY_STATUS(r.read_if_came("class", m.model_class));
  TOVRIN_TRY_STATUS(r.read_if_came("hosts", m.hosts));
  m.read_price = TOVRIN_TRY(zero_unless_given(r, "read_price"));
  m.written_price = TOVRIN_TRY(zero_unless_given(r, "written_price"));
  TOVRIN_TRY_STATUS(r.all_came({"model", "class", "hosts"}));
  return m;
}

// Every element of the required array `key`, read by `one`.
template <class T>
Result<std::vector<T>> list_at(const ObjectReader& r, std::string_view key,
                               Result<T> (*one)(const Json&, const std::string&)) {
  const Json* list = TOVRIN_TRY(r.named(key));
  if (!list->is_array()) return std::unexpected(json::at_field(json::invalid_type(*list, "a sequence"), std::string(key)));
  std::vector<T> out;
  for (std::size_t i = 0; i < list->size(); ++i) out.push_back(TOVRIN_TRY(one((*list)[i], fmt::format("{}[{}]", key, i))));
  return out;
}

bool hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

const Json* data_array(const Json& answer) {
  const Json* data = json::member_at(answer, "data");
  return data && data->is_array() ? data : nullptr;
}

}  // namespace

Result<Json> record_object(const Json& value, std::string_view name, std::initializer_list<std::string_view> keys,
                           std::size_t least, const std::string& path) {
  if (value.is_object()) {
    // A named key given twice is refused before any key is found missing.
    for (std::string_view key : keys)
      if (const Json* v = json::member_at(value, key); v && json::is_repeated_mark(*v)) {
        ObjectReader r = TOVRIN_TRY(ObjectReader::open(value, path));
        return std::unexpected(r.named(key).error());
      }
    return value;
  }
  if (!value.is_array())
    return std::unexpected(json::at_field(json::invalid_type(value, fmt::format("struct {}", name)), path));
  if (value.size() < least || value.size() > keys.size())
    return std::unexpected(json::at_field(
        Error(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, keys.size())),
        path));
  Json object = Json::object();
  auto key = keys.begin();
  for (const auto& item : value) object[std::string(*key++)] = item;
  return object;
}

namespace {
// The value of an account's "devices": an array, its order kept.
Result<std::vector<DeviceView>> device_views_read(const Json& devices) {
  if (!devices.is_array()) return std::unexpected(json::at_field(json::invalid_type(devices, "a sequence"), "devices"));
  std::vector<DeviceView> out;
  for (std::size_t i = 0; i < devices.size(); ++i)
    out.push_back(TOVRIN_TRY(device_view_read(devices[i], fmt::format("devices[{}]", i))));
  return out;
}
}  // namespace

Result<AccountView> account_view_read(const Json& value) {
  Json object = TOVRIN_TRY(record_object(
      value, "AccountView", {"account", "nonce", "spendable", "promo", "earned", "held", "pending", "devices"}, 6, {}));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object));
  // Every value that came is read before a missing key is named; a missing
  // `pending` or `devices` alone takes its default.
  AccountView a;
  TOVRIN_TRY_STATUS(r.read_if_came("account", a.account));
  TOVRIN_TRY_STATUS(r.read_if_came("nonce", a.nonce));
  TOVRIN_TRY_STATUS(r.read_if_came("spendable", a.spendable));
  TOVRIN_TRY_STATUS(r.read_if_came("promo", a.promo));
  TOVRIN_TRY_STATUS(r.read_if_came("earned", a.earned));
  TOVRIN_TRY_STATUS(r.read_if_came("held", a.held));
  TOVRIN_TRY_STATUS(r.read_if_came("pending", a.pending));
  if (r.has("devices")) {
    const Json* devices = TOVRIN_TRY(r.named("devices"));
    a.devices = TOVRIN_TRY(device_views_read(*devices));
  }
  TOVRIN_TRY_STATUS(r.all_came({"account", "nonce", "spendable", "promo", "earned", "held"}));
  return a;
}

Result<LogKeys> log_keys_at(const Json& value, const std::string& path) {
  Json object =
      TOVRIN_TRY(record_object(value, "LogKeys", {"origin", "log_key", "rangers", "threshold"}, 4, path));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object, path));
  // Every value that came is read before a missing key is named.
  LogKeys k;
  TOVRIN_TRY_STATUS(r.read_if_came("origin", k.origin));
  TOVRIN_TRY_STATUS(r.read_if_came("log_key", k.log_key));
  if (const Json* rangers = r.find("rangers")) k.rangers = TOVRIN_TRY(rangers_read(*rangers, r.child_path("rangers")));
  TOVRIN_TRY_STATUS(r.read_if_came("threshold", k.threshold));
  TOVRIN_TRY_STATUS(r.all_came({"origin", "log_key", "rangers", "threshold"}));
  return k;
}

namespace {

Result<LogKeys> log_keys_value(const Json& value) { return log_keys_at(value, {}); }

Result<ReceiptView> receipt_view_value(const Json& value) {
  Json object = TOVRIN_TRY(
      record_object(value, "ReceiptView", {"entry", "log_index", "proof", "checkpoint", "ring"}, 4, {}));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object));
  // Every value that came is read before a missing key is named; a missing `ring` is 0.
  ReceiptView v;
  TOVRIN_TRY_STATUS(r.read_if_came("entry", v.entry));
  TOVRIN_TRY_STATUS(r.read_if_came("log_index", v.log_index));
  TOVRIN_TRY_STATUS(r.read_if_came("proof", v.proof));
  TOVRIN_TRY_STATUS(r.read_if_came("checkpoint", v.checkpoint));
  TOVRIN_TRY_STATUS(r.read_if_came("ring", v.ring));
  TOVRIN_TRY_STATUS(r.all_came({"entry", "log_index", "proof", "checkpoint"}));
  return v;
}

}  // namespace

Result<LogKeys> log_keys_read(std::string_view text) { return view_from_text(text, log_keys_value); }

Result<ReceiptView> receipt_view_read(std::string_view text) { return view_from_text(text, receipt_view_value); }

namespace {

Result<RingsView> rings_view_value(const Json& value) {
  Json object = TOVRIN_TRY(record_object(value, "RingsView", {"ring", "checkpoint", "supply"}, 3, {}));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object));
  // Every value that came is read before a missing key is named.
  RingsView v;
  TOVRIN_TRY_STATUS(r.read_if_came("ring", v.ring));
  TOVRIN_TRY_STATUS(r.read_if_came("checkpoint", v.checkpoint));
  if (const Json* supply = r.find("supply")) v.supply = TOVRIN_TRY(supply_view_read(*supply, "supply"));
  TOVRIN_TRY_STATUS(r.all_came({"ring", "checkpoint", "supply"}));
  return v;
}

Result<LinkView> link_view_value(const Json& value) {
  Json object = TOVRIN_TRY(record_object(value, "LinkView", {"code", "good_until_ms"}, 2, {}));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object));
  LinkView v;
  TOVRIN_TRY_STATUS(r.read_if_came("code", v.code));
  TOVRIN_TRY_STATUS(r.read_if_came("good_until_ms", v.good_until_ms));
  TOVRIN_TRY_STATUS(r.all_came({"code", "good_until_ms"}));
  return v;
}

}  // namespace

Result<RingsView> rings_view_read(std::string_view text) { return view_from_text(text, rings_view_value); }

Result<LinkView> link_view_read(std::string_view text) { return view_from_text(text, link_view_value); }

namespace {

Result<ForestView> forest_view_value(const Json& value) {
  Json object = TOVRIN_TRY(record_object(value, "ForestView", {"at_ms", "awake", "evergreen", "regions",
                                                               "jobs_last_hour", "models", "ledger_size", "ring"},
                                         7, {}));
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(object));
  ForestView f;
  TOVRIN_TRY_STATUS(r.read_if_came("at_ms", f.at_ms));
  if (const Json* awake = r.find("awake")) f.awake = TOVRIN_TRY(species_counts_read(*awake, "awake"));
  TOVRIN_TRY_STATUS(r.read_if_came("evergreen", f.evergreen));
  if (r.has("regions")) f.regions = TOVRIN_TRY(list_at<RegionCount>(r, "regions", region_count_read));
  TOVRIN_TRY_STATUS(r.read_if_came("jobs_last_hour", f.jobs_last_hour));
  if (r.has("models")) f.models = TOVRIN_TRY(list_at<ModelCount>(r, "models", model_count_read));
  TOVRIN_TRY_STATUS(r.read_if_came("ledger_size", f.ledger_size));
  f.ring = TOVRIN_TRY(zero_unless_given(r, "ring"));
  TOVRIN_TRY_STATUS(
      r.all_came({"at_ms", "awake", "evergreen", "regions", "jobs_last_hour", "models", "ledger_size"}));
  return f;
}

}  // namespace

Result<ForestView> forest_view_read(std::string_view text) { return view_from_text(text, forest_view_value); }

Result<Json> models_answer_from_text(std::string_view text) {
  auto value = json::parse_strict(text, json::RepeatedKey::mark);
  if (!value) return value;
  const Json* data = json::member_at(*value, "data");
  if (data && json::is_repeated_mark(*data)) return fail(json::with_position(Error("duplicate field `data`"), text));
  if (!data || !data->is_array()) return value;
  static constexpr std::string_view kElementKeys[] = {"id", "sha256", "context_length", "price_class"};
  for (std::size_t i = 0; i < data->size(); ++i) {
    for (std::string_view key : kElementKeys) {
      const Json* v = json::member_at((*data)[i], key);
      if (!v || !json::is_repeated_mark(*v)) continue;
      Error e(fmt::format("duplicate field `{}`", key));
      e.context(fmt::format("in `data[{}]`", i));
      return fail(json::with_position(std::move(e), text));
    }
  }
  return value;
}

std::vector<std::string> model_names(const Json& answer) {
  std::vector<std::string> names;
  if (const Json* data = data_array(answer))
    for (const auto& item : *data)
      if (const std::string* id = json::string_at(item, "id")) names.push_back(*id);
  return names;
}

std::vector<NetworkModel> network_models(const Json& answer) {
  std::vector<NetworkModel> models;
  const Json* data = data_array(answer);
  if (!data) return models;
  for (const auto& item : *data) {
    const std::string* id = json::string_at(item, "id");
    if (!id) continue;
    NetworkModel m{*id, std::nullopt};
    if (const std::string* sha = json::string_at(item, "sha256"); sha && hex64(*sha)) m.sha256 = ascii_lower(*sha);
    models.push_back(std::move(m));
  }
  return models;
}

std::optional<std::uint32_t> model_context_length(const Json& answer, std::string_view model) {
  const Json* data = data_array(answer);
  if (!data) return std::nullopt;
  for (const auto& item : *data) {
    const std::string* id = json::string_at(item, "id");
    if (!id || *id != model) continue;
    const Json* length = json::member_at(item, "context_length");
    if (!length || !length->is_number_integer()) return std::nullopt;
    auto value = json::read<std::uint32_t>(*length);
    return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
  }
  return std::nullopt;
}

Json device_view_to_json(const DeviceView& d) {
  return Json{{"daily_cap", d.daily_cap},
              {"expires_at_ms", d.expires_at_ms},
              {"key", d.key},
              {"label", d.label},
              {"spent_today", d.spent_today}};
}

Json species_counts_json(const SpeciesCounts& counts) {
  return Json{{"birch", counts.birch}, {"pine", counts.pine}, {"oak", counts.oak}};
}

Json region_count_json(const RegionCount& region) { return Json{{"hosts", region.hosts}, {"region", region.region}}; }

Json model_count_json(const ModelCount& m) {
  return Json{{"class", m.model_class},
              {"hosts", m.hosts},
              {"model", m.model},
              {"read_price", m.read_price},
              {"written_price", m.written_price}};
}

Json region_counts_to_json(const std::vector<RegionCount>& regions) {
  Json out = Json::array();
  for (const auto& r : regions) out.push_back(region_count_json(r));
  return out;
}

Json model_counts_to_json(const std::vector<ModelCount>& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(model_count_json(m));
  return out;
}

Json forest_view_to_json(const ForestView& f) {
  return Json{{"at_ms", f.at_ms},
              {"awake", species_counts_json(f.awake)},
              {"evergreen", f.evergreen},
              {"jobs_last_hour", f.jobs_last_hour},
              {"ledger_size", f.ledger_size},
              {"models", model_counts_to_json(f.models)},
              {"regions", region_counts_to_json(f.regions)},
              {"ring", f.ring}};
}

}  // namespace tovrin::app::central
