// Two short texts of the transcript: what happened while the person was away,
// and one line of advice under a stop the person can act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// What happened while the person was away.
struct AwaySummary {
  std::uint64_t steps = 0;
  std::uint64_t files = 0;
  std::uint64_t spent = 0;    // micro-credits; 0 when nothing was charged
  std::optional<bool> tests;  // true pass, false fail, none not run
  bool waiting = false;       // the task now waits for the person
};

/// The NOTE row's body: "while you were away: " and the parts. Pure.
SpanLine away_summary_spans(const AwaySummary& away);

/// One sentence of advice for a stop text, or nothing. Pure.
std::optional<std::string> stop_advice(std::string_view stop_text);

/// Whether the text holds " answered " followed by `name` (a status code).
bool text_says_answered(std::string_view text, std::string_view name);

}  // namespace tovrin::tui
