// One MCP session over two descriptors: lines read and answered in order
// until initialize, tool calls side by side after it, and the kept copy of
// standard output that only protocol messages reach.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/app/mcp/serve.hpp"

namespace tovrin::app {
namespace {

namespace asio = boost::asio;

// Tool calls running at once; the next line waits for one of them to end.
constexpr int kServeCallsAtOnce = 16;

// Whole answers onto the kept output, one at a time. After a failed write the
// client is gone and nothing more is written.
struct ServeOutput {
  int fd = -1;
  std::mutex mutex;
  bool broken = false;

  bool write_line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex);
    if (broken) return false;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = true;
        return false;
      }
      done += std::size_t(n);
    }
    return true;
  }
};

Task<bool> serve_send(std::shared_ptr<ServeOutput> out, std::string text) {
  co_return co_await run_blocking([&] { return out->write_line(std::move(text)); });
}

Task<void> serve_run_call(ServeState state, McpServeProtocol::ToolCall call, std::shared_ptr<ServeOutput> out) {
  ToolAnswer answer = co_await mcp_call_tool(std::move(state), std::move(call.name), std::move(call.arguments));
  (void)co_await serve_send(out, mcp_tool_answer_text(call.id, answer));
}

}  // namespace

McpStdioTransport mcp_stdio_transport(int kept_fd) { return McpStdioTransport{STDIN_FILENO, kept_fd}; }

Task<Status> serve_mcp(ServeState state, McpStdioTransport transport) {
  const int in_fd = transport.in_fd;
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<ServeOutput>();
  out->fd = transport.out_fd;
  McpServeProtocol protocol;
  jsonrpc::LineFrames frames(jsonrpc::kDefaultMessageLimit, true);
  Watch<int> running(0);
  std::string read_error;
  std::vector<char> buffer(transport.read_buffer);

  auto take = [&](const std::string& line) -> Task<void> {
    McpServeProtocol::Step step = protocol.take(line);
    if (step.answer) (void)co_await serve_send(out, std::move(*step.answer));
    if (!step.call) co_return;
    if (!protocol.initialized()) {
      // Before initialize each request is answered before the next is read.
      co_await serve_run_call(state, std::move(*step.call), out);
      co_return;
    }
    (void)co_await running.wait_until([](const int& n) { return n < kServeCallsAtOnce; });
    running.update([](int& n) { ++n; });
    asio::co_spawn(executor, serve_run_call(state, std::move(*step.call), out),
                   [running](std::exception_ptr) mutable { running.update([](int& n) { --n; }); });
  };

  for (;;) {
    // errno is the reading thread's: it is taken there.
    int read_errno = 0;
    const ssize_t n = co_await run_blocking([&]() -> ssize_t {
      for (;;) {
        const ssize_t got = ::read(in_fd, buffer.data(), buffer.size());
        if (got >= 0 || errno != EINTR) {
          if (got < 0) read_errno = errno;
          return got;
        }
      }
    });
    if (n < 0) {
      read_error = Error::from_errno(read_errno).text();
      break;
    }
    if (n == 0) {
      if (std::optional<std::string> last = frames.finish()) co_await take(*last);
      break;
    }
    // The framing of a server never refuses: a long line comes as an empty one.
    Result<std::vector<std::string>> lines = frames.feed(std::string_view(buffer.data(), std::size_t(n)));
    if (!lines) continue;
    for (const std::string& line : *lines) co_await take(line);
  }
  // Every call that was asked for gets its answer before the session ends.
  (void)co_await running.wait_until([](const int& n) { return n == 0; });
  if (!protocol.started()) {
    Error why(read_error.empty() ? "its input ended before initialize" : "its input couldn't be read: " + read_error);
    co_return fail(std::move(why).context("the agent didn't start talking MCP"));
  }
  co_return Status{};
}

}  // namespace tovrin::app
