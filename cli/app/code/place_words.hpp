// How a place of a code session is written: its label (kept in place.json and
// task records), the label read back, and the words the person reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/app/talk/talk_settings.hpp"
#include "cli/session/worker/places.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::code {

/// "Dozovo", "grove {}", "this computer", "your server {}" or "provider {}":
/// the one writer of place labels, beside `Place` (talk), so the home's chat
/// words reach it too.
using app::place_label_of;
/// The place a label names (`tui::place_parse_label`), or nothing when it is no
/// place label.
std::optional<Place> place_parse_label(std::string_view label);
/// "the public network", "private group {}", "this computer", "your server ·
/// {}", or the provider's display name.
std::string place_kind_words(const Place& place);
/// "in {}" for the network places, "on {}" for the direct ones.
std::string place_description(const Place& place);
/// The label of the line that says where prompts go: "your server {}", the
/// provider's display name, "this computer".
std::string place_line_label(const Place& place);
/// A million tokens' price and a window in words, shared with the session.
using tui::dollars_per_million;
using tui::window_k_words;
/// The money kind ("free", "dollars", "credits") and the price words of a
/// model at a place.
std::pair<std::string, std::string> place_cost_words(const Place& place, const tui::rozadu::PlaceModel& model);
/// Who runs the place and what it costs, in lines, after the task moved there.
std::vector<std::string> place_about_lines(const Place& place, const tui::rozadu::PlaceModel& model);

/// Kinds equal and, for a group, a server and a provider, names equal byte for
/// byte; an absent first place equals anything.
bool place_kind_equal(const std::optional<Place>& first, const Place& second);

}  // namespace tovrin::app::code
