// `tovrin credits`: the balances and latest entries, giving to the shared account,
// and the statement of a month or a year.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/credits_words.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/ledger_ops.hpp"
#include "cli/app/commands/old_words.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/credits/words.hpp"
#include "cli/app/status/snapshot.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::credits {
namespace {

namespace asio = boost::asio;
using central::EntryView;
using central::ServerClient;
using Opened = account::PublicAccount;

constexpr std::uint64_t kStatementPage = 500;

// ---- the view ----

// The credit numbers and the latest entries are the status snapshot's: the
// same four questions within the same limit, either part possibly missing.
Task<Status> credits_view(std::filesystem::path home, bool json) {
  status::StatusSnapshot s = co_await status::status_snapshot(std::move(home));
  write_stdout(json ? json::dump_compact(credits_report(s.credits, s.entries)) + "\n"
                    : credits_panel_lines(s.credits, s.entries));
  co_return Status{};
}

// ---- giving ----

Status give_to_check(std::string_view typed) {
  std::string_view to = trim_white_space(typed);
  if (is_commons_word(to)) {
    const std::string note = "(-_-)  " + moved_word_note(fmt::format("--to {}", outside_line(to)), "--to shared") + "\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
    return {};
  }
  if (ascii_lower(to) != "shared")
    return fail("credits can be given to the shared account only: tovrin credits give N --to shared");
  return {};
}

Task<Status> give(std::filesystem::path home, Credits::Give give, bool json) {
  if (auto checked = give_to_check(give.to); !checked) co_return checked;
  const std::uint64_t micro = credits_to_micros(give.amount);
  if (micro == 0) co_return fail("give at least a millionth of a credit");
  auto opened = co_await account::server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  ServerClient& client = *opened->second;
  if (!client_key_matches_account(client)) co_return fail("only the account's own key gives credits; a device spends them");
  const rings::Id16 account = client.account();
  central::LedgerOpBuild build = [account, micro](std::uint64_t nonce) {
    return rings::LedgerOp(rings::OpDonate{account, nonce, micro});
  };
  auto index = co_await central::client_ledger_op_submit(client, "/v1/accounts/donate", std::move(build));
  // Only the server's refusal is said in the gift's words; a server not reached
  // or an answer that broke off is the post's own error.
  if (!index && index.error().refused) co_return fail(gift_refusal_error(index.error().text));
  if (!index) co_return fail(std::move(index).error().text);
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"given", micro}, {"ledger_index", *index}, {"to", "commons"}}) + "\n");
  } else {
    write_stdout(fmt::format("(^_^)  {} given to the shared account · entry {}\n"
                    "       the shared account pays for allowances, and later for students' credits\n"
                    "       tovrin ledger verify {} checks it once the witnesses have signed it\n",
                    credits_words(micro), digits_with_commas(*index), *index));
  }
  co_return Status{};
}

// ---- the statement ----

// Every entry of the account, newest first, 500 a request.
Task<Result<std::vector<EntryView>>> all_entries(const ServerClient& client) {
  std::vector<EntryView> all;
  std::optional<std::uint64_t> before;
  while (true) {
    auto page = co_await central::client_entries_page(client, before, kStatementPage);
    if (!page) co_return std::unexpected(std::move(page).error());
    if (page->more && page->entries.empty())
      co_return fail("tovrin's server said older entries follow but sent none, so the statement can't go on");
    for (auto& e : page->entries) all.push_back(std::move(e));
    if (!page->more) break;
    before = all.back().index;
  }
  co_return all;
}

Task<Status> statement(std::filesystem::path home, Credits::Statement s, bool json) {
  if (!statement_period_valid(s.period))
    co_return fail(fmt::format("a statement covers a month (2026-09) or a year (2026), not {}", quoted_word(s.period)));
  auto opened = co_await account::server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto entries = co_await all_entries(*opened->second);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  std::vector<EntryView> kept;
  for (auto& e : *entries)
    if (local_date_text(e.time_ms).starts_with(s.period)) kept.push_back(std::move(e));
  std::reverse(kept.begin(), kept.end());
  const std::string path = s.out.value_or(fmt::format("tovrin-credits-{}.csv", s.period));
  const std::string text = statement_csv(kept);
  Status written = co_await run_blocking([&] { return files::write_file_atomic(path, text, files::kPrivateFileMode); });
  if (!written) co_return written;
  if (json)
    write_stdout(json::dump_compact(json::Json{{"entries", kept.size()}, {"file", path}, {"period", s.period}}) + "\n");
  else
    write_stdout(fmt::format("(^_^)  {} {} from {} in {}\n", digits_with_commas(kept.size()), kept.size() == 1 ? "entry" : "entries",
                    s.period, outside_line(path)));
  co_return Status{};
}

}  // namespace

Task<Status> credits_command(std::filesystem::path home, Credits credits, bool json) {
  if (!credits.action) {
    Status done = co_await credits_view(std::move(home), json);
    co_return done;
  }
  if (auto* g = std::get_if<Credits::Give>(&*credits.action)) {
    Status done = co_await give(std::move(home), std::move(*g), json);
    co_return done;
  }
  Status done = co_await statement(std::move(home), std::get<Credits::Statement>(std::move(*credits.action)), json);
  co_return done;
}

}  // namespace tovrin::app::credits
