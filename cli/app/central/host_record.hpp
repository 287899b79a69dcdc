// The central server's record of this computer as a public-network host, read
// from GET /v1/hosts/me with a signed host query, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::central {

class ServerClient;

/// A host's age class, as the server words it.
enum class Age : std::uint8_t { sapling, young, mature, elder };

/// One admission check of a model the host serves.
struct AdmissionView {
  std::string model;
  bool admitted = false;
  std::uint64_t at_ms = 0;
  std::uint64_t until_ms = 0;
  double decode_tps = 0;
  std::uint32_t matched = 0;
  std::uint32_t prompts = 0;
  std::optional<std::string> reason;
  bool operator==(const AdmissionView&) const = default;
};

/// The host's counts for the current day.
struct DayView {
  std::uint64_t jobs = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t charged = 0;
  std::uint64_t fee = 0;
  bool operator==(const DayView&) const = default;
};

/// A cap, what is used of it and when it resets.
struct CapView {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  std::uint64_t resets_at_ms = 0;
  bool operator==(const CapView&) const = default;
};

/// Credits earned and not yet spendable: millionths, and when they vest.
struct LotView {
  std::uint64_t amount = 0;
  std::uint64_t vest_at_ms = 0;
  bool operator==(const LotView&) const = default;
};

/// How the central server knows this computer as a host.
struct HostRecordView {
  std::uint64_t at_ms = 0;
  std::string node;
  std::optional<std::string> account;
  std::vector<std::string> listed;
  std::string state;
  std::uint64_t served = 0;
  Age age = Age::sapling;
  std::uint64_t checked = 0;
  std::uint64_t failed_30_days = 0;
  std::optional<std::uint64_t> first_checked_ms;
  std::vector<AdmissionView> admissions;
  DayView day;
  CapView cap;
  std::vector<LotView> ripening;
  bool operator==(const HostRecordView&) const = default;
};

/// The age word read: exactly one of the four, lower case; the error names the
/// text as it came and the four words.
Result<Age> age_from_word(std::string_view word);
std::string_view age_word(Age age);

/// One LotView from its object (or its two values as an array); errors name
/// its place in the host record as `path` ("ripening[0]"). Pure.
Result<LotView> lot_view_read(const json::Json& value, const std::string& path = {});
json::Json lot_view_to_json(const LotView& lot);

/// A host record from one parsed JSON value: the object or the 14 values in
/// order; nothing partly read. Pure.
Result<HostRecordView> host_record_read(const json::Json& value);
/// A host record from a body's bytes: one JSON value, white space only around it. Pure.
Result<HostRecordView> host_record_from_json(std::string_view body);
/// All 14 keys, in byte order (the document's objects sort their keys). Pure.
json::Json host_record_to_json(const HostRecordView& record);

/// The value of `x-tovrin-node`: a host query of the key's own public half at
/// `at_ms`, signed by it. Pure.
std::string host_query_header(const rings::KeyPair& key, std::uint64_t at_ms);

/// GET /v1/hosts/me with a host query freshly signed by `key`; no account header.
Task<Result<HostRecordView>> client_host_me(const ServerClient& client, rings::KeyPair key);

}  // namespace tovrin::app::central
