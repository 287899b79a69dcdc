// Reading ledger entries by key name and writing the printed form of one.
#include "cli/app/central/entries.hpp"
#include "cli/app/central/views.hpp"

#include <fmt/format.h>

namespace tovrin::app::central {
using json::Json;
using json::ObjectReader;

Result<EntryView> entry_view_read(const Json& value, const std::string& path) {
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(value, path));
  EntryView e;
  e.index = TOVRIN_TRY(r.required<std::uint64_t>("index"));
  e.time_ms = TOVRIN_TRY(r.required<std::uint64_t>("time_ms"));
  e.kind = TOVRIN_TRY(r.required<std::string>("kind"));
  e.change = TOVRIN_TRY(r.required<std::int64_t>("change"));
  e.ripening = TOVRIN_TRY(r.required<std::int64_t>("ripening"));
  e.paid = TOVRIN_TRY(r.required<bool>("paid"));
  e.max = TOVRIN_TRY(r.optional<std::uint64_t>("max"));
  e.charged = TOVRIN_TRY(r.optional<std::uint64_t>("charged"));
  e.fee = TOVRIN_TRY(r.optional<std::uint64_t>("fee"));
  e.until_ms = TOVRIN_TRY(r.optional<std::uint64_t>("until_ms"));
  e.ring = TOVRIN_TRY(r.optional<std::uint64_t>("ring"));
  e.device = TOVRIN_TRY(r.optional<std::string>("device"));
  e.hold = TOVRIN_TRY(r.optional<std::string>("hold"));
  return e;
}

namespace {

Result<EntriesView> entries_view_value(const Json& value) {
  ObjectReader r = TOVRIN_TRY(ObjectReader::open(value));
  const Json* list = TOVRIN_TRY(r.named("entries"));
  EntriesView page;
  page.more = TOVRIN_TRY(r.required<bool>("more"));
  if (!list->is_array()) return std::unexpected(json::at_field(json::invalid_type(*list, "a sequence"), "entries"));
  for (std::size_t i = 0; i < list->size(); ++i)
    page.entries.push_back(TOVRIN_TRY(entry_view_read((*list)[i], fmt::format("entries[{}]", i))));
  return page;
}

}  // namespace

Result<EntriesView> entries_view_read(std::string_view body) { return view_from_text(body, entries_view_value); }

Json entry_view_to_json(const EntryView& e) {
  Json o = Json::object();
  o["index"] = e.index;
  o["time_ms"] = e.time_ms;
  o["kind"] = e.kind;
  o["change"] = e.change;
  o["ripening"] = e.ripening;
  o["paid"] = e.paid;
  auto put = [&o](const char* key, const auto& value) {
    if (value) o[key] = *value;
  };
  put("max", e.max);
  put("charged", e.charged);
  put("fee", e.fee);
  put("until_ms", e.until_ms);
  put("ring", e.ring);
  put("device", e.device);
  put("hold", e.hold);
  return o;
}

}  // namespace tovrin::app::central
