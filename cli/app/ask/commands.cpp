// ask and chat in lines: the place and its model, the daily allowance, the
// turns, and what each answer cost.
#include "cli/app/ask/commands.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <cstdio>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/ask/chat_worker.hpp"
#include "cli/app/ask/events.hpp"
#include "cli/app/ask/turn.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/home/home_app.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include "cli/app/client/usage.hpp"
#include "cli/app/credits/answer_receipt.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/groups/grove_models.hpp"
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
  std::optional<std::string> note;  // from opening the place, for a full screen to show
};

// What this computer may still spend today caps the question: a place without
// the server's client, or a key that is the account's own, leaves the settings
// as they are, and so does an account that can't be read (a refused key among
// them: the question's own hold is refused with the unauthorized sentence). A
// day's limit used up ends it.
Task<Result<TalkSettings>> question_spend_cap(TalkSettings settings, const TurnPlace& place) {
  if (!place.client) co_return settings;
  // Nothing to go by (the account's own key, no allowance listed for this key,
  // or an account that couldn't be read): the limit stands.
  const std::optional<SpendLeft> left = co_await client_device_spend_left(*place.client);
  if (!left) co_return settings;
  if (left->left == 0) co_return fail(daily_limit_words(*place.client, left->daily_cap));
  settings.budget_micros = std::min(settings.budget_micros, left->left);
  co_return settings;
}

// A place this command can't use: this computer, a server or a provider.
Status talk_place_refusal(const TalkSettings& settings) {
  if (settings.place.kind == Place::Kind::PublicNetwork || settings.place.kind == Place::Kind::PrivateGroup) return Status{};
  return fail(fmt::format(
      "{} is tovrin code's alone: tovrin code --this-computer, --server ADDRESS, or --model PROVIDER/MODEL",
      place_label(settings.place)));
}

// Where questions go and with which model: the public network's account client
// and model, or the opened private group, its model and the note from opening
// it (to standard error unless a full screen shows it).
Task<Status> talk_resolve_model_place(const std::filesystem::path& home, Prepared& p, bool screen) {
  if (auto refused = talk_place_refusal(p.settings); !refused) co_return refused;
  if (p.settings.place.kind == Place::Kind::PrivateGroup) {
    const net::RelayMode relays = p.settings.relays == RelayMode::Off  ? net::RelayMode::off
                                  : p.settings.relays == RelayMode::N0 ? net::RelayMode::n0
                                                                       : net::RelayMode::tovrin;
    auto place = co_await groups::talk_resolve_group_place(home, p.settings.place.name, p.settings.model, relays);
    if (!place) co_return std::unexpected(std::move(place).error());
    if (place->note && !screen) write_stderr("  (" + outside_line(*place->note) + ")\n");
    p.note = place->note;
    p.model = place->model;
    p.place.group = place->name;
    p.place.grove = place->grove;
    p.grove = std::move(place->grove);
    co_return Status{};
  }
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  p.config = opened->first;
  p.place.client = opened->second;
  auto model = co_await central::client_pick_public_model(p.settings.model, p.config->default_model, *p.place.client);
  if (!model) co_return std::unexpected(std::move(model).error());
  p.model = std::move(*model);
  co_return Status{};
}

// For a private group, the family all its computers report for the model, which
// picks its prompt profile; nothing for the public network.
Task<void> talk_fetch_model_family(Prepared& p) {
  if (p.place.group) p.place.family = co_await groups::grove_model_family(p.grove, p.model);
}

// The front of a question: the place filled from the settings, the question
// settings (their failure is the command's), and the history opened. Nothing
// of the place is opened yet.
Task<Result<Prepared>> prepare_front(const std::filesystem::path& home, const TalkArgs& args) {
  TalkArgs completed = args;
  completed.choice = co_await run_blocking([&] { return choice_from_settings(args.choice, home); });
  auto settings = talk_settings_from_options(completed);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  Prepared p{std::move(*settings), {}, {}, std::nullopt, std::nullopt, nullptr};
  // A place this command can't use is refused before anything is opened or written.
  if (auto refused = talk_place_refusal(p.settings); !refused) co_return std::unexpected(std::move(refused).error());
  // The history and its sealing key come first: a key that can't be had is said
  // before anything of the place.
  p.history = co_await run_blocking([&] {
    auto folder = open_history_unless_off(home);
    if (!folder) history_seal_key(home);  // receipts are sealed with it even when history is off
    return folder;
  });
  co_return p;
}

