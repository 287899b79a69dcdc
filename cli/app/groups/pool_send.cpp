// Reaching the group's computers for the pool: asking each for its report,
// sending a job to one of them, and looking for one again after it failed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "base/encodings.hpp"
#include "base/http_client.hpp"
#include "base/http_types.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/groups/give_take.hpp"
#include "network/net/own_socket.hpp"
#include "network/net/peer_client.hpp"

namespace tovrin::app::groups {

using json::Json;
namespace fs = std::filesystem;

namespace {

constexpr auto kReportHeadLimit = std::chrono::milliseconds(1500);
constexpr auto kReportBodyLimit = std::chrono::milliseconds(1500);
constexpr std::size_t kReportMaxBytes = 1u << 20;
constexpr std::size_t kErrorBodyMaxBytes = 65536;

Task<Result<std::optional<std::string>>> pool_peer_next(std::shared_ptr<net::PeerResponse> response) {
  co_return co_await response->next();
}

Task<Result<std::optional<std::string>>> pool_http_next(std::shared_ptr<http::BodyStream> body) {
  co_return co_await body->next();
}

places::ChunkSource pool_peer_source(net::PeerResponse response) {
  auto shared = std::make_shared<net::PeerResponse>(std::move(response));
  return [shared] { return pool_peer_next(shared); };
}

places::ChunkSource pool_http_source(http::BodyStream body) {
  auto shared = std::make_shared<http::BodyStream>(std::move(body));
  return [shared] { return pool_http_next(shared); };
}

// This computer's host socket is used only when the socket and its folder are
// this user's, the folder closed to others, and the process listening on it
// runs as this user: a socket someone else put there must not get the job.
bool pool_socket_trusted(const fs::path& path) {
  struct stat folder {}, sock {};
  if (lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != getuid() ||
      (folder.st_mode & 0077) != 0)
    return false;
  if (lstat(path.c_str(), &sock) != 0 || !S_ISSOCK(sock.st_mode) || sock.st_uid != getuid()) return false;
  // Not blocking: a listener whose queue is full answers EAGAIN at once rather
  // than holding the probe (and a thread of the pool) for as long as it stays full.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
  }
  close(fd);
  return ok;
}

}  // namespace

// A receipt header is kept only when every byte is visible ASCII or a tab.
std::optional<std::string> pool_receipt_of(const http::Headers& headers) {
  auto value = http::find_header(headers, "x-tovrin-receipt");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string(*value);
}

// A friend's computer's answer is watched so its work is counted in
// give-and-take; any other answer passes as it is.
Task<places::ChunkSource> pool_note_give_take(OpenGrove grove, NodeId node, const Json& request,
                                              std::optional<std::string> receipt, places::ChunkSource body) {
  auto label = grove->peers.labels.find(node);
  if (label == grove->peers.labels.end() || grove->home.empty() || !grove->clock) co_return body;
  GiveTakeContext context{GiveTakeStore::in_folder(grove->home), grove->clock, nullptr};
  std::string friend_label = label->second;
  auto note = co_await run_blocking([&] {
    return std::make_shared<GiveTakeNote>(
        give_take_note_new(std::move(context), std::move(friend_label), node, request, receipt));
  });
  co_return give_take_watch_answer(std::move(body), std::move(note));
}

std::string pool_job_id() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return hex_encode(bytes);
}

std::uint64_t attempt_number_of(const std::optional<std::string>& id) {
  if (!id) return 0;
  const auto at = id->rfind(".attempt");
  if (at == std::string::npos) return 0;
  std::string_view rest = std::string_view(*id).substr(at + 8);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n == 0 ? 0 : n - 1;
}

std::optional<net::EndpointAddress> pool_where_is(const RoutingState& grove, const Candidate& candidate) {
  if (!candidate.node) return std::nullopt;
  if (grove.whereabouts)
    if (auto found = whereabouts_address_of(*grove.whereabouts, *candidate.node)) return found;
  return candidate.addr;
}

