// A plugin's view: a program of the plugin's that answers with what to show
// (a title, its lines, the keys it offers), never asking the model. Running
// it once with the pane's size, and reading its answer forgivingly: a
// malformed field is left out with a short note; everything is cleaned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/turn/plugins_part.hpp"

namespace tovrin::agent::plugins {

enum class ViewStyle : std::uint8_t { plain = 0, bold = 1, soft = 2, label = 3 };
enum class ViewFace : std::uint8_t { working = 0, done = 1, waiting = 2, asleep = 3, wrong = 4 };

struct ViewLine {
  std::string text;
  ViewStyle style = ViewStyle::plain;
  std::optional<ViewFace> face;
  bool operator==(const ViewLine&) const = default;
};

struct ViewKey {
  char key = 0;  // a lowercase ASCII letter or a digit
  std::string label;
  std::string command;  // one of the plugin's commands
  bool operator==(const ViewKey&) const = default;
};

struct ViewResult {
  std::optional<std::uint32_t> again_secs;  // 2 to 3,600
  std::string plugin, view, title;
  std::vector<ViewLine> lines;  // at most 200
  std::vector<ViewKey> keys;    // at most 12
  std::vector<std::string> notes;  // at most 6, no two equal
  std::vector<std::string> stderr_tail;
  std::optional<std::string> error;
  std::uint64_t took_ms = 0;
};

/// Whether the views keep the key for their own moves and way out (e, g, h,
/// j, k, l and q), so that no view offers it. Pure.
bool view_key_kept(char key);

/// Reads a view's standard output into what the pane draws. Never fails.
ViewResult view_answer_read(std::string_view plugin, std::string_view view, std::string_view output,
                            const std::vector<std::string>& commands);

/// A failed view: its names, the view's name as its title, and why.
ViewResult view_failed(std::string_view plugin, std::string_view view, std::string error);

/// The view of a plugin that isn't pinned as it is now: it runs nothing and
/// waits for the trust screen's yes.
ViewResult view_waits_for_yes(std::string_view plugin, std::string_view view);

/// What one run needs besides the view's declaration.
struct ViewRunSpec {
  PluginView view;
  Plugin plugin;                          // as the task read it: its folder and pins
  std::optional<std::filesystem::path> home;
  std::filesystem::path project;
  std::vector<std::string> commands;  // the plugin's command names
  json::Json input = json::Json::object();
  std::uint16_t width = 80, height = 24;
};

/// Runs the view once: only while its plugin is still pinned as it is; its
/// answer read when it exits 0, else a failure in plain words with the end
/// of its standard error. Never fails. Runs on the caller's executor.
Task<ViewResult> plugin_view_run(ViewRunSpec spec, StopSignal stop);

/// `plugin_view_run` to its end on a runtime of its own (one I/O thread and
/// one blocking thread), for a thread of its own; "it couldn't be asked: …"
/// when the runtime can't be made. Blocking.
ViewResult plugin_view_run_blocking(ViewRunSpec spec, StopSignal stop);

}  // namespace tovrin::agent::plugins
