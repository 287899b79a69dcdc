// A scripted member computer of a private group, for the tests: a real endpoint
// on loopback serving "tovrin/host/1", whose GET /v1/models answers as its script
// says (status, body, species header, a delay before the head or before the
// body, a body without end), keeping a log of the requests it got. It
// can sign itself, with its address, into a group's roster on the owner's home.
// Header-only: the tests that use it link the program's library.
#pragma once

#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/gate.hpp"

namespace tovrin::testing {

/// One piece of a scripted chat answer, sent after a pause.
struct ChatFrame {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};
/// How the member answers POST /v1/chat/completions.
struct ChatScript {
  int status = 200;
  std::vector<http::Header> headers;  // besides the content type
  std::string body;                   // a whole answer (without frames)
  std::vector<ChatFrame> frames;      // a streamed answer, frame by frame
  std::chrono::milliseconds silence{0};  // after the last frame, before the end
};

/// How the member answers GET /v1/models, GET /v1/report and chats.
struct MemberScript {
  int status = 200;
  std::string body = R"({"object":"list","data":[]})";
  std::optional<std::string> species;
  std::chrono::milliseconds delay{0};  // before the answer's head
  std::chrono::milliseconds body_delay{0};  // between the head and the body (spaces meanwhile)
  bool endless = false;                // the body never ends (a chunk every 10 ms)
  std::optional<std::string> report;   // none: 404
  /// Once a chat has come, the report given instead, "{job}" in it standing
  /// for that chat's x-tovrin-job (a job that waits here, for one).
  std::optional<std::string> report_after_chat;
  int report_status = 200;
  std::optional<ChatScript> chat;      // none: 404
};

class ScriptedMemberHost {
 public:
  /// Binds on loopback with relays off and starts serving.
  static Task<Result<std::shared_ptr<ScriptedMemberHost>>> start(std::optional<net::SecretKey> key = std::nullopt) {
    net::SecretKey secret{};
    if (key) secret = *key;
    else randombytes_buf(secret.data(), secret.size());
    std::vector<std::string> alpns = {std::string(net::kHostAlpn)};
    auto bound = co_await net::net_endpoint_start(secret, alpns, net::RelayMode::off, false);
    if (!bound) co_return std::unexpected(std::move(bound).error());
    auto host = std::make_shared<ScriptedMemberHost>();
    host->endpoint_ = *bound;
    auto routes = std::make_shared<net::PeerRouter>();
    std::weak_ptr<ScriptedMemberHost> weak = host;
    routes->add_prefix("*", "/", [weak](http::ServerRequest request, net::RemotePeer peer) -> Task<http::ServerResponse> {
      auto self = weak.lock();
      if (!self) co_return http::text_response(503, "gone\n");
      co_return co_await self->answer(std::move(request), peer);
    });
    auto table = std::make_shared<std::vector<net::ServedProtocol>>();
    table->push_back({std::string(net::kHostAlpn), routes, nullptr});
    host->serving_ = net::net_serve(co_await boost::asio::this_coro::executor, host->endpoint_, table);
    co_return host;
  }

  void script(MemberScript s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  /// One line a request: "GET /v1/models from <first 8 hex digits>"; a chat's
  /// line goes on with one JSON object holding its headers and its body.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t models_asked() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : log_) n += l.starts_with("GET /v1/models ");
    return n;
  }
  net::NodeId id() const { return endpoint_.node_id(); }
  /// Its loopback address.
  net::EndpointAddress addr() const {
    net::EndpointAddress a;
    a.id = endpoint_.node_id();
    a.direct = {net::UdpAddr(boost::asio::ip::make_address("127.0.0.1"), endpoint_.local_addrs().front().port())};
    return a;
  }
  void stop() {
    if (serving_) serving_.abort();
    endpoint_.close();
  }

  /// Signs this computer into `group`'s roster on the owner's home (under the
  /// group file's lock), with its address and label, as a join of kind `how`
  /// ("invite", "code" or "link"). Blocking.
  Status admit_into(const std::filesystem::path& owner_home, const std::string& group, const std::string& label,
                    std::optional<std::string> friend_name = std::nullopt, std::string how = "invite") const {
    auto lock = app::groups::grove_file_lock(owner_home, group);
    if (!lock) return std::unexpected(std::move(lock).error());
    auto state = app::groups::grove_state_load(owner_home, group);
    if (!state) return std::unexpected(std::move(state).error());
    const std::uint64_t now = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    auto admitted = app::groups::grove_member_admit(owner_home, now, *state, id(), label, net::address_text(addr()),
                                                    std::move(friend_name), std::move(how));
    if (!admitted) return std::unexpected(std::move(admitted).error());
    return app::groups::grove_state_save(owner_home, group, *state);
  }

