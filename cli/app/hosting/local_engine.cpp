// Starting this computer's engine on a loopback port for a session, waiting for
// its model, checking what it opened, and stopping it with its run folder.
#include "cli/app/hosting/local_engine.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/files.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/engine_trouble.hpp"
#include "cli/app/local_models/paths.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kTailLines = 12;
constexpr auto kPollLimit = std::chrono::milliseconds(500);
constexpr auto kPollGap = std::chrono::milliseconds(250);
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kLsofLimit = std::chrono::seconds(10);

// The inodes of the sockets process `pid` holds; an error when its
// descriptors can't be listed.
Result<std::vector<std::uint64_t>> socket_inodes(int pid) {
  std::vector<std::uint64_t> inodes;
  std::error_code ec;
  fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("its open files"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec.value()).context("its open files"));
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    std::uint64_t inode = 0;
    std::string_view digits(target.data() + 8, target.size() - 9);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (err == std::errc() && end == digits.data() + digits.size()) inodes.push_back(inode);
  }
  return inodes;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "127.0.0.1:8080" or "[::1]:8080" from the kernel's hexadecimal form, and
// whether it is loopback. The kernel writes each 32-bit word in host order.
// A kernel table's "ADDRESS:PORT" in lsof's words: "*" for the wildcard address,
// IPv6 in its short form between brackets; with whether it is loopback.
std::optional<std::pair<std::string, bool>> address_words(std::string_view hex, bool ipv6) {
  const size_t colon = hex.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = hex32(hex.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view ip = hex.substr(0, colon);
  if (!ipv6) {
    auto word = hex32(ip);
    if (ip.size() != 8 || !word) return std::nullopt;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&*word);
    if (*word == 0) return std::pair(fmt::format("*:{}", *port), false);
    std::string text = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    return std::pair(fmt::format("{}:{}", text, *port), text == "127.0.0.1");
  }
  if (ip.size() != 32) return std::nullopt;
  unsigned char bytes[16];
  for (int w = 0; w < 4; ++w) {
    auto word = hex32(ip.substr(size_t(w) * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  static const unsigned char kAny[16] = {};
  if (std::memcmp(bytes, kAny, 16) == 0) return std::pair(fmt::format("*:{}", *port), false);
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::nullopt;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::pair(fmt::format("[{}]:{}", text, *port), std::memcmp(bytes, kLoopback, 16) == 0);
}

std::vector<std::string_view> split_lines_view(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return lines;
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// The first model's id of a /models answer, when there is one.
std::optional<std::string> first_model_id(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299) return std::nullopt;
  auto doc = json::parse_strict(answer.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* data = json::member_at(*doc, "data");
  if (!data || !data->is_array() || data->empty() || !(*data)[0].is_object()) return std::nullopt;
  const std::string* id = json::string_at((*data)[0], "id");
  if (!id) return std::nullopt;
  return *id;
}

std::string status_words(const ExitStatus& status) {
  if (status.signal != 0) return fmt::format("killed by signal {}", status.signal);
  return fmt::format("exit status {}", status.code);
}

Result<RunningEngine> launch(const Executor& ex, const EngineStart& start, const fs::path& run,
                             std::uint16_t port, std::uint32_t window) {
  EngineLaunch l;
  l.program = start.config.program;
  l.model = start.model_file;
  l.model_files = start.files;
  l.folder = run;
  l.vision = start.vision;
  l.window = window;
  l.port = port;
  l.sandbox = start.config.sandbox;
  return engine_launch(ex, l);
}

// Polls /models until the engine lists a model, the engine ends, or the time runs out.
Task<Result<std::string>> wait_for_model(LocalEngine& engine, const EngineStart& start) {
  auto ex = co_await boost::asio::this_coro::executor;
  http::Client client(ex);
  const auto deadline = now() + start.config.load_time_limit;
  const fs::path log = *engine.run_folder / "engine.log";
  // The log is read on the blocking pool, off the runtime's threads.
  auto log_tail = [&log] { return engine_log_tail(log, kTailLines); };
  for (;;) {
    if (!local_engine_alive(engine, {})) {
      auto ended = co_await engine.process->wait();
      std::string how = ended ? status_words(*ended) : ended.error().text();
      const std::string tail = co_await run_blocking(log_tail);
      co_return fail(fmt::format("tovrin' engine stopped while loading the model ({}):\n{}", how, tail));
    }
    http::Request request;
    request.url = engine.base_url + "/models";
    request.total_limit = kPollLimit;
    request.connect_limit = kPollLimit;
    request.body_limit = 1 << 20;
    auto answer = co_await client.fetch(std::move(request));
    if (answer) {
      if (auto id = first_model_id(*answer)) co_return *id;
    }
    if (now() >= deadline) {
      const std::string tail = co_await run_blocking(log_tail);
      co_return fail(fmt::format("tovrin' engine didn't load the model within {} minutes:\n{}",
                                 start.config.load_time_limit.count() / 60, tail));
    }
    (void)co_await sleep_for(kPollGap);
  }
}

}  // namespace

std::vector<std::string> open_ports_in_table(std::string_view table, std::string_view protocol, bool ipv6,
                                             const std::vector<std::uint64_t>& inodes) {
  std::vector<std::string> found;
  bool heading = true;
  for (std::string_view line : split_lines_view(table)) {
    if (heading) {
      heading = false;
      continue;
    }
    auto fields = split_white_space(line);
    if (fields.size() < 10) continue;
    std::uint64_t inode = 0;
    auto [end, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec != std::errc() || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    const bool udp = protocol == "UDP";
    if (!udp && fields[3] != "0A") continue;  // TCP: listening sockets only
    auto address = address_words(fields[1], ipv6);
    if (!address) {
      found.push_back(fmt::format("{} {}", protocol, fields[1]));
      continue;
    }
    if (address->second) continue;
    found.push_back(fmt::format("{} {}", protocol, address->first));
  }
  return found;
}

std::optional<std::string> lsof_open_socket(std::string_view line) {
  auto fields = split_white_space(line);
  if (fields.size() < 9) return std::nullopt;
  const std::string_view protocol = fields[7], name = fields[8];
  if (protocol != "UDP" && line.find("(LISTEN)") == std::string_view::npos) return std::nullopt;
  for (std::string_view loopback : {"127.0.0.1:", "[::1]:", "localhost:"})
    if (name.starts_with(loopback)) return std::nullopt;
  return fmt::format("{} {}", protocol, name);
}

std::vector<std::string> lsof_open_sockets(std::string_view output) {
  const std::string text = to_valid_utf8(output);
  std::vector<std::string> found;
  const auto lines = split_lines_view(text);
  // The first line is lsof's heading, whatever its words.
  for (size_t i = 1; i < lines.size(); ++i)
    if (auto socket = lsof_open_socket(lines[i])) found.push_back(std::move(*socket));
  return found;
}

Task<Result<std::vector<std::string>>> engine_open_ports_check(int pid) {
  // A process whose open files can't be listed is never passed on an empty listing.
  // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
  auto listable = [pid] { return socket_inodes(pid); };
  auto inodes = co_await run_blocking(listable);
  if (!inodes) co_return std::unexpected(std::move(inodes).error());
  RunLimits limits;
  limits.output_cap = std::size_t(4) << 20;
  limits.timeout = kLsofLimit;
  std::vector<std::string> args{"-nP", "-a", "-p", std::to_string(pid), "-i"};
  auto listed = co_await run_to_end("lsof", std::move(args), current_environment(), std::nullopt, limits);
  if (listed && !listed->timed_out) co_return lsof_open_sockets(listed->out.bytes);
  // lsof isn't there, or hung: the kernel's own tables answer instead of an empty list.
  auto from_kernel = [pid] { return kernel_open_ports_check(pid); };
  co_return co_await run_blocking(from_kernel);
}

Result<std::vector<std::string>> kernel_open_ports_check(int pid) {
  auto inodes = socket_inodes(pid);
  if (!inodes) return std::unexpected(std::move(inodes).error());
  if (inodes->empty()) return std::vector<std::string>{};
  struct Table {
    const char* path;
    std::string_view protocol;
    bool ipv6;
  };
  static constexpr Table kTables[] = {{"/proc/net/tcp", "TCP", false},
                                      {"/proc/net/tcp6", "TCP", true},
                                      {"/proc/net/udp", "UDP", false},
                                      {"/proc/net/udp6", "UDP", true}};
  std::vector<std::string> found;
  for (const auto& table : kTables) {
    auto text = files::read_file(table.path, std::size_t(64) << 20);
    if (!text) {
      // A kernel without IPv6 has no tables for it; any other failure is not a pass.
      if (table.ipv6 && text.error().os_errno() == ENOENT) continue;
      return std::unexpected(std::move(text).error());
    }
    auto some = open_ports_in_table(*text, table.protocol, table.ipv6, *inodes);
    found.insert(found.end(), some.begin(), some.end());
  }
  return found;
}

std::string engine_log_tail(const fs::path& log, std::size_t lines) {
  auto text = files::read_file(log);
  if (!text || to_valid_utf8(*text) != *text) return "";
  std::string out;
  for (const std::string& line : text_last_lines(*text, lines)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string engine_start_error(const Error& error) { return "tovrin' engine didn't start: " + error.text(); }

std::string engine_sandbox_missing_text(const std::string& model, const std::string& reason) {
  return fmt::format("tovrin' engine runs in a sandbox, which can't start here ({}), so {} can't run on this computer "
                     "here",
                     reason, model);
}

Task<Result<LocalEngine>> local_engine_start(EngineStart start) {
  const EngineConfig& config = start.config;
  if (config.sandbox_missing) co_return fail(engine_sandbox_missing_text(start.model_name, config.sandbox_reason));
  // The file work of a start (the vision file's size, the engine's folder, the
  // run folder of a failed launch) runs on the blocking pool, off the runtime's threads.
  if (start.vision) {
    auto vision_size = [&] { return local_models::file_size_or_zero(*start.vision); };
    start.shape.weights_bytes += co_await run_blocking(vision_size);
  }
  auto choice = engine_fits_beside(start.shape, config.offered_bytes, config.in_use_bytes);
  if (!choice.fits)
    co_return fail(engine_fit_refusal(start.model_name, start.shape, config.offered_bytes, config.in_use_bytes));
  auto port = free_loopback_port();
  if (!port) co_return fail("no free port on loopback for the engine: " + port.error().text());
  auto make_folder = [&] {
    std::error_code ec;
    if (auto made = files::ensure_private_dir(config.folder); !made)
      ec = std::error_code(made.error().os_errno() ? made.error().os_errno() : EIO, std::generic_category());
    fs::path canonical = ec ? fs::path() : fs::canonical(config.folder, ec);
    return std::pair{std::move(canonical), ec};
  };
  auto [folder, ec] = co_await run_blocking(make_folder);
  if (ec) co_return fail("couldn't make the engine's folder: " + Error::from_errno(ec.value()).text());
  const fs::path run = folder / fmt::format("{}-{}", ::getpid(), *port);
  auto ex = co_await boost::asio::this_coro::executor;
  auto launched = co_await run_blocking([&] { return launch(ex, start, run, *port, choice.tokens); });
  if (!launched) {
    auto remove_run = [&run] {
      std::error_code ignored;
      fs::remove_all(run, ignored);
    };
    co_await run_blocking(remove_run);
    co_return fail(engine_start_error(launched.error()));
  }
  LocalEngine engine;
  engine.process = launched->child;
  engine.forwarder = launched->forwarder;
  engine.run_folder = run;
  engine.base_url = fmt::format("http://127.0.0.1:{}/v1", *port);
  engine.model_file = start.model_file;
  // The family is read from the model file: a blocking read, off the runtime's threads.
  engine.family = co_await run_blocking([&] { return local_models::gguf_model_family(start.model_file); });
  engine.window = std::min(start.shape.context_length, choice.tokens);
  engine.vision = start.vision.has_value();
  auto id = co_await wait_for_model(engine, start);
  std::optional<std::string> failure;
  if (!id) {
    failure = id.error().message();
  } else {
    engine.model_id = *id;
    auto opened = co_await engine_open_ports_check(engine.process->pid());
    if (!opened)
      failure = fmt::format("tovrin couldn't check the sockets tovrin' engine opened ({}), so tovrin stopped it",
                            opened.error().text());
    else if (!opened->empty())
      failure = fmt::format("tovrin' engine opened {} off loopback, so tovrin stopped it", fmt::join(*opened, ", "));
  }
  if (failure) {
    co_await local_engine_stop(std::move(engine));
    co_return fail(*failure);
  }
  co_return engine;
}

Task<void> local_engine_stop(LocalEngine engine) {
  if (engine.forwarder) engine.forwarder->abort();
  if (engine.process) {
    (void)engine.process->signal_group(SIGKILL);
    (void)co_await with_timeout(engine.process->wait(), kStopWait);
  }
  if (engine.run_folder) {
    // Named first: g++ 12 destroys a lambda temporary of a co_await twice.
    auto remove = [folder = *engine.run_folder] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    };
    co_await run_blocking(remove);
  }
}

}  // namespace tovrin::app::hosting