// The place and model the question goes to, and, off a private group, what
// this computer may still spend today as its cap.
Task<Status> prepare_place(const std::filesystem::path& home, Prepared& p, bool screen) {
  if (auto placed = co_await talk_resolve_model_place(home, p, screen); !placed)
    co_return std::unexpected(std::move(placed).error());
  if (p.place.group) co_return Status{};
  auto capped = co_await question_spend_cap(std::move(p.settings), p.place);
  if (!capped) co_return std::unexpected(std::move(capped).error());
  p.settings = std::move(*capped);
  co_return Status{};
}

Task<Result<Prepared>> prepare(const std::filesystem::path& home, const TalkArgs& args, bool screen = false) {
  auto p = co_await prepare_front(home, args);
  if (!p) co_return std::unexpected(std::move(p).error());
  if (Status placed = co_await prepare_place(home, *p, screen); !placed) co_return std::unexpected(std::move(placed).error());
  co_return std::move(*p);
}

Task<TalkConversation> new_conversation(const Prepared& p) {
  auto [home, git_name] = co_await git_user_name();
  TalkConversation c = new_talk_conversation(p.settings.scrub, std::move(home), std::move(git_name));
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

// The line end after an answer shown in lines.
void end_answer_line(const TurnOutcome& o, bool json) {
  if (!json && !o.answer.empty()) write_stdout("\n");
}

// One turn shown in lines, with a stop signal of its own. The turn forwards its
// events into a queue that never makes it wait; the printer beside it shows them
// as they come (answer pieces to standard output, the scrub notice to standard
// error) and has shown them all before the line end after an answer.
Task<TurnOutcome> talk_command(const Prepared& p, TalkConversation& conversation, std::string question, bool json) {
  auto [sender, receiver] = tui::rozadu::queue_new<TalkEvent>();
  TurnOutcome o;
  auto turn = [&]() -> Task<void> {
    o = co_await chat_turn(conversation, std::move(question), p.model, p.place, p.settings.think,
                           p.settings.budget_micros, StopCell(false),
                           [&sender](TalkEvent e) { forward_ask_event(sender, std::move(e)); });
    sender.close();
  };
  std::vector<Task<void>> both;
  both.push_back(turn());
  both.push_back(print_forwarded_events(std::move(receiver), json, stdout, stderr));
  co_await join_all(std::move(both));
  end_answer_line(o, json);
  co_return o;
}

// The question line from standard input: nothing at its end; the line end removed.
Task<Result<std::optional<std::string>>> read_question_line() {
  co_return co_await run_blocking([]() -> Result<std::optional<std::string>> {
    auto line = read_stdin_line();
    if (!line) return std::unexpected(std::move(line).error());  // "reading standard input: …"
    if (*line && line->value().ends_with('\r')) line->value().pop_back();
    return std::move(*line);
  });
}

}  // namespace

Task<Status> ask_command(std::filesystem::path home, Ask ask, bool json) {
  auto prepared = co_await prepare(home, ask.talk);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  Prepared& p = *prepared;
  TalkConversation conversation = co_await new_conversation(p);
  co_await talk_fetch_model_family(p);
  if (!json) write_stderr(talk_header_line(p.settings, p.model, p.place.family) + "\n");
  std::string question;
  for (const std::string& word : ask.prompt) question += (question.empty() ? "" : " ") + word;
  TurnOutcome o = co_await talk_command(p, conversation, std::move(question), json);
  co_await answer_footer(home, p, o, json);
  // A failure with no text fails the question; an answer that broke off after some text doesn't.
  if (o.failure && o.answer.empty()) {
    if (json) co_return fail(*o.failure);
    exit_process_now(1);
  }
  co_return Status{};
}