 private:
  static Task<void> chat_frames(ChatScript chat, http::StreamWriter& w) {
    for (const auto& f : chat.frames) {
      if (f.delay.count() > 0 && !co_await sleep_for(f.delay)) co_return;
      if (!co_await w.write(f.bytes)) co_return;
    }
    if (chat.silence.count() > 0) (void)co_await sleep_for(chat.silence);
  }

  // A space every 10 ms for `pause` (white space a JSON reader passes over),
  // then the body: a computer that is there all along but slow to say it.
  static Task<void> late_body(std::string body, std::chrono::milliseconds pause, http::StreamWriter& w) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
      if (!co_await w.write(" ")) co_return;
      if (!co_await sleep_for(std::chrono::milliseconds(10))) co_return;
    }
    (void)co_await w.write(body);
  }

  Task<http::ServerResponse> answer(http::ServerRequest request, net::RemotePeer peer) {
    MemberScript s;
    {
      std::lock_guard lock(mutex_);
      std::string line = request.method + " " + std::string(request.path()) + " from " + net::node_id_hex(peer.id).substr(0, 8);
      if (request.path() == "/v1/chat/completions") {
        json::Json seen;
        seen["headers"] = json::Json::object();
        for (const auto& h : request.headers) {
          std::string name = h.name;
          for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          seen["headers"][name] = h.value;
        }
        auto body = json::parse_or_none(request.body);
        seen["body"] = body ? *body : json::Json(request.body);
        if (auto job = http::find_header(request.headers, "x-tovrin-job")) last_job_ = std::string(*job);
        line += " " + json::dump_compact(seen);
      }
      log_.push_back(std::move(line));
      s = script_;
    }
    if (request.path() == "/v1/report") {
      if (!s.report) co_return http::text_response(404, "not found\n");
      http::ServerResponse out;
      out.status = s.report_status;
      out.headers.push_back({"content-type", "application/json"});
      out.body = *s.report;
      std::string job;
      {
        std::lock_guard lock(mutex_);
        job = last_job_;
      }
      if (s.report_after_chat && !job.empty()) {
        out.body = *s.report_after_chat;
        for (std::size_t at; (at = out.body.find("{job}")) != std::string::npos;) out.body.replace(at, 5, job);
      }
      co_return out;
    }
    if (request.path() == "/v1/chat/completions") {
      if (!s.chat) co_return http::text_response(404, "not found\n");
      http::ServerResponse out;
      out.status = s.chat->status;
      out.headers = s.chat->headers;
      if (s.chat->frames.empty()) {
        out.headers.push_back({"content-type", "application/json"});
        out.body = s.chat->body;
        co_return out;
      }
      out.headers.push_back({"content-type", "text/event-stream"});
      // The frames go to a coroutine of their own: a lambda's captures would
      // not outlive the call that starts it.
      out.stream = [chat = *s.chat](http::StreamWriter& w) { return chat_frames(chat, w); };
      co_return out;
    }
    if (request.path() != "/v1/models") co_return http::text_response(404, "not found\n");
    if (s.delay.count() > 0) (void)co_await sleep_for(s.delay);
    http::ServerResponse out;
    out.status = s.status;
    out.headers.push_back({"content-type", "application/json"});
    if (s.species) out.headers.push_back({"x-tovrin-species", *s.species});
    if (s.endless) {
      out.stream = [](http::StreamWriter& w) -> Task<void> {
        if (!co_await w.write("{\"data\":[")) co_return;
        for (;;) {
          if (!co_await w.write("{\"id\":\"m\"},")) co_return;
          if (!co_await sleep_for(std::chrono::milliseconds(10))) co_return;
        }
      };
    } else if (s.body_delay.count() > 0) {
      out.stream = [body = s.body, pause = s.body_delay](http::StreamWriter& w) { return late_body(body, pause, w); };
    } else {
      out.body = s.body;
    }
    co_return out;
  }

  net::NetEndpoint endpoint_;
  net::ServeTask serving_;
  mutable std::mutex mutex_;
  MemberScript script_;
  std::vector<std::string> log_;
  std::string last_job_;  // the x-tovrin-job of the last chat
};

}  // namespace tovrin::testing
