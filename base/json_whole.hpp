// Reading JSON whose whole numbers count however large they are written.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace tovrin::json {

/// `parse_strict`, except that a number written as digits alone (no sign,
/// fraction or exponent) that is too large for 64 bits reads as the largest
/// unsigned 64-bit number instead of a fraction: for limits that are bounded
/// anyway, where "more than the most" must still mean the most.
Result<Json> parse_strict_whole_saturated(std::string_view text, RepeatedKey repeated = RepeatedKey::refuse);

}  // namespace tovrin::json
