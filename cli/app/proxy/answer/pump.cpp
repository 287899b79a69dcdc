// The answer pump of a streamed dialect answer, the server-sent-event text of a
// writer's events, and the path of a whole answer through the writer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/proxy/answer/writer.hpp"
#include "cli/app/proxy/body_lines.hpp"
#include "cli/app/proxy/chat_call.hpp"
#include "cli/app/proxy/errors.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using BodyItem = Result<std::optional<std::string>>;
// Capacity 0: the feeder holds at most one piece the pump has not taken, so a
// slow caller stops the reading of the body.
using BodyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BodyItem)>;

constexpr std::string_view kStoppedEarly = "the answer stopped before it was finished";

/// The body's next piece; a body that throws counts as one that failed, so the
/// feeder never ends before the pump does.
Task<BodyItem> next_piece(AnswerBody& body) {
  std::optional<BodyItem> item;
  try {
    item.emplace(co_await body.next());
  } catch (const std::exception& e) {
    item.emplace(std::unexpected(Error(e.what())));
  }
  co_return std::move(*item);
}

/// The body's pieces passed into the channel, the end or failure included.
/// Then it waits to be cancelled: the race it runs in ends with the pump.
Task<void> body_feed(AnswerBody& body, BodyChannel& channel) {
  for (;;) {
    BodyItem item = co_await next_piece(body);
    const bool last = !item || !*item;
    const boost::system::error_code no_error;
    auto [ec] = co_await channel.async_send(no_error, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (ec || last) break;
  }
  (void)co_await sleep_for(std::chrono::hours(24 * 365));
}

Task<void> receive_into(BodyChannel& channel, std::optional<BodyItem>& out) {
  auto [ec, item] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) out.emplace(std::move(item));
}

/// What the pump keeps for one answer.
struct Pump {
  std::shared_ptr<const ProxyState> state;
  std::string model;
  AnswerWriter& writer;
  PieceSink& sink;
  std::chrono::milliseconds quiet;
  AnswerReader reader;
  std::string lines;
  BodyLines cut;  // the complete lines at the front of `lines`
  std::string out;
  std::optional<rings::Routed> routed;
  Clock::time_point last_send = Clock::now();
};

/// Sends what was gathered as one piece; nothing when nothing was. False when
/// the caller has gone.
Task<bool> answer_pump_send(Pump& p) {
  if (p.out.empty()) co_return true;
  p.last_send = Clock::now();
  std::string piece = std::move(p.out);
  p.out.clear();
  Task<bool> sent = p.sink.send(std::move(piece));
  co_return co_await std::move(sent);
}

/// One line of the body, its line feed included, read as UTF-8 with every
/// invalid sequence replaced (a stray byte in a chunk costs the answer nothing).
Task<void> pump_line(Pump& p, std::string_view raw) {
  std::string mended;
  if (!is_valid_utf8(raw)) {
    mended = to_valid_utf8(raw);
    raw = mended;
  }
  const std::string_view line = trim_white_space_end(raw);
  // A job record line that doesn't read is a comment like any other.
  auto record = rings::job_record_from_line(line);
  if (record)
    if (auto* routed = std::get_if<rings::Routed>(&*record)) {
      p.routed = std::move(*routed);
      co_return;
    }
  if (line.starts_with(kSettlementPrefix)) {
    // The settlement's line goes on to the caller, read or not.
    if (auto* settlement = record ? std::get_if<rings::Settlement>(&*record) : nullptr) {
      proxy_record_spend(*p.state, settlement->charged);
      Task<void> kept = proxy_record_settlement(p.state, p.model, p.routed, std::move(*settlement));
      co_await std::move(kept);
    }
    p.out.append(line);
    p.out.append("\n\n");
    co_return;
  }
  if (line.starts_with(":")) co_return;
  for (const AnswerPiece& piece : answer_read_line(p.reader, line)) sse_events_write(p.out, p.writer.piece(piece));
  if (p.reader.done_seen) sse_events_write(p.out, p.writer.finish());
}

