// The very first start of tovrin code with nothing that says where the model
// runs: the places this computer can already use, offered, remembered or asked
// about, and the guidance when there is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {

struct FirstRunChoice {
  Place place;
  std::string model;
};

/// The first run's failure when nothing is found or the person leaves.
inline constexpr std::string_view kNoModelWords =
    "tovrin code has no model to work with yet: once you have one of those, run tovrin code again";

/// Chooses a place and a model, asking only when `interactive`. Standard error
/// gets every line; questions read standard input.
Task<Result<FirstRunChoice>> first_run_choose(std::filesystem::path home, bool interactive);

/// Seven blanks and the question on standard error (wrapped), then one line of
/// standard input, trimmed; nothing when the read fails. Blocking.
std::optional<std::string> ask_line(const std::string& question);

/// The guidance printed when no place is found.
std::string no_model_guidance(const std::string& keys_folder);
/// The words for a --model value when nothing here serves models.
std::string bare_model_words(std::string_view model);
/// The offer taken for an answer to "which one?": 0-based, the first for
/// anything that isn't a number from 1 to `count`. Pure.
std::size_t offer_index(std::string_view answer, std::size_t count);

struct SavedPlace {
  std::string place;
  std::string model;
};
std::filesystem::path saved_place_path(const std::filesystem::path& home);
std::optional<SavedPlace> saved_place_read(const std::filesystem::path& home);
void saved_place_write(const std::filesystem::path& home, const SavedPlace& saved);

}  // namespace tovrin::app::code
