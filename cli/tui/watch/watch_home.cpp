// The window's home: the woods overview, its script and the assistant's door.
#include "cli/tui/watch/watch_home.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/watch/watch_gate.hpp"

namespace tovrin::tui::watch {

void WindowHome::set(Snapshot snapshot, Ask ask) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
  ask_ = std::move(ask);
}

WindowHome::Snapshot WindowHome::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

WindowHome::Ask WindowHome::ask() const {
  std::lock_guard lock(mutex_);
  return ask_;
}

void WindowHome::set_acts(MarkIsSet mark_is_set, Mark mark, Start start) {
  std::lock_guard lock(mutex_);
  mark_is_set_ = std::move(mark_is_set);
  mark_ = std::move(mark);
  start_ = std::move(start);
}

WindowHome::MarkIsSet WindowHome::mark_is_set() const {
  std::lock_guard lock(mutex_);
  return mark_is_set_;
}

WindowHome::Mark WindowHome::mark() const {
  std::lock_guard lock(mutex_);
  return mark_;
}

WindowHome::Start WindowHome::start() const {
  std::lock_guard lock(mutex_);
  return start_;
}

std::string watch_page_marks(const WindowHome& home) {
  const WindowHome::MarkIsSet is_set = home.mark_is_set();
  if (!is_set) return "";
  std::string marks;
  for (std::string_view mark : {"toured", "greeted"}) {
    if (!is_set(mark)) continue;
    if (!marks.empty()) marks += ' ';
    marks += mark;
  }
  return marks;
}

std::string window_page_with_marks(std::string_view page, std::string_view marks) {
  const std::string line = fmt::format("<meta name=\"tovrin-marks\" content=\"{}\">\n", marks);
  std::size_t at = page.find("<meta name=\"tovrin-act\"");
  if (at == std::string_view::npos) {
    at = ascii_lower(page).find("</head>");
  }
  if (at == std::string_view::npos) at = 0;
  std::string out(page.substr(0, at));
  out += line;
  out += page.substr(at);
  return out;
}

namespace {

std::string home_header_text(const http::Headers& headers, std::string_view name) {
  auto value = http::find_header(headers, name);
  if (!value) return {};
  for (char c : *value)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)) return {};
  return std::string(*value);
}

bool home_visible_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

http::ServerResponse home_json(int status, std::string body) {
  http::ServerResponse answer = http::text_response(status, std::move(body), "application/json");
  watch_no_store_response(answer);
  return answer;
}

}  // namespace

std::optional<std::string> ask_origin_check(const http::Headers& headers, std::uint16_t port) {
  auto origin = http::find_header(headers, "Origin");
  if (!origin || !home_visible_ascii(*origin) ||
      (*origin != fmt::format("http://127.0.0.1:{}", port) && *origin != fmt::format("http://localhost:{}", port)))
    return "only from this window's page";
  auto type = http::find_header(headers, "Content-Type");
  if (!type || !home_visible_ascii(*type) || trim_white_space(type->substr(0, type->find(';'))) != "application/json")
    return "a question comes as JSON";
  auto window = http::find_header(headers, "x-tovrin-window");
  if (!window || *window != "1") return "only from this window's page";
  return std::nullopt;
}

std::optional<http::ServerResponse> ask_head_refusal(const HomePlace& place, const http::ServerRequest& request) {
  if (request.method != "POST") return preview_answer_error(405, "a question is sent with POST");
  if (auto refused = ask_origin_check(request.headers, place.window_port)) return preview_answer_error(403, *refused);
  if (!watch_key_equal(home_header_text(request.headers, "x-tovrin-act"), place.act_key))
    return preview_answer_error(403, "this page may watch, but not ask");
  if (!act_admit(*place.log)) return preview_answer_error(429, "too many asks at once: wait a moment");
  return std::nullopt;
}

http::ServerResponse ask_too_long(const HomePlace& place, const http::ServerRequest& head) {
  if (std::optional<http::ServerResponse> refused = ask_head_refusal(place, head)) return std::move(*refused);
  return preview_answer_error(413, std::string(kAskTooLong));
}

Task<http::ServerResponse> window_ask(HomePlace place, http::ServerRequest request) {
  if (std::optional<http::ServerResponse> refused = ask_head_refusal(place, request)) co_return std::move(*refused);
  if (request.body.size() > kAskBodyMost) co_return preview_answer_error(413, std::string(kAskTooLong));
  auto body = json::parse_or_none(request.body);
  if (!body) co_return preview_answer_error(400, "the question must be JSON");
  WindowHome::Ask ask = place.home->ask();
  if (!ask) co_return preview_answer_error(404, "this window has no assistant to ask");
  Task<AskAnswer> asking = ask(std::move(*body));
  AskAnswer answer = co_await std::move(asking);
  if (answer.status == 200) co_return home_json(200, std::move(answer.body));
  co_return preview_answer_error(answer.status, answer.body);
}

Task<http::ServerResponse> watch_home(HomePlace place) {
  WindowHome::Snapshot snapshot = place.home->snapshot();
  if (!snapshot) co_return preview_answer_error(404, "this window has no home");
  // Captured by reference: a temporary with a destructor inside co_await is
  // destroyed twice by this compiler. A build that throws is an overview
  // that couldn't be made, not a window that goes down.
  std::optional<std::string> text = co_await run_blocking([&]() -> std::optional<std::string> {
    try {
      return snapshot();
    } catch (...) {
      return std::nullopt;
    }
  });
  if (!text) co_return preview_answer_error(500, "your woods couldn't be read");
  co_return home_json(200, std::move(*text));
}

std::optional<WindowLibFile> asset_font(std::string_view name) { return window_lib_file("fonts", name); }
std::optional<WindowLibFile> asset_three(std::string_view name) { return window_lib_file("three", name); }
std::optional<WindowLibFile> asset_pretext(std::string_view name) { return window_lib_file("pretext", name); }

}  // namespace tovrin::tui::watch
