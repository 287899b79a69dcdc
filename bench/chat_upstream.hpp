// A C++ stand-in for the streamed chat route of the central server, in front of
// the Python stand-in: POST /v1/chat/completions is answered here at once, as an
// event stream sent piece by piece, whether or not the request carries a hold;
// every other request is passed to the Python stand-in on a connection of its own
// and its answer passed back. The Python stand-in takes a millisecond or more of
// its own to answer and varies from run to run by more than what the proxy adds,
// and it does more for a held request (its signature, its log, a thread for the
// settlement) than for an open one, so a floor measured against it tells little.
//
// The answer carries no settlement line: a settlement makes the proxy fetch its
// receipt from the ledger, work that is not the relay's and that the floor never
// does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovrin::bench {

class ChatUpstream {
 public:
  // `forward_port`: the Python stand-in on 127.0.0.1 that answers everything else.
  explicit ChatUpstream(std::uint16_t forward_port) : forward_port_(forward_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 512) != 0)
      throw std::runtime_error("chat upstream: can't listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ChatUpstream() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  ChatUpstream(const ChatUpstream&) = delete;
  ChatUpstream& operator=(const ChatUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer's words (one streamed piece each).
  void set_words(int words) { words_ = words; }
  // Pieces as an engine writes them: each word's chunk with the id, object, creation
  // time and model an OpenAI-compatible server puts in every chunk, and `gap_us`
  // microseconds between two pieces, so each reaches the reader alone. 0 (as made):
  // the short chunk, sent as fast as the socket takes it.
  void set_engine_pace(int gap_us) { gap_us_ = gap_us; }
  // Pieces in the very bytes testing/engine_stand_in.py writes (its id, object and
  // model, Python's spacing, " more" after the first), as fast as the socket takes
  // them: the public road's peer of an answer relayed over the group road.
  void set_stand_in_chunks(bool on) { stand_in_chunks_ = on; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard inner(mutex_);
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
        ::close(fd);
      });
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  struct Request {
    std::string line;  // "POST /v1/... HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  // One request from the connection; false at its end.
  static bool read_request(int fd, std::string& pending, Request& out) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, pending)) return false;
    std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    out = Request{};
    std::size_t at = head.find("\r\n");
    out.line = head.substr(0, at);
    std::size_t length = 0;
    while (at != std::string::npos) {
      const std::size_t from = at + 2;
      at = head.find("\r\n", from);
      const std::string field = head.substr(from, at == std::string::npos ? std::string::npos : at - from);
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = field.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = field.substr(field.find_first_not_of(' ', colon + 1) == std::string::npos
                                           ? field.size()
                                           : field.find_first_not_of(' ', colon + 1));
      if (name == "content-length") length = std::stoul(value);
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    while (pending.size() < length)
      if (!read_more(fd, pending)) return false;
    out.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
  }

  static bool read_more(int fd, std::string& into) {
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string pending;
    Request request;
    while (!stopping_ && read_request(fd, pending, request)) {
      const bool ok = request.line.starts_with("POST /v1/chat/completions ") ? stream_answer(fd) : forward(fd, request);
      if (!ok) return;
    }
  }

  // The pieces a gateway sends, each in a write of its own.
  bool stream_answer(int fd) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return false;
    auto piece = [fd](const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return send_all(fd, size + data + "\r\n");
    };
    if (!piece(": tovrin-held {\"class\":\"small\",\"hold_ledger_index\":101,\"max\":1000,\"model\":\"m\"}\n\n") ||
        !piece(": tovrin-routed {\"attempt\":1,\"continued\":false,\"species\":\"nvidia\",\"tier\":\"forest\"}\n\n"))
      return false;
    const int words = words_;
    const int gap_us = gap_us_;
    for (int i = 0; i < words; ++i) {
      const std::string word = (i ? " w" : "w") + std::to_string(i);
      if (stand_in_chunks_) {
        if (!piece(std::string("data: {\"id\": \"c1\", \"object\": \"chat.completion.chunk\", \"model\": \"m\", "
                               "\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"") +
                   (i ? " more" : "Hi") + "\"}, \"finish_reason\": null}]}\n\n"))
          return false;
      } else if (gap_us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        if (!piece("data: {\"id\":\"chatcmpl-5f1c2a9e7b\",\"object\":\"chat.completion.chunk\",\"created\":1767000000,"
                   "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + word +
                   "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n"))
          return false;
      } else if (!piece("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + word + "\"}}]}\n\n")) {
        return false;
      }
    }
    return piece("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":12,"
                 "\"completion_tokens\":" + std::to_string(words) + "}}\n\n") &&
           piece("data: [DONE]\n\n") && send_all(fd, "0\r\n\r\n");
  }

  // The request passed on whole on a connection that closes after its answer,
  // and the answer passed back as it came, closing this connection too.
  bool forward(int fd, const Request& request) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(forward_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(up), false;
    std::string out = request.line + "\r\n";
    for (const auto& [name, value] : request.headers)
      if (name != "connection") out += name + ": " + value + "\r\n";
    out += "connection: close\r\n\r\n" + request.body;
    std::string answer;
    const bool sent = send_all(up, out);
    while (sent && read_more(up, answer)) {
    }
    ::close(up);
    if (!sent || answer.empty()) return false;
    // The caller is told the connection closes, so it never sends a second
    // request on it.
    const std::size_t line_end = answer.find("\r\n");
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (line_end != std::string::npos && head.find("\r\nconnection:") == std::string::npos)
      answer.insert(line_end + 2, "Connection: close\r\n");
    send_all(fd, answer);
    return false;  // the answer ends with the stand-in's close
  }

  std::uint16_t forward_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> words_{10};
  std::atomic<int> gap_us_{0};
  std::atomic<bool> stand_in_chunks_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
};

}  // namespace tovrin::bench
