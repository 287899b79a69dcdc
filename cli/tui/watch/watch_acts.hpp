// Acting from the window: the act's checks in order (gate, origin, act key,
// JSON, the limiter, the body), the acts and their fields, and how an act
// reaches the task it watches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/tui/watch/watch_hub.hpp"

namespace tovrin::tui::watch {

/// The answer words the window may give a card.
enum class ActAnswer : std::uint8_t { yes, every_edit, always, outside, no, stop, words };
enum class ContextAction : std::uint8_t { drop, pin, unpin, add };
/// The refusal of a context act whose action is none of them.
inline constexpr std::string_view kContextActionWords = "\"action\" is drop, pin, unpin or add";
enum class FollowHow : std::uint8_t { ask, go, fresh, keep };

namespace acts {
struct Answer {
  std::uint64_t card = 0;
  ActAnswer answer = ActAnswer::yes;
  std::string words;
};
struct Stop {};
struct StopAfterStep {};
struct Send {
  std::string text;
};
struct Undo {};
struct Comment {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
};
struct Context {
  std::string key;
  ContextAction action = ContextAction::drop;
};
struct Model {
  std::string place;
  std::string model;
};
struct PlanFirst {
  std::string text;
};
struct FollowPlan {
  std::vector<std::string> seen;
  std::vector<std::string> kept;
  FollowHow how = FollowHow::ask;
};
}  // namespace acts

/// One act as the task's screen takes it.
using PageAct = std::variant<acts::Answer, acts::Stop, acts::StopAfterStep, acts::Send, acts::Undo, acts::Comment,
                               acts::Context, acts::Model, acts::PlanFirst, acts::FollowPlan>;

/// An act's refusal: its status and words.
struct ActRefusal {
  int status = 400;
  std::string why;
};

/// `act_parse`: the act of that name read from its body (a JSON object).
std::variant<PageAct, ActRefusal> act_parse(std::string_view name, const nlohmann::json& body);

/// A run without a screen: the window may only stop it.
struct ScreenlessRun {
  StopSignal stop;
  std::function<void(std::string_view)> note;
};

/// The screen's reply to an act: what was done (`said`), or why nothing was.
struct ActReply {
  bool said = true;
  std::string words;
  bool operator==(const ActReply&) const = default;
};

/// One reply slot: the screen gives at most one reply; the window waits for it
/// a bounded time. Closed once every sender is gone without a reply.
class ActReplyBox {
 public:
  enum class Outcome : std::uint8_t { Replied, TimedOut, Closed };
  void give(ActReply reply);
  void close();
  /// Blocks up to `most`: call it on the blocking pool.
  Outcome wait_for(std::chrono::milliseconds most, ActReply& out);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<ActReply> reply_;
  bool closed_ = false;
};

/// The sending side of a reply slot, carried with the act to the screen.
/// Copies share it; the slot closes when the last copy goes without a reply.
class ActReplySender {
 public:
  ActReplySender() = default;
  explicit ActReplySender(std::shared_ptr<ActReplyBox> box);
  /// Gives the reply (the first one counts). Any thread.
  void reply(ActReply reply) const;
  bool present() const { return static_cast<bool>(holder_); }

 private:
  struct Holder {
    std::shared_ptr<ActReplyBox> box;
    ~Holder();
  };
  std::shared_ptr<Holder> holder_;
};

/// The task's screen as the window reaches it: hands one act over with its
/// reply sender; false when the screen's channel is closed.
using ScreenHandOver = std::function<bool(PageAct, ActReplySender)>;

/// What the window holds to reach its task, under its own lock: nothing, a
/// run without a screen, or a screen.
struct SessionLink {
  std::mutex mutex;
  std::optional<ScreenlessRun> run;
  ScreenHandOver screen;
};

/// How long an act waits for the screen's reply.
inline constexpr std::chrono::milliseconds kActReplyWait{3000};

/// At most 30 acts in any 10 seconds.
class ActLog {
 public:
  bool admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> instants_;
};

/// What the act route keeps of its window: the act key (never in an address),
/// the session link and the act log.
struct ActState {
  std::string act_key;
  std::shared_ptr<SessionLink> link;
  ActLog log;
};

class WindowHome;

/// What the act route needs of its window.
struct ActPlace {
  std::string page_key;
  std::string act_key;
  std::uint16_t window_port = 0;
  SessionLink* link = nullptr;
  ActLog* log = nullptr;
  EventHub* hub = nullptr;
  WindowHome* home = nullptr;  // marks and starts; none: the window has no home
};

/// `act_run`: the whole pipeline for one act; the answer is JSON. An act
/// handed to a screen waits (on the blocking pool) at most `reply_wait`.
Task<http::ServerResponse> act_run(const ActPlace& place, std::string_view key_given, std::string_view name,
                                   const http::ServerRequest& request,
                                   std::chrono::milliseconds reply_wait = kActReplyWait);

/// The window's common gate, then the act's own: its origin, its act key and
/// its JSON type; nothing when the act may go on.
std::optional<http::ServerResponse> act_gate(const ActPlace& place, const http::ServerRequest& request,
                                             std::string_view key_given);
/// Whether the log lets one more act in now (at most 30 in any 10 seconds).
bool act_admit(ActLog& log);

/// `act_json_answer`, `act_refuse`: JSON answers with the window's headers.
http::ServerResponse act_json_answer(int status, const nlohmann::json& body);
http::ServerResponse act_refuse(int status, std::string_view why);

}  // namespace tovrin::tui::watch
