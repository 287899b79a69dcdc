// The editor, the clipboard and the browser opener.
#include "cli/tui/outside/outside.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/hex_prefix.hpp"
#include "base/text.hpp"
#include "base/wsl.hpp"
#include "cli/tui/outside/child_run.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::tui {

namespace {

constexpr std::chrono::milliseconds kClipboardLimit{5000};
constexpr std::chrono::milliseconds kOpenerLimit{30000};
constexpr std::size_t kMessageReadCap = 16 * 1024 * 1024;

std::optional<std::string> env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::filesystem::path temp_folder() {
  if (std::optional<std::string> t = env_non_empty("TMPDIR")) return *t;
  return "/tmp";
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  hex_of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), raw.size(), out);
  return out;
}

// A new private file for the message: a random name, created exclusively,
// never through a link.
Result<std::filesystem::path> message_file_write(std::string_view text) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path path = temp_folder() / ("tovrin-message-" + random_hex(8) + ".md");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(Error::from_errno(errno).context("making " + path.string()));
    const Status written = fd_write_all(fd, text);
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(Error(written.error()).context("writing " + path.string()));
    }
    return path;
  }
  return fail("making a file for the message: every name tried was taken");
}

// Ignores SIGINT and SIGQUIT while the person's editor has the terminal, as a
// shell does for the program it waits for.
struct InterruptsIgnored {
  struct sigaction old_int {}, old_quit {};
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
  }
  ~InterruptsIgnored() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  }
};

// Writes `text` to the pipe `fd` (made non-blocking here) until it is all
// written, the reader goes away or `deadline` passes: a program that neither
// reads its input nor ends never holds the caller past its time limit.
void pipe_write_until(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000))) < 0 && errno != EINTR) return;
  }
}

bool run_quietly(const OpenerCommand& c, std::chrono::milliseconds limit, bool with_stdin_text,
                 std::string_view text = {}) {
  // The limit is the whole run's: writing the text counts against it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int pipe_fds[2] = {-1, -1};
  ChildSpec spec;
  spec.program = c.program;
  spec.args = c.args;
  spec.env_set = c.env;
  spec.new_group = true;
  if (with_stdin_text) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    spec.stdin_fd = pipe_fds[0];
  }
  Result<pid_t> pid = child_spawn(spec);
  if (with_stdin_text) ::close(pipe_fds[0]);
  if (!pid) {
    if (with_stdin_text) ::close(pipe_fds[1]);
    return false;
  }
  if (with_stdin_text) {
    // A program that stops reading gives EPIPE here, never SIGPIPE.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    pipe_write_until(pipe_fds[1], text, deadline);  // a write that fails is let be: the wait tells
    ::close(pipe_fds[1]);
    timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  const std::optional<int> status = child_wait_for(
      *pid, std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now())));
  return status && child_status_success(*status);
}

// A program by its name in PATH, found as every program of this one is.
std::optional<std::string> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::optional<std::filesystem::path> found =
      files::path_search(path ? std::optional<std::string_view>(path) : std::nullopt, name);
  if (!found) return std::nullopt;
  return found->string();
}

// What a program run with no input writes, at most `cap` bytes and one more,
// within `limit`; how it ended, and the first line of what it said on its
// error stream.
struct ProgramOutput {
  std::string out;
  std::optional<int> status;  // none: it was stopped (past the limit, or it wrote too much)
  std::string said;
};

Result<ProgramOutput> program_output(const OpenerCommand& c, std::chrono::milliseconds limit, std::size_t cap) {
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return fail_errno("making a pipe");
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return fail_errno("making a pipe");
  }
  ChildSpec spec;
  spec.program = c.program;
  spec.args = c.args;
  spec.env_set = c.env;
  spec.new_group = true;
  spec.stdout_fd = out_fds[1];
  spec.stderr_fd = err_fds[1];
  Result<pid_t> pid = child_spawn(spec);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  if (!pid) {
    ::close(out_fds[0]);
    ::close(err_fds[0]);
    return std::unexpected(std::move(pid).error());
  }
  ProgramOutput got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  bool stopped = false;
  while (!stopped && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stopped = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      stopped = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      std::string& into = i == 0 ? got.out : got.said;
      const std::size_t room = i == 0 ? cap + 1 : 4096;
      into.append(buffer, std::min(static_cast<std::size_t>(n), room > into.size() ? room - into.size() : 0));
      if (i == 0 && got.out.size() > cap) stopped = true;
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (stopped) {
    ::kill(-*pid, SIGKILL);  // its group, before the child is reaped and its number free again
    (void)child_wait(*pid);
  } else {
    got.status = child_wait_for(*pid, std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                                deadline - std::chrono::steady_clock::now())));
  }
  got.said = std::string(trim_white_space(std::string_view(got.said).substr(0, got.said.find('\n'))));
  return got;
}

