// The host job service's routes: the chat-job handler with its whole answers, the
// models endpoint, the report endpoint, and the engine intake.
#include "cli/app/hosting/host_service.hpp"

#include <sodium.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/groups/friends_state.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/hosting/host_job_parts.hpp"
#include "cli/app/proxy/errors.hpp"
#include "cli/app/route/route.hpp"
#include "network/proto/model_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tovrin::app::hosting {
namespace {

using json::Json;
constexpr std::uint64_t kEngineAnswerLimit = 256ull << 20;
constexpr std::string_view kPausedWord = "the host paused meanwhile";

void job_line_print(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(2, out.data(), out.size());
}

// The keys a requester may not send the engine past the counter: its own answer
// length and slot choice.
void drop_engine_keys(Json& object) {
  for (const char* key : {"n_predict", "id_slot", "slot_id", "n_keep", "n_discard"}) object.erase(key);
  if (object.contains("n")) object["n"] = 1;
}

Task<Result<std::string>> read_whole(http::BodyStream& stream) {
  std::string out;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return out;
    out += **piece;
    if (out.size() > kEngineAnswerLimit) co_return fail("the engine's answer passed its limit");
  }
}

Task<http::ServerResponse> models_handler(std::shared_ptr<HostService> service, HostPeer peer) {
  const PeerClass cls = sharing_peer_class(*service->sharing, peer, service->gateway);
  std::optional<std::uint32_t> window =
      service->counter->window_known() ? std::optional(service->counter->context()) : service->fallback_window;
  const auto activation = service->book->engine_book_snapshot();
  http::Request r;
  r.url = service->engine_base + "/models";
  r.total_limit = std::chrono::seconds(30);
  r.body_limit = 16u << 20;
  auto answer = co_await service->engine_client->fetch(std::move(r));
  if (!answer) co_return host_error_response(502, "engine unavailable");
  std::string body = models_set_window_family(std::move(answer->body), window, service->family);
  body = models_set_vision(std::move(body), service->vision);
  if (service->friends) {
    // A friend's computer sees no model while the served file isn't one friends may use.
    std::optional<std::string> sha;
    if (activation && !activation->model_sha256.empty()) sha = activation->model_sha256;
    body = groups::friends_models_filter(*service->friends, proto::compiled_model_list(), sha, cls, peer.node,
                                         std::move(body));
  }
  // The species is told by NVIDIA's files on the disk: looked for on the blocking pool.
  const bool nvidia = co_await run_blocking(has_nvidia_gpu);
  http::ServerResponse out = http::text_response(200, std::move(body), "application/json");
  out.headers.push_back({"x-tovrin-species", nvidia ? "pine" : "oak"});
  co_return out;
}

Task<http::ServerResponse> report_handler(std::shared_ptr<HostService> service, HostPeer peer) {
  const PeerClass cls = sharing_peer_class(*service->sharing, peer, service->gateway);
  bool open = host_side_open(*service, cls);
  if (open && cls == 2) {
    const auto activation = service->book->engine_book_snapshot();
    std::optional<std::string> sha;
    if (activation && !activation->model_sha256.empty()) sha = activation->model_sha256;
    // The hours are read under their lock, which a save holds while it writes the
    // hours file: waited for on the blocking pool.
    open = co_await run_blocking([&] {
      return friends_may_use_now(service->friends.get(), service->friend_hours.get(), proto::compiled_model_list(), sha,
                                 cls, peer.node);
    });
  }
  const bool nvidia = co_await run_blocking(has_nvidia_gpu);
  Report r = report_build(*service->report, cls, peer.node, open, std::chrono::steady_clock::now(), nvidia);
  co_return http::text_response(200, report_json(r), "application/json");
}

// A friend's job weighed against its hours (off the async threads: the record
// is written as it changes); the refusal to send instead, if any.
Task<std::optional<http::ServerResponse>> friend_job_admit(std::shared_ptr<HostService> service, JobContext& job,
                                                            const HostPeer& peer, Json& object) {
  const auto activation = service->book->engine_book_snapshot();
  std::optional<std::string> sha;
  if (activation && !activation->model_sha256.empty()) sha = activation->model_sha256;
  const std::uint64_t prompt = job.fit.text + job.fit.pictures;
  std::uint32_t max_tokens = job.fit.max_tokens;
  groups::BlockingPost post = [ex = service->executor](std::function<void()> work) {
    auto run = [](std::function<void()> work) -> Task<void> { co_await run_blocking(std::move(work)); };
    boost::asio::co_spawn(ex, run(std::move(work)), boost::asio::detached);
  };
  auto admitted = co_await run_blocking([&] {
    return groups::friends_job_admit(service->friends, service->friend_hours, proto::compiled_model_list(), sha, 2,
                                     peer.node, object, prompt, max_tokens, post);
  });
  if (auto* refused = std::get_if<groups::FriendRefusal>(&admitted))
    co_return host_error_response(refused->status, refused->message, refused->code);
  if (auto* hold = std::get_if<std::shared_ptr<groups::FriendHold>>(&admitted)) {
    job.friend_hold = std::move(*hold);
    job.fit.max_tokens = max_tokens;
  }
  co_return std::nullopt;
}