Task<std::string> pool_read_error_body(places::ChunkSource& body) {
  std::string out;
  for (;;) {
    auto piece = co_await with_timeout(body(), std::chrono::seconds(4));
    if (!piece || !*piece) break;
    out += **piece;
    if (out.size() >= kErrorBodyMaxBytes) {
      out.resize(kErrorBodyMaxBytes);
      break;
    }
  }
  co_return out;
}

Task<AskedReport> pool_ask_report(OpenGrove grove, Candidate candidate) {
  AskedReport asked;
  asked.node = candidate.node;
  asked.started = grove->pool->steady();
  auto finish = [&]() -> AskedReport {
    asked.ended = grove->pool->steady();
    return std::move(asked);
  };
  if (!candidate.node) {
    if (!grove->host_socket) co_return finish();
    const fs::path socket = *grove->host_socket;
    if (!co_await run_blocking([&] { return pool_socket_trusted(socket); })) co_return finish();
    const net::OwnSocketClient client = net::own_socket_client(co_await boost::asio::this_coro::executor, socket);
    http::Request request;
    request.url = std::string(net::kOwnSocketBase) + "/report";
    request.body_limit = kReportMaxBytes;
    auto opened = co_await with_timeout(client.open(std::move(request)), kReportHeadLimit);
    if (!opened || opened->status() < 200 || opened->status() > 299) co_return finish();
    auto body = pool_http_source(std::move(*opened));
    auto read = co_await with_timeout(
        [](places::ChunkSource& b) -> Task<Result<std::string>> {
          std::string all;
          for (;;) {
            auto piece = co_await b();
            if (!piece) co_return std::unexpected(std::move(piece).error());
            if (!*piece) co_return all;
            all += **piece;
            if (all.size() > kReportMaxBytes) co_return fail("a report longer than 1 MiB");
          }
        }(body),
        kReportBodyLimit);
    if (read)
      if (auto report = report_read(*read)) asked.report = std::move(*report);
    co_return finish();
  }
  auto where = pool_where_is(*grove, candidate);
  if (!where) co_return finish();
  net::PeerRequest request;
  request.method = "GET";
  request.target = "/v1/report";
  request.headers.push_back({"Host", "tovrin-host"});
  auto sent = co_await with_timeout(
      [](std::shared_ptr<net::PeerClient> client, net::EndpointAddress to,
         net::PeerRequest r) -> Task<Result<net::PeerResponse>> {
        auto answer = co_await net::net_host_http_send(*client, to, std::move(r));
        if (!answer) co_return fail(net::net_host_error_display(answer.error()));
        co_return std::move(*answer);
      }(grove->host_client, *where, std::move(request)),
      kReportHeadLimit);
  if (!sent) {
    net::net_host_forget(*grove->host_client, *candidate.node);
    co_return finish();
  }
  whereabouts_mark_answered(*grove->whereabouts, *candidate.node);
  if (sent->status() < 200 || sent->status() > 299) co_return finish();
  auto body = co_await with_timeout(sent->read_all(kReportMaxBytes), kReportBodyLimit);
  if (body)
    if (auto report = report_read(*body)) asked.report = std::move(*report);
  co_return finish();
}

Task<void> pool_refresh(OpenGrove grove, std::vector<Candidate> candidates, bool force) {
  PoolTable& table = *grove->pool;
  std::vector<Candidate> picked;
  {
    const auto now = table.steady();
    std::lock_guard lock(table.lock);
    for (const auto& c : candidates) {
      auto it = table.entries.find(c.node);
      if (force || it == table.entries.end() || !it->second.asked) {
        picked.push_back(c);
        continue;
      }
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.reported_at).count();
      if (since >= (it->second.report ? 2 : 10)) picked.push_back(c);
    }
  }
  if (picked.empty()) co_return;
  std::vector<AskedReport> answers(picked.size());
  std::vector<Task<void>> asks;
  for (std::size_t i = 0; i < picked.size(); ++i)
    asks.push_back([](OpenGrove g, Candidate c, AskedReport& out) -> Task<void> {
      out = co_await pool_ask_report(std::move(g), std::move(c));
    }(grove, picked[i], answers[i]));
  co_await join_all(std::move(asks));
  std::lock_guard lock(table.lock);
  for (auto& a : answers) {
    PoolEntry& e = table.entries[a.node];
    if (a.report) {
      const double sample = std::chrono::duration<double>(a.ended - a.started).count();
      e.round_trip_s = e.round_trip_s ? *e.round_trip_s + 0.2 * (sample - *e.round_trip_s) : sample;
    }
    std::erase_if(e.sent, [&](const SentJob& j) { return j.sent_at < a.started; });
    e.report = std::move(a.report);
    e.asked = true;
    e.reported_at = a.ended;
  }
}

