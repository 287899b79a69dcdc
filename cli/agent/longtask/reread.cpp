// Reading the lately changed files again after a summary.
#include "cli/agent/longtask/reread.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/agent/runner/runner.hpp"
#include "cli/agent/tools/read.hpp"
#include "cli/agent/turn/budget.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "cli/agent/turn/state.hpp"
#include "base/text.hpp"

namespace tovrin::agent {
namespace {

constexpr std::uint64_t kLineTokensTimes3 = 40;  // lines = room x 3 / 40: about 13 tokens a line
constexpr std::uint32_t kFewestLines = 20;
constexpr std::uint32_t kMostLines = 250;

// What one read of the chosen files gave.
struct Reading {
  bool ok = false;
  std::string text;
};

Reading read_files(tools::ToolContext& files, const std::vector<std::string>& paths, std::uint32_t lines) {
  const tools::ToolReply reply = tools::read_tool_run(files, nlohmann::json{{"paths", paths}, {"lines", lines}});
  return Reading{reply.ok, reply.text};
}

}  // namespace

std::vector<std::string> reread_pick_files(const std::vector<std::string>& changes,
                                           const std::filesystem::path& project) {
  std::vector<std::string> taken;
  for (auto it = changes.rbegin(); it != changes.rend() && taken.size() < kRereadFiles; ++it) {
    const std::string path = it->starts_with("./") ? it->substr(2) : *it;
    if (path.empty() || std::find(taken.begin(), taken.end(), path) != taken.end()) continue;
    const std::filesystem::path whole = project / path;  // an absolute path stays itself
    std::error_code ec;
    if (!std::filesystem::is_regular_file(whole, ec) || ec) continue;
    if (tools::secret_file_name(whole)) continue;
    taken.push_back(path);
  }
  return taken;
}

std::uint64_t reread_room(const ContextBudget& budget, std::uint64_t request_tokens) {
  const std::uint64_t left = budget.compact_point > request_tokens ? budget.compact_point - request_tokens : 0;
  return std::min(left / 2, budget.piece_limit / 4);
}

std::uint32_t reread_lines_per_file(std::uint64_t room, std::size_t files) {
  const std::uint64_t total = room * 3 / kLineTokensTimes3;
  const std::uint64_t each = files > 0 && total >= files ? total / files : 0;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(each, kFewestLines, kMostLines));
}

Task<void> context_after_summary_notes(TurnState& state) {
  if (!state.options.summary_reread) co_return;
  // Every change the task made, oldest first: the five newest that still exist
  // are found however many changed files came after them.
  const std::vector<std::string> changes = state.changed_in_order;
  const std::filesystem::path project = state.folder;
  std::vector<std::string> paths = co_await run_blocking([&] { return reread_pick_files(changes, project); });
  if (paths.empty()) co_return;

  const PinnedRead pinned = co_await shaped_pinned_read(state);
  const StepRequest next = shaped_build_messages(state, 0, pinned);
  const std::uint64_t room = reread_room(turn_context_budget(state), turn_request_size(state, next).estimate);
  const std::uint32_t lines = reread_lines_per_file(room, paths.size());
  runner::TaskTools* tools = runner::task_tools_of(state.tool_runner);
  tools::ToolContext& files = tools ? tools->files : state.workspace;
  Reading read = co_await run_blocking([&] {
    Reading first = read_files(files, paths, lines);
    if (!first.ok || bytes_token_estimate(first.text.size()) <= room) return first;
    return read_files(files, paths, lines / 2);
  });
  if (!read.ok || bytes_token_estimate(read.text.size()) > room) {
    turn_emit(state, turn_note_info("the files changed lately weren't read again after the summary: they'd take the "
                                    "next step past the summary point"));
    co_return;
  }
  std::string content = "(The files you changed most recently, as they are now, read again after the summary:)\n";
  if (paths.size() == 1) content += "== " + paths.front() + " ==\n";
  content += read.text;
  turn_push_message(state, json::Json{{"role", "user"}, {"content", std::move(content)}, {"tovrin_part", "reread"}});
  turn_emit(state, turn_note_info(fmt::format("read again after the summary: {}", fmt::join(paths, ", "))));
}

}  // namespace tovrin::agent