// Whether a request holds a picture: its "messages" hold, at any depth, an image
// part or a picture's data address. A request that isn't an object holds none.
bool request_has_pictures(const Json& object) {
  return object.is_object() && object.contains("messages") && json_has_image_url_part(object["messages"]);
}

// A whole answer: sends the job, reads the engine's answer and closes the job.
Task<http::ServerResponse> whole_answer(std::shared_ptr<HostService> service, std::shared_ptr<JobContext> job,
                                        std::string body, JobHold hold) {
  const PeerClass cls = job->cls;
  const std::uint64_t seen = job->pause_seen;
  auto intake = engine_intake(service, std::move(hold), *job, std::move(body));
  auto pause = pause_watch_wait(service, cls, seen);
  auto sent = co_await race_with(std::move(intake), std::move(pause), Error(std::string(kPausedWord)));
  if (!sent) co_return paused_response(cls);
  IntakeOutcome& outcome = *sent;
  if (outcome.kind == IntakeOutcome::Kind::stopping) co_return host_error_response(503, "the host is stopping");
  if (outcome.kind == IntakeOutcome::Kind::unreachable)
    co_return host_error_response(502, "engine unavailable: " + outcome.error);
  const int status = outcome.answer.status();
  if (status < 200 || status > 299) {
    // The engine's own refusal is passed on as it is, read whole without the
    // pause watch: a pause coming now changes nothing of what it says.
    auto error_body = co_await read_whole(outcome.answer);
    outcome.grant.reset();
    co_return http::text_response(status, error_body ? std::move(*error_body) : std::string(), "application/json");
  }
  auto type = http::find_header(outcome.answer.headers(), "content-type");
  if (type && ascii_lower(*type).starts_with("text/event-stream")) {
    outcome.grant.reset();
    co_return host_error_response(502, "the engine streamed an unrequested stream");
  }
  auto whole = co_await whole_answer_read(service, outcome.answer, cls, seen);
  if (!whole) {
    outcome.grant.reset();
    co_return paused_response(cls);
  }
  Result<std::string>& read = *whole;
  if (read) job->tracker->job_note_body(*read);
  if (read && job->friend_hold) friend_hold_count_body(*job->friend_hold, *read);
  // A friend's job keeps its slot until the friend is charged below, so the next
  // friend's job is chosen by counts that hold this one.
  if (!job->friend_hold) outcome.grant.reset();
  job->tracker->job_finish();
  if (!read) co_return host_error_response(502, "engine response broke off");
  http::ServerResponse answer = http::text_response(200, std::move(*read), "application/json");
  if (cls == 0) {
    job_settle_spawn(service, job);
    co_return answer;
  }
  if (auto settled = co_await job_settle(service, job); settled && http::visible_header_value(settled->receipt))
    answer.headers.push_back({"x-tovrin-receipt", settled->receipt});
  co_return answer;
}

