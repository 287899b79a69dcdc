// How fast this computer's engine reads a prompt and writes an answer: one
// fixed, long request and the speeds the engine reports for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/hosting/measured.hpp"

namespace tovrin::app::hosting {

/// The measuring prompt for a nonce (16 lowercase hexadecimal digits). Pure.
std::string engine_measure_prompt(std::uint64_t nonce);
/// The request's body, keys in byte order. Pure.
json::Json engine_measure_body(const std::string& model, std::uint64_t nonce);

/// Why a model isn't measured when the 30 s ran out first.
inline constexpr std::string_view kMeasureNoTime = "there wasn't time in the 30 s: it's measured when it next serves";

/// Posts the measuring request to "{base}/chat/completions" (trailing "/" of the
/// base taken off) within `time_left`; the engine's speeds, or the sentence
/// that says why there are none. Never fails as an operation.
Task<std::variant<EngineTimings, std::string>> engine_measure(std::string base, std::string model,
                                                              std::chrono::milliseconds time_left);

}  // namespace tovrin::app::hosting
