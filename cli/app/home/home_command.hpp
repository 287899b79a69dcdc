// Opening the home application from a command: the first snapshot from this
// computer's files, the full picture from the central server as it comes, the
// screens, the clipboard, and the outcome carried out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/home/home_app.hpp"

namespace tovrin::app::home {

/// Opens the application on `screen` (chat may carry a first question) with
/// the question settings `talk`; gives what the person chose on leaving.
Task<Result<HomeOutcome>> home_open(std::filesystem::path home, HomeStart start, TalkArgs talk);

}  // namespace tovrin::app::home