Task<http::ServerResponse> host_chat_handler(std::shared_ptr<HostService> service, HostPeer peer,
                                        const http::Headers& headers, std::string raw) {
  const PeerClass cls = sharing_peer_class(*service->sharing, peer, service->gateway);
  auto job = std::make_shared<JobContext>();
  job->cls = cls;
  job->node = peer.node;
  auto header = http::find_header(headers, "x-tovrin-job");
  if (!header || !http::visible_header_value(*header)) {
    if (cls != 0) co_return host_error_response(400, "missing job id");
    randombytes_buf(job->id.data(), job->id.size());
  } else {
    auto id = job_id_from_hex(*header);
    if (!id) co_return host_error_response(400, "job id must be 32 hex characters");
    job->id = *id;
  }
  job->id_text = groups::rings_hex_encode(job->id);
  job->pause_seen = pause_version(*service, cls);
  if (report_side_paused(*service, cls))
    co_return paused_response(cls);
  // This computer's own requests and the person's own computers pause only by
  // their own state: they go to the engine whenever it answers.
  if (cls >= 2 && service->refusing_jobs && service->refusing_jobs->get())
    co_return host_error_response(503, "this computer isn't taking jobs now: its engine isn't serving");
  const bool from_gateway = peer.node && service->gateway && *peer.node == *service->gateway;
  if (peer.node && !from_gateway)
    raw = request_set_prompt_cache_key(std::move(raw), prompt_cache_key_derive(service->node_seed, *peer.node, unix_now_ms()));
  Json object = json::parse_or_none(raw).value_or(Json());
  raw.clear();
  if (from_gateway && request_has_pictures(object))
    co_return host_error_response(
        400, "no picture comes through the public network: its checks of the computers answering don't cover pictures yet");
  if (!object.is_object()) co_return host_error_response(400, std::string(proxy::kRequestNotObject));
  auto fit = service->counter->count_fit_max_tokens(object);
  if (auto* refusal = std::get_if<FitRefusal>(&fit)) {
    co_return host_error_response(400, too_long_message(*refusal));
  }
  job->fit = std::get<JobEstimate>(fit);
  const bool stream = object.contains("stream") && object["stream"].is_boolean() && object["stream"].get<bool>();
  const Expectation expect = expect_header_parse(headers);
  if (cls == 2 && service->friends && service->friend_hours) {
    auto refusal = co_await friend_job_admit(service, *job, peer, object);
    if (refusal) co_return std::move(*refusal);
  }
  // A friend's stream was given usage by the admission already; the friend's own
  // record still drops the usage-only line the friend didn't ask for.
  const bool wants_usage = ensure_include_usage(object);
  if (cls != 0) drop_engine_keys(object);
  std::string body = json::dump_compact(object);
  object = Json();
  JobHold hold;
  const bool public_lane = cls >= 2;
  if (cls == 3) {
    Grant g = service->counter->count_try_admit_now(public_lane, job->fit);
    if (g.busy()) co_return proxy::host_busy_answer();
    hold = std::move(g);
  } else {
    // A friend's job waits under the friend's name, so friends share the engine fairly.
    std::optional<std::string> name;
    if (job->friend_hold) name = job->friend_hold->label();
    hold = service->counter->count_enqueue(public_lane, job->fit, std::move(name));
  }
  if (cls == 0) service->book->book_note_own_job(job->id_text);
  job->tracker = board_add_job(service->report, cls, job->node, job->id_text, job->fit.reserve, job->fit.max_tokens,
                               expect, wants_usage);
  if (stream) co_return answer_stream_response(service, job, std::move(body), std::move(hold));
  co_return co_await whole_answer(service, job, std::move(body), std::move(hold));
}

}  // namespace

std::string too_long_message(const FitRefusal& refusal) {
  const std::uint64_t need = refusal.reserve > std::numeric_limits<std::uint64_t>::max() - 512
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : refusal.reserve + 512;
  return fmt::format("this request needs about {} tokens with the least answer, more than this computer's window "
                     "for it holds ({} tokens, less what the engine keeps free): send a shorter one, or send it "
                     "where the window is larger",
                     digits_with_commas(need), digits_with_commas(refusal.context));
}

bool report_side_paused(const HostService& service, PeerClass cls) {
  if (cls == 0) return false;
  return cls == 1 ? service.group_pause->paused() : service.public_pause->paused();
}

bool host_side_open(const HostService& service, PeerClass cls) {
  if (report_side_paused(service, cls)) return false;
  return cls < 2 || !(service.refusing_jobs && service.refusing_jobs->get());
}

bool friends_may_use_now(const groups::Friends* friends, const groups::FriendsHours* hours,
                         const proto::ModelList& list, const std::optional<std::string>& model_sha, PeerClass cls,
                         const std::optional<PeerNode>& node) {
  // Nothing weighs a friend's job without both (the chat handler admits it as it comes).
  if (cls != 2 || !node || !friends || !hours) return true;
  const std::optional<std::string> label = friends_label(*friends, *node);
  if (!label) return true;
  if (!groups::friends_listed_rates(*friends, list, model_sha)) return false;
  return groups::friends_hours_available(*friends, *hours, *label) >= 1.0;
}

std::uint64_t pause_version(const HostService& service, PeerClass cls) {
  if (cls == 0) return 0;
  return cls == 1 ? service.group_pause->version() : service.public_pause->version();
}

Task<void> pause_watch_wait(std::shared_ptr<HostService> service, PeerClass cls, std::uint64_t seen) {
  if (cls == 0) {
    StopSignal never;
    (void)co_await never.wait();
    co_return;
  }
  co_await (cls == 1 ? service->group_pause : service->public_pause)->changed_after(seen);
}

