// Attempts cards: the cards of going back, /try, /attempts and /fork (ASK,
// ATTEMPTS, KEPT, BACK, TRY, FORK), turned into lines at a width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// One attempt as the attempts screen compares it: the texts of its rows
/// (heading, tests, lines, credits, time) and what it said last.
struct AttemptCompare {
  std::string heading, tests, lines, credits, time;
  std::string said;  // the attempt's last reply; empty when it said nothing
};

struct AttemptListed {
  std::uint32_t number = 0;
  std::vector<std::string> messages;
  bool current = false;
  bool files_kept = false;
};

namespace attempts_card {
struct BackAsk {
  std::uint64_t message = 0;
  std::optional<bool> files_choice;
};
struct TryAsk {
  std::string message;
  std::uint64_t cap_all = 0, cap_each = 0, before_cost = 0;
  bool charged = false;
  std::string note;  // a sentence without its full stop
};
struct SideBySide {
  std::string message;
  std::vector<AttemptCompare> attempts;  // the two compared
};
struct Kept {
  // kept: the attempt kept, its files, and the one that stays earlier
  std::optional<std::uint64_t> kept;
  std::vector<std::string> files;
  std::optional<std::uint64_t> other;
  // neither: the attempts' numbers and the message the files went back to
  std::vector<std::uint32_t> numbers;
  std::string message;
};
struct AttemptsList {
  std::vector<AttemptListed> attempts;
};
struct WentBack {
  std::uint64_t number = 0;
  std::optional<std::vector<std::string>> files;
};
struct Retry {
  std::uint64_t number = 0;
};
struct BackToMessage {
  std::uint64_t number = 0;
  std::string message;
  bool files_back = false;
};
struct Forked {
  std::string new_message, source_message;
};
}  // namespace attempts_card
/// An attempts card, nine kinds in their fixed order.
using AttemptsCard = std::variant<attempts_card::BackAsk, attempts_card::TryAsk, attempts_card::SideBySide,
                                  attempts_card::Kept, attempts_card::AttemptsList, attempts_card::WentBack,
                                  attempts_card::Retry, attempts_card::BackToMessage, attempts_card::Forked>;

/// The card's lines at `width` columns, in order. Pure.
std::vector<WrappedLine> attempts_card_lines(const AttemptsCard& card, std::size_t width);

/// The text's first line (up to the first line feed, a carriage return before
/// it dropped), trimmed, between “ and ”.
std::string quoted_first_line(std::string_view text);
/// What an attempt said last, quoted, or "nothing" (Muted).
StyledSpan attempt_said_cell(const AttemptCompare& attempt);
/// One row of the table comparing attempts: 7 blanks, the label in 9 columns
/// (Muted), each value cut to `width` columns in its own kind, the first
/// followed by blanks so that the next starts `first` + 2 columns after it
/// (two blanks at least). Pure.
WrappedLine comparison_row(std::string_view label, const std::vector<StyledSpan>& values, std::size_t width,
                           std::size_t first);

}  // namespace tovrin::tui
