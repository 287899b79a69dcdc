// The window's home and its assistant as the window's server serves them: the
// woods overview ("home"), the home's script ("home.js") and the questions
// ("ask"), with the checks a question passes before anyone answers it. What
// the overview holds and how a question is answered is given by whoever made
// the window (a `code` session); a window without them says so.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/tui/watch/watch_acts.hpp"

namespace tovrin::tui::watch {

/// An answer to one question: its status and, for 200, the answer's JSON;
/// otherwise the refusal's words.
struct AskAnswer {
  int status = 200;
  std::string body;
};

/// What the home is made of. Set once, before or after the window starts.
class WindowHome {
 public:
  /// The woods overview as JSON text. Blocking: called on the blocking pool.
  using Snapshot = std::function<std::string()>;
  /// A question that passed the checks (a JSON object), answered.
  using Ask = std::function<Task<AskAnswer>(nlohmann::json question)>;

  void set(Snapshot snapshot, Ask ask);
  Snapshot snapshot() const;
  Ask ask() const;

  /// Keeps one mark; 200, or the refusal's status and words. Blocking.
  using Mark = std::function<AskAnswer(std::string mark)>;
  /// Starts a task in the background in one of the woods: 200 with the
  /// answer's JSON ("said", "name", "folder", "task"), or a refusal.
  using Start = std::function<Task<AskAnswer>(std::string task, std::string folder)>;

  /// Whether one mark ("toured", "greeted") is kept. Blocking.
  using MarkIsSet = std::function<bool(std::string_view mark)>;

  void set_acts(MarkIsSet mark_is_set, Mark mark, Start start);
  MarkIsSet mark_is_set() const;
  Mark mark() const;
  Start start() const;

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  Ask ask_;
  MarkIsSet mark_is_set_;
  Mark mark_;
  Start start_;
};

/// `watch_page_marks`: the marks the page is given, "", "toured", "greeted"
/// or "toured greeted": "toured" asked first, then "greeted", of the home's
/// marks (the files beside its path). A window without a home has none.
/// Blocking.
std::string watch_page_marks(const WindowHome& home);

/// The page with its marks line put in before the act tag, else before
/// `</head>` (any case), else at its start. Pure.
std::string window_page_with_marks(std::string_view page, std::string_view marks);

/// What the home's routes need of their window.
struct HomePlace {
  std::string act_key;
  std::uint16_t window_port = 0;
  ActLog* log = nullptr;
  WindowHome* home = nullptr;
};

/// `watch_home`: GET home, the woods overview, built on the blocking pool; the
/// gate (Host, Origin, key) was passed already.
Task<http::ServerResponse> watch_home(HomePlace place);
/// The most bytes a question's body may have.
inline constexpr std::size_t kAskBodyMost = 16384;
/// The 413 of an ask over that size, or of a typed question over 2,000 characters.
inline constexpr std::string_view kAskTooLong = "a question that long isn't taken";
/// The 409 of a start whose `tovrin code --bg` printed no JSON to read.
inline constexpr std::string_view kStartUnreadable = "tovrin code --bg said nothing the window could read";
/// POST ask: a question for the assistant, after its own checks; the gate was
/// passed already.
Task<http::ServerResponse> window_ask(HomePlace place, http::ServerRequest request);
/// The refusal of a question by its head (its method, headers and act key, and
/// the ask limiter), in the order `window_ask` checks them; none: it may be asked.
std::optional<http::ServerResponse> ask_head_refusal(const HomePlace& place, const http::ServerRequest& request);
/// The answer to a question whose body is over `kAskBodyMost`: its head's
/// refusal first, else 413 "a question that long isn't taken". It is also what
/// the window's server answers for a body over its limit on the ask's address.
http::ServerResponse ask_too_long(const HomePlace& place, const http::ServerRequest& head);

/// `ask_origin_check`: the words of a refusal of a question's own headers, or
/// none: an Origin of this window, JSON, and "x-tovrin-window: 1".
std::optional<std::string> ask_origin_check(const http::Headers& headers, std::uint16_t port);

/// The assistant's figure (figure.js), a module of its own.
std::string_view window_figure_script();

/// One file of the window's 3D library ("three"), text-layout library
/// ("pretext") or fonts ("fonts"), as the pinned packages publish it, and its
/// content type. Names are matched exactly.
struct WindowLibFile {
  std::string_view bytes;
  std::string_view type;
};
std::optional<WindowLibFile> window_lib_file(std::string_view lib, std::string_view name);
/// The three tables of those files, one a library.
std::optional<WindowLibFile> asset_font(std::string_view name);
std::optional<WindowLibFile> asset_three(std::string_view name);
std::optional<WindowLibFile> asset_pretext(std::string_view name);

}  // namespace tovrin::tui::watch
