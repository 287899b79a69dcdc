// Notification hooks, run in the background: nobody waits for them and nothing
// they print is read. The permission prompt's run waits for a delay first, so a
// person who answers the card at once isn't notified.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/hooks/hooks.hpp"

namespace tovrin::agent::hooks {

/// The delay before the permission prompt's hooks run when the task gives none.
inline constexpr std::chrono::seconds kNotificationDelay{6};

/// The two flags the card and its background run share.
struct NotificationFlags {
  std::atomic<bool> hook_answered{false};  // set by the card when the person answers
  std::atomic<bool> hook_fired{false};  // set by the run when it begins to run the hooks
};

/// Runs `hooks` one after another with `event` (compact JSON) on standard
/// input, after `delay` and only while the card is unanswered; a project hook
/// whose scripts aren't pinned is skipped without a word. Results are dropped.
Task<void> background_hook_run(std::vector<Hook> hooks, std::filesystem::path project_folder, json::Json event,
                               std::chrono::steady_clock::duration delay, std::shared_ptr<NotificationFlags> flags);

/// The same at once, with no flags: the idle prompt's run.
Task<void> idle_hook_run(std::vector<Hook> hooks, std::filesystem::path project_folder, json::Json event);

/// Whether an entry of `hooks` equals `hook` in every field: which hooks file
/// it comes from, its command, its matcher, its time limit and its pins.
bool hook_entries_contain(const std::vector<Hook>& hooks, const Hook& hook);

/// Of `hooks`, those held back because a script they run isn't pinned as it is
/// now; each hold is told and recorded once per task. Blocking checks run on
/// the blocking pool.
Task<std::vector<Hook>> gather_runnable_hooks(TurnState& state, std::string_view event, const std::vector<Hook>& hooks);

/// A permission prompt's hooks around one card's wait.
struct PermissionPromptHooks {
  std::vector<Hook> hooks;
  std::shared_ptr<NotificationFlags> flags;
};

/// Before the card's wait: chooses the "permission_prompt" hooks and, when
/// there are any, starts their delayed background run with the message
/// "tovrin code needs your yes: {first line of `card_subject`}", after `delay`
/// (else the task's notification delay, else 6 seconds). None: nothing to do.
Task<std::optional<PermissionPromptHooks>> hook_notification_start(
    TurnState& state, std::string_view card_subject,
    std::optional<std::chrono::steady_clock::duration> delay = std::nullopt);

/// After the person answered: marks the card answered and, when the hooks had
/// begun to run, tells the holds and writes a "hook" record for each hook run.
Task<void> hook_notification_answered(TurnState& state, PermissionPromptHooks prompt);

/// The Notification hooks around one card's wait: the delayed permission prompt
/// starts, `wait` gives the person's answer, and the answer comes back unchanged;
/// the card never waits for the hooks.
template <class Answer>
Task<Answer> hook_notification(TurnState& state, std::string card_subject, std::function<Task<Answer>()> wait) {
  std::optional<PermissionPromptHooks> prompt = co_await hook_notification_start(state, card_subject);
  Answer answer = co_await wait();
  if (prompt) co_await hook_notification_answered(state, std::move(*prompt));
  co_return answer;
}

}  // namespace tovrin::agent::hooks
