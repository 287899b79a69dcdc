// Places and amounts in words: a place key ("this computer", "provider
// anthropic", "grove family" …) as the label and the phrase a screen shows, the
// test for the places the person reaches directly, and short amounts of
// credits and dollars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/place_key.hpp"

namespace tovrin::tui {

/// A place label read back, and the one reader of labels (base/place_key).
using tovrin::PlaceLabel;
using tovrin::place_label_is;
using tovrin::place_parse_label;
using tovrin::place_parse_your_server;

/// A provider's display name by its id (base/place_key).
using tovrin::provider_display_name;
/// Where a provider's requests go, under the person's key (base/place_key).
using tovrin::sent_under_key_words;

/// The words for a place tovrin can't see into (base/place_key).
using tovrin::kNoReachWords;

/// What a move of the task's model or place is told when tovrin code was
/// started without a place switcher: the slash commands' notice and the
/// window's models sheet alike.
inline constexpr std::string_view kNoSwitcherWords =
    "tovrin code was started without a way to change its model or where it runs";

/// The key's form (base/place_key): a provider's id, and whether the person
/// reaches the place directly.
using tovrin::place_label_is_valid;
using tovrin::place_label_provider;

/// The place's label (base/place_key): "public network", "private group NAME",
/// "your server · NAME", a provider's display name, or the key itself.
using tovrin::place_label_words;

/// The phrase that follows a model's name to say where it runs: "on this
/// computer", "on your server", "on the public network", "on {label}" for a
/// named server or provider, else "in {label}". Pure.
std::string place_where_words(std::string_view key);

/// A model with where it ran, the model by its short name (`short_model_name`):
/// the short name alone without a place; "{} on the public network" for the public network's
/// key; the name and `place_where_words` for a place `place_label_is_valid`
/// accepts; else "{} in {}" with `place_label_words`. Pure.
std::string model_with_place_words(std::string_view model, const std::optional<std::string>& place);

/// The place in words when `place_parse_label` reads the key (this computer,
/// a named server, a provider, the public network, a named group), else the
/// key itself: "grove " or "your server " with no name stay as typed. Pure.
std::string place_label_or_text(std::string_view key);

/// Millionths of a dollar as "$0", "$0.0012" below a dollar (four decimals,
/// trailing zeros and point cut), "$1.50" from a dollar up; rounded half away
/// from zero, in whole numbers. Pure.
std::string dollars_from_micro(std::uint64_t micro_dollars);

/// A price of a million tokens: "free" for 0; else the thousandths of a
/// dollar as dollars with at most three decimals and no trailing zeros: 3,000
/// gives "$3", 75 "$0.075". Pure.
std::string dollars_per_million(std::uint64_t thousandths);

/// A context window as "{}k": whole thousands of tokens, the rest dropped
/// (131,072 gives "131k", 999 "0k"). Pure.
std::string window_k_words(std::uint32_t window);

/// Millionths of a credit as a short decimal: below 10,000 rounded to two
/// significant digits, else to hundredths, halves up, trailing zeros and point
/// dropped ("0", "0.0012", "1.5"). Pure.
std::string credits_short_text(std::uint64_t micro_credits);

/// A count of tokens in short: "999", "1.0k", "12.3k" (below 1000 the count,
/// else thousands with one decimal). Pure.
std::string tokens_short_text(std::uint64_t count);

}  // namespace tovrin::tui
