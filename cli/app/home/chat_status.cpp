// The chat screen's status task and its first state.
#include "cli/app/home/chat_status.hpp"

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/home/home_loop.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app::home {
namespace {

// The account request's result, so that a failure of the request itself is
// told apart from the limit passing.
Task<Result<Result<central::AccountView>>> account_request_kept(std::shared_ptr<central::ServerClient> client) {
  Result<central::AccountView> view = co_await central::client_account_request(*client);
  co_return view;
}

// Steps 2 to 4 of one look: the note, or the account view with the devices in
// words and the model questions would go to.
// Never fails: the status is only there to be raced against the stop.
Task<Status> chat_status_look(const std::filesystem::path& home, ChatViewState& state,
                              std::chrono::steady_clock::duration limit) {
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) {
    auto config = co_await run_blocking([&home] { return load_account_config(home); });
    state.note = config && config->groves_only ? account::kGroupsOnlyWords : account::kNotSetUpWords;
    co_return Status{};
  }
  const Config config = opened->first;
  std::shared_ptr<central::ServerClient> client = opened->second;
  auto answer = co_await client_account_request_within(client, limit);
  if (!answer) {
    state.note = "tovrin' server didn't answer within 3 s";
    co_return Status{};
  }
  if (!*answer) {
    state.note = config.device ? account::kDeviceNotAuthorizedWords
                               : std::string_view("your credits couldn't be read from tovrin' server");
    co_return Status{};
  }
  const central::AccountView& view = **answer;
  const std::optional<std::string> own =
      config.device ? std::optional<std::string>(public_key_hex(client->key().public_key())) : std::nullopt;
  account::devices_row_fill(state.account_lines, view.devices, own, config.account);
  // The account's record names no models: the configured default is the one known here.
  if (config.default_model) state.model = short_model_name(*config.default_model);
  state.account = view;
  co_return Status{};
}

}  // namespace

ChatViewState view_state_new(const std::filesystem::path& home) {
  ChatViewState s;
  const std::uint64_t now = hosting::unix_now_ms();
  s.now_s = now / 1000;
  s.computer = this_computer_name();
  s.has_gpu = hosting::has_nvidia_gpu();
  if (auto status = hosting::host_status_read(home, now)) s.hosting = hosting::host_state_line(status);
  s.account_lines = account::account_summary_lines(home);
  s.has_account = load_account_config(home).has_value();
  return s;
}

std::string public_key_hex(std::span<const std::uint8_t, 32> key) { return hex_encode(std::span<const std::uint8_t>(key)); }

Task<std::optional<Result<central::AccountView>>> client_account_request_within(
    std::shared_ptr<central::ServerClient> client, std::chrono::steady_clock::duration limit) {
  auto raced = co_await race_with(account_request_kept(std::move(client)), detail::alarm_after(limit),
                                  timeout_error(limit));
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

Task<void> chat_status_task(std::filesystem::path home, ChatStateSend send, StopSignal stop, ChatStatusTimes times) {
  while (!stop.stopped()) {
    ChatViewState state = co_await run_blocking([&home] { return view_state_new(home); });
    // The look ends at once when the command stops the task.
    if (!co_await until_stopped(chat_status_look(home, state, times.answer), stop)) co_return;
    if (!send(std::move(state))) co_return;
    // The pause starts after the state is sent, so looks never overlap.
    if (!co_await until_stopped(sleep_for(times.between), stop)) co_return;
  }
}

void chat_view_state_apply(ChatScreenState& chat, const ChatViewState& state) {
  chat_server_note_apply(chat, state.note);
  if (state.account) chat.spendable = state.account->spendable;
  if (!chat.model && state.model && chat.place.kind == 0) chat.model = outside_line(*state.model);
}

ChatStateSend chat_state_channel(std::shared_ptr<HomeInbox> inbox) {
  return [inbox = std::move(inbox)](ChatViewState state) {
    return inbox->post([state = std::move(state)](HomeApp& app) {
      chat_view_state_apply(static_cast<HomeLoop&>(app).st.chat, state);
    });
  };
}

}  // namespace tovrin::app::home
