// The check after an edit: files to servers, servers brought up once per task,
// each server's files sent before and after, and the errors the change brought in.
#include "cli/agent/lsp/check.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli/agent/lsp/documents.hpp"
#include "cli/agent/lsp/errors.hpp"
#include "cli/agent/lsp/sandboxed.hpp"
#include "cli/agent/tools/file_checks.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

namespace {

struct GroupFile {
  std::string given;
  fs::path full;
  std::optional<std::string> before;
  std::optional<tools::LineRange> lines_changed;
};
struct ServerGroup {
  std::string name;
  std::vector<GroupFile> files;
  bool started_now = false;
};

bool lsp_inside_root(const fs::path& full, const fs::path& root) {
  auto f = full.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;
    if (f == full.end() || *f != *r) return false;
  }
  return true;
}

bool lsp_checkable_file(const fs::path& full) {
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uintmax_t(st.st_size) <= kLspLargestFile;
}

// Runs the server's probe in the sandbox within the limit; true on exit code 0,
// none when the stop came first.
Task<std::optional<bool>> lsp_probe_passes(const CommandContext& context, const LanguageServerSpec& spec,
                                           const fs::path& program, Clock::duration limit, StopSignal stop) {
  const fs::path folder = lsp_private_folder(context, spec.name);
  auto build = [&] { return lsp_sandbox_env(context, program, *spec.probe, spec.env, folder); };
  std::variant<LspCommand, std::string> command = co_await run_blocking(build);
  if (command.index() != 0) co_return false;
  co_return co_await lsp_probe_exit_ok(std::get<0>(command), limit, stop);
}

}  // namespace

Task<std::optional<bool>> lsp_probe_exit_ok(const LspCommand& command, Clock::duration limit, StopSignal stop) {
  if (stop.stopped()) co_return std::nullopt;
  SpawnOptions options{.program = command.program,
                       .args = command.args,
                       .env = command.env,
                       .cwd = command.cwd,
                       .stdin_from = StdinFrom::Null,
                       .stdout_to = OutputTo::Null,
                       .stderr_to = OutputTo::Null,
                       .guard_group = true};
  Result<Process> spawned = Process::spawn(co_await boost::asio::this_coro::executor, options);
  if (!spawned) co_return false;
  Process& probe = *spawned;
  Result<ExitStatus> ended = co_await until_stopped(with_timeout(probe.wait(), limit), stop);
  if (ended) co_return ended->success();
  // Out of time, stopped (or this check was cancelled): the probe's group ends before the answer.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  (void)co_await probe.stop(std::chrono::seconds(2));
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  if (stop.stopped()) co_return std::nullopt;
  co_return false;
}

Task<std::variant<std::unique_ptr<LspServer>, std::string>> lsp_start_server(const CommandContext& context,
                                                                            const LanguageServerSpec& spec,
                                                                            fs::path program) {
  const fs::path folder = lsp_private_folder(context, spec.name);
  auto prepare = [&]() -> std::variant<LspCommand, std::string> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::variant<LspCommand, std::string>(std::in_place_index<1>, "its folder couldn't be made: " + ec.message());
    return lsp_sandbox_env(context, program, spec.args, spec.env, folder);
  };
  std::variant<LspCommand, std::string> command = co_await run_blocking(prepare);
  if (command.index() != 0) co_return std::get<1>(std::move(command));
  co_return co_await lsp_start_command(std::get<0>(std::move(command)), spec, context.settings.project, folder);
}