Task<Result<std::optional<std::filesystem::path>>> chat_kept_find(std::filesystem::path home,
                                                                  std::optional<std::uint64_t> n) {
  co_await run_blocking([&] { history_seal_key(home); });
  if (!n) co_return std::optional<std::filesystem::path>();
  auto picked = co_await run_blocking([&] { return resume_conversation_pick(home, *n); });
  if (!picked) co_return std::unexpected(std::move(picked).error());
  co_return std::optional<std::filesystem::path>(std::move(*picked));
}

Task<Status> chat_lines_run(std::filesystem::path home, Chat chat, bool json) {
  // The front first (the question settings and the history), then the kept
  // conversation to go on with, then the place.
  auto prepared = co_await prepare_front(home, chat.talk);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  Prepared& p = *prepared;
  auto found = co_await chat_kept_find(home, chat.resume);
  if (!found) co_return std::unexpected(std::move(found).error());
  const std::optional<std::filesystem::path> kept = std::move(*found);
  if (Status placed = co_await prepare_place(home, p, false); !placed) co_return std::unexpected(std::move(placed).error());
  std::optional<TalkConversation> conversation;
  if (kept) {
    auto [person_home, git_name] = co_await git_user_name();
    auto loaded = co_await run_blocking(
        [&] { return load_kept_conversation(*kept, p.settings.scrub, person_home, git_name); });
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    conversation.emplace(std::move(*loaded));
  } else {
    conversation.emplace(co_await new_conversation(p));
  }
  co_await talk_fetch_model_family(p);
  if (!json) {
    if (kept) {
      const std::size_t n = conversation_exchanges(*conversation).size();
      write_stderr(fmt::format("  going on from a kept conversation: {} so far\n", count_words(n, "question", "questions")));
    }
    write_stderr(talk_header_line(p.settings, p.model, p.place.family) + "\n");
    write_stderr("  one question per line; an empty line or the end of input ends the conversation\n");
  }
  for (;;) {
    auto line = co_await read_question_line();
    if (!line) co_return std::unexpected(std::move(line).error());
    if (!*line) break;
    const std::string question(trim_white_space(**line));
    if (question.empty()) break;
    TurnOutcome o = co_await talk_command(p, *conversation, question, json);
    co_await answer_footer(home, p, o, json);
  }
  co_return Status{};
}



// --- The full screen's conversation worker ----------------------------------------------

namespace {

// What the full screen's worker works with: where questions go, the
// conversation, and the screen's inbox. Touched on the worker's strand only.
class ScreenChat : public std::enable_shared_from_this<ScreenChat> {
 public:
  ScreenChat(std::filesystem::path home, std::shared_ptr<home::HomeInbox> inbox)
      : home_(std::move(home)), inbox_(std::move(inbox)) {}

  // A kept conversation goes on: its questions follow the earlier ones, in
  // its own record file. Before the worker starts only.
  void go_on_from(TalkConversation kept) { conversation_.emplace(std::move(kept)); }

  ChatWorkerParts parts() {
    auto self = shared_from_this();
    return ChatWorkerParts{
        .resolve = [self](const TalkArgs& args) { return self->chat_where_questions_go(args); },
        .turn = [self](std::string question, StopCell stop) { return chat_view_turn_task(self, std::move(question), stop); },
        .renew = [self] { return self->renew(); },
        .set_think = [self](ThinkLevel level) {
          if (self->prepared_) self->prepared_->settings.think = level;
        },
        .send = [self](home::ChatEvent e) { self->send(std::move(e)); },
    };
  }

 private:
  void send(home::ChatEvent e) { inbox_->post_chat(std::move(e)); }

  // The place the choice names, by its label: "Dozovo" or "grove NAME".
  static std::string place_key(const TalkArgs& args) {
    if (args.choice.grove) return place_label_of(Place{Place::Kind::PrivateGroup, *args.choice.grove});
    return place_label_of(Place{Place::Kind::PublicNetwork, ""});
  }

