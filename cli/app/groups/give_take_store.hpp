// Where a give-and-take record lives: the home folder's give-and-take.json, or
// (for a maker without a folder) one value in memory that every copy of the
// store shares.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "network/rings-core/group_wire.hpp"

namespace tovrin::app::groups {

/// The record in memory, behind "record lock".
struct GiveTakeMemory {
  std::mutex lock;  // "record lock"
  rings::GiveAndTake value;
};
struct GiveTakeStore {
  std::optional<std::filesystem::path> folder;
  std::shared_ptr<GiveTakeMemory> memory;
  static GiveTakeStore in_folder(std::filesystem::path home) { return {std::move(home), nullptr}; }
  static GiveTakeStore in_memory() { return {std::nullopt, std::make_shared<GiveTakeMemory>()}; }
};

}  // namespace tovrin::app::groups
