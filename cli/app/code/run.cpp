// One task without a screen, and the editor protocol's start.
#include "cli/app/code/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/app/code/streams.hpp"
#include "cli/app/runner.hpp"

namespace tovrin::app::code {
namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::from_errno(errno));
    text.remove_prefix(size_t(n));
  }
  return {};
}

// The editor's side until its input ends: every request is answered, once,
// with the words that the editor protocol's sessions are not in this build.
Status serve_editor(int in, int out) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) return {};  // the editor closed its side
    pending.append(buffer, size_t(n));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_discarded() || !message.is_object() || !message.contains("method") || !message.contains("id"))
        continue;
      nlohmann::json answer = {{"jsonrpc", "2.0"},
                               {"id", message["id"]},
                               {"error",
                                {{"code", -32601},
                                 {"message", "tovrin code's sessions for editors are not in this build yet"}}}};
      TOVRIN_TRY_STATUS(write_all(out, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
    }
  }
}

}  // namespace

int outcome_exit_status(std::string_view outcome) {
  if (outcome == "done") return 0;
  if (outcome == "budget") return 2;
  if (outcome == "needs_yes") return 3;
  if (outcome == "limit") return 4;
  if (outcome == "refused") return 5;
  if (outcome == "stopped") return 130;
  if (outcome == "blocked") return 6;
  return 1;
}

Task<Status> code_run_task(std::filesystem::path home, CodeStartArgs args, bool json) {
  (void)json;
  auto start = co_await code_first_run(home, std::move(args), false);
  if (!start) co_return std::unexpected(std::move(start).error());
  co_await places_close(start->places);
  co_return fail("tovrin code --run's turn is not in this build yet");
}

Task<Status> code_run_editor(std::filesystem::path home, CodeStartArgs args) {
  auto kept = acp_take_stdio();
  if (!kept) co_return std::unexpected(std::move(kept).error());
  auto [in, out] = *kept;
  args.task = std::string();
  auto start = co_await code_first_run(home, std::move(args), false);
  if (!start) {
    ::close(in);
    ::close(out);
    co_return std::unexpected(std::move(start).error());
  }
  Status served = co_await run_blocking([in, out] { return serve_editor(in, out); });
  ::close(in);
  ::close(out);
  co_await places_close(start->places);
  if (!served) co_return fail("the editor's connection ended badly: " + served.error().text());
  co_return Status{};
}

}  // namespace tovrin::app::code
