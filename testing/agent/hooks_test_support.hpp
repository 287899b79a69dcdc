// What the hooks tests share: a task in a temporary project folder with a
// record file and a sink that keeps every event, hooks added by hand, and the
// runtime to run the events on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/state.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::hooks::test {

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(home());
    TaskOptions options;
    options.records_folder = dir.path() / "records";
    state = std::make_unique<TurnState>("task-1", project(), "stub", options,
                                        [this](Event e) { events.push_back(std::move(e)); });
    state->record_file.emplace(record_file_create(dir.path() / "records", "task-1").value());
  }

  std::filesystem::path project() const { return dir.path() / "project"; }
  std::filesystem::path home() const { return dir.path() / "home"; }
  /// A path for a hook's marks, quoted for the shell.
  std::string mark(const std::string& name) const { return "'" + (dir.path() / name).string() + "'"; }

  /// One of the person's hooks.
  Hook& add(std::string event, std::string command, std::optional<std::string> matcher = std::nullopt,
            std::chrono::nanoseconds timeout = std::chrono::seconds(60)) {
    state->hooks.yours.push_back(Hook{std::move(event), std::move(matcher), std::move(command), timeout, true, {}});
    return state->hooks.yours.back();
  }

  HookOutcome run(std::string event, std::optional<std::string> subject = std::nullopt,
                  json::Json fields = json::Json::object()) {
    auto go = [](TurnState* s, std::string e, std::optional<std::string> sub, json::Json f) -> Task<Result<HookOutcome>> {
      co_return co_await run_event_hooks(*s, e, std::move(sub), std::move(f));
    };
    return runtime->block_on(go(state.get(), std::move(event), std::move(subject), std::move(fields))).value();
  }

  /// Runs a task that needs the turn state and gives back its value.
  template <class T, class F>
  T on_runtime(F f) {
    auto go = [](F fn) -> Task<Result<T>> { co_return co_await fn(); };
    return runtime->block_on(go(std::move(f))).value();
  }

  /// The note texts sent, each with its level first ("info: ...").
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (const auto* n = std::get_if<events::Note>(&e)) out.push_back(n->level + ": " + n->message);
    return out;
  }

  /// The record lines of one kind, in order.
  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(dir.path() / "records" / "task-1.jsonl").value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  tovrin::testing::TempDir dir;
  std::vector<Event> events;
  std::unique_ptr<TurnState> state;
};

}  // namespace tovrin::agent::hooks::test