constexpr std::string_view kPictureTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

// Why a run of a clipboard program failed, in the person's words; nothing when
// it ended well.
std::optional<std::string> clipboard_trouble(const OpenerCommand& c, const ProgramOutput& got) {
  const std::string name = std::filesystem::path(c.program).filename().string();
  if (!got.status) return fmt::format("{} didn't answer within 5 s", name);
  if (child_status_success(*got.status)) return std::nullopt;
  std::string words = fmt::format("{} ended with {}", name, child_status_words(*got.status));
  if (!got.said.empty()) words += ": " + got.said;
  return words;
}

// Lists the clipboard's types with `list`, then takes the first picture type
// there with `take` (its last argument the type). `empty_words` is what the
// program says when nothing is copied at all: no picture, not a failure.
ClipboardPicture clipboard_picture_read(const OpenerCommand& list, OpenerCommand take, std::string_view empty_words) {
  Result<ProgramOutput> types = program_output(list, kClipboardLimit, 64 * 1024);
  if (!types) return std::unexpected(std::move(types).error());
  if (std::optional<std::string> trouble = clipboard_trouble(list, *types)) {
    if (types->status && types->said.find(empty_words) != std::string::npos) return std::nullopt;
    return fail(*trouble);
  }
  std::optional<std::string_view> chosen;
  for (std::string_view type : kPictureTypes) {
    std::string_view rest = types->out;
    while (!chosen && !rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (trim_white_space(rest.substr(0, end)) == type) chosen = type;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;
  take.args.emplace_back(*chosen);
  Result<ProgramOutput> picture = program_output(take, kClipboardLimit, kClipboardPictureCap);
  if (!picture) return std::unexpected(std::move(picture).error());
  if (picture->out.size() > kClipboardPictureCap) return std::move(picture->out);
  if (std::optional<std::string> trouble = clipboard_trouble(take, *picture)) return fail(*trouble);
  if (picture->out.empty()) return std::nullopt;
  return std::move(picture->out);
}

bool http_host_is_loopback(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  // The IPv6 loopback address in any of its spellings ([::1], [0:0:0:0:0:0:0:1] …).
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  // An IPv4 address whose first number is 127.
  int parts = 0;
  std::size_t start = 0;
  bool first_is_127 = false;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view p = host.substr(start, end - start);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int v = std::stoi(std::string(p));
    if (v > 255) return false;
    if (parts == 0) first_is_127 = v == 127;
    ++parts;
    start = end + 1;
    if (end == host.size()) break;
  }
  return parts == 4 && first_is_127;
}

}  // namespace

std::string editor_command() {
  // VISUAL counts only as text: a value that isn't UTF-8 leaves it to EDITOR.
  if (std::optional<std::string> v = env_non_empty("VISUAL"); v && is_valid_utf8(*v)) return *v;
  if (std::optional<std::string> e = env_non_empty("EDITOR")) return *e;
  return "vi";
}

Status editor_run_on(const std::filesystem::path& path) {
  const std::string command = editor_command();
  Result<int> status = fail("the editor didn't run");
  {
    InterruptsIgnored quiet;
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", command + " \"$1\"", "sh", path.string()};
    spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = kChildInherit;
    Result<pid_t> pid = child_spawn(spec);
    if (pid) status = child_wait(*pid);
    else status = std::unexpected(std::move(pid).error());
  }
  if (!status) return std::unexpected(std::move(status).error());
  if (!child_status_success(*status)) return fail(fmt::format("{} ended with {}", command, child_status_words(*status)));
  return {};
}

Status editor_edit_text(InlineTerminal& term, const std::filesystem::path& path) {
  const TermPos pos = TOVRIN_TRY(term.io().cursor_position());
  term.clear();
  term.set_cursor(pos);
  term.show_cursor();
  TOVRIN_TRY_STATUS(term.io().flush());
  terminal_restore();
  const Status edited = editor_run_on(path);
  TOVRIN_TRY_STATUS(terminal_modes_reenter());
  term.forget_buffers();
  TOVRIN_TRY_STATUS(live_area_clear_in_place(term));
  return edited;
}

