// Taking up a kept task with `--resume`: where the session runs when the task
// names its own model and place, and the task reopened for a run, moved to the
// run's model and place when they aren't the ones it last used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::code {

/// The kept task `--resume VALUE` names in the current folder, or nothing
/// without a value; the finder's words when there is none. Blocking.
Result<std::optional<std::filesystem::path>> resume_record_find(const std::filesystem::path& home,
                                                                const std::optional<std::string>& value);

/// The model and place a record file's lines name; none for a failure to read them.
std::optional<agent::RecordedModelPlace> record_lines_model_place(const Result<std::vector<json::Json>>& lines);

/// Where a resumed task runs: its recorded place replaces `place` unless the
/// command line named one (`model_as_given`), and without `--model` its
/// recorded model is taken when the places agree. A record that can't be read
/// changes nothing; no task to resume is the error. Blocking.
Status resume_place_apply(const std::filesystem::path& home, const std::optional<std::string>& value,
                          const std::optional<std::string>& model_option, bool model_as_given, Place& place,
                          std::optional<std::string>& model);

/// The kept task reopened for a run on `model` at `place_label`; when either
/// differs from what the task last used, the task moves to them from its next
/// step, as /model moves it in a session. Blocking.
Result<agent::TurnState> turn_open_for_session(const std::filesystem::path& record, const std::string& model,
                                               agent::TaskOptions options, agent::EventSink sink);

}  // namespace tovrin::app::code
