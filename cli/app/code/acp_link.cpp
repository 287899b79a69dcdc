// The editor's line link: asynchronous reads and writes where the descriptor
// can be polled (a pipe, a socket, a terminal), blocking ones on the blocking
// pool where it can't (a regular file).
#include "cli/app/code/acp_link.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <span>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

namespace tovrin::app::code {
namespace {
namespace asio = boost::asio;

class EditorFdLink final : public jsonrpc::Link {
 public:
  EditorFdLink(const Executor& ex, int in, int out, Watch<EditorLinkEnd> ended, Watch<bool> ready, std::size_t limit,
               StopSignal stop)
      : in_fd_(in),
        out_fd_(out),
        in_(ex),
        out_(ex),
        ended_(std::move(ended)),
        ready_(std::move(ready)),
        limit_(limit),
        stop_(std::move(stop)) {
    boost::system::error_code ec;
    in_.assign(in, ec);
    in_async_ = !ec;
    if (ec) in_.release();
    out_.assign(out, ec);
    out_async_ = !ec;
    if (ec) out_.release();
  }
  ~EditorFdLink() override {
    if (in_async_) {
      boost::system::error_code ec;
      in_.close(ec);
    } else {
      ::close(in_fd_);
    }
    if (out_async_) {
      boost::system::error_code ec;
      out_.close(ec);
    } else if (out_fd_ >= 0) {
      ::close(out_fd_);
    }
  }

  Task<Status> send(std::string text) override {
    text.push_back('\n');
    Status sent = co_await write_all(text);
    if (!sent) end(2, "couldn't write to the editor: " + sent.error().text());
    co_return sent;
  }

  Task<Result<std::optional<std::string>>> receive() override {
    if (Result<bool> go = co_await ready_.wait_until([](const bool& r) { return r; }); !go)
      co_return std::unexpected(std::move(go).error());
    for (;;) {
      if (auto line = take_line()) co_return std::optional<std::string>(std::move(*line));
      if (eof_) {
        std::string last = skipping_ ? std::string() : std::move(pending_);
        pending_.clear();
        if (last.find_first_not_of(" \t\r\n") != std::string::npos) co_return std::optional<std::string>(std::move(last));
        end(1, {});
        co_return std::nullopt;
      }
      std::array<char, 65536> buf;
      Result<std::size_t> n = co_await until_stopped(read_some(buf), stop_);
      if (!n && stop_.stopped()) {
        // Serving is ending: what the editor sends from here on isn't read.
        end(1, {});
        co_return std::nullopt;
      }
      if (!n) {
        end(2, "couldn't read from the editor: " + n.error().text());
        co_return std::unexpected(std::move(n).error());
      }
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf.data(), *n);
    }
  }

  Task<void> finish() override { co_return; }

 private:
  // The next whole line, a too-long line's stand-in (empty text), or none yet.
  std::optional<std::string> take_line() {
    for (;;) {
      const std::size_t nl = pending_.find('\n');
      if (skipping_) {
        if (nl == std::string::npos) {
          pending_.clear();
          return std::nullopt;
        }
        pending_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
      if (nl == std::string::npos) {
        if (pending_.size() > limit_) {
          pending_.clear();
          skipping_ = true;
          return std::string();
        }
        return std::nullopt;
      }
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit_) return std::string();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      return line;
    }
  }

  Task<Result<std::size_t>> read_some(std::span<char> into) {
    if (in_async_) {
      auto [ec, n] = co_await in_.async_read_some(asio::buffer(into.data(), into.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return std::size_t(0);
      if (ec) co_return fail(ec.message());
      co_return n;
    }
    const int fd = in_fd_;
    ssize_t got = co_await run_blocking([fd, into] {
      for (;;) {
        ssize_t r = ::read(fd, into.data(), into.size());
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? ssize_t(-errno) : r;
      }
    });
    if (got < 0) co_return fail(Error::from_errno(int(-got)));
    co_return std::size_t(got);
  }

  Task<Status> write_all(const std::string& text) {
    if (out_async_) {
      auto [ec, n] = co_await asio::async_write(out_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(ec.message());
      co_return Status{};
    }
    const int fd = out_fd_;
    int error = co_await run_blocking([fd, &text] {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t r = ::write(fd, rest.data(), rest.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? errno : EIO;
        rest.remove_prefix(std::size_t(r));
      }
      return 0;
    });
    if (error) co_return fail(Error::from_errno(error));
    co_return Status{};
  }

  void end(int state, std::string error) {
    ended_.update([&](EditorLinkEnd& e) {
      if (e.state == 0) e = EditorLinkEnd{state, std::move(error)};
    });
  }

  int in_fd_, out_fd_;
  asio::posix::stream_descriptor in_, out_;
  bool in_async_ = false, out_async_ = false;
  Watch<EditorLinkEnd> ended_;
  Watch<bool> ready_;
  std::size_t limit_;
  StopSignal stop_;
  std::string pending_;
  bool skipping_ = false;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<jsonrpc::Link> editor_fd_link(const Executor& ex, int in, int out, Watch<EditorLinkEnd> ended,
                                              Watch<bool> ready, std::size_t limit, StopSignal stop) {
  return std::make_unique<EditorFdLink>(ex, in, out, std::move(ended), std::move(ready), limit, std::move(stop));
}

}  // namespace tovrin::app::code
