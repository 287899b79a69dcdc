// The window's start, its two routers and their answers.
#include "cli/tui/watch/watch_server.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "cli/agent/sandbox/macos_policy.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/tui/watch/watch_assets.hpp"
#include "cli/tui/watch/watch_gate.hpp"
#include "cli/tui/watch/watch_versions.hpp"

namespace tovrin::tui::watch {

namespace fs = std::filesystem;
using http::ServerRequest;
using http::ServerResponse;

Watch::Watch(fs::path folder, std::string label)
    : folder_(std::move(folder)),
      label_(std::move(label)),
      hub_(std::make_shared<EventHub>()),
      kept_(std::make_shared<KeptVersions>()),
      link_(std::make_shared<SessionLink>()) {}

Watch::~Watch() = default;

std::shared_ptr<Watch> watch_new_plain(fs::path folder, std::string label) {
  return std::make_shared<Watch>(std::move(folder), std::move(label));
}

PageWatcher watch_page_watcher(const std::shared_ptr<Watch>& watch) {
  return PageWatcher(watch->folder(), std::shared_ptr<EventHub>(watch, &watch->hub()),
                     std::shared_ptr<KeptVersions>(watch, &watch->kept()));
}

VersionKeeper::VersionKeeper(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tovrin-keep");
    PageWatcher pages = watch_page_watcher(watch_);
    for (;;) {
      Work next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return ending_ || !work_.empty(); });
        if (work_.empty()) return;
        next = std::move(work_.front());
        work_.pop_front();
      }
      pages.step_started(next.step);
      if (next.path) pages.edited(*next.path);
      else watch_pages_scan(pages);
    }
  });
}

VersionKeeper::~VersionKeeper() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VersionKeeper::give(Work work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  ready_.notify_all();
}

void VersionKeeper::offer(std::string path, std::uint32_t step) { give(Work{std::move(path), step}); }

void VersionKeeper::scan(std::uint32_t step) { give(Work{std::nullopt, step}); }

void watch_set_screen_link(Watch& watch, ScreenHandOver screen) {
  std::lock_guard lock(watch.link().mutex);
  watch.link().screen = std::move(screen);
}

void watch_set_labels(Watch& watch, std::string model, std::string place) {
  std::lock_guard lock(watch.labels().mutex);
  watch.labels().model = std::move(model);
  watch.labels().place = std::move(place);
}

void watch_set_launch_record(Watch& watch, LaunchRecord record) {
  std::lock_guard lock(watch.launch().mutex);
  watch.launch().record = std::move(record);
}

void watch_set_run_link(Watch& watch, StopSignal stop, std::function<void(std::string_view)> note) {
  std::lock_guard lock(watch.link().mutex);
  watch.link().run = ScreenlessRun{std::move(stop), std::move(note)};
}

std::function<Result<std::string>()> watch_window_opener(Watch& watch, Executor executor) {
  return [&watch, executor]() -> Result<std::string> {
    auto served = watch_serve(watch, executor);
    if (!served) return std::unexpected(std::move(served).error());
    if (served->just_started) watch_open_browser(served->address);
    return served->address;
  };
}

void watch_open_browser(std::string_view address) {
  if (std::getenv("TOVRIN_NO_BROWSER")) return;
  (void)open_url_thread(address);
}

