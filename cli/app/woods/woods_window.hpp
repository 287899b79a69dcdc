// The woods given to a `code` session's window: its overview and its
// assistant, with the watched session's live view kept from the window's own
// stream of events.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/tui/watch/watch_server.hpp"

namespace tovrin::app::woods {

/// One page event ({"kind": "event", "event": {...}}) taken into the live view. Pure.
void glimpse_update(WatchNow& now, const json::Json& page_event, std::uint64_t now_ms);

/// How a session's window starts tasks: its launcher, and the task's model
/// and place label at the start.
struct WoodsStarting {
  WindowLauncher launcher;
  std::string model_name;
  std::string place_label;
};

/// Gives the window its home, its marks and assistant for the folder it
/// watches; the model may be null (the chips still answer). Without a way of
/// starting, the window's start act says so. Any thread.
std::shared_ptr<WoodsState> woods_window_attach(tui::watch::Watch& watch, const std::filesystem::path& home,
                                                std::shared_ptr<agent::ModelClient> model,
                                                std::optional<std::string> family,
                                                std::optional<WoodsStarting> starting = std::nullopt);

/// This program's own executable, to start tasks with; none when it can't be
/// found. Blocking.
std::optional<std::filesystem::path> woods_own_program();

}  // namespace tovrin::app::woods