  // Where questions go, with which model: sends the place, or the reason in a notice.
  Task<bool> chat_where_questions_go(TalkArgs args) {
    auto prepared = co_await prepare(home_, args, true);
    if (!prepared) {
      send(home::ChatNoticeEvent{fmt::format("couldn't reach the {}: {}", place_key(args), prepared.error().text())});
      co_return false;
    }
    prepared_ = std::make_shared<Prepared>(std::move(*prepared));
    if (!conversation_) conversation_.emplace(co_await new_conversation(*prepared_));
    co_await talk_fetch_model_family(*prepared_);
    home::ChatPlace place;
    if (prepared_->place.group) place = home::ChatPlace{1, *prepared_->place.group};
    send(home::ChatPlaceEvent{place, model_label(prepared_->model, prepared_->place.family)});
    if (prepared_->note) send(home::ChatNoticeEvent{prepared_->note});
    co_return true;
  }

  Task<void> renew() {
    if (prepared_) conversation_.emplace(co_await new_conversation(*prepared_));
    else conversation_.reset();  // the next resolution makes the new one
  }

  static Task<void> chat_view_turn_task(std::shared_ptr<ScreenChat> self, std::string question, StopCell stop) {
    const std::uint64_t job = self->next_job_++;
    std::shared_ptr<Prepared> p = self->prepared_;
    TurnOutcome o = co_await chat_turn(*self->conversation_, std::move(question), p->model, p->place,
                                       p->settings.think, p->settings.budget_micros, stop,
                                       screen_sink(self->inbox_, job));
    self->send(home::ChatFinishedEvent{});
    // The new balance and the receipt come after, each read on its own: a slow
    // server holds up neither the next question nor Esc and Ctrl+C.
    auto executor = co_await boost::asio::this_coro::executor;
    if (p->place.client && !p->place.group)
      boost::asio::co_spawn(executor, balance_task(self->inbox_, p->place.client), boost::asio::detached);
    if (o.settlement && o.settlement->has_ledger_entry() && p->place.client && p->config) {
      credits::ReceiptCheckInputs check{p->place.client, credits::pinned_log_keys(*p->config), self->home_,
                                        step_settlement_json(p->model, o.species, *o.settlement)};
      credits::check_receipt_in_background(executor, std::move(check), o.settlement->settle_ledger_index,
                                           [inbox = self->inbox_, job](credits::ReceiptVerdict verdict) {
                                             if (verdict.kind == credits::ReceiptVerdict::Kind::signed_)
                                               inbox->post_chat(home::ChatReceiptEvent{job, home::ChatReceipt{verdict.witnesses}});
                                             else
                                               inbox->post_chat(home::ChatNoticeEvent{std::move(verdict.text)});
                                           });
    }
  }

  // The screen's events for a turn's, each as it comes.
  static TalkSink screen_sink(std::shared_ptr<home::HomeInbox> inbox, std::uint64_t job) {
    return [inbox = std::move(inbox), job](TalkEvent event) {
      if (auto* a = std::get_if<TalkAnswer>(&event)) {
        inbox->post_chat(home::ChatAnswerEvent{std::move(a->text)});
      } else if (auto* t = std::get_if<TalkThinking>(&event)) {
        inbox->post_chat(home::ChatThinkingEvent{std::move(t->text)});
      } else if (auto* h = std::get_if<rings::Held>(&event)) {
        inbox->post_chat(home::ChatHeldEvent{home::ChatHeld{h->max}});
      } else if (auto* r = std::get_if<rings::Routed>(&event)) {
        inbox->post_chat(home::ChatRoutedEvent{home::ChatRouted{r->species, r->attempt}});
      } else if (auto* c = std::get_if<rings::Counted>(&event)) {
        inbox->post_chat(home::ChatCountedEvent{home::ChatCounted{c->read, c->written, c->thinking, c->cost}});
      } else if (auto* s = std::get_if<rings::Settlement>(&event)) {
        inbox->post_chat(home::ChatSettledEvent{home::ChatSettled{
            job, s->settle_ledger_index, s->prompt_tokens, s->completion_tokens, s->thinking_tokens, s->charged,
            s->termination.empty() ? "complete" : s->termination, s->note}});
      } else if (std::holds_alternative<TalkStopped>(event)) {
        inbox->post_chat(home::ChatStoppedEvent{});
      } else if (auto* f = std::get_if<TalkFailure>(&event)) {
        inbox->post_chat(home::ChatFailedEvent{std::move(f->text)});
      } else if (auto* n = std::get_if<TalkSending>(&event); n && n->notice) {
        inbox->post_chat(home::ChatQuestionNoteEvent{std::move(*n->notice)});
      }
    };
  }