MessageEdit message_edit_with(std::string_view text, const std::function<Status(const std::filesystem::path&)>& edit) {
  MessageEdit out;
  Result<std::filesystem::path> path = message_file_write(text);
  if (!path) {
    out.notice = "the editor didn't open: " + path.error().text();
    return out;
  }
  const Status edited = edit(*path);
  // Only text comes back into the typing area: a file the editor left in
  // another encoding, or that can't be read, changes nothing.
  if (Result<std::string> back = files::read_file_nofollow(*path, kMessageReadCap); back && is_valid_utf8(*back))
    out.text = std::move(*back);
  ::unlink(path->c_str());
  if (!edited) {
    out.text.reset();
    out.notice = "the editor didn't open: " + edited.error().text();
  }
  return out;
}

MessageEdit message_edit_in_editor(InlineTerminal& term, std::string_view text) {
  return message_edit_with(text, [&](const std::filesystem::path& p) { return editor_edit_text(term, p); });
}

bool clipboard_copy(std::string_view text) {
  static const OpenerCommand kPrograms[] = {
      {"pbcopy", {}, {}}, {"wl-copy", {}, {}}, {"xclip", {"-selection", "clipboard"}, {}}};
  for (const OpenerCommand& c : kPrograms)
    if (run_quietly(c, kClipboardLimit, true, text)) return true;
  return false;
}

std::function<ClipboardPicture()> clipboard_picture_reader() {
  if (env_non_empty("WAYLAND_DISPLAY")) {
    if (std::optional<std::string> program = program_on_path("wl-paste"))
      return [path = *program] {
        return clipboard_picture_read({path, {"--list-types"}, {}}, {path, {"--no-newline", "--type"}, {}},
                                      "Nothing is copied");
      };
  }
  if (env_non_empty("DISPLAY")) {
    if (std::optional<std::string> program = program_on_path("xclip"))
      return [path = *program] {
        return clipboard_picture_read({path, {"-selection", "clipboard", "-t", "TARGETS", "-o"}, {}},
                                      {path, {"-selection", "clipboard", "-o", "-t"}, {}}, "not available");
      };
  }
  return {};
}

bool url_is_openable(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return false;
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 3);
  // A browser reads a backslash in a web address as a slash: the host it goes
  // to ends there, whatever follows (an "@" after it included).
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (const std::size_t port = host.find(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return http_host_is_loopback(host);
  return false;
}

bool open_url_thread(std::string_view address) {
  if (!url_is_openable(address)) return false;
  try {
    std::thread([copy = std::string(address)] { (void)browser_open(copy); }).detach();
  } catch (const std::system_error&) {
    // No thread can be had: the program stops, giving the terminal back first.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return true;
}

bool is_web_address(std::string_view text) {
  const std::string lower = ascii_lower(trim_white_space(text));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

namespace {

// The text in PowerShell's single quotes.
std::string powershell_quoted(std::string_view text) {
  std::string out = "'";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    const std::string_view piece = text.substr(start, pos - start);
    out += piece;
    // PowerShell ends a single-quoted string at any of these; written twice, each stays one.
    if (c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B') out += piece;
  }
  out += "'";
  return out;
}

}  // namespace

std::vector<OpenerCommand> browser_open_commands(std::string_view address, bool wsl, std::string_view powershell) {
  std::vector<OpenerCommand> out;
  const std::string a(address);
  if (wsl) {
    bool plain = true;
    std::size_t pos = 0;
    while (pos < address.size()) {
      const char32_t c = decode_utf8_at(address, pos);
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"') plain = false;
    }
    if (plain)
      out.push_back({std::string(powershell),
                     {"-NoProfile", "-NonInteractive", "-Command", "Start-Process -FilePath " + powershell_quoted(address)},
                     {}});
    out.push_back({"wslview", {a}, {}});
  }
  out.push_back({"xdg-open", {a}, {}});
  return out;
}

bool browser_open(std::string_view address) {
  if (!is_web_address(address)) return false;
  const bool wsl = wsl_facts().has_value();
  const std::vector<OpenerCommand> commands =
      browser_open_commands(address, wsl, wsl ? powershell_program() : std::string());
  for (const OpenerCommand& c : commands)
    if (run_quietly(c, kOpenerLimit, false)) return true;
  return false;
}

std::filesystem::path session_rules_file_names(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / "AGENTS.md", ec)) return folder / "AGENTS.md";
  if (std::filesystem::exists(folder / "TOVRIN.md", ec)) return folder / "TOVRIN.md";
  return folder / "AGENTS.md";
}

}  // namespace tovrin::tui