namespace {

// The stop came during the version probe: nothing is known of the server yet.
struct ProbeStopped {};
using Started = std::variant<std::unique_ptr<LspServer>, LanguageServerSet::Unavailable, std::string, ProbeStopped>;

// Brings a known server up: its program found, its probe passed, started.
Task<Started> lsp_bring_up(LanguageServerSet& set, const CommandContext& context, const LanguageServerSpec& spec,
                           StopSignal stop) {
  const ProgramSearch search = set.search.value_or(program_search_from_environment());
  const RustupPlaces rustup = set.rustup.value_or(rustup_places_from_environment());
  auto find = [&] {
    std::optional<fs::path> program = find_server_program(spec, context.settings.project, search);
    if (program && rustup_proxy_without_component(spec, *program, rustup)) program.reset();
    return program;
  };
  std::optional<fs::path> program = co_await run_blocking(find);
  if (!program) co_return Started(LanguageServerSet::Unavailable{});
  if (spec.probe) {
    const std::optional<bool> passes = co_await lsp_probe_passes(context, spec, *program, set.first_check_limit, stop);
    if (!passes) co_return Started(ProbeStopped{});
    if (!*passes) co_return Started(LanguageServerSet::Unavailable{});
  }
  std::variant<std::unique_ptr<LspServer>, std::string> server = co_await lsp_start_server(context, spec, *program);
  if (server.index() != 0) co_return Started(std::get<1>(std::move(server)));
  co_return Started(std::get<0>(std::move(server)));
}

// Waits for the answer to "initialize" until the deadline or the stop; the answer
// as it stands then (still waiting when the wait gave up).
Task<InitializeAnswer> lsp_initialize_answer(LspServer& server, Clock::time_point deadline, StopSignal stop) {
  auto answered = [&server]() -> Task<Result<InitializeAnswer>> {
    co_return co_await server.initialize.wait_until(
        [](const InitializeAnswer& a) { return a.kind != InitializeAnswer::Kind::waiting; });
  };
  const Clock::time_point now = Clock::now();
  if (now < deadline) (void)co_await until_stopped(with_timeout(answered(), deadline - now), stop);
  co_return server.initialize.get();
}

std::string lsp_refusal_words(const InitializeAnswer& a) {
  const std::string line = first_line_cut(a.error);
  return "it refused to start: " + (line.empty() ? std::string("it answered with an error") : line);
}

// The errors before the change, when known: none when the file didn't exist
// (an empty list), none at all when its earlier text had no publish in time or
// was too large to send.
std::optional<std::vector<FileError>> lsp_errors_before(const GroupFile& f,
                                                        const std::map<fs::path, PublishedDiagnostics>& table) {
  if (!f.before) {
    if (f.lines_changed) return std::nullopt;
    return std::vector<FileError>{};
  }
  auto it = table.find(f.full);
  if (it == table.end()) return std::nullopt;
  return lsp_errors_from_publish(it->second.diagnostics, *f.before);
}

struct GroupResult {
  std::string given;
  std::vector<FileError> errors;
};

// One group's documents: the earlier texts, then the current ones, each waited on.
Task<std::vector<GroupResult>> lsp_group_errors(LspServer& server, const ServerGroup& group, Clock::time_point deadline) {
  std::vector<fs::path> fulls;
  for (const GroupFile& f : group.files) fulls.push_back(f.full);
  co_await lsp_resync_open_files(server, fulls);
  std::vector<SentDocument> sent;
  for (const GroupFile& f : group.files)
    if (f.before) sent.push_back(co_await lsp_sync_file(server, f.full, *f.before));
  const Clock::time_point now = Clock::now();
  const Clock::time_point half = now < deadline ? now + (deadline - now) / 2 : deadline;
  std::map<fs::path, PublishedDiagnostics> before_table = co_await lsp_wait_diagnostics(server, std::move(sent), half);
  auto read_now = [&fulls] {
    std::vector<std::optional<std::string>> texts;
    for (const fs::path& p : fulls) {
      Result<std::string> text = files::read_file(p, kLspLargestFile);
      texts.push_back(text && is_valid_utf8(*text) ? std::optional<std::string>(std::move(*text)) : std::nullopt);
    }
    return texts;
  };
  std::vector<std::optional<std::string>> current = co_await run_blocking(read_now);
  std::vector<SentDocument> after_sent;
  for (std::size_t i = 0; i < fulls.size(); ++i)
    if (current[i]) after_sent.push_back(co_await lsp_sync_file(server, fulls[i], *current[i]));
  std::map<fs::path, PublishedDiagnostics> after_table = co_await lsp_wait_diagnostics(server, std::move(after_sent), deadline);
  std::vector<GroupResult> out;
  for (std::size_t i = 0; i < group.files.size(); ++i) {
    const GroupFile& f = group.files[i];
    auto it = after_table.find(f.full);
    if (!current[i] || it == after_table.end()) continue;
    std::vector<FileError> now_errors = lsp_errors_from_publish(it->second.diagnostics, *current[i]);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (f.before) {
      const tools::LineRange r = tools::changed_line_range(*f.before, *current[i]);
      range = std::pair<std::uint64_t, std::uint64_t>(r.first, r.last);
    } else if (f.lines_changed) {
      range = std::pair<std::uint64_t, std::uint64_t>(f.lines_changed->first, f.lines_changed->last);
    }
    out.push_back(GroupResult{f.given, new_errors_since(now_errors, lsp_errors_before(f, before_table), range)});
  }
  co_return out;
}

}  // namespace

LanguageServerSet::~LanguageServerSet() = default;

std::shared_ptr<LanguageServerSet> language_servers_new() { return std::make_shared<LanguageServerSet>(); }

Task<void> LanguageServerSet::end() {
  for (auto& [name, state] : servers)
    if (auto* running = std::get_if<std::unique_ptr<LspServer>>(&state); running && *running) co_await (*running)->end();
  servers.clear();
}