Result<BoundListener> watch_bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::from_errno(errno).context("no port on 127.0.0.1 for /watch"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    Error e = Error::from_errno(errno).context("no port on 127.0.0.1 for /watch");
    ::close(fd);
    return fail(std::move(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = Error::from_errno(errno);
    ::close(fd);
    return fail(std::move(e));
  }
  BoundListener bound{fd, ntohs(addr.sin_port)};
  agent::local_port_register(bound.port);
  return bound;
}

namespace {

// ---- what the routes share ----

struct PreviewState {
  fs::path folder;
  PreviewPlace place;
  std::shared_ptr<KeptVersions> kept;
  std::uint16_t preview_port = 0;
};

struct WindowState {
  std::string page_key;
  std::string page_text;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<KeptVersions> kept;
  ActState act;
  std::uint16_t window_port = 0;
  std::uint16_t preview_port = 0;
  std::shared_ptr<WindowHome> home;
  fs::path folder;
  std::shared_ptr<WindowLabels> labels;
  std::shared_ptr<LaunchRecordSlot> launch;
};

std::optional<std::string> server_percent_decoded(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// `watch_not_found`: the answer for an address no route takes, on either port.
// It passes no gate.
ServerResponse watch_not_found() { return preview_answer_error(404, "nothing here"); }

ServerResponse server_asset(std::string_view body, std::string_view type) {
  ServerResponse answer = http::text_response(200, std::string(body), std::string(type));
  watch_no_store_response(answer);
  return answer;
}

// The key and what follows it in "/{letter}/{key}{rest}": nothing when the path
// has no key part.
struct KeyedPath {
  std::string key;
  std::string_view rest;  // "" or starting with "/"
};
std::optional<KeyedPath> server_keyed(std::string_view path, std::string_view start) {
  if (!path.starts_with(start)) return std::nullopt;
  path.remove_prefix(start.size());
  std::size_t slash = path.find('/');
  auto key = server_percent_decoded(path.substr(0, slash));
  if (!key || key->empty()) return std::nullopt;
  return KeyedPath{std::move(*key), slash == std::string_view::npos ? std::string_view() : path.substr(slash)};
}

// ---- the window ----

// The body of the events route: the opening lines, then what is published,
// with a comment line after 15 quiet seconds.
ServerResponse watch_event_stream(EventHub::Subscription sub) {
  ServerResponse answer = http::sse_response([sub = std::move(sub)](http::StreamWriter& out) -> Task<void> {
    std::string opening;
    for (const SharedText& text : sub.opening) opening += watch_sse_event(*text);
    if (!co_await out.write(opening)) co_return;
    for (;;) {
      HubReceiver::Taken taken = co_await sub.receiver->take(std::chrono::seconds(15));
      if (taken.ended) co_return;
      std::string batch;
      if (taken.texts.empty()) batch = ":\n\n";
      for (const SharedText& text : taken.texts) batch += watch_sse_event(*text);
      if (!co_await out.write(batch)) co_return;
      sub.receiver->written(taken.texts.size());
    }
  });
  watch_no_store_response(answer);
  return answer;
}

// `script_answer`: a script of the window behind its gate.
ServerResponse script_answer(const WindowState& state, std::string_view key, const http::Headers& headers,
                             std::string_view script) {
  if (auto refused = watch_check_host_origin(headers, state.window_port, key, state.page_key))
    return preview_answer_error(refused->status, refused->words);
  return server_asset(script, "text/javascript; charset=utf-8");
}

ServerResponse watch_redirect_to_page(std::string_view key) {
  ServerResponse answer;
  answer.status = 308;
  answer.headers.push_back({"Location", fmt::format("/t/{}/", key)});
  watch_no_store_response(answer);
  return answer;
}

// The page with its marks, looked at afresh for each load: a mark kept after
// the window started shows on the next load. A failed look counts none.
Task<ServerResponse> watch_page(std::shared_ptr<WindowState> state) {
  const std::string marks = co_await run_blocking([&state]() -> std::string {
    try {
      return state->home ? watch_page_marks(*state->home) : std::string();
    } catch (...) {
      return "";
    }
  });
  ServerResponse answer = server_asset(window_page_with_marks(state->page_text, marks), "text/html; charset=utf-8");
  watch_header_set(answer.headers, "Content-Security-Policy", window_page_policy(state->preview_port));
  co_return answer;
}

ServerResponse watch_page_script(const WindowState& state, std::string_view key, const http::Headers& headers) {
  return script_answer(state, key, headers, window_page_script());
}

ServerResponse watch_figure_script(const WindowState& state, std::string_view key, const http::Headers& headers) {
  return script_answer(state, key, headers, window_figure_script());
}

// A file of one of the asset tables, looked up by its name alone.
ServerResponse window_table_file(std::optional<WindowLibFile> file) {
  if (!file) return preview_answer_error(404, "nothing here");
  return server_asset(file->bytes, file->type);
}

ServerResponse watch_pretext_file(std::string_view path) { return window_table_file(asset_pretext(path)); }
ServerResponse watch_three_file(std::string_view path) { return window_table_file(asset_three(path)); }
ServerResponse watch_font_file(std::string_view path) { return window_table_file(asset_font(path)); }

ServerResponse watch_events(const WindowState& state, Executor executor) {
  return watch_event_stream(watch_subscribe(*state.hub, std::move(executor)));
}

Task<ServerResponse> watch_version(std::shared_ptr<WindowState> state, std::uint64_t n);

ServerResponse window_sheet_answer(const nlohmann::json& sheet) {
  ServerResponse answer = http::text_response(200, watch_json_text(sheet), "application/json");
  watch_no_store_response(answer);
  return answer;
}

Task<ServerResponse> window_models(std::shared_ptr<WindowState> state) {
  const nlohmann::json sheet = co_await models_sheet(*state->launch, *state->labels);
  co_return window_sheet_answer(sheet);
}

Task<ServerResponse> window_settings(std::shared_ptr<WindowState> state) {
  const nlohmann::json sheet = co_await settings_sheet(*state->launch, state->folder);
  co_return window_sheet_answer(sheet);
}

// POST act/{name}: the act's pipeline for the window.
Task<ServerResponse> act_route(std::shared_ptr<WindowState> state, std::string name_text, std::string key,
                               ServerRequest request) {
  // A name whose escapes can't be read names no act: the pipeline's gate and
  // limiter still come first, and its last step answers "there's no such act".
  const std::string name = server_percent_decoded(name_text).value_or(std::string());
  ActPlace place{state->page_key, state->act.act_key, state->window_port, state->act.link.get(),
                 &state->act.log, state->hub.get(),  state->home.get()};
  co_return co_await act_run(place, key, name, request);
}

// The window's routes, each a GET under /t/{key} but the acts and the
// questions; what the address names is settled first, so an address no route
// takes is "nothing here" without the gate.
enum class WindowRoute { redirect, page, page_script, act_script, figure_script, pretext, three, fonts, events,
                         version, home, ask, models, settings };

struct WindowAddress {
  WindowRoute route;
  std::string_view param;  // the rest of the path for the tables, `n` for a version
};

std::optional<WindowAddress> window_address(std::string_view rest) {
  constexpr std::pair<std::string_view, WindowRoute> kWhole[] = {
      {"", WindowRoute::redirect},          {"/", WindowRoute::page},
      {"/page.js", WindowRoute::page_script}, {"/act.js", WindowRoute::act_script},
      {"/figure.js", WindowRoute::figure_script}, {"/events", WindowRoute::events},
      {"/home", WindowRoute::home},         {"/ask", WindowRoute::ask},
      {"/models", WindowRoute::models},     {"/settings", WindowRoute::settings}};
  for (const auto& [path, route] : kWhole)
    if (rest == path) return WindowAddress{route, {}};
  constexpr std::pair<std::string_view, WindowRoute> kUnder[] = {{"/pretext/", WindowRoute::pretext},
                                                                 {"/three/", WindowRoute::three},
                                                                 {"/fonts/", WindowRoute::fonts},
                                                                 {"/version/", WindowRoute::version}};
  for (const auto& [start, route] : kUnder) {
    if (!rest.starts_with(start) || rest.size() == start.size()) continue;
    const std::string_view param = rest.substr(start.size());
    if (route == WindowRoute::version && param.find('/') != std::string_view::npos) return std::nullopt;
    return WindowAddress{route, param};
  }
  return std::nullopt;
}

Task<ServerResponse> window_route(std::shared_ptr<WindowState> state, ServerRequest request) {
  auto keyed = server_keyed(request.path(), "/t/");
  if (!keyed) co_return watch_not_found();
  const std::string_view rest = keyed->rest;
  if (rest.starts_with("/act/")) {
    if (request.method != "POST") co_return preview_answer_error(405, "an act is sent with POST");
    std::string name_text(rest.substr(5)), key = keyed->key;
    co_return co_await act_route(state, std::move(name_text), std::move(key), std::move(request));
  }
  const std::optional<WindowAddress> address = window_address(rest);
  if (!address) co_return watch_not_found();
  // The path's number is read before anything else; its refusal carries the
  // headers every answer of the window carries.
  std::optional<std::uint64_t> n;
  if (address->route == WindowRoute::version) {
    const std::optional<std::string> decoded = server_percent_decoded(address->param);
    n = decoded ? preview_version_number(*decoded) : std::nullopt;
    if (!n) co_return preview_answer_error(400, "a version is a number");
  }
  const std::string key = keyed->key;
  switch (address->route) {
    case WindowRoute::page_script:
      co_return watch_page_script(*state, key, request.headers);
    case WindowRoute::figure_script:
      co_return watch_figure_script(*state, key, request.headers);
    case WindowRoute::act_script:
      co_return script_answer(*state, key, request.headers, window_act_script());
    default:
      break;
  }
  if (auto refused = watch_check_host_origin(request.headers, state->window_port, key, state->page_key))
    co_return preview_answer_error(refused->status, refused->words);
  const HomePlace home{state->act.act_key, state->window_port, &state->act.log, state->home.get()};
  if (address->route == WindowRoute::ask) {
    Task<ServerResponse> asking = window_ask(home, std::move(request));
    co_return co_await std::move(asking);
  }
  if (request.method != "GET" && request.method != "HEAD") co_return preview_answer_error(405, "only GET here");
  switch (address->route) {
    case WindowRoute::redirect:
      co_return watch_redirect_to_page(key);
    case WindowRoute::page:
      co_return co_await watch_page(state);
    case WindowRoute::home: {
      Task<ServerResponse> overview = watch_home(home);
      co_return co_await std::move(overview);
    }
    case WindowRoute::events:
      co_return watch_events(*state, co_await boost::asio::this_coro::executor);
    case WindowRoute::version:
      co_return co_await watch_version(state, *n);
    case WindowRoute::models:
      co_return co_await window_models(state);
    case WindowRoute::settings:
      co_return co_await window_settings(state);
    case WindowRoute::pretext:
      co_return watch_pretext_file(address->param);
    case WindowRoute::three:
      co_return watch_three_file(address->param);
    case WindowRoute::fonts:
      co_return watch_font_file(address->param);
    default:
      co_return watch_not_found();
  }
}

// ---- the preview ----

Task<ServerResponse> preview_live(std::shared_ptr<PreviewState> state, std::string path, bool at_root) {
  auto resolved = co_await run_blocking([&] { return preview_resolve(state->folder, path); });
  if (auto* refused = std::get_if<PreviewRefusal>(&resolved)) {
    if (at_root) {
      // The stored page as it is: it runs no script, so the page script isn't added.
      ServerResponse answer;
      answer.status = 200;
      answer.body = std::string(nothing_to_show_page());
      watch_frame_headers(answer, "text/html; charset=utf-8", state->place.window_port);
      co_return answer;
    }
    co_return preview_answer_error(404, refused->words);
  }
  fs::path file = std::get<fs::path>(resolved);
  co_return co_await run_blocking([&] { return preview_send_file(state->place, file); });
}

// The record of kept version n beside the file's version before it, built on
// the blocking pool from copies taken under the lock.
Task<ServerResponse> watch_version(std::shared_ptr<WindowState> state, std::uint64_t n) {
  std::optional<KeptVersion> version, previous;
  {
    std::lock_guard lock(state->kept->mutex);
    for (const KeptVersion& v : state->kept->versions)
      if (v.n == n) {
        version = v;
        break;
      }
    if (version)
      for (auto it = state->kept->versions.rbegin(); it != state->kept->versions.rend(); ++it)
        if (it->n < n && it->path == version->path) {
          previous = *it;
          break;
        }
  }
  if (!version) co_return preview_answer_error(404, "that version isn't kept any more");
  const std::string body = co_await run_blocking([&version, &previous, n] {
    try {
      return watch_json_text(kept_version_record(*version, previous));
    } catch (...) {
      return watch_json_text(nlohmann::json{{"n", n}, {"error", "couldn't be read"}});
    }
  });
  ServerResponse answer = http::text_response(200, body, "application/json");
  watch_no_store_response(answer);
  co_return answer;
}

Task<ServerResponse> kept_version_serve(std::shared_ptr<PreviewState> state, std::uint64_t n, std::string path) {
  if (path.empty() || path.ends_with('/')) path += "index.html";
  auto checked = preview_check_path(path);
  if (auto* refused = std::get_if<PreviewRefusal>(&checked)) co_return preview_answer_error(404, refused->words);
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard lock(state->kept->mutex);
    bool known = false;
    for (const KeptVersion& v : state->kept->versions) known = known || v.n == n;
    if (!known) co_return preview_answer_error(404, "that version isn't kept any more");
    for (auto it = state->kept->versions.rbegin(); it != state->kept->versions.rend(); ++it)
      if (it->n <= n && it->path == std::get<std::string>(checked)) {
        content = it->content;
        break;
      }
  }
  if (content) co_return preview_answer_shared(state->place, path, std::move(content));
  co_return co_await preview_live(state, path, false);
}

Task<ServerResponse> preview_route(std::shared_ptr<PreviewState> state, ServerRequest request) {
  const std::string_view path = request.path();
  const bool live = path.starts_with("/p/");
  auto keyed = server_keyed(path, live ? "/p/" : "/v/");
  if (!keyed || keyed->rest.empty()) co_return watch_not_found();
  std::string_view rest = keyed->rest.substr(1);
  std::optional<std::uint64_t> n;
  if (!live) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) co_return watch_not_found();
    // The path's number is read before the gate, as the path reader reads it.
    auto number_text = server_percent_decoded(rest.substr(0, slash));
    n = number_text ? preview_version_number(*number_text) : std::nullopt;
    if (!n) co_return preview_answer_error(400, "a version is a number");
    rest.remove_prefix(slash + 1);
  }
  if (auto refused = watch_check_host_origin(request.headers, state->preview_port, keyed->key, state->place.preview_key))
    co_return preview_answer_error(refused->status, refused->words);
  if (request.method != "GET" && request.method != "HEAD") co_return preview_answer_error(405, "only GET here");
  auto decoded = server_percent_decoded(rest);
  if (!decoded) co_return preview_answer_error(404, "not a file in the project");
  if (n) co_return co_await kept_version_serve(state, *n, std::move(*decoded));
  const bool at_root = decoded->empty();
  co_return co_await preview_live(state, std::move(*decoded), at_root);
}