/// Every complete line of the buffer; a partial last line stays for later.
Task<void> pump_lines(Pump& p) {
  for (const std::string_view line : p.cut.take(p.lines)) co_await pump_line(p, line);
  p.cut.drop(p.lines);
}

/// Steps through the answer until it is closed and sent or the caller goes.
Task<void> pump_run(Pump& p, BodyChannel& channel) {
  sse_events_write(p.out, p.writer.start());
  if (!co_await answer_pump_send(p)) co_return;
  for (;;) {
    std::optional<BodyItem> got;
    Task<void> receive = receive_into(channel, got);
    Task<void> alarm = detail::alarm_after(p.quiet);
    Result<std::size_t> first = co_await detail::first_of(std::move(receive), std::move(alarm));
    // A piece that arrived is taken whoever won; without one, a cancelled race
    // means the pump itself is being stopped.
    if (!got && !first) co_return;
    if (got) {
      if (!*got || !**got) break;
      p.lines.append(***got);
    }
    co_await pump_lines(p);
    if (p.out.empty() && Clock::now() - p.last_send >= p.quiet && !p.writer.is_done())
      sse_events_write(p.out, p.writer.keep_alive());
    if (!co_await answer_pump_send(p)) co_return;
  }
  // The body ended or broke off; the bytes after its last line feed are not read.
  if (p.writer.is_done()) co_return;
  if (p.reader.finished || p.reader.done_seen) {
    sse_events_write(p.out, p.writer.finish());
  } else {
    sse_events_write(p.out, p.writer.fail(kStoppedEarly, std::nullopt));
  }
  (void)co_await answer_pump_send(p);
}

}  // namespace

void sse_events_write(std::string& out, const std::vector<SseEvent>& events) {
  for (const SseEvent& event : events) {
    out.append("event: ");
    out.append(event.name);
    out.append("\ndata: ");
    out.append(json::dump_compact(event.data));
    out.append("\n\n");
  }
}

Task<void> answer_pump(std::shared_ptr<const ProxyState> state, AnswerSettings settings, std::string model,
                       std::unique_ptr<AnswerWriter> writer, std::unique_ptr<AnswerBody> body, PieceSink& sink,
                       std::chrono::milliseconds quiet) {
  Pump p{std::move(state), std::move(model), *writer, sink, quiet, answer_reader_new(std::move(settings))};
  BodyChannel channel(co_await asio::this_coro::executor, 0);
  // The body is read by a task of its own, so that a quiet spell never cuts a
  // read short; it ends with the pump, and the body is dropped after it.
  Task<void> run = pump_run(p, channel);
  Task<void> feed = body_feed(*body, channel);
  (void)co_await detail::first_of(std::move(run), std::move(feed));
}

Task<std::expected<http::ServerResponse, WholeError>> answer_whole(std::shared_ptr<const ProxyState> state,
                                                                   AnswerSettings settings, std::string body,
                                                                   std::optional<std::string> settlement_header,
                                                                   std::string model, AnswerWriter& writer) {
  if (settlement_header) {
    Task<void> counted = proxy_count_settlement_header(state, model, *settlement_header);
    co_await std::move(counted);
  }
  // A text others write: a repeated key keeps its later value, as a streamed chunk's does.
  auto answer = json::parse_strict(body, json::RepeatedKey::keep_last);
  if (!answer) co_return std::unexpected(WholeError{"the computer answering sent an answer that isn't JSON", {}});
  (void)writer.start();
  for (const AnswerPiece& piece : answer_whole_pieces(settings, *answer)) (void)writer.piece(piece);
  (void)writer.finish();
  auto whole = writer.whole_body();
  if (!whole) co_return std::unexpected(std::move(whole).error());
  http::ServerResponse response = json_response(200, *whole);
  if (settlement_header) response.headers.push_back({"x-tovrin-settlement", *settlement_header});
  co_return response;
}

}  // namespace tovrin::app::proxy
