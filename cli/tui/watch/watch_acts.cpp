// The act pipeline, its field readers and the acts' table.
#include "cli/tui/watch/watch_acts.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/tui/watch/watch_gate.hpp"
#include "cli/tui/watch/watch_home.hpp"

namespace tovrin::tui::watch {

namespace {

constexpr std::size_t kActTextMost = 8000;
constexpr std::size_t kPlanStepsMost = 20;

std::string act_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(start, end - start + 1));
}

// Unicode scalar values in valid UTF-8 (every byte but continuation bytes).
std::size_t act_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

using ActText = std::variant<std::string, ActRefusal>;

ActText act_text_field(const nlohmann::json& body, std::string_view field) {
  auto found = body.find(std::string(field));
  std::string text =
      found != body.end() && found->is_string() ? std::string(trim_white_space(found->get_ref<const std::string&>())) : "";
  if (act_chars(text) > kActTextMost)
    return ActRefusal{400, fmt::format("{} is longer than {} characters", field, kActTextMost)};
  return text;
}

std::optional<std::uint64_t> act_unsigned_field(const nlohmann::json& body, std::string_view field) {
  auto found = body.find(std::string(field));
  if (found == body.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    std::int64_t v = found->get<std::int64_t>();
    if (v >= 0) return std::uint64_t(v);
    return std::nullopt;
  }
  if (found->is_number_float()) {
    double v = found->get<double>();
    if (v >= 0 && v == double(std::uint64_t(v)) && v < 1.8e19) return std::uint64_t(v);
  }
  return std::nullopt;
}

std::variant<std::vector<std::string>, ActRefusal> act_steps_field(const nlohmann::json& body, std::string_view field) {
  auto found = body.find(std::string(field));
  if (found == body.end() || !found->is_array())
    return ActRefusal{400, fmt::format("\"{}\" is a list of the plan's steps", field)};
  if (found->size() > kPlanStepsMost) return ActRefusal{400, fmt::format("a plan has at most {} steps", kPlanStepsMost)};
  std::vector<std::string> steps;
  for (const nlohmann::json& entry : *found) {
    if (!entry.is_string()) return ActRefusal{400, fmt::format("each of \"{}\" is a step's words", field)};
    std::string step(trim_white_space(entry.get_ref<const std::string&>()));
    if (act_chars(step) > kActTextMost)
      return ActRefusal{400, fmt::format("a step is longer than {} characters", kActTextMost)};
    steps.push_back(std::move(step));
  }
  return steps;
}

template <class T>
std::optional<T> act_word(const nlohmann::json& body, std::string_view field, std::initializer_list<std::string_view> words) {
  auto found = body.find(std::string(field));
  if (found == body.end() || !found->is_string()) return std::nullopt;
  std::uint8_t i = 0;
  for (std::string_view w : words) {
    if (found->get_ref<const std::string&>() == w) return T(i);
    ++i;
  }
  return std::nullopt;
}

