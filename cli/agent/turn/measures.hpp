// Small measures and texts of the turn: token estimates from byte counts, the
// numbers and amounts as the person reads them,
// cut texts, the loop check's hash and the wall clock.
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tovrin::agent {

/// A double made an unsigned 64-bit count: NaN and negatives give 0, values past
/// the range the largest count. Rounds toward zero.
std::uint64_t saturating_count(double value);

/// A JSON value read as an unsigned count: a non-negative integer (stored
/// signed or unsigned); anything else, or no value, is none.
std::optional<std::uint64_t> json_count(const json::Json* value);

/// Unsigned arithmetic that stops at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

/// The turn's token estimate of `bytes` bytes: ceil(ceil(bytes / 3) × factor),
/// saturating. No tokenizer is run anywhere.
std::uint64_t token_estimate_for_bytes(std::uint64_t bytes, double factor);

/// Decimal digits grouped by "," ("1,234,567").
std::string format_thousands(std::uint64_t number);

/// Millionths of a credit as credits, trailing zeros and point cut: 1,500,000
/// gives "1.5", 2,000,000 "2", 250 "0.00025", 0 "0".
std::string format_micro_credits(std::uint64_t micro_credits);

/// The first 60 characters (not bytes) of a text, followed by "…" when it had more.
std::string text_cut_60(std::string_view text);

/// The hash the loop check compares: SipHash-1-3 with a zero key over the text's
/// bytes followed by one 0xFF byte. Stable only within a run.
std::uint64_t loop_check_hash(std::string_view text);

/// Milliseconds since the Unix epoch of a system-clock time; 0 before the epoch.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point at);
/// The system clock now, in milliseconds since the Unix epoch.
std::uint64_t turn_now_ms();

}  // namespace tovrin::agent