Task<std::expected<SentAnswer, std::string>> pool_send_job(OpenGrove grove, Candidate candidate, Json request,
                                                           std::string job, std::string expect) {
  using Out = std::expected<SentAnswer, std::string>;
  if (!candidate.node) {
    const std::optional<fs::path> socket = grove->host_socket;
    const std::optional<std::string> engine = grove->current ? std::optional(grove->current->engine) : std::nullopt;
    http::Request r;
    r.method = "POST";
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = json::dump_compact(request);
    bool from_host = false;
    if (socket && co_await run_blocking([&] { return pool_socket_trusted(*socket); })) {
      r.url = std::string(net::kOwnSocketBase) + "/chat/completions";
      r.headers.push_back({"x-tovrin-job", job});
      r.headers.push_back({"x-tovrin-expect", expect});
      from_host = true;
    } else if (engine && !engine->empty()) {
      std::string base = *engine;
      while (base.ends_with('/')) base.pop_back();
      if (!base.ends_with("/v1")) base += "/v1";
      r.url = base + "/chat/completions";
    } else {
      co_return Out(std::unexpect, "this computer's engine isn't known");
    }
    const Executor ex = co_await boost::asio::this_coro::executor;
    // Through hosting's socket when it is there, else straight to the engine.
    std::optional<net::OwnSocketClient> own;
    std::shared_ptr<http::Client> client;
    if (from_host) own = net::own_socket_client(ex, *socket);
    else client = std::make_shared<http::Client>(ex);
    Result<http::BodyStream> opened = std::unexpected(Error());
    if (own) opened = co_await own->open(std::move(r));
    else opened = co_await client->open(std::move(r));
    if (!opened) co_return Out(std::unexpect, "this computer's engine didn't answer: " + opened.error().text());
    const int status = opened->status();
    auto shared = std::make_shared<http::BodyStream>(std::move(*opened));
    // The client lives as long as the body it streams.
    places::ChunkSource body = [shared, client, own] { return pool_http_next(shared); };
    co_return SentAnswer{std::move(body), static_cast<std::uint16_t>(status >= 100 && status <= 999 ? status : 502),
                         from_host};
  }
  auto where = pool_where_is(*grove, candidate);
  if (!where) co_return Out(std::unexpect, "where that computer is isn't known");
  net::PeerRequest r;
  r.method = "POST";
  r.target = "/v1/chat/completions";
  r.headers.push_back({"Host", "tovrin-host"});
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({"x-tovrin-job", job});
  r.headers.push_back({"x-tovrin-expect", expect});
  r.body = json::dump_compact(request);
  auto answer = co_await net::net_host_http_send(*grove->host_client, *where, std::move(r));
  if (!answer) {
    net::net_host_forget(*grove->host_client, *candidate.node);
    co_return Out(std::unexpect, net::net_host_error_display(answer.error()));
  }
  whereabouts_mark_answered(*grove->whereabouts, *candidate.node);
  std::optional<std::string> receipt = pool_receipt_of(answer->headers());
  const int status = answer->status();
  places::ChunkSource body = pool_peer_source(std::move(*answer));
  if (status >= 200 && status <= 299)
    body = co_await pool_note_give_take(grove, *candidate.node, request, std::move(receipt), std::move(body));
  co_return SentAnswer{std::move(body), static_cast<std::uint16_t>(status), true};
}

}  // namespace tovrin::app::groups
