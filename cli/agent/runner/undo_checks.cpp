// What /undo can't bring back, as the gate asks it: a command that deletes or
// overwrites files the checkpoint store leaves out, and a change written over
// such a file. Both ask every time, on a card that names what is lost.
#include <fmt/format.h>

#include "cli/agent/run/never.hpp"
#include "cli/agent/run/sprout_call.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/edit_checks.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/tools/cant_undo.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

// The checkpoint store as the file and command tools' /undo questions read it.
std::optional<tools::CheckpointStoreView> undo_view(const GateInput& in) {
  if (!in.files || !in.undo_store) return std::nullopt;
  return tools::with_added_folders(tools::CheckpointStoreView{in.files->project, *in.undo_store, {}, in.stopped},
                                   in.files->added_folders);
}

}  // namespace

std::optional<GateDecision> command_cant_undo_check(const GateInput& in, const std::string& command,
                                                    std::string_view reason) {
  const std::optional<tools::CheckpointStoreView> view = undo_view(in);
  if (!view) return std::nullopt;
  tools::UndoCheck check;
  check.store = *view;
  std::optional<UndoLosses> losses = command_undo_losses(command, view->project, check);
  if (!losses) return std::nullopt;
  if (losses->rm_reason) return GateDecision{GateDecision::Kind::Refuse, *losses->rm_reason, {}, {}};
  if (in.mode == TaskMode::plan) return GateDecision{GateDecision::Kind::Refuse, std::string(kPlanRunsOnlyReads), {}, {}};
  card::CantUndo card{command, std::move(losses->losses), std::nullopt, std::string(reason)};
  if (auto place = task_secret_place_reason(*in.files, command, in.home)) card.reaches = std::pair{place->path, place->reason};
  return GateDecision{GateDecision::Kind::AskWithCard,
                      fmt::format("run {}; /undo can't bring back what it deletes or overwrites", command), {},
                      CallCard(std::move(card))};
}

std::optional<std::string> undo_lost_line(const GateInput& in, std::string_view path) {
  const std::optional<tools::CheckpointStoreView> view = undo_view(in);
  if (!view) return std::nullopt;
  auto resolved = tools::resolve_project_path(*in.files, path);
  const auto* file = std::get_if<std::filesystem::path>(&resolved);
  if (!file) return std::nullopt;
  // The line as a command's scan writes it, so the project folder itself is
  // named "the project folder" rather than left blank.
  tools::UndoCheck check;
  check.project = view->project;
  tools::undo_line_push(check, *file, tools::path_undo_reason(*view, *file));
  if (check.lines.empty()) return std::nullopt;
  return std::move(check.lines.front());
}

std::optional<GateDecision> edit_cant_undo_check(const GateInput& in, std::string_view tool, const Json& args,
                                                 std::string_view reason) {
  if (!undo_view(in)) return std::nullopt;
  const std::vector<std::string> paths = change_call_paths(tool, args);
  std::vector<std::string> lost;
  for (const std::string& path : paths)
    if (std::optional<std::string> line = undo_lost_line(in, path)) lost.push_back(std::move(*line));
  if (lost.empty()) return std::nullopt;
  CallCard card = tool_call_record(tool, args, reason, *in.files, in.sandbox);
  if (auto* change = std::get_if<card::Change>(&card)) change->lost = std::move(lost);
  return GateDecision{GateDecision::Kind::AskWithCard,
                      fmt::format("{} {}; /undo can't bring back what it writes over", tool, tools::join(paths, ", ")),
                      {}, std::move(card)};
}

}  // namespace tovrin::agent::runner
