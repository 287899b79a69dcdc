// ask and chat in lines: the place and its model, the daily allowance, the
// turns, and what each answer cost.
#include "cli/app/ask/commands.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>
#include <iostream>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/ask/turn.hpp"
#include "cli/app/client/usage.hpp"
#include "cli/app/credits/answer_receipt.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "cli/app/route/public_network.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::ask {
namespace {

using json::Json;
using json::OrderedJson;

// Everything a run resolved before its first question.
struct Prepared {
  TalkSettings settings;
  std::string model;
  TurnPlace place;
  std::optional<Config> config;
  std::optional<std::filesystem::path> history;
  groups::OpenGrove grove;  // the opened private group, held for the whole run
};

Task<Result<Prepared>> prepare(const std::filesystem::path& home, const TalkArgs& args) {
  TalkArgs completed = args;
  completed.choice = co_await run_blocking([&] { return choice_from_settings(args.choice, home); });
  auto settings = talk_settings_from_options(completed);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  Prepared p{std::move(*settings), {}, {}, std::nullopt, std::nullopt, nullptr};
  // A place this command can't use is refused before anything is opened or written.
  switch (p.settings.place.kind) {
    case Place::Kind::Public: break;
    case Place::Kind::Group: {
      // The group is opened, its computers asked what they serve and the model
      // settled; the note from opening goes to standard error before the header.
      const net::RelayMode relays = p.settings.relays == RelayMode::Off  ? net::RelayMode::off
                                    : p.settings.relays == RelayMode::N0 ? net::RelayMode::n0
                                                                         : net::RelayMode::tovrin;
      auto place = co_await groups::talk_resolve_group_place(home, p.settings.place.name, p.settings.model, relays);
      if (!place) co_return std::unexpected(std::move(place).error());
      if (place->note) write_stderr("  (" + *place->note + ")\n");
      p.model = place->model;
      p.place.group = place->name;
      p.place.grove = place->grove;
      p.grove = std::move(place->grove);
      p.history = co_await run_blocking([&] {
        auto folder = open_history_unless_off(home);
        if (!folder) history_seal_key(home);
        return folder;
      });
      co_return p;
    }
    default:
      co_return fail(fmt::format(
          "{} is tovrin code's alone: tovrin code --this-computer, --server ADDRESS, or --model PROVIDER/MODEL",
          place_label(p.settings.place)));
  }
  p.history = co_await run_blocking([&] {
    auto folder = open_history_unless_off(home);
    if (!folder) history_seal_key(home);  // receipts are sealed with it even when history is off
    return folder;
  });
  auto executor = co_await boost::asio::this_coro::executor;
  auto opened = co_await run_blocking([&]() -> Result<std::pair<Config, std::shared_ptr<central::ServerClient>>> {
    Config config = TOVRIN_TRY(account::open_public_account(home));
    auto client = TOVRIN_TRY(account::server_client_from_config(executor, home, config));
    return std::pair{std::move(config), std::move(client)};
  });
  if (!opened) co_return std::unexpected(std::move(opened).error());
  p.config = opened->first;
  p.place.client = opened->second;
  auto model = co_await central::client_pick_public_model(*p.place.client, p.settings.model, p.config->default_model);
  if (!model) co_return std::unexpected(std::move(model).error());
  p.model = std::move(*model);
  // What this computer may still spend today caps the question. A refusal of this
  // computer's key ends it; an account that can't be read leaves the cap as it is.
  if (!p.place.client->key_matches_account()) {
    const auto& client = *p.place.client;
    auto account = co_await central::client_account_request(client);
    if (!account && account.error().text() == central::client_unauthorized_words(client.account_hex(),
                                                                                  client.public_key_hex()))
      co_return std::unexpected(std::move(account).error());
    if (auto left = account ? device_spend_left_of(client, *account) : std::nullopt) {
      if (left->left == 0) co_return fail(daily_limit_words(*p.place.client, left->daily_cap));
      p.settings.budget_micros = std::min(p.settings.budget_micros, left->left);
    }
  }
  co_return p;
}

Task<Conversation> new_conversation(const Prepared& p) {
  auto [home, git_name] = co_await git_user_name();
  Conversation c = new_talk_conversation(p.settings.scrub, std::move(home), std::move(git_name));
  conversation_attach_history(c, p.history);
  co_return c;
}

std::string ask_answer_json(const Prepared& p, const TurnOutcome& o) {
  const auto& s = o.settlement;
  OrderedJson out;
  out["answer"] = o.answer;
  out["model"] = p.model;
  out["tier"] = p.place.group ? "grove" : "forest";
  out["grove"] = p.place.group ? OrderedJson(*p.place.group) : OrderedJson(nullptr);
  out["species"] = o.species ? OrderedJson(*o.species) : OrderedJson(nullptr);
  out["cost_micro_seeds"] = s ? OrderedJson(s->charged) : OrderedJson(nullptr);
  out["fee_micro_seeds"] = s ? OrderedJson(s->fee) : OrderedJson(nullptr);
  const auto& c = o.counted;
  out["read"] = s ? OrderedJson(s->prompt_tokens) : c ? OrderedJson(c->read) : OrderedJson(nullptr);
  out["written"] = s ? OrderedJson(s->completion_tokens) : c ? OrderedJson(c->written) : OrderedJson(nullptr);
  out["thinking"] = s ? OrderedJson(s->thinking_tokens) : c ? OrderedJson(c->thinking) : OrderedJson(nullptr);
  out["termination"] = s ? OrderedJson(s->termination) : OrderedJson(nullptr);
  out["entry"] = s && s->has_ledger_entry() ? OrderedJson(s->settle_ledger_index) : OrderedJson(nullptr);
  out["stopped"] = o.stopped;
  out["error"] = o.failure ? OrderedJson(*o.failure) : OrderedJson(nullptr);
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// The footer after an answer: one JSON line, or the receipt's lines. Only on a
// terminal does the footer wait for the witnesses and keep the checked receipt;
// in a pipe it says how to check it later (which keeps it then).
Task<void> answer_footer(const std::filesystem::path& home, const Prepared& p, const TurnOutcome& o, bool json) {
  if (json) {
    write_stdout(ask_answer_json(p, o));
    co_return;
  }
  std::optional<credits::ReceiptCheckInputs> check;
  if (p.place.client && p.config && o.settlement && o.settlement->has_ledger_entry())
    check = credits::ReceiptCheckInputs{p.place.client, credits::pinned_log_keys(*p.config), home,
                                        step_settlement_json(p.model, o.species, *o.settlement)};
  credits::AnsweredBy by{o.failure, o.species, o.settlement, false};
  credits::AskedWhere where{p.place.group ? credits::AskedWhere::Kind::group : credits::AskedWhere::Kind::public_network,
                            p.place.group.value_or(std::string())};
  std::function<void(const std::string&)> write = [](const std::string& text) { write_stderr(text); };
  co_await credits::print_answer_receipt(std::move(by), std::move(where), check, ::isatty(2) != 0, std::move(write));
}

// The question line from standard input: nothing at its end; the line end removed.
Task<Result<std::optional<std::string>>> read_question_line() {
  co_return co_await run_blocking([]() -> Result<std::optional<std::string>> {
    std::string line;
    if (!std::getline(std::cin, line)) {
      if (std::cin.bad()) return fail("reading standard input failed");
      return std::optional<std::string>();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  });
}

}  // namespace

Task<Status> ask_command_run(std::filesystem::path home, Ask ask, bool json) {
  auto prepared = co_await prepare(home, ask.talk);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  Prepared& p = *prepared;
  Conversation conversation = co_await new_conversation(p);
  if (!json) write_stderr(talk_header_line(p.settings, p.model, std::nullopt) + "\n");
  std::string question;
  for (const std::string& word : ask.prompt) question += (question.empty() ? "" : " ") + word;
  TurnOutcome o = co_await chat_turn(conversation, std::move(question), p.model, p.place, p.settings.think,
                                     p.settings.budget_micros, json);
  co_await answer_footer(home, p, o, json);
  // A failure with no text fails the question; so does an answer that broke off, which is not whole.
  if (o.failure && (o.answer.empty() || o.broke_off)) {
    if (json) co_return fail(*o.failure);
    exit_process_now(1);
  }
  co_return Status{};
}

Task<Status> chat_lines_run(std::filesystem::path home, Chat chat, bool json) {
  std::optional<std::filesystem::path> kept;
  if (chat.resume) {
    co_await run_blocking([&] { history_seal_key(home); });
    const auto records = co_await run_blocking([&] { return history_records_read(home); });
    auto picked = resume_conversation_pick(records, *chat.resume);
    if (!picked) co_return std::unexpected(std::move(picked).error());
    kept = std::move(*picked);
  }
  auto prepared = co_await prepare(home, chat.talk);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  Prepared& p = *prepared;
  std::optional<Conversation> conversation;
  if (kept) {
    auto [person_home, git_name] = co_await git_user_name();
    auto loaded = co_await run_blocking(
        [&] { return load_kept_conversation(*kept, p.settings.scrub, person_home, git_name); });
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    conversation.emplace(std::move(*loaded));
  } else {
    conversation.emplace(co_await new_conversation(p));
  }
  if (!json) {
    if (kept) {
      const std::size_t n = conversation_exchanges(*conversation).size();
      write_stderr(fmt::format("  going on from a kept conversation: {} so far\n",
                            n == 1 ? std::string("1 question") : fmt::format("{} questions", n)));
    }
    write_stderr(talk_header_line(p.settings, p.model, std::nullopt) + "\n");
    write_stderr("  one question per line; an empty line or the end of input ends the conversation\n");
  }
  for (;;) {
    auto line = co_await read_question_line();
    if (!line) co_return std::unexpected(std::move(line).error());
    if (!*line) break;
    const std::string question(trim_white_space(**line));
    if (question.empty()) break;
    TurnOutcome o = co_await chat_turn(*conversation, question, p.model, p.place, p.settings.think,
                                       p.settings.budget_micros, json);
    co_await answer_footer(home, p, o, json);
  }
  co_return Status{};
}

}  // namespace tovrin::app::ask
