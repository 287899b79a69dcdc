// The model client.
#include "cli/app/client/model_client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/client/chat_answer.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/settings/runner_helpers.hpp"

namespace tovrin::app {
namespace {

using agent::PictureSight;
using agent::StepFailure;
using agent::StepFailureKind;
using agent::StepResult;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

StepFailure other(std::string words) {
  StepFailure f;
  f.kind = StepFailureKind::other;
  f.words = std::move(words);
  return f;
}

Task<Result<bool>> check_once(ReceiptCheck check, std::optional<ReceiptKeeping> keep, std::uint64_t entry,
                              std::chrono::milliseconds limit) {
  Status checked = co_await check(std::move(keep), entry, limit);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return true;
}

Task<Result<RouteResult>> routed(std::optional<std::string> key, std::uint64_t hold, RoutePlace place,
                                 nlohmann::json body, bool for_helper, WrittenMembers written) {
  co_return co_await chat_route_request(std::move(key), hold, std::move(place), std::move(body), for_helper,
                                        std::move(written));
}

// The chat road: one Chat Completions request through the chat route, its answer read as it streams.
Task<StepResult> chat_road(RoutePlace place, nlohmann::json body, WrittenMembers written, agent::StepRequest request,
                           StepRun run, ChatAnswerSetup setup) {
  const bool for_helper = step_for_helper(request.session_key);
  Task<Result<RouteResult>> sending = routed(request.session_key, request.hold_micros, std::move(place),
                                             std::move(body), for_helper, std::move(written));
  Result<RouteResult> sent = co_await step_race_stop(std::move(sending), run);
  if (step_stopped(run) || !sent) co_return std::unexpected(StepFailure{StepFailureKind::stopped, "stopped", {}, {}});
  if (!*sent) {
    RouteError& e = sent->error();
    co_return std::unexpected(step_route_failure(std::move(e.message), e.status, e.retry_after));
  }
  AnswerStream stream = std::move(**sent);
  const agent::StepEventSink* sink = request.events && *request.events ? request.events.get() : nullptr;
  agent::ModelWatch stop = run.stop;
  const std::uint64_t seen = run.seen;
  std::function<Task<void>()> stopping = [stop, seen]() { return stop.changed_since(seen); };
  // Hidden values are put back by the client for every road alike.
  co_return co_await chat_answer_read(stream, std::move(setup), sink, std::move(stopping), {});
}

// The place in words, for messages about what it cannot do.
std::string place_words(const ModelPlace& place) {
  return std::visit(Overloaded{[](const std::shared_ptr<const places::DirectPlace>& p) {
                                 return places::direct_place_words(*p);
                               },
                               [](const GroupModelPlace& g) { return fmt::format("private group {}", g.name); },
                               [](const PublicModelPlace&) { return std::string("the public network"); }},
                    place);
}

}  // namespace

void client_lock_broken(std::string_view lock_name, std::string_view what) {
  std::fprintf(stderr, "tovrin: the model client's %.*s was left broken by a failure inside it: %s\n",
               static_cast<int>(lock_name.size()), lock_name.data(), outside_line(what).c_str());
  std::fflush(stderr);
  std::abort();
}

struct RozaduClient::Check {
  Watch<bool> done{false};
};

RozaduClient::RozaduClient(Executor executor, ModelPlace place, std::string name, bool scrub, Scrubber scrubber)
    : executor_(std::move(executor)),
      name_(std::move(name)),
      place_(std::move(place)),
      scrubber_(std::move(scrubber)),
      scrub_(scrub) {}

std::shared_ptr<RozaduClient> rozadu_client_new(Executor executor, ModelPlace place, std::string name, bool scrub,
                                                std::optional<std::string> person_home,
                                                std::optional<std::string> git_name) {
  Scrubber scrubber = scrubber_new(std::move(person_home), std::move(git_name));
  return std::shared_ptr<RozaduClient>(
      new RozaduClient(std::move(executor), std::move(place), std::move(name), scrub, std::move(scrubber)));
}

std::shared_ptr<RozaduClient> model_client_with_home_text(std::shared_ptr<RozaduClient> client, std::string text) {
  client->set_home(std::move(text));
  return client;
}

Task<std::shared_ptr<RozaduClient>> model_client_state_new(Executor executor, ModelPlace place, std::string name,
                                                      bool scrub) {
  auto [home, git_name] = co_await git_user_name();
  co_return rozadu_client_new(std::move(executor), std::move(place), std::move(name), scrub, std::move(home),
                              std::move(git_name));
}

const RozaduClient::ScrubbedMessage& RozaduClient::scrubbed(const agent::SentMessagePtr& piece) {
  auto [it, made] = scrubbed_.try_emplace(piece.get());
  if (!made && !sent_message_same(it->second.source, piece)) made = true;
  if (made) {
    nlohmann::json scrubbed = piece->value();
    scrub_chat_message(scrubber_, scrubbed);
    it->second.source = piece;
    it->second.changed.reset();
    it->second.changed_compact.clear();
    if (scrubbed != piece->value()) {
      it->second.changed_compact = json::dump_compact(scrubbed);
      it->second.changed = std::move(scrubbed);
    }
  }
  return it->second;
}

void RozaduClient::scrubbed_prune(std::size_t in_use) {
  if (scrubbed_.size() > 2 * in_use + 64)
    std::erase_if(scrubbed_, [](const auto& entry) { return entry.second.source.expired(); });
}

std::vector<const nlohmann::json*> RozaduClient::sent_messages(const agent::RequestMessages& messages) {
  std::vector<const nlohmann::json*> out;
  out.reserve(messages.size());
  // In order: a message new to the scrubber may give a placeholder its number.
  for (const agent::SentMessagePtr& piece : messages.pieces()) {
    const ScrubbedMessage& s = scrubbed(piece);
    out.push_back(s.changed ? &*s.changed : &piece->value());
  }
  scrubbed_prune(messages.size());
  return out;
}

std::shared_ptr<const std::string> RozaduClient::sent_messages_text(const agent::RequestMessages& messages) {
  return under_client_lock(scrubber_lock_, "scrubber lock", [&] {
    const std::vector<agent::SentMessagePtr>& pieces = messages.pieces();
    std::shared_ptr<const std::string> text =
        last_sent_.text(pieces, [this](const agent::SentMessagePtr& piece) -> std::string_view {
          if (!scrub_) return piece->compact();
          const ScrubbedMessage& s = scrubbed(piece);
          return s.changed ? std::string_view(s.changed_compact) : std::string_view(piece->compact());
        });
    if (scrub_) scrubbed_prune(pieces.size());
    return text;
  });
}

Task<StepResult> RozaduClient::call(agent::StepRequest request, const agent::ModelHandle& handle) {
  // No work here: the step starts when the task is first awaited. The stop signal counts from
  // now, so a stop that comes before the task is first awaited still stops it.
  agent::ModelWatch stop = handle.watch();
  const std::uint64_t seen = stop.version();
  return step_task(shared_from_this(), std::move(request), std::move(stop), seen);
}

Task<StepResult> RozaduClient::step_task(std::shared_ptr<RozaduClient> self, agent::StepRequest request,
                                         agent::ModelWatch stop, std::uint64_t seen) {
  StepRun run{stop, seen, self->sleep_};
  // A Chat Completions place is sent the messages as written once each; the other
  // dialects build their bodies from the chat body's messages.
  const auto* direct_place = std::get_if<std::shared_ptr<const places::DirectPlace>>(&self->place_);
  const bool chat_dialect = direct_place && (*direct_place)->dialect != 1 && (*direct_place)->dialect != 2;
  nlohmann::json body;
  WrittenMembers written;
  if (chat_dialect) {
    written.messages = self->sent_messages_text(request.messages);
    written.tools = request.tools.compact_shared();
    body = step_chat_body_rest(self->name_, request);
  } else if (self->scrub_) {
    body = under_client_lock(self->scrubber_lock_, "scrubber lock", [&] {
      return step_chat_body_with(self->name_, request, self->sent_messages(request.messages));
    });
  } else {
    body = step_chat_body(self->name_, request);
  }

  // A step on the chat road: its limit and model, and each settled answer's
  // receipt checked while the client lives.
  const auto chat_setup_for = [&self, &request](const RoutePlace& route) {
    ChatAnswerSetup setup = chat_answer_setup(route);
    setup.max_tokens = request.max_tokens;
    setup.model = self->name_;
    std::weak_ptr<RozaduClient> weak = self;
    setup.settled = [weak](std::uint64_t entry, nlohmann::json summary) {
      if (auto client = weak.lock()) client->receipt_check_start(entry, std::move(summary));
    };
    return setup;
  };

  StepResult result = std::unexpected(other(""));
  if (const auto* direct = std::get_if<std::shared_ptr<const places::DirectPlace>>(&self->place_)) {
    const places::DirectPlace& place = **direct;
    if (place.dialect == 1 || place.dialect == 2) {
      result = co_await dialect_step(*direct, std::move(body), std::move(request), std::move(run));
    } else {
      RoutePlace route = place;
      ChatAnswerSetup setup = chat_setup_for(route);
      result = co_await chat_road(std::move(route), std::move(body), std::move(written), std::move(request),
                                  std::move(run), std::move(setup));
    }
  } else if (const auto* group = std::get_if<GroupModelPlace>(&self->place_); group && group->grove) {
    RoutePlace route = GroupRoute{group->name, group->grove};
    ChatAnswerSetup setup = chat_setup_for(route);
    result = co_await chat_road(std::move(route), std::move(body), std::move(written), std::move(request),
                                std::move(run), std::move(setup));
  } else if (const auto* pub = std::get_if<PublicModelPlace>(&self->place_); pub && pub->central) {
    RoutePlace route = PublicRoute{pub->central};
    ChatAnswerSetup setup = chat_setup_for(route);
    result = co_await chat_road(std::move(route), std::move(body), std::move(written), std::move(request),
                                std::move(run), std::move(setup));
  } else {
    result = std::unexpected(other(fmt::format(
        "{} isn't open in this session; choose a server or a provider with /model",
        place_words(self->place_))));
  }

  if (result)
    under_client_lock(self->scrubber_lock_, "scrubber lock", [&] { step_answer_restore(self->scrubber_, *result); });
  co_return result;
}

Task<std::string> RozaduClient::settle(std::uint64_t entry) {
  std::shared_ptr<RozaduClient> self = shared_from_this();
  const auto* pub = std::get_if<PublicModelPlace>(&self->place_);
  if (!pub)
    co_return fmt::format("entry {}: {} gives no receipts; only steps on the public network have one", entry,
                          place_words(self->place_));
  if (!pub->receipts) co_return fmt::format("entry {}: this session has no keys to check receipts against", entry);
  // The job's summary is kept with the receipt (JSON null when a background check
  // already proved it and took it out). It stays in the pending table until the
  // receipt is proved: a check that fails leaves it for the next one.
  nlohmann::json job;
  under_client_lock(self->jobs_->lock, "jobs lock", [&] {
    if (auto it = self->jobs_->jobs.find(entry); it != self->jobs_->jobs.end()) job = it->second;
  });
  std::optional<ReceiptKeeping> keep;
  if (self->home_) keep = ReceiptKeeping{*self->home_, std::move(job)};
  const bool kept = keep.has_value();
  Result<bool> checked = co_await check_once(pub->receipts, std::move(keep), entry, kSettleLimit);
  if (!checked) {
    // A receipt that didn't check out is already told as "entry N: …"; the
    // entry is named once.
    const std::string& why = checked.error().message();
    const std::string head = fmt::format("entry {}: ", entry);
    if (why.starts_with(head)) co_return why;
    co_return head + why;
  }
  under_client_lock(self->jobs_->lock, "jobs lock", [&] { self->jobs_->jobs.erase(entry); });
  if (!kept) co_return fmt::format("entry {} checked", entry);
  co_return fmt::format("entry {} checked; its receipt is kept in receipts.jsonl", entry);
}

Task<PictureSight> place_model_vision(ModelPlace place, std::string model) {
  if (const auto* direct = std::get_if<std::shared_ptr<const places::DirectPlace>>(&place)) {
    switch ((*direct)->vision) {
      case 0: co_return PictureSight::no;
      case 1: co_return PictureSight::yes;
      default: co_return PictureSight::unknown;
    }
  }
  if (const auto* group = std::get_if<GroupModelPlace>(&place)) {
    // The group's computers are asked, through its models table, what they serve.
    if (!group->grove) co_return PictureSight::unknown;
    co_return co_await groups::grove_model_vision(group->grove, model);
  }
  co_return PictureSight::unknown;
}

Task<PictureSight> RozaduClient::model_sees_pictures() {
  std::shared_ptr<RozaduClient> self = shared_from_this();
  co_return co_await place_model_vision(self->place_, self->name_);
}

Task<void> RozaduClient::receipt_check_task(std::shared_ptr<SettledJobs> jobs, ReceiptCheck check,
                                            ReceiptKeeping keep, std::uint64_t entry, std::shared_ptr<Check> mark) {
  Result<bool> checked =
      co_await with_timeout(check_once(std::move(check), std::move(keep), entry, kReceiptCheckLimit),
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReceiptCheckLimit));
  if (checked) under_client_lock(jobs->lock, "jobs lock", [&] { jobs->jobs.erase(entry); });
  mark->done.set(true);
}

