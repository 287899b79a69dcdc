// The status-line runner: the input it builds, the outcomes it reads, the
// cleaning of the command's output.
#include "cli/tui/live/status_line.hpp"

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/tui/draw/hidden_chars.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui {

namespace {

std::optional<std::string> git_head_branch(const std::filesystem::path& git_dir) {
  Result<std::string> head = files::read_file(git_dir / "HEAD", 4096);
  if (!head) return std::nullopt;
  const std::string_view text = trim_white_space(*head);
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (text.size() > kRef.size() && text.starts_with(kRef)) return std::string(text.substr(kRef.size()));
  return std::nullopt;
}

enum class CleanState { Text, Escape, Control, String, StringEscape };

std::size_t status_char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0xA0) return 0;
  return char_display_width(c);
}

}  // namespace

void ChildSlot::kill_group() {
  std::lock_guard<std::mutex> guard(lock);
  if (pid > 0) ::kill(-pid, SIGKILL);
}

std::string status_line_text_clean(std::string_view bytes, std::size_t columns) {
  std::u32string line;
  CleanState state = CleanState::Text;
  std::size_t pos = 0;
  bool done = false;
  while (pos < bytes.size() && !done) {
    const char32_t c = decode_utf8_at(bytes, pos);
    // One character of the line's own text: kept, or the start of a sequence.
    const auto ordinary = [&](char32_t ch) {
      if (ch == U'\n' || ch == U'\r') done = true;
      else if (ch == U'\t') line.push_back(U' ');
      else if (ch == 0x1B) state = CleanState::Escape;
      else if (ch == 0x9B) state = CleanState::Control;
      else if (ch == 0x90 || ch == 0x98 || ch == 0x9D || ch == 0x9E || ch == 0x9F) state = CleanState::String;
      else if (ch >= 0x20 && !(ch >= 0x7F && ch <= 0x9F) && !hidden_char_class(ch)) line.push_back(ch);
    };
    switch (state) {
      case CleanState::Text:
        ordinary(c);
        break;
      case CleanState::Escape:
        if (c == U'[') state = CleanState::Control;
        else if (c == U'P' || c == U'X' || c == U']' || c == U'^' || c == U'_') state = CleanState::String;
        else if (c == U'\n' || c == U'\r') done = true;
        else state = CleanState::Text;
        break;
      case CleanState::Control:
        if (c >= 0x20 && c <= 0x3F) break;
        if (c >= 0x40 && c <= 0x7E) {
          state = CleanState::Text;
          break;
        }
        // Anything else ends the sequence and is an ordinary character of the
        // line: a C1 introducer there starts the next sequence.
        state = CleanState::Text;
        ordinary(c);
        break;
      case CleanState::String:
        if (c == 0x07 || c == 0x9C) state = CleanState::Text;
        else if (c == 0x1B) state = CleanState::StringEscape;
        else if (c == U'\n' || c == U'\r') done = true;
        break;
      case CleanState::StringEscape:
        if (c == U'\\') {
          state = CleanState::Text;
        } else if (c == U'\n' || c == U'\r') {
          done = true;
        } else if (c == U'[') {
          state = CleanState::Control;
        } else if (c == U'P' || c == U'X' || c == U']' || c == U'^' || c == U'_') {
          state = CleanState::String;
        } else {
          state = CleanState::Text;
        }
        break;
    }
  }
  std::size_t b = 0, e = line.size();
  while (b < e && is_white_space(line[b])) ++b;
  while (e > b && is_white_space(line[e - 1])) --e;
  std::size_t width = 0;
  for (std::size_t i = b; i < e; ++i) width += status_char_width(line[i]);
  std::string out;
  if (width <= columns) {
    for (std::size_t i = b; i < e; ++i) append_utf8(out, line[i]);
    return out;
  }
  std::size_t kept = 0;
  for (std::size_t i = b; i < e; ++i) {
    const std::size_t w = status_char_width(line[i]);
    if (kept + w + 1 > columns) break;
    kept += w;
    append_utf8(out, line[i]);
  }
  out += "\u2026";
  return out;
}

std::optional<std::string> git_branch_of_folder(const std::filesystem::path& folder) {
  std::filesystem::path d = folder;
  for (;;) {
    std::error_code ec;
    const std::filesystem::path dot_git = d / ".git";
    if (std::filesystem::is_directory(dot_git, ec)) return git_head_branch(dot_git);
    if (Result<std::string> text = files::read_file(dot_git, 64 * 1024)) {
      if (!text->starts_with("gitdir:")) return std::nullopt;
      const std::string rest(trim_white_space(std::string_view(*text).substr(7)));
      const std::filesystem::path git_dir = rest.starts_with("/") ? std::filesystem::path(rest) : d / rest;
      return git_head_branch(git_dir);
    }
    if (!d.has_parent_path() || d.parent_path() == d) return std::nullopt;
    d = d.parent_path();
  }
}