Task<std::optional<Result<std::string>>> whole_answer_read(std::shared_ptr<HostService> service,
                                                           http::BodyStream& answer, PeerClass cls,
                                                           std::uint64_t seen) {
  auto read = co_await race_with(read_whole(answer), pause_watch_wait(std::move(service), cls, seen),
                                 Error(std::string(kPausedWord)));
  if (!read && read.error().message() == kPausedWord) co_return std::nullopt;
  co_return read;
}

Task<Result<IntakeOutcome>> engine_intake(std::shared_ptr<HostService> service, JobHold hold, const JobContext& job,
                                          std::string body) {
  std::optional<Grant> grant;
  std::optional<Ticket> ticket;
  if (auto* g = std::get_if<Grant>(&hold)) grant.emplace(std::move(*g));
  else ticket.emplace(std::move(std::get<Ticket>(hold)));
  for (;;) {
    if (!grant) {
      grant = co_await ticket->wait();
      ticket.reset();
      if (!grant) co_return IntakeOutcome{};
    }
    job.tracker->job_mark_started();
    http::Request r;
    r.method = "POST";
    r.url = service->engine_base + "/chat/completions";
    r.headers = {{"content-type", "application/json"}, {"x-tovrin-job", job.id_text}};
    r.body = body;
    r.body_limit = kEngineAnswerLimit;
    auto opened = co_await service->engine_client->open(std::move(r));
    if (!opened) {
      grant.reset();
      IntakeOutcome out;
      out.kind = IntakeOutcome::Kind::unreachable;
      out.error = opened.error().text();
      co_return out;
    }
    if (opened->status() == 429) {
      if (service->job_lines)
        job_line_print(fmt::format(
            "  job {}… the engine had no space for it yet: it waits at the head of its part's queue",
            job.id_text.substr(0, 8)));
      job.tracker->job_mark_waiting();
      ticket.emplace(service->counter->count_requeue(std::move(*grant)));
      grant.reset();
      continue;
    }
    IntakeOutcome out;
    out.kind = IntakeOutcome::Kind::answer;
    out.answer = std::move(*opened);
    out.grant = std::move(grant);
    co_return out;
  }
}

std::string engine_status_words(int status, std::string_view body) {
  std::string reason(http::reason_phrase(status));
  const std::string head = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  return fmt::format("the engine answered {}: {}", head, api_error_text(body));
}

std::shared_ptr<HostService> host_shared_state_new(ContextArrangement arrangement, std::uint32_t context,
                                                   Executor executor) {
  auto service = std::make_shared<HostService>();
  service->executor = executor;
  service->counter = JobCounter::counter_new(arrangement, context, 4, executor);
  service->friend_hours = groups::friends_state_new({}, unix_now_ms).hours;
  return service;
}

void host_counts_attach(HostService& service, std::shared_ptr<groups::FriendsHours> hours) {
  if (hours && hours->home()) service.counter->counts_load(*hours->home() / "friends-counts.json");
  service.friend_hours = std::move(hours);
}

Task<http::ServerResponse> host_answer(std::shared_ptr<HostService> service, http::ServerRequest request,
                                       HostPeer peer) {
  const std::string_view path = request.path();
  const bool models = path == "/v1/models", chat = path == "/v1/chat/completions", report = path == "/v1/report";
  if (!models && !chat && !report) co_return http::text_response(404, "not found\n");
  if ((chat && request.method != "POST") || (!chat && request.method != "GET"))
    co_return http::text_response(405, "method not allowed\n");
  if (request.body.size() > kHostBodyLimit) co_return http::text_response(413, "too large\n");
  if (models) co_return co_await models_handler(std::move(service), peer);
  if (report) co_return co_await report_handler(std::move(service), peer);
  co_return co_await host_chat_handler(std::move(service), peer, request.headers, std::move(request.body));
}

std::shared_ptr<const http::Router> host_socket_routes(std::shared_ptr<HostService> service) {
  auto router = std::make_shared<http::Router>();
  router->add_prefix("*", "/", [service](http::ServerRequest request) -> Task<http::ServerResponse> {
    co_return co_await host_answer(service, std::move(request), HostPeer{std::nullopt, true});
  });
  return router;
}

std::shared_ptr<const net::PeerRouter> host_peer_routes(std::shared_ptr<HostService> service) {
  auto router = std::make_shared<net::PeerRouter>();
  router->add_prefix("*", "/", [service](http::ServerRequest request, net::RemotePeer peer) -> Task<http::ServerResponse> {
    co_return co_await host_answer(service, std::move(request), HostPeer{peer.id, false});
  });
  return router;
}

}  // namespace tovrin::app::hosting
