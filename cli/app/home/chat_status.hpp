// The chat screen's own look at tovrin' server: before and between questions,
// whether a question could go to the public network now (an account, an
// answer within 3 s, leave to spend), as the note under the prompt and the
// account facts the screen shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/home/chat.hpp"
#include "cli/app/home/home_app.hpp"
#include "cli/app/hosting/state_line.hpp"

namespace tovrin::app::home {

/// The chat screen's state as the status task fills it.
struct ChatViewState {
  std::uint64_t now_s = 0;  // when it was made, seconds since 1970
  std::string computer;     // this computer's name
  bool has_gpu = false;     // an NVIDIA GPU here
  /// This computer's hosting; none when the status file is missing or stale.
  std::optional<hosting::StateLine> hosting;
  /// The account summary; its DEVICES row completed once the server answered.
  std::vector<account::SummaryRow> account_lines;
  std::string place{"Dozovo"};  // the public network until the person chooses another
  std::uint64_t budget_micro_credits = 5'000'000;
  bool has_account = false;  // config.json could be read
  std::optional<std::string> note;
  /// What tovrin' server last said of the account; none until it answered.
  std::optional<central::AccountView> account;
  /// The short name of the model questions would go to, when known.
  std::optional<std::string> model;
};

/// The first state of the chat screen for `home`: no note and no account view.
/// Never fails (a missing file leaves its field empty). Blocking (reads files;
/// may make the node key file).
ChatViewState view_state_new(const std::filesystem::path& home);

/// The sending end of the screen's state channel: hands one state over whole
/// and says false once the screen has gone.
using ChatStateSend = std::function<bool(ChatViewState)>;

/// The central server's limits for one look, and the pause between looks.
struct ChatStatusTimes {
  std::chrono::steady_clock::duration answer = std::chrono::seconds(3);
  std::chrono::steady_clock::duration between = std::chrono::seconds(30);
};

/// The status task: a fresh state, the look at tovrin' server, the state sent,
/// then the pause; again until a send finds the screen gone or `stop` is
/// requested (which also ends the pause or a look at once). Never fails.
Task<void> chat_status_task(std::filesystem::path home, ChatStateSend send, StopSignal stop,
                            ChatStatusTimes times = {});

/// A public key's 32 bytes as 64 lower-case hexadecimal digits, in order. Pure.
std::string public_key_hex(std::span<const std::uint8_t, 32> key);

/// The account's own record raced against `limit`: the account view or the
/// request's failure, or none when the limit passed first.
Task<std::optional<Result<central::AccountView>>> client_account_request_within(
    std::shared_ptr<central::ServerClient> client, std::chrono::steady_clock::duration limit);

/// A state from the status task on the chat screen: its note under the prompt
/// (a clean look clears only the waiting notice or an earlier look's note), the
/// spendable credits once the account answered, and the model for the public
/// network while the screen knows none.
void chat_view_state_apply(ChatScreenState& chat, const ChatViewState& state);

/// The chat screen's end of the channel: each state applied on the loop's
/// thread, in the order sent; false once the application has gone.
ChatStateSend chat_state_channel(std::shared_ptr<HomeInbox> inbox);

}  // namespace tovrin::app::home