json::Json status_line_input(const LiveFacts& f, std::string_view launch_text) {
  using json::Json;
  Json j = Json::object();
  std::optional<std::string> branch;
  if (f.project_folder) branch = git_branch_of_folder(*f.project_folder);
  j["branch"] = branch ? Json(*branch) : Json(nullptr);
  j["context"] = Json{{"used_tokens", f.context_used}, {"window_tokens", f.context_window}};
  j["credits"] = Json{{"budget_micro_credits", f.budget_micro}, {"spent_micro_credits", f.spent_micro}};
  j["folder"] = f.project_folder ? Json(*f.project_folder) : Json(nullptr);
  static constexpr const char* kModes[] = {"plan", "ask", "go"};
  j["mode"] = kModes[static_cast<std::size_t>(f.mode)];
  j["model"] = f.model_name;
  j["place"] = agent::model_place_words(f.place_key);
  j["schema"] = 1;
  const std::optional<std::string> server = place_parse_your_server(f.place_key);
  j["server"] = server ? Json(*server) : Json(nullptr);
  if (f.task_id) j["task"] = Json{{"id", *f.task_id}, {"name", f.task_name ? Json(*f.task_name) : Json(nullptr)}};
  else j["task"] = nullptr;
  j["tovrin"] = std::string(launch_text);
  return j;
}

StatusLineRunner::StatusLineRunner(std::string command, std::string folder)
    : command_(std::move(command)), folder_(std::move(folder)), slot_(std::make_shared<ChildSlot>()) {}

StatusLineRunner::~StatusLineRunner() {
  if (slot_) slot_->kill_group();
}

StatusLineRunner status_line_state_new(std::string command, std::string folder) {
  return StatusLineRunner(std::move(command), std::move(folder));
}

std::pair<std::optional<std::string>, std::optional<std::string>> status_line_outcome(StatusLineRunner& r,
                                                                                      const RunOutcome& run,
                                                                                      std::uint16_t columns) {
  if (run.timed_out) {
    if (++r.timeouts_in_a_row_ >= 3) {
      r.disabled_ = true;
      const std::uint64_t ms = static_cast<std::uint64_t>(r.time_limit.count());
      const std::string seconds = ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{}", ms / 1000.0);
      return {std::nullopt,
              fmt::format("your status line ran past {} s {} times in a row, so it's off until tovrin code starts again",
                          seconds, 3)};
    }
    return {r.last_text_, std::nullopt};
  }
  r.timeouts_in_a_row_ = 0;
  if (run.exited && run.code == 0) {
    std::string text = status_line_text_clean(run.stdout_bytes, columns);
    if (text.empty()) return {std::nullopt, std::nullopt};
    return {std::move(text), std::nullopt};
  }
  if (r.failure_told_) return {std::nullopt, std::nullopt};
  r.failure_told_ = true;
  const std::string how = run.exited ? fmt::format("exit {}", run.code) : std::string("a signal");
  if (run.error_line.empty()) return {std::nullopt, fmt::format("your status line ended with {}", how)};
  return {std::nullopt, fmt::format("your status line ended with {}: {}", how, run.error_line)};
}

void status_line_thread(std::shared_ptr<StatusLinePending> pending, std::string command, std::string folder,
                        std::string input, std::chrono::milliseconds limit, std::shared_ptr<ChildSlot> slot) {
  RunOutcome run = shell_command_run(command, folder, input, limit, slot);
  std::lock_guard<std::mutex> guard(pending->lock);
  pending->outcome = std::move(run);
  pending->closed = true;
  pending->ready_cv.notify_all();
}

StatusLineRefresh status_line_refresh(StatusLineRunner& r, const LiveFacts& f, std::string_view launch_text,
                                      std::uint64_t now_ms, std::uint16_t columns) {
  StatusLineRefresh result;
  if (r.pending_) {
    std::optional<RunOutcome> got;
    bool closed = false;
    {
      std::lock_guard<std::mutex> guard(r.pending_->lock);
      got = std::move(r.pending_->outcome);
      r.pending_->outcome.reset();
      closed = r.pending_->closed;
    }
    if (got) {
      r.pending_.reset();
      auto [text, note] = status_line_outcome(r, *got, columns);
      result.changed = text != r.last_text_;
      r.last_text_ = std::move(text);
      result.note = std::move(note);
    } else if (closed) {
      r.pending_.reset();
    }
  }
  if (r.disabled_ || r.pending_) return result;
  if (r.last_started_ms_ && (now_ms > *r.last_started_ms_ ? now_ms - *r.last_started_ms_ : 0) < 1000) return result;
  r.last_started_ms_ = now_ms;
  std::string input = status_line_input(f, launch_text).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  if (r.last_input_ == input) return result;
  r.last_input_ = input;
  auto pending = std::make_shared<StatusLinePending>();
  try {
    std::thread(status_line_thread, pending, r.command_, r.folder_, std::move(input) + "\n", r.time_limit, r.slot_)
        .detach();
  } catch (const std::system_error&) {
    r.last_input_.reset();
    return result;  // no thread, no run in flight: the next second tries again
  }
  r.pending_ = std::move(pending);
  return result;
}

void StatusLineRunner::wait_for_run(std::chrono::milliseconds limit) {
  if (!pending_) return;
  std::unique_lock<std::mutex> guard(pending_->lock);
  pending_->ready_cv.wait_for(guard, limit, [&] { return pending_->closed; });
}

}  // namespace tovrin::tui
