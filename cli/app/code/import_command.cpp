// The code import command around the importer: its words, its questions, the
// outcome lines, the JSON form and the exit status.
#include "cli/app/code/import_command.hpp"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/groups/command_callbacks.hpp"
#include "cli/app/runner/runner.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;
namespace im = agent::imports;
using json::Json;

std::optional<fs::path> person_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::string json_line(const im::ImportPlan& plan, const im::ImportOutcome& outcome) {
  return json::dump_compact(Json{{"plan", im::import_plan_json(plan)},
                                 {"written", outcome.written},
                                 {"kept", outcome.kept},
                                 {"failed", outcome.failed}});
}

}  // namespace

Result<im::ImportPlaces> import_find_home(const fs::path& tovrin_home) {
  auto home = person_home();
  if (!home) return fail("tovrin couldn't find your home folder, where the other tool keeps its files");
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return im::import_places_for(*home, tovrin_home, current);
}

Result<int> import_command_run(const im::ImportPlaces& places, const std::optional<std::string>& tool, bool yes,
                               bool json, const std::function<std::optional<bool>(std::string_view)>& ask,
                               const std::function<void(std::string_view)>& print) {
  auto agent = tool ? im::import_source_parse(*tool) : std::nullopt;
  if (!agent) return fail("tovrin code import claude, codex or opencode: the tool whose setup to bring");
  const im::ImportPlan plan = im::import_from_agent(places, *agent);
  const auto [fresh, replacing] = im::import_items_count(plan.changes);
  // What the other tool's files hold reaches the terminal only as clean lines.
  auto say = [&](std::string_view line) { print(outside_line(line)); };
  if (!json)
    for (const std::string& line : im::import_plan_lines(plan)) say(line);
  auto nothing = [&](std::string_view words) -> Result<int> {
    if (json) {
      print(json_line(plan, {}));
    } else {
      print("");
      print(words);
    }
    return 0;
  };
  if (fresh + replacing == 0) return nothing("(-_-)  nothing to write");
  bool replace_yours = false;
  if (!yes) {
    const std::size_t all = fresh + replacing;
    auto answer = ask(all == 1 ? std::string("Write it? y or n: ") : fmt::format("Write these {}? y or n: ", all));
    if (!answer)
      return nothing("(-_-)  nothing was written: run it in a terminal to answer, or with --yes to write what's new");
    if (!*answer) return nothing("(-_-)  nothing was written");
    if (replacing > 0) {
      auto again = ask(replacing == 1 ? std::string("Replace the 1 of yours too? y or n: ")
                                      : fmt::format("Replace the {} of yours too? y or n: ", replacing));
      replace_yours = again.value_or(false);
    }
  }
  const im::ImportOutcome outcome = im::import_write(plan, replace_yours);
  const int status = outcome.failed.empty() ? 0 : 1;
  if (json) {
    print(json_line(plan, outcome));
    return status;
  }
  print("");
  if (!outcome.written.empty()) {
    say(outcome.written.size() == 1 ? std::string("(^_^)  wrote 1 thing:")
                                    : fmt::format("(^_^)  wrote {} things:", outcome.written.size()));
    for (const std::string& w : outcome.written) say("  " + w);
  }
  const std::string_view why = yes ? "--yes never replaces a setting of yours; run it without --yes to be asked"
                                   : "you said no";
  for (const std::string& k : outcome.kept) say(fmt::format("  {}: {}", k, why));
  for (const std::string& f : outcome.failed) say("(x_x)  not written: " + f);
  bool projects_own = false;
  for (const im::PlannedChange& c : plan.changes) {
    if (!im::import_item_is_projects_own(c.change)) continue;
    for (const std::string& w : outcome.written)
      if (w == c.what) projects_own = true;
  }
  if (projects_own)
    print("       a project's own files wait for your yes on the trust screen the next time tovrin code opens here");
  return status;
}

Task<Status> import_command_task(fs::path tovrin_home, std::optional<std::string> tool, bool yes, bool json) {
  // Named before it is awaited: g++ would destroy the awaited call's temporaries twice.
  std::function<Result<int>()> body = [tovrin_home = std::move(tovrin_home), tool = std::move(tool), yes,
                                       json]() -> Result<int> {
    auto places = import_find_home(tovrin_home);
    if (!places) return std::unexpected(std::move(places).error());
    return import_command_run(
        *places, tool, yes, json, [](std::string_view q) { return groups::ask_yes_no(q); },
        [](std::string_view line) { groups::print_line(line); });
  };
  Result<int> done = co_await run_blocking(std::move(body));
  if (!done) co_return std::unexpected(std::move(done).error());
  if (*done != 0) {
    std::fflush(stdout);
    exit_process_now(*done);
  }
  co_return Status{};
}

}  // namespace tovrin::app::code
