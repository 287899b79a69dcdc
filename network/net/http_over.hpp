// HTTP/1.1 served over any byte stream (a peer-to-peer stream, a Unix socket): the
// keep-alive loop, whole and chunked answers. Included only by the .cpp files that
// serve, so Beast's templates are built in few places.
#pragma once

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/http_server.hpp"
#include "base/runtime.hpp"

namespace tovrin::net {

using Answer = std::function<Task<http::ServerResponse>(http::ServerRequest)>;

/// Runs `router` for a request: 404 or 405 without a route, 500 when a handler throws.
Task<http::ServerResponse> answer_with(const http::Router& router, http::ServerRequest req);

namespace detail_http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

template <class S>
class ChunkWriter final : public http::StreamWriter {
 public:
  explicit ChunkWriter(S& s) : s_(s) {}
  Task<Status> write(std::string_view bytes) override {
    if (failed_) co_return fail("the answer's stream has ended");
    if (bytes.empty()) co_return Status{};
    auto [ec, n] = co_await asio::async_write(s_, bhttp::make_chunk(asio::buffer(bytes)), kTuple);
    if (ec) {
      failed_ = true;
      co_return fail("writing the answer: " + ec.message());
    }
    co_return Status{};
  }
  bool failed() const { return failed_; }

 private:
  S& s_;
  bool failed_ = false;
};

inline http::ServerRequest to_request(bhttp::request<bhttp::string_body>&& req) {
  http::ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.body = std::move(req.body());
  return out;
}

// One read of whatever has arrived, as a value the races can carry.
template <class S>
Task<Result<std::pair<boost::system::error_code, std::size_t>>> read_some_once(S& s, boost::beast::flat_buffer& buffer) {
  auto [ec, n] = co_await s.async_read_some(buffer.prepare(16 * 1024), kTuple);
  buffer.commit(n);
  co_return std::pair<boost::system::error_code, std::size_t>(ec, n);
}

// Reads one request into `parser` by hand, so that no read waits without end: the
// head must be whole within `wait` of the start, and each read of the body must
// bring something within `wait`. A wait that runs out gives `timed_out`.
template <class S, class Parser>
Task<boost::system::error_code> read_request_timed(S& s, boost::beast::flat_buffer& buffer, Parser& parser,
                                                   std::chrono::steady_clock::duration wait) {
  parser.eager(true);
  const auto head_by = std::chrono::steady_clock::now() + wait;
  for (;;) {
    while (buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec || parser.is_done()) co_return ec;
      if (used == 0) break;
    }
    const auto left = parser.is_header_done() ? wait : head_by - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return asio::error::timed_out;
    auto got = co_await with_timeout(read_some_once(s, buffer), left);
    if (!got) co_return asio::error::timed_out;
    const boost::system::error_code read_ec = got->first;
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code ec;
      parser.put_eof(ec);
      co_return ec ? ec : (parser.is_done() ? ec : boost::system::error_code(bhttp::error::partial_message));
    }
    if (read_ec) co_return read_ec;
  }
}

template <class S>
Task<bool> send_answer(S& s, http::ServerResponse res, bool& keep, unsigned version) {
  if (!res.stream) {
    bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers) m.insert(h.name, h.value);
    m.keep_alive(keep);
    m.body() = std::move(res.body);
    m.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(s, m, kTuple);
    co_return !ec;
  }
  bool chunked = version >= 11;
  keep = keep && chunked;
  bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers) m.insert(h.name, h.value);
  m.keep_alive(keep);
  if (chunked) m.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{m};
  auto [ec, n] = co_await bhttp::async_write_header(s, sr, kTuple);
  if (ec) co_return false;
  ChunkWriter<S> writer(s);
  try {
    co_await res.stream(writer);
  } catch (...) {
    co_return false;  // a throwing body ends the answer early
  }
  if (writer.failed()) co_return false;
  if (!chunked) co_return true;
  auto [ec2, n2] = co_await asio::async_write(s, bhttp::make_chunk_last(), kTuple);
  co_return !ec2;
}

}  // namespace detail_http

/// Serves requests on `s` until the other side ends, a request can't be read or an
/// answer can't be written. A request whose body would pass `body_limit` is refused
/// with 413 as soon as its head says so, before any of the body is taken. With
/// `wait`, a request's head must arrive whole within it and its body must not
/// stall for longer: otherwise the stream ends unanswered.
template <class S>
Task<void> serve_http(S& s, Answer answer, std::uint64_t body_limit = 64ull << 20,
                      std::optional<std::chrono::steady_clock::duration> wait = std::nullopt) {
  using namespace detail_http;
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(64u << 10);
    boost::system::error_code ec;
    if (wait) {
      ec = co_await read_request_timed(s, buffer, parser, *wait);
    } else {
      auto [read_ec, n] = co_await bhttp::async_read(s, buffer, parser, detail_http::kTuple);
      ec = read_ec;
    }
    if (ec) {
      if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
        bool keep = false;
        co_await send_answer(s, http::text_response(ec == bhttp::error::body_limit ? 413 : 431, "too large\n"), keep, 11);
      }
      co_return;
    }
    unsigned version = parser.get().version();
    bool keep = parser.get().keep_alive();
    http::ServerResponse res = co_await answer(to_request(parser.release()));
    if (!co_await send_answer(s, std::move(res), keep, version) || !keep) co_return;
  }
}

}  // namespace tovrin::net