Task<LanguageServerReport> language_server_run(LanguageServerSet& set, const CommandContext& context,
                                               std::vector<ChangedFile> files, StopSignal stop) {
  LanguageServerReport report;
  const Clock::time_point start = Clock::now();
  if (!context.settings.runs_in_sandbox) co_return report;
  const fs::path root = context.settings.project;
  // B: the files that can be checked, on the blocking pool.
  std::vector<GroupFile> candidates;
  for (ChangedFile& f : files) {
    const fs::path full = (root / f.path).lexically_normal();
    if (!lsp_inside_root(full, root)) continue;
    candidates.push_back(GroupFile{f.path, full, std::move(f.before), f.lines_changed});
  }
  auto look = [&candidates] {
    std::vector<bool> out;
    for (const GroupFile& f : candidates) out.push_back(lsp_checkable_file(f.full));
    return out;
  };
  std::vector<bool> checkable = co_await run_blocking(look);
  std::vector<ServerGroup> groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!checkable[i]) continue;
    std::optional<std::pair<std::string, bool>> chosen;  // the server's name, started now
    for (const LanguageServerSpec& spec : set.known) {
      if (!language_id_for_path(spec, candidates[i].full)) continue;
      auto it = set.servers.find(spec.name);
      if (it == set.servers.end()) {
        Started up = co_await lsp_bring_up(set, context, spec, stop);
        if (auto* server = std::get_if<std::unique_ptr<LspServer>>(&up)) {
          set.servers[spec.name] = std::move(*server);
          chosen.emplace(spec.name, true);
        } else if (auto* why = std::get_if<std::string>(&up)) {
          report.notes.push_back(lsp_stopped_text(spec, "it didn't start: " + *why));
          set.servers[spec.name] = LanguageServerSet::Failed{};
        } else if (std::holds_alternative<ProbeStopped>(up)) {
          // Unanswered, silently; the next check that needs it probes it again.
        } else {
          set.servers[spec.name] = LanguageServerSet::Unavailable{};
          continue;
        }
        break;
      }
      if (std::holds_alternative<LanguageServerSet::Unavailable>(it->second)) continue;
      if (std::holds_alternative<std::unique_ptr<LspServer>>(it->second)) chosen.emplace(spec.name, false);
      break;
    }
    if (!chosen) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const ServerGroup& x) { return x.name == chosen->first; });
    if (g == groups.end()) {
      groups.push_back(ServerGroup{chosen->first, {}, chosen->second});
      g = groups.end() - 1;
    }
    if (std::none_of(g->files.begin(), g->files.end(), [&](const GroupFile& x) { return x.given == candidates[i].given; }))
      g->files.push_back(std::move(candidates[i]));
  }
  // C: each group in turn.
  for (const ServerGroup& group : groups) {
    auto& state = set.servers[group.name];
    LspServer& server = *std::get<std::unique_ptr<LspServer>>(state);
    const Clock::time_point deadline = group.started_now ? start + set.first_check_limit : Clock::now() + set.later_check_limit;
    std::optional<std::string> stopped;
    if (lsp_ended_reason(server)) stopped = co_await lsp_stopped_reason(server);
    std::vector<GroupResult> results;
    if (!stopped) {
      InitializeAnswer init = co_await lsp_initialize_answer(server, deadline, stop);
      if (init.kind == InitializeAnswer::Kind::waiting) continue;  // unanswered, silently; kept for the next check
      if (init.kind != InitializeAnswer::Kind::result) {
        std::optional<std::string> ended = co_await lsp_stopped_reason(server);
        if (ended) stopped = std::move(ended);
        else stopped = init.kind == InitializeAnswer::Kind::error ? lsp_refusal_words(init) : std::string("it ended");
      } else {
        if (!server.initialized_sent) {
          server.initialized_sent = true;
          std::string method = "initialized";
          Json empty = Json::object();
          co_await lsp_notify(server, std::move(method), std::move(empty));
        }
        results = co_await lsp_group_errors(server, group, deadline);
        if (lsp_ended_reason(server)) stopped = co_await lsp_stopped_reason(server);
      }
    }
    if (stopped) {
      report.notes.push_back(lsp_stopped_text(server.spec, *stopped));
      co_await server.end();
      state = LanguageServerSet::Failed{};
      continue;
    }
    if (!results.empty() && !server.ready_told) {
      server.ready_told = true;
      report.notes.push_back(lsp_ready_text(server.spec, lsp_ready_time(server)));
    }
    for (GroupResult& r : results) {
      report.answered.push_back(r.given);
      if (r.errors.empty()) continue;
      if (!report.text) report.text.emplace();
      *report.text += new_errors_text(server.spec.name, r.given, r.errors);
    }
  }
  co_return report;
}

}  // namespace tovrin::agent::lsp