void RozaduClient::receipt_check_start(std::uint64_t entry, nlohmann::json summary) {
  const auto* pub = std::get_if<PublicModelPlace>(&place_);
  if (!home_ || !pub || !pub->receipts) return;
  // The summary is kept with the receipt, and stays in the table for `settle`
  // until the check proves it.
  ReceiptKeeping keep{*home_, summary};
  under_client_lock(jobs_->lock, "jobs lock", [&] { jobs_->jobs[entry] = std::move(summary); });
  auto mark = std::make_shared<Check>();
  Task<void> run = receipt_check_task(jobs_, pub->receipts, std::move(keep), entry, mark);
  under_client_lock(checking_lock_, "checking lock", [&] {
    std::erase_if(checking_, [](const std::shared_ptr<Check>& c) { return c->done.get(); });
    checking_.push_back(mark);
  });
  boost::asio::co_spawn(executor_, std::move(run), boost::asio::detached);
}

Task<void> RozaduClient::pending_checks_wait(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Check>> taken;
  under_client_lock(checking_lock_, "checking lock", [&] { taken.swap(checking_); });
  auto all = [](std::vector<std::shared_ptr<Check>> checks) -> Task<Result<bool>> {
    for (const auto& c : checks) {
      auto done = co_await c->done.wait_until([](bool d) { return d; });
      if (!done) co_return std::unexpected(std::move(done).error());
    }
    co_return true;
  };
  Task<Result<bool>> waiting = all(std::move(taken));
  (void)co_await with_timeout(std::move(waiting), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

std::vector<std::uint64_t> RozaduClient::unchecked_entries() const {
  std::vector<std::uint64_t> out;
  under_client_lock(jobs_->lock, "jobs lock", [&] {
    for (const auto& [entry, summary] : jobs_->jobs) out.push_back(entry);
  });
  return out;
}

}  // namespace tovrin::app
