// Routing by method and path, the request's path and query, and ready-made answers.
#include <boost/asio/awaitable.hpp>

#include "base/http_server.hpp"
#include "base/sse.hpp"

namespace tovrin::http {

std::string_view ServerRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view ServerRequest::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// The formatted text lives in this frame for as long as the write needs it.
boost::asio::awaitable<Status> StreamWriter::event(std::string_view name, std::string_view data) {
  std::string text = sse::format_event(name, data);
  co_return co_await write(text);
}

boost::asio::awaitable<Status> StreamWriter::comment(std::string_view text) {
  std::string line = sse::format_comment(text);
  co_return co_await write(line);
}

ServerResponse text_response(int status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

ServerResponse sse_response(StreamBody body) {
  ServerResponse r;
  r.headers.push_back({"Content-Type", "text/event-stream"});
  r.headers.push_back({"Cache-Control", "no-cache"});
  r.stream = std::move(body);
  return r;
}

void Router::add(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  Match best;
  size_t best_score = 0;
  for (const auto& r : routes_) {
    bool hit = r.prefix ? path.starts_with(r.path) : path == r.path;
    if (!hit) continue;
    if (r.method != "*" && r.method != method) {
      if (!best.handler) best.status = 405;
      continue;
    }
    // An exact path outranks every prefix; a longer prefix outranks a shorter one.
    size_t score = r.prefix ? r.path.size() + 1 : std::string::npos;
    if (!best.handler || score > best_score) {
      best = Match{&r.handler, 200};
      best_score = score;
    }
  }
  return best;
}

}  // namespace tovrin::http
