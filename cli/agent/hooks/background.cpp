// Notification hooks in the background: the delayed permission-prompt run, the
// idle prompt's run, and the records written for them.
#include "cli/agent/hooks/background.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/hooks/held.hpp"
#include "cli/agent/hooks/process.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

namespace asio = boost::asio;

Task<void> run_each(std::vector<Hook> hooks, std::filesystem::path project_folder, std::string input) {
  for (const Hook& hook : hooks) {
    if (hook.folders) {
      const Hook::Folders& folders = *hook.folders;
      const std::string& command = hook.command;
      auto unpinned = co_await run_blocking([&folders, &command] { return hook_scripts_pinned(folders, command); });
      if (unpinned) continue;
    }
    StopSignal never;  // nothing stops a background run but each hook's time limit
    (void)co_await run_hook_process(hook.command, project_folder, input, hook.timeout, never);
  }
}

json::Json notification_fields(std::string message, std::string_view type) {
  return json::Json{{"message", std::move(message)}, {"title", "tovrin code"}, {"notification_type", type}};
}

void record_notification(TurnState& state, std::string_view type, const std::vector<Hook>& ran) {
  for (const Hook& hook : ran)
    turn_record(state, "hook",
                json::Json{{"event", "Notification"},
                           {"notification_type", type},
                           {"command", hook.command},
                           {"yours", hook.yours},
                           {"outside_sandbox", true}});
}

// The hooks of `hooks` that aren't among the held-back ones, in order.
std::vector<Hook> without(const std::vector<Hook>& hooks, const std::vector<Hook>& held) {
  std::vector<Hook> out;
  for (const Hook& hook : hooks)
    if (!hook_entries_contain(held, hook)) out.push_back(hook);
  return out;
}

}  // namespace

bool hook_entries_contain(const std::vector<Hook>& hooks, const Hook& hook) {
  return std::ranges::find(hooks, hook) != hooks.end();
}

Task<void> background_hook_run(std::vector<Hook> hooks, std::filesystem::path project_folder, json::Json event,
                               std::chrono::steady_clock::duration delay, std::shared_ptr<NotificationFlags> flags) {
  (void)co_await sleep_for(delay);
  if (flags->hook_answered.load()) co_return;
  flags->hook_fired.exchange(true);
  std::string input = json::dump_compact(event);
  co_await run_each(std::move(hooks), std::move(project_folder), std::move(input));
}

Task<void> idle_hook_run(std::vector<Hook> hooks, std::filesystem::path project_folder, json::Json event) {
  std::string input = json::dump_compact(event);
  co_await run_each(std::move(hooks), std::move(project_folder), std::move(input));
}

Task<std::vector<Hook>> gather_runnable_hooks(TurnState& state, std::string_view event_view,
                                              const std::vector<Hook>& hooks) {
  const std::string event(event_view);
  std::vector<Hook> held;
  for (const Hook& hook : hooks) {
    if (!hook.folders) continue;
    const Hook::Folders& folders = *hook.folders;
    const std::string& command = hook.command;
    auto unpinned = co_await run_blocking([&folders, &command] { return hook_scripts_pinned(folders, command); });
    if (!unpinned) continue;
    hold_untrusted_project_hooks(state, event, hook, *unpinned);
    held.push_back(hook);
  }
  co_return held;
}

Task<void> hook_idle_prompt(TurnState& state) {
  const std::optional<std::string> subject = "idle_prompt";
  std::vector<Hook> chosen = hooks_for_event(state.hooks, "Notification", subject);
  if (chosen.empty()) co_return;
  chosen = co_await hooks_of_trusted_plugins(state, std::move(chosen));
  if (chosen.empty()) co_return;
  json::Json input = build_hook_input("Notification", state.task_id, state.folder,
                                      notification_fields("tovrin code is waiting for your next message", *subject));
  const std::string_view event = "Notification";
  std::vector<Hook> held = co_await gather_runnable_hooks(state, event, chosen);
  record_notification(state, *subject, without(chosen, held));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, idle_hook_run(std::move(chosen), state.folder, std::move(input)), asio::detached);
}

Task<std::optional<PermissionPromptHooks>> hook_notification_start(
    TurnState& state, std::string_view card_subject, std::optional<std::chrono::steady_clock::duration> delay) {
  const std::optional<std::string> subject = "permission_prompt";
  std::vector<Hook> chosen = hooks_for_event(state.hooks, "Notification", subject);
  if (chosen.empty()) co_return std::nullopt;
  chosen = co_await hooks_of_trusted_plugins(state, std::move(chosen));
  if (chosen.empty()) co_return std::nullopt;
  std::string message = "tovrin code needs your yes: " + first_line(card_subject);
  json::Json input =
      build_hook_input("Notification", state.task_id, state.folder, notification_fields(std::move(message), *subject));
  auto flags = std::make_shared<NotificationFlags>();
  auto ex = co_await asio::this_coro::executor;
  const auto wait = delay ? *delay : state.notification_delay.value_or(kNotificationDelay);
  asio::co_spawn(ex, background_hook_run(chosen, state.folder, std::move(input), wait, flags), asio::detached);
  co_return PermissionPromptHooks{std::move(chosen), std::move(flags)};
}

Task<void> hook_notification_answered(TurnState& state, PermissionPromptHooks prompt) {
  prompt.flags->hook_answered.exchange(true);
  if (!prompt.flags->hook_fired.load()) co_return;
  const std::string_view event = "Notification";
  std::vector<Hook> held = co_await gather_runnable_hooks(state, event, prompt.hooks);
  record_notification(state, "permission_prompt", without(prompt.hooks, held));
}

}  // namespace tovrin::agent::hooks
