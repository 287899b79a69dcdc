// Git facts for the person's message, the picture check and the background checkpoints.
#include "cli/agent/turn/git_facts.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/profile.hpp"
#include "cli/agent/tools/git_run.hpp"

namespace tovrin::agent {

namespace {

tools::ChildLimits limits_of(const std::function<bool()>& stopped) {
  return tools::ChildLimits{kGitFactsLimit, stopped};
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ++lines;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> git_output(const std::filesystem::path& folder, std::string_view first,
                                      std::string_view second, const std::function<bool()>& stopped) {
  const std::vector<std::string> args = {"-c", "core.fsmonitor=false", "-c", "core.quotepath=false",
                                         "-c", "core.hooksPath=/dev/null", std::string(first), std::string(second)};
  std::optional<tools::GitRun> run = tools::run_git(folder, args, limits_of(stopped));
  if (!run || run->by_signal || run->status != 0) return std::nullopt;
  return to_valid_utf8(run->out);
}

// `work` on a thread of its own, joined by the caller; on the caller's thread
// when no thread can be started.
std::jthread beside(const std::function<void()>& work) {
  try {
    return std::jthread(work);  // a copy: the work is still here should the thread not start
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

std::string prompt_git_facts_blocking(const std::filesystem::path& folder, const std::function<bool()>& stopped) {
  // The three programs read and write nothing of each other's, so they run at
  // once: a turn waits for the slowest instead of the three in a row.
  std::optional<tools::GitRun> dated;
  std::optional<std::string> branch;
  std::jthread date_run =
      beside([&] { dated = tools::run_program_limited("date", {"+%Y-%m-%d"}, std::nullopt, limits_of(stopped)); });
  std::jthread branch_run = beside([&] { branch = git_output(folder, "branch", "--show-current", stopped); });
  const std::optional<std::string> status = git_output(folder, "status", "--porcelain", stopped);
  if (date_run.joinable()) date_run.join();
  if (branch_run.joinable()) branch_run.join();
  std::string date;
  if (dated) date = std::string(trim_white_space(to_valid_utf8(dated->out)));
  std::string text = "(" + date;
  if (branch) {
    const std::string_view name = trim_white_space(*branch);
    if (!name.empty()) text += fmt::format(", branch {}", name);
  }
  if (status) {
    const std::size_t count = line_count(*status);
    text += fmt::format(", {} {} with changes", count, count == 1 ? "file" : "files");
  }
  return text + ")";
}

Task<std::string> prompt_git_facts(std::filesystem::path folder, StopSignal stop) {
  std::function<bool()> stopped = [stop] { return stop.stopped(); };
  auto facts = [&] { return prompt_git_facts_blocking(folder, stopped); };
  co_return co_await run_blocking(facts);
}

bool model_reads_pictures(std::string_view model, const std::optional<std::string>& family, bool answer) {
  if (ascii_lower(model).find("gpt-oss") != std::string::npos) return false;
  if (family) {
    const std::optional<std::string> normal = normalize_model_family(*family);
    if (normal && normal->find("gpt-oss") != std::string::npos) return false;
  }
  return answer;
}

void checkpoint_background_note(std::set<std::string>& taken, const json::Json& record) {
  if (!record.is_object()) return;
  const auto background = record.find("background");
  const auto after = record.find("after");
  if (background == record.end() || !background->is_boolean() || !background->get<bool>()) return;
  if (after == record.end() || !after->is_string()) return;
  taken.insert(after->get<std::string>());
}

}  // namespace tovrin::agent
