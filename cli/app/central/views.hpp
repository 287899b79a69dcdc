// The central server's records as this program reads them (the account and its
// devices, the ledger log's keys, receipts, the ledger's state and supply, web
// links, the public network's models) and the JSON forms it prints of some.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrin::app::central {

/// One device of an account: a key that may spend up to a daily cap until a time.
struct DeviceView {
  std::string key;    // 64 hexadecimal digits as the server wrote them
  std::string label;
  std::uint64_t daily_cap = 0;
  std::uint64_t spent_today = 0;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const DeviceView&) const = default;
};

/// One account: balances in millionths of a credit, the last ledger nonce, devices.
struct AccountView {
  std::string account;
  std::uint64_t nonce = 0;
  std::uint64_t spendable = 0;
  std::uint64_t promo = 0;
  std::uint64_t earned = 0;
  std::uint64_t held = 0;
  std::uint64_t pending = 0;
  std::vector<DeviceView> devices;
  bool operator==(const AccountView&) const = default;
};

/// Who signs the ledger's log: its origin and key, the witnesses (name, key) and
/// how many of them a checkpoint needs. Hexadecimal kept as it came.
struct LogKeys {
  std::string origin;
  std::string log_key;
  std::vector<std::pair<std::string, std::string>> rangers;
  std::uint64_t threshold = 0;
  bool operator==(const LogKeys&) const = default;
};

/// The receipt of one ledger entry.
struct ReceiptView {
  std::string entry;
  std::uint64_t log_index = 0;
  std::vector<std::string> proof;
  std::string checkpoint;
  std::uint64_t ring = 0;
  bool operator==(const ReceiptView&) const = default;
};

struct SupplyView {
  std::uint64_t issued = 0;
  std::uint64_t commons = 0;
  std::uint64_t escrowed = 0;
  std::uint64_t pending = 0;
  std::uint64_t ledger_size = 0;
  bool balanced = false;
  bool operator==(const SupplyView&) const = default;
};

/// The ledger's state: its ring, newest checkpoint and supply.
struct RingsView {
  std::uint64_t ring = 0;
  std::string checkpoint;
  SupplyView supply;
  bool operator==(const RingsView&) const = default;
};

/// A one-time web sign-in code.
struct LinkView {
  std::string code;
  std::uint64_t good_until_ms = 0;
  bool operator==(const LinkView&) const = default;
};

/// Computers of the public network by kind: Macs, NVIDIA computers, others.
struct SpeciesCounts {
  std::uint64_t birch = 0, pine = 0, oak = 0;
  bool operator==(const SpeciesCounts&) const = default;
};

/// Computers online in one region (a country code as the server sent it).
struct RegionCount {
  std::string region;
  std::uint64_t hosts = 0;
  bool operator==(const RegionCount&) const = default;
};

/// One model the public network serves: its class, how many computers serve it
/// and its prices (whole credits per million tokens read and written).
struct ModelCount {
  std::string model;
  std::string model_class;  // `class` on the wire
  std::uint64_t hosts = 0;
  std::uint64_t read_price = 0;
  std::uint64_t written_price = 0;
  bool operator==(const ModelCount&) const = default;
};

/// The public network's numbers at one moment.
struct ForestView {
  std::uint64_t at_ms = 0;
  SpeciesCounts awake;
  std::uint64_t evergreen = 0;
  std::vector<RegionCount> regions;
  std::uint64_t jobs_last_hour = 0;
  std::vector<ModelCount> models;
  std::uint64_t ledger_size = 0;
  std::uint64_t ring = 0;
  bool operator==(const ForestView&) const = default;
};

/// A model the public network serves, with its file's digest when usable.
struct NetworkModel {
  std::string id;
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const NetworkModel&) const = default;
};

