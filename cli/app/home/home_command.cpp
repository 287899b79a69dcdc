// Opening the home application from a command.
#include "cli/app/home/home_command.hpp"
#include "cli/app/home/chat.hpp"
#include "cli/app/home/chat_status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "cli/app/ask/commands.hpp"
#include "cli/app/credits/answer_receipt.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/groups/group_view_home.hpp"
#include "cli/app/home/home_data.hpp"
#include "cli/app/home/home_views.hpp"
#include "cli/app/hosting/host_home.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/status/snapshot.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/outside/outside.hpp"

namespace tovrin::app::home {
namespace {

// The picture from the central server, posted when it is in; again every 30 s
// while the application runs. The stop ends the wait at once.
Task<void> home_data_task(std::filesystem::path home, std::shared_ptr<HomeInbox> inbox, bool set_up, StopSignal stop) {
  while (!stop.stopped()) {
    status::StatusSnapshot s = co_await status::status_snapshot(home);
    if (stop.stopped()) break;
    inbox->post_snapshot(home_snapshot_from_status(s, set_up));
    if (!co_await until_stopped(sleep_for(std::chrono::seconds(30)), stop)) break;
  }
}

// The credits screen's "v": the entry checked by a task of the runtime, its
// line handed back to the loop through the inbox.
LedgerCheckCall ledger_check_call(Executor executor, std::filesystem::path home, std::shared_ptr<HomeInbox> inbox) {
  return [executor, home = std::move(home), inbox = std::move(inbox)](std::uint64_t index) {
    boost::asio::co_spawn(
        executor,
        [](std::filesystem::path home, std::uint64_t index, std::shared_ptr<HomeInbox> inbox) -> Task<void> {
          credits::EntryCheck line = co_await credits::receipt_entry_check(home, index);
          // The words hold what tovrin' server sent: no control reaches the terminal.
          inbox->post([line = std::move(line)](HomeApp& app) {
            credits_check_done(app, CreditsMessage{outside_line(line.words), line.failed});
          });
        }(home, index, inbox),
        boost::asio::detached);
  };
}

}  // namespace

Task<Result<HomeOutcome>> home_open(std::filesystem::path home, HomeStart start, TalkArgs talk) {
  // The question options first (a word they refuse is what the person is
  // told), then the chat's history key and for `chat --continue N` the kept
  // conversation, so a wrong N ends the command before anything of the screen
  // is made or asked.
  HomeLaunch launch;
  auto options = co_await ask::chat_options_read(home, std::move(talk), launch);
  if (!options) co_return std::unexpected(std::move(options).error());
  Result<std::optional<std::filesystem::path>> kept = std::optional<std::filesystem::path>();
  if (start.screen == HomeScreen::Chat) kept = co_await ask::chat_kept_find(home, start.resume);
  if (!kept) co_return std::unexpected(std::move(kept).error());
  // The chat screen's first state: whether an account configuration reads.
  const ChatViewState first = co_await run_blocking([&] { return view_state_new(home); });
  const bool set_up = first.has_account;
  status::StatusSnapshot base = co_await run_blocking([&] { return status::status_base(home); });
  launch.start = std::move(start);
  launch.kept_file = std::move(*kept);
  launch.snapshot = home_snapshot_from_status(base, set_up);
  auto executor = co_await boost::asio::this_coro::executor;
  launch.views = home_screen_views(ledger_check_call(executor, home, launch.inbox));
  // Until the status task's first look has come back.
  if (set_up) launch.chat_notice = std::string(kAskingServerNotice);
  launch.clipboard = [](const std::string& text) { return tui::clipboard_copy(text); };
  StopSignal stop;
  // The host screen's data lives as long as the application.
  const bool on_host = launch.start.screen == HomeScreen::Host;
  std::optional<std::string> host_notice = launch.start.host_notice;
  auto host_feed = co_await hosting::host_home_attach(launch, home, executor, on_host, std::move(host_notice));
  // Assigned, not initialised, from the await: g++ 12 built `auto groups_feed =
  // co_await …` here so that the pointer was garbage by the detach below.
  std::shared_ptr<groups::GroupsFeed> groups_feed;
  groups_feed = co_await groups::groups_home_attach(launch, home, executor);
  boost::asio::co_spawn(executor, home_data_task(home, launch.inbox, set_up, stop), boost::asio::detached);
  boost::asio::co_spawn(executor, chat_status_task(home, chat_state_channel(launch.inbox), stop), boost::asio::detached);
  std::filesystem::path app_home = home;
  auto outcome = co_await ask::home_screens_run(std::move(app_home), std::move(*options), std::move(launch));
  // The screen has gone: both tasks end now, not at their next look.
  stop.request();
  co_await groups::groups_home_detach(groups_feed);
  co_return outcome;
}

}  // namespace tovrin::app::home
