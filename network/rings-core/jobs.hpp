// A paid job's records carried in answer streams: Held, Counted, Routed and
// Settlement, their compact JSON, the ": tovrin-…" comment lines and the
// x-tovrin-settlement header value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace tovrin::rings {

struct Held {
  std::uint64_t max = 0;
  std::uint64_t hold_ledger_index = 0;
  std::string model;
  std::string class_word;  // the key "class"
  std::uint64_t read_price = 0;
  std::uint64_t write_price = 0;
  bool operator==(const Held&) const = default;
};

struct Counted {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  std::uint64_t thinking = 0;
  std::uint64_t cost = 0;
  bool operator==(const Counted&) const = default;
};

struct Routed {
  std::string tier;
  std::string species;
  std::uint32_t attempt = 1;
  bool continued = false;
  bool operator==(const Routed&) const = default;
};

struct Settlement {
  std::string job;
  std::uint64_t hold_ledger_index = 0;
  std::uint64_t settle_ledger_index = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t charged = 0;
  std::string termination;
  std::string basis;
  std::optional<std::string> note;
  std::uint64_t fee = 0;
  std::uint64_t thinking_tokens = 0;
  bool operator==(const Settlement&) const = default;
  /// Whether the settlement names a ledger entry (0 and the largest value do not).
  bool has_ledger_entry() const { return settle_ledger_index != 0 && settle_ledger_index != UINT64_MAX; }
};

/// One comment line's record, in the order of kinds Held, Routed, Counted, Settlement.
using JobRecord = std::variant<Held, Routed, Counted, Settlement>;

/// Readers of one JSON object (white space around it allowed, nothing else).
Result<Held> held_read(std::string_view json);
Result<Counted> counted_read(std::string_view json);
Result<Routed> routed_read(std::string_view json);
Result<Settlement> settlement_read(std::string_view json);

/// Compact JSON, keys in the record's order, no white space.
std::string held_write(const Held& v);
std::string counted_write(const Counted& v);
std::string routed_write(const Routed& v);
std::string settlement_json_write(const Settlement& v);

/// The kind's prefix, the compact JSON and two line feeds: one SSE chunk.
std::string job_record_line(const JobRecord& record);
/// The computer that answers one attempt of a private group's job, and the
/// time it was expected to take.
struct Machine {
  std::string label;
  std::optional<std::uint64_t> finish_ms;           // each written only when present
  std::optional<std::array<std::uint64_t, 5>> terms;  // wait, prompt, answer, load, round trip
  bool operator==(const Machine&) const = default;
};
/// Seconds as whole milliseconds: rounded half away from zero, negative or
/// not-a-number as 0, too large as the largest value.
std::uint64_t seconds_to_ms(double seconds);
/// ": tovrin-machine " and the record's compact JSON, then two line feeds.
std::string machine_comment_line(const Machine& machine);
/// The record of a machine line's rest: an object (keys in any order, "label"
/// required, "finish_ms" and "terms" null or present, other keys skipped) or the
/// same by position; numbers are whole, without a fraction or an exponent.
Result<Machine> machine_from_json(std::string_view text);

/// Recognises one line of an event stream as a job record; never fails.
std::optional<JobRecord> job_record_from_line(std::string_view line);

/// A JSON string as the records write it: quote and backslash escaped, the
/// five named controls as \b \t \n \f \r, other controls as \u00xx, the rest raw.
void append_json_string(std::string& out, std::string_view text);

/// The person's words for a computer kind: "Mac", "NVIDIA computer" or "computer".
std::string_view species_label(std::string_view species);

}  // namespace tovrin::rings
