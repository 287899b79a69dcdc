// The public network's numbers in words: the panel rows, the computers by kind,
// where in the world it is night, and the plain text `tovrin public` prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app/central/views.hpp"
#include "cli/tui/draw/world_map.hpp"

namespace tovrin::app::status {

/// A panel row: an upper-case label (empty for a row continuing the one above) and its text.
struct PanelRow {
  std::string label;
  std::string text;
  bool operator==(const PanelRow&) const = default;
};

/// "1 Mac, 0 NVIDIA, 2 others": the three kinds with their counts. Pure.
std::string public_network_tonight(std::uint64_t birch, std::uint64_t pine, std::uint64_t oak);
/// ONLINE, WHERE (only with regions), WORK, MODELS (one row a model, or "none
/// online right now") and LEDGER. Server text loses its control characters. Pure.
std::vector<PanelRow> public_network_numbers(const central::ForestView& forest);

// The Sun over the map's cities is the world map's (cli/tui/world_map).
using tui::night_cities;
using tui::night_city_words;
using tui::sun_altitude_degrees;

/// Every " · " as ", ". Pure.
std::string dots_to_commas(std::string_view text);
/// The night line when there is one, then one line a row ("Online: …."), or
/// the line that the numbers aren't in yet. Every line ends with a line feed. Pure.
std::string public_network_screen(const std::optional<central::ForestView>& forest, std::uint64_t seconds);

}  // namespace tovrin::app::status