  static Task<void> balance_task(std::shared_ptr<home::HomeInbox> inbox, std::shared_ptr<central::ServerClient> client) {
    if (auto account = co_await central::client_account_request(*client))
      inbox->post_chat(home::ChatBalanceEvent{account->spendable});
  }

  std::filesystem::path home_;
  std::shared_ptr<home::HomeInbox> inbox_;
  std::shared_ptr<Prepared> prepared_;
  std::optional<TalkConversation> conversation_;
  std::uint64_t next_job_ = 1;
};

}  // namespace

Task<bool> chat_place_switch(TalkArgs& args, std::optional<std::string> group, std::function<Task<bool>()> resolve) {
  const TalkArgs before = args;
  args.choice.forest = !group;
  args.choice.grove = std::move(group);
  if (co_await resolve()) co_return true;
  if (args.model) {
    args.model.reset();
    if (co_await resolve()) co_return true;
  }
  args = before;
  co_return false;
}

Task<Result<ChatOptions>> chat_options_read(std::filesystem::path home, TalkArgs talk, home::HomeLaunch& launch) {
  ChatOptions read;
  read.talk = talk;
  read.talk.choice = co_await run_blocking([&] { return choice_from_settings(talk.choice, home); });
  auto settings = talk_settings_from_options(read.talk);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  launch.cost_cap = settings->budget_micros;
  launch.thinking = static_cast<std::uint8_t>(settings->think);
  if (settings->place.kind == Place::Kind::PrivateGroup) launch.place = home::ChatPlace{1, settings->place.name};
  read.scrub = settings->scrub;
  co_return read;
}

Task<Result<home::HomeOutcome>> home_screens_run(std::filesystem::path home, ChatOptions options, home::HomeLaunch launch) {
  TalkArgs talk = std::move(options.talk);
  const bool scrub = options.scrub;
  // `chat --continue N`: the kept conversation was found before anything of
  // the screen was made (a wrong N ended the command there, as in lines).
  std::optional<Result<TalkConversation>> kept;
  if (launch.kept_file) {
    auto [person_home, git_name] = co_await git_user_name();
    const std::filesystem::path picked = *launch.kept_file;
    kept = co_await run_blocking([&] { return load_kept_conversation(picked, scrub, person_home, git_name); });
    // Its exchanges open the transcript; when it can't be loaded the screen
    // opens without them and the worker's notice says why.
    if (*kept) {
      launch.earlier = conversation_exchanges(**kept);
      launch.chat_notice = "going on from a kept conversation";
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto chat = std::make_shared<ScreenChat>(home, launch.inbox);
  std::optional<std::string> kept_lost;
  if (kept && *kept) chat->go_on_from(std::move(**kept));
  else if (kept) kept_lost = kept->error().text();
  auto worker = std::make_shared<ChatViewWorker>(talk, chat->parts());
  launch.chat_command = [worker](const home::ChatCommand& c) { worker->command(c); };
  boost::asio::co_spawn(boost::asio::make_strand(executor), chat_view_worker(worker, std::move(kept_lost)),
                        boost::asio::detached);
  // Named first: g++ 12 destroys a by-value lambda made inside a co_await twice.
  auto run_app = [&launch]() { return home::home_app_run(std::move(launch)); };
  auto done = co_await run_blocking(run_app);
  // An answer that was being written stops, and is kept and recorded before
  // the command goes on (or the program ends).
  worker->close();
  co_await worker->answers_ended();
  co_return done;
}

}  // namespace tovrin::app::ask