// The window server's answer to a body over its limit: on the ask's address,
// the gate's refusal, else the ask's; elsewhere the server's own.
std::optional<ServerResponse> window_too_large(WindowState& state, const ServerRequest& head) {
  auto keyed = server_keyed(head.path(), "/t/");
  if (!keyed || keyed->rest != "/ask") return std::nullopt;
  if (auto refused = watch_check_host_origin(head.headers, state.window_port, keyed->key, state.page_key))
    return preview_answer_error(refused->status, refused->words);
  const HomePlace home{state.act.act_key, state.window_port, &state.act.log, state.home.get()};
  return ask_too_long(home, head);
}

http::ServerOptions server_options(std::uint64_t body_limit) {
  http::ServerOptions options;
  options.body_limit = body_limit;
  options.refusal_headers = {{"Cache-Control", "no-store"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"}};
  return options;
}

}  // namespace

Result<Served> watch_serve(Watch& watch, Executor executor) {
  std::lock_guard lock(watch.lock_);
  if (watch.url_) return Served{*watch.url_, false};
  auto window = watch_bind_loopback();
  if (!window) return std::unexpected(std::move(window).error());
  auto preview = watch_bind_loopback();
  if (!preview) {
    ::close(window->fd);
    return std::unexpected(std::move(preview).error());
  }
  auto preview_state = std::make_shared<PreviewState>();
  preview_state->folder = watch.folder_;
  preview_state->kept = watch.kept_;
  preview_state->preview_port = preview->port;
  preview_state->place = PreviewPlace{watch_key_new(), window->port};
  const bool has_index = std::holds_alternative<fs::path>(preview_resolve(watch.folder_, ""));
  WindowPageFill fill;
  fill.preview_base = fmt::format("http://127.0.0.1:{}/p/{}/", preview->port, preview_state->place.preview_key);
  fill.versions_base = fmt::format("http://127.0.0.1:{}/v/{}/", preview->port, preview_state->place.preview_key);
  fill.has_index = has_index;
  fill.folder_label = watch.label_;
  auto window_state = std::make_shared<WindowState>();
  window_state->act.act_key = watch_key_new();
  window_state->page_text = act_tag_insert(page_template_fill(fill), window_state->act.act_key);
  window_state->page_key = watch_key_new();
  window_state->hub = watch.hub_;
  window_state->act.link = watch.link_;
  window_state->home = watch.home_;
  window_state->folder = watch.folder_;
  window_state->labels = watch.labels_;
  window_state->launch = watch.launch_;
  window_state->kept = watch.kept_;
  window_state->window_port = window->port;
  window_state->preview_port = preview->port;
  const std::string address = fmt::format("http://127.0.0.1:{}/t/{}/", window->port, window_state->page_key);

  http::Router window_router;
  window_router.add_prefix("*", "/", [window_state](ServerRequest request) {
    return window_route(window_state, std::move(request));
  });
  http::Router preview_router;
  preview_router.add_prefix("*", "/", [preview_state](ServerRequest request) {
    return preview_route(preview_state, std::move(request));
  });
  http::ServerOptions window_options = server_options(kActBodyMost);
  // A question over the limit is refused in the ask's own words, after the gate and its own checks.
  window_options.too_large = [window_state](const ServerRequest& head) { return window_too_large(*window_state, head); };
  auto window_server = std::make_unique<http::Server>(executor, std::move(window_router), std::move(window_options));
  auto preview_server = std::make_unique<http::Server>(executor, std::move(preview_router), server_options(64 << 10));
  // A socket the runtime didn't take is still this call's: closed, so nothing stays bound.
  if (Status s = window_server->adopt_listener(window->fd); !s) {
    ::close(window->fd);
    ::close(preview->fd);
    return std::unexpected(std::move(s).error());
  }
  if (Status s = preview_server->adopt_listener(preview->fd); !s) {
    ::close(preview->fd);
    return std::unexpected(std::move(s).error());  // the window's server closes its own on going
  }
  watch.window_server_ = std::move(window_server);
  watch.preview_server_ = std::move(preview_server);
  watch.url_ = address;
  return Served{address, true};
}

}  // namespace tovrin::tui::watch