#define ACT_TEXT(var, field)                                            \
  ActText var##_read = act_text_field(body, field);                     \
  if (auto* r = std::get_if<ActRefusal>(&var##_read)) return *r;        \
  std::string var = std::move(std::get<std::string>(var##_read))

#define ACT_STEPS(var, field)                                           \
  auto var##_read = act_steps_field(body, field);                       \
  if (auto* r = std::get_if<ActRefusal>(&var##_read)) return *r;        \
  std::vector<std::string> var = std::move(std::get<std::vector<std::string>>(var##_read))

}  // namespace

std::variant<PageAct, ActRefusal> act_parse(std::string_view name, const nlohmann::json& body) {
  if (name == "answer") {
    auto card = act_unsigned_field(body, "card");
    if (!card) return ActRefusal{400, "an answer names its card: \"card\": N"};
    auto answer = act_word<ActAnswer>(body, "answer", {"yes", "every_edit", "always", "outside", "no", "stop", "words"});
    if (!answer) return ActRefusal{400, "\"answer\" is yes, every_edit, always, outside, no, stop or words"};
    ACT_TEXT(words, "words");
    return acts::Answer{*card, *answer, std::move(words)};
  }
  if (name == "stop") return acts::Stop{};
  if (name == "stop_after_step") return acts::StopAfterStep{};
  if (name == "send") {
    ACT_TEXT(text, "text");
    return acts::Send{std::move(text)};
  }
  if (name == "undo") return acts::Undo{};
  if (name == "undo_file") return ActRefusal{501, "one file can't be put back alone yet: undo puts back the whole last turn"};
  if (name == "comment") {
    ACT_TEXT(path, "path");
    auto line = act_unsigned_field(body, "line");
    if (!line) return ActRefusal{400, "a comment names its line: \"line\": N"};
    ACT_TEXT(text, "text");
    return acts::Comment{std::move(path), *line, std::move(text)};
  }
  if (name == "context") {
    ACT_TEXT(key, "key");
    if (key.empty()) return ActRefusal{400, "\"key\" names the part, by its key in the context map, or the file"};
    auto action = act_word<ContextAction>(body, "action", {"drop", "pin", "unpin", "add"});
    if (!action) return ActRefusal{400, std::string(kContextActionWords)};
    return acts::Context{std::move(key), *action};
  }
  if (name == "model") {
    ACT_TEXT(place, "place");
    ACT_TEXT(model, "model");
    return acts::Model{std::move(place), std::move(model)};
  }
  if (name == "plan_first") {
    ACT_TEXT(text, "text");
    return acts::PlanFirst{std::move(text)};
  }
  if (name == "follow_plan") {
    ACT_STEPS(seen, "seen");
    ACT_STEPS(kept, "kept");
    auto how = act_word<FollowHow>(body, "how", {"ask", "go", "fresh", "keep"});
    if (!how) return ActRefusal{400, "\"how\" is ask, go, fresh or keep"};
    return acts::FollowPlan{std::move(seen), std::move(kept), *how};
  }
  return ActRefusal{404, "there's no such act"};
}

#undef ACT_TEXT
#undef ACT_STEPS

void ActReplyBox::give(ActReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (reply_ || closed_) return;
    reply_ = std::move(reply);
  }
  ready_.notify_all();
}

void ActReplyBox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

ActReplyBox::Outcome ActReplyBox::wait_for(std::chrono::milliseconds most, ActReply& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, most, [&] { return reply_ || closed_; });
  if (reply_) {
    out = *reply_;
    return Outcome::Replied;
  }
  return closed_ ? Outcome::Closed : Outcome::TimedOut;
}

ActReplySender::ActReplySender(std::shared_ptr<ActReplyBox> box) : holder_(std::make_shared<Holder>()) {
  holder_->box = std::move(box);
}

ActReplySender::Holder::~Holder() {
  if (box) box->close();
}

void ActReplySender::reply(ActReply reply) const {
  if (holder_ && holder_->box) holder_->box->give(std::move(reply));
}

bool ActLog::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!instants_.empty() && now - instants_.front() > std::chrono::seconds(10)) instants_.pop_front();
  if (instants_.size() >= 30) return false;
  instants_.push_back(now);
  return true;
}

http::ServerResponse act_json_answer(int status, const nlohmann::json& body) {
  http::ServerResponse answer = http::text_response(status, watch_json_text(body), "application/json");
  watch_no_store_response(answer);
  return answer;
}

http::ServerResponse act_refuse(int status, std::string_view why) {
  return act_json_answer(status, nlohmann::json{{"ok", false}, {"why", std::string(why)}});
}

namespace {

std::string act_header_text(const http::ServerRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !http::visible_header_value(*value)) return {};
  return std::string(*value);
}

bool act_is_json_type(std::string type) {
  type = act_trim(std::string_view(type).substr(0, type.find(';')));
  if (type.size() != 16) return false;
  for (std::size_t i = 0; i < type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != "application/json"[i]) return false;
  return true;
}

void act_window_event(const ActPlace& place, std::string_view name, const std::string& said) {
  if (place.hub)
    watch_publish(*place.hub, nlohmann::json{{"kind", "window"}, {"act", std::string(name)}, {"said", said},
                                             {"origin", "window"}});
}

http::ServerResponse act_said(const ActPlace& place, std::string_view name, const std::string& said) {
  act_window_event(place, name, said);
  return act_json_answer(200, nlohmann::json{{"ok", true}, {"said", said}});
}

// What became of an act handed to the screen.
struct ScreenOutcome {
  bool taken = false;  // the screen's queue took it
  ActReplyBox::Outcome outcome = ActReplyBox::Outcome::Closed;
  ActReply reply;
};

// Hands the act to the screen and waits for its reply on the blocking pool,
// never on an I/O thread. Kept straight-line: no locals live across a branch
// out of the wait.
Task<ScreenOutcome> act_await_screen(ScreenHandOver screen, PageAct act, std::chrono::milliseconds reply_wait) {
  auto box = std::make_shared<ActReplyBox>();
  ScreenOutcome out;
  out.taken = screen(std::move(act), ActReplySender(box));
  if (out.taken)
    out.outcome = co_await run_blocking([b = box.get(), reply_wait, &out] { return b->wait_for(reply_wait, out.reply); });
  co_return out;
}

http::ServerResponse act_screen_answer(const ActPlace& place, std::string_view name, const ScreenOutcome& got) {
  if (!got.taken) return act_refuse(503, "tovrin code's screen isn't there to take it");
  switch (got.outcome) {
    case ActReplyBox::Outcome::Replied:
      if (got.reply.said) return act_said(place, name, got.reply.words);
      return act_refuse(409, got.reply.words);
    case ActReplyBox::Outcome::TimedOut:
      return act_json_answer(202, nlohmann::json{{"ok", true}, {"said", "sent; the terminal hasn't said yet"}});
    case ActReplyBox::Outcome::Closed: break;
  }
  return act_refuse(503, "tovrin code didn't take it up: something else may be under way");
}

// Hands the act to the task: a run without a screen takes only a stop.
Task<http::ServerResponse> act_hand_over(const ActPlace& place, std::string name, PageAct act,
                                         std::chrono::milliseconds reply_wait) {
  std::optional<ScreenlessRun> run;
  ScreenHandOver screen;
  {
    std::lock_guard lock(place.link->mutex);
    run = place.link->run;
    screen = place.link->screen;
  }
  if (screen) {
    const ScreenOutcome got = co_await act_await_screen(std::move(screen), std::move(act), reply_wait);
    co_return act_screen_answer(place, name, got);
  }
  if (!run) co_return act_refuse(503, "tovrin code's screen isn't there to take it");
  if (!std::holds_alternative<acts::Stop>(act))
    co_return act_refuse(409, "this run has no screen: from the window, it takes only stop");
  run->stop.request();
  if (run->note) run->note("from the window: stop");
  co_return act_said(place, name, "stopping");
}

std::string act_string_field(const nlohmann::json& body, std::string_view name) {
  auto found = body.find(name);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The window keeps its own marks: no screen is asked.
Task<http::ServerResponse> act_mark(const ActPlace& place, nlohmann::json body) {
  WindowHome::Mark mark = place.home ? place.home->mark() : WindowHome::Mark();
  if (!mark) co_return act_refuse(404, "this window has no home, so it keeps no marks");
  std::string wanted = act_string_field(body, "mark");
  std::optional<AskAnswer> kept = co_await run_blocking([&]() -> std::optional<AskAnswer> {
    try {
      return mark(wanted);
    } catch (...) {
      return std::nullopt;
    }
  });
  if (!kept) co_return act_refuse(500, "the mark wasn't kept");
  if (kept->status != 200) co_return act_refuse(kept->status, kept->body);
  co_return act_json_answer(200, nlohmann::json{{"ok", true}});
}

// A new task in the background in one of the woods, started by whoever made
// the window; its answer names the task and where it went.
Task<http::ServerResponse> act_start(const ActPlace& place, nlohmann::json body) {
  const std::string words(trim_white_space(act_string_field(body, "task")));
  if (words.empty()) co_return act_refuse(400, "a start says what to do: \"task\": WORDS");
  if (act_chars(words) > 2000) co_return act_refuse(400, "a task to start is 2000 characters at most");
  WindowHome::Start start = place.home ? place.home->start() : WindowHome::Start();
  if (!start) co_return act_refuse(404, "this window has no home, so it starts no task");
  Task<AskAnswer> starting = start(words, act_string_field(body, "folder"));
  AskAnswer started = co_await std::move(starting);
  if (started.status != 200) co_return act_refuse(started.status, started.body);
  // The start's answer is this program's own writing (the task's printed value,
  // read strictly, under "task"), so it is taken back as it is: that value, at
  // the nesting limit, sits a level deeper here.
  nlohmann::json answer = nlohmann::json::parse(started.body, nullptr, false);
  if (!answer.is_object()) co_return act_refuse(409, std::string(kStartUnreadable));
  const std::string said = act_string_field(answer, "said");
  const std::string name = act_string_field(answer, "name");
  const std::string folder = act_string_field(answer, "folder");
  if (place.hub)
    watch_publish(*place.hub, nlohmann::json{{"act", "start"}, {"folder", folder}, {"kind", "window"}, {"name", name},
                                             {"origin", "window"}, {"said", said}});
  answer["ok"] = true;
  co_return act_json_answer(200, answer);
}

}  // namespace

std::optional<http::ServerResponse> act_gate(const ActPlace& place, const http::ServerRequest& request,
                                             std::string_view key_given) {
  if (auto refused = watch_check_host_origin(request.headers, place.window_port, key_given, place.page_key))
    return act_refuse(refused->status, refused->words);
  const std::string origin = act_header_text(request, "Origin");
  if (origin != fmt::format("http://127.0.0.1:{}", place.window_port) &&
      origin != fmt::format("http://localhost:{}", place.window_port))
    return act_refuse(403, "not from this page");
  if (!watch_key_equal(act_header_text(request, "x-tovrin-act"), place.act_key))
    return act_refuse(403, "this page may watch, but not act");
  auto type = request.header("Content-Type");
  if (!type || !http::visible_header_value(*type) || !act_is_json_type(std::string(*type)))
    return act_refuse(415, "an act is JSON");
  return std::nullopt;
}

bool act_admit(ActLog& log) { return log.admit(); }

Task<http::ServerResponse> act_run(const ActPlace& place, std::string_view key_given, std::string_view name,
                                   const http::ServerRequest& request, std::chrono::milliseconds reply_wait) {
  if (std::optional<http::ServerResponse> refused = act_gate(place, request, key_given)) co_return std::move(*refused);
  if (!act_admit(*place.log)) co_return act_refuse(429, "too many acts at once: wait a moment");
  auto body = json::parse_or_none(request.body);
  if (!body || !body->is_object()) co_return act_refuse(400, "an act's body is a JSON object");
  if (name == "mark" || name == "start") {
    Task<http::ServerResponse> own = name == "mark" ? act_mark(place, std::move(*body)) : act_start(place, std::move(*body));
    co_return co_await std::move(own);
  }
  auto parsed = act_parse(name, *body);
  if (auto* refused = std::get_if<ActRefusal>(&parsed)) co_return act_refuse(refused->status, refused->why);
  co_return co_await act_hand_over(place, std::string(name), std::move(std::get<PageAct>(parsed)), reply_wait);
}

}  // namespace tovrin::tui::watch