// Readers of one JSON value. Keys in any order, unknown keys skipped, a repeated
// key refused (by the strict parse), the first missing key named in declared
// order, null refused everywhere, unsigned numbers only as integers; an array of
// the values in declared order is read like the object. `path`, where given,
// names the value's place in a larger document in errors ("devices[2]"). Pure.
Result<DeviceView> device_view_read(const json::Json& value, const std::string& path = {});
Result<AccountView> account_view_read(const json::Json& value);
/// The log keys in the value at `path` of a larger document (`config.json`'s
/// `log_keys`), read as the other views are.
Result<LogKeys> log_keys_at(const json::Json& value, const std::string& path);
Result<SupplyView> supply_view_read(const json::Json& value, const std::string& path = {});
/// The ledger's state (GET /v1/rings's answer) and the web sign-in code, each from
/// the bytes of one whole JSON document (only white space after it), read as the
/// other views are. Pure.
Result<RingsView> rings_view_read(std::string_view text);
Result<LinkView> link_view_read(std::string_view text);
/// The public network's numbers from the bytes of one whole JSON document (GET
/// /v1/forest's answer): only white space after it, a failure saying where in the
/// text reading stopped. `ring`, `read_price` and `written_price` may be missing
/// (0), every other key is required; one bad region or model refuses all. Pure.
Result<ForestView> forest_view_read(std::string_view text);

/// Parses one whole JSON document (only white space after it) and reads it; a
/// reader's error says where in the text reading stopped ("line L, column C"). Pure.
template <class T>
Result<T> view_from_text(std::string_view text, Result<T> (*reader)(const json::Json&)) {
  // Keys a view doesn't name are passed over whatever they hold, a repeated one
  // too; a named key given twice is refused where the reader reads it.
  auto value = json::parse_strict(text, json::RepeatedKey::mark);
  if (!value) return std::unexpected(std::move(value).error());
  auto read = reader(*value);
  if (!read) return std::unexpected(json::with_position(std::move(read).error(), text));
  return read;
}

/// The log keys from the bytes of one whole JSON document (GET /v1/log/keys's
/// answer): the object, or the array of its values, with only white space after
/// it; read by `log_keys_at`'s rules. Pure.
Result<LogKeys> log_keys_read(std::string_view text);
/// A receipt from the bytes of one whole JSON document (a receipt request's 2xx
/// answer), the same way; a missing `ring` is 0. Pure.
Result<ReceiptView> receipt_view_read(std::string_view text);

/// A /v1/models answer of one whole JSON document, for the readers below: a key
/// they don't name is passed over whatever it holds (given twice too); `data`, or
/// an element's `id`, `sha256`, `context_length` or `price_class`, given twice is
/// refused ("duplicate field `x`", in `data[N]` for an element's). Pure.
Result<json::Json> models_answer_from_text(std::string_view text);
/// The names in a /v1/models answer's `data`, in order: elements without a
/// string `id` are skipped; no `data` array gives an empty list. Pure.
std::vector<std::string> model_names(const json::Json& answer);
/// The same elements with their `sha256` when it is 64 hexadecimal digits
/// (kept in lower case). Pure.
std::vector<NetworkModel> network_models(const json::Json& answer);
/// The `context_length` of the first element named `model` when it is an
/// integer from 0 to 2^32-1. Pure.
std::optional<std::uint32_t> model_context_length(const json::Json& answer, std::string_view model);

/// The device as printed: all five keys. Pure.
json::Json device_view_to_json(const DeviceView& device);
/// The public network's numbers as printed: every key always present, `awake`
/// as an object of the three kinds, regions and models in the server's order. Pure.
json::Json forest_view_to_json(const ForestView& forest);
/// The parts of the view's object: the three kinds, one region, one model. Pure.
json::Json species_counts_json(const SpeciesCounts& counts);
json::Json region_count_json(const RegionCount& region);
json::Json model_count_json(const ModelCount& model);
json::Json region_counts_to_json(const std::vector<RegionCount>& regions);
json::Json model_counts_to_json(const std::vector<ModelCount>& models);

/// A record as an object: the object itself, or an array of the values in
/// declared order (at least `least` of them, at most all) given their names;
/// `name` and `path` go into the error. Pure.
Result<json::Json> record_object(const json::Json& value, std::string_view name,
                                 std::initializer_list<std::string_view> keys, std::size_t least,
                                 const std::string& path);

}  // namespace tovrin::app::central
