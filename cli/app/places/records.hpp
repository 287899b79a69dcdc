// The records that pass between the places of a code session and the parts that
// open a server, a provider's API or this computer as a place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/place_key.hpp"
#include "cli/app/places/direct.hpp"

namespace tovrin::places {

/// Input and output prices in thousandths of a dollar a million tokens.
struct PlacePrices {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const PlacePrices&) const = default;
};

/// What the person is told about an opened place.
struct PlaceWords {
  std::string window_source;          // "the catalog's", "assumed", "the server's", "set by you"
  std::optional<std::string> reach;   // who sees the prompts; none: tovrin can't see
  std::optional<std::string> note;
  bool operator==(const PlaceWords&) const = default;
};

/// The words shown for PlaceWords without a reach (base/place_key).
using ::tovrin::kNoReachWords;

/// One entry of a place's model list.
struct PlaceModel {
  std::string id;
  std::optional<std::uint32_t> window;
  std::optional<PlaceWords> words;
  std::optional<PlacePrices> prices;
  std::optional<std::uint64_t> bytes;   // model files of this computer only
  std::optional<std::string> family;    // this computer's engine only
  std::string source;                   // where a model file was found; "" elsewhere
  // The public network's (the places of the groups and the network fill it): read, written.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> credit_prices;
};

/// A direct place opened for one model.
struct OpenedPlace {
  std::string model;
  std::shared_ptr<DirectPlace> client;
  std::optional<std::uint32_t> window;
  std::optional<std::string> family;
};

}  // namespace tovrin::places
