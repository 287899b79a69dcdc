// The feedback report.
#include "cli/session/feedback.hpp"
#include "cli/tui/draw/place_words.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/home_path.hpp"
#include "base/text.hpp"
#include "cli/session/live_words.hpp"
#include "cli/session/page_facts.hpp"
#include "cli/session/session_pages.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;

// Where the report asks to be sent, when the person chooses to.
#ifndef TOVRIN_FEEDBACK_ADDRESS
#define TOVRIN_FEEDBACK_ADDRESS "feedback@tovrin.dev"
#endif
constexpr std::string_view kFeedbackAddress = TOVRIN_FEEDBACK_ADDRESS;
constexpr std::size_t kFeedbackSteps = 12;
constexpr int kFeedbackNames = 20;

// "15 Dec 09:05": the local day, month, hour and minute, in the zone every
// other local time of the program uses.
std::string feedback_stamp(std::time_t now) {
  const std::uint64_t ms = now > 0 ? static_cast<std::uint64_t>(now) * 1000 : 0;
  return format_month_day(ms) + " " + format_clock_time(ms);
}

// Makes `folder` and every missing folder above it, each new one 0700; an
// existing one keeps its mode. Gives 0, or the errno of the folder that
// couldn't be made (EEXIST when something else holds that name).
int feedback_make_folders(const fs::path& folder) {
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno;
  }
  std::error_code ec;
  return fs::is_directory(folder, ec) ? 0 : EEXIST;
}

}  // namespace

std::string feedback_place_kind(std::string_view label) {
  const std::optional<PlaceLabel> place = place_parse_label(label);
  if (!place) return "a place tovrin doesn't name";
  switch (place->kind) {
    case PlaceLabel::Kind::ThisComputer: return "this computer";
    case PlaceLabel::Kind::Public: return "the public network";
    case PlaceLabel::Kind::Server: return "your server";
    case PlaceLabel::Kind::Provider: return "a provider, under your key";
    case PlaceLabel::Kind::Group: return "a private group";
  }
  return "a place tovrin doesn't name";
}

std::vector<std::string> feedback_report_lines(const SessionState& state, std::string_view words, std::string_view stamp) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("tovrin feedback, written {} on this computer", stamp));
  lines.push_back(fmt::format(
      "Nothing in it was sent. Read it; if you'd like tovrin to have it, send it yourself to {}.", kFeedbackAddress));
  lines.push_back("It holds only what's below: no file's name or contents, and no command.");
  lines.emplace_back();
  lines.push_back(fmt::format("tovrin {}", state.program_version.empty() ? std::string("0.1.0") : state.program_version));
  lines.push_back(fmt::format("where the task runs: {}", feedback_place_kind(state.place_label)));
  const std::vector<json::Json> records = session_task_records(state);
  std::vector<json::Json> replies;
  std::optional<std::string> outcome;
  for (const json::Json& r : records) {
    const auto kind = r.find("record");
    if (kind == r.end() || !kind->is_string()) continue;
    if (*kind == "reply") replies.push_back(r);
    if (*kind == "task_done") {
      const auto o = r.find("outcome");
      outcome = o != r.end() && o->is_string() ? std::optional(o->get<std::string>()) : std::nullopt;
    }
  }
  std::vector<std::string> steps = reply_step_words(replies);
  if (steps.empty()) {
    lines.push_back("the last steps: none yet");
  } else {
    lines.push_back("the last steps, oldest first:");
    const std::size_t from = steps.size() > kFeedbackSteps ? steps.size() - kFeedbackSteps : 0;
    for (std::size_t i = from; i < steps.size(); ++i) lines.push_back(std::move(steps[i]));
  }
  if (outcome) lines.push_back(fmt::format("your last message ended: {}", *outcome));
  lines.emplace_back();
  lines.push_back("your words:");
  std::size_t at = 0;
  while (at <= words.size()) {
    const std::size_t end = std::min(words.find('\n', at), words.size());
    lines.emplace_back(words.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::variant<std::pair<fs::path, std::vector<std::string>>, std::string> feedback_report_write(
    const SessionState& state, std::string_view words, std::time_t now) {
  if (!state.home_folder) return std::string("tovrin code was started without a tovrin home to write the report in");
  const std::uint64_t seconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  std::vector<std::string> lines = feedback_report_lines(state, words, feedback_stamp(now));
  std::string body;
  for (const std::string& l : lines) body += l + "\n";
  const fs::path folder = fs::path(*state.home_folder) / "feedback";
  std::string last_error;
  for (int n = 1; n <= kFeedbackNames; ++n) {
    const fs::path path =
        folder / (n == 1 ? fmt::format("feedback-{}.txt", seconds) : fmt::format("feedback-{}-{}.txt", seconds, n));
    if (const int made = feedback_make_folders(folder); made != 0) {
      if (made != EEXIST) return fmt::format("the report wasn't written: {}", std::strerror(made));
      last_error = std::strerror(made);
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        last_error = std::strerror(errno);
        continue;
      }
      return fmt::format("the report wasn't written: {}", std::strerror(errno));
    }
    std::string_view left = body;
    while (!left.empty()) {
      const ssize_t wrote = ::write(fd, left.data(), left.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        return fmt::format("the report wasn't written: {}", error);
      }
      left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fsync(fd) != 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      return fmt::format("the report wasn't written: {}", error);
    }
    if (::close(fd) != 0) return fmt::format("the report wasn't written: {}", std::strerror(errno));
    return std::pair{path, std::move(lines)};
  }
  return fmt::format("the report wasn't written: {}", last_error);
}

void feedback_command_run(SessionState& state, std::string_view words) {
  words = trim_white_space(words);
  if (words.empty()) {
    session_notice(state, "/feedback WORDS writes a report with your words, to read and send yourself; nothing is sent");
    return;
  }
  auto written = feedback_report_write(state, words, std::time(nullptr));
  if (auto* failure = std::get_if<std::string>(&written)) {
    session_notice(state, std::move(*failure), true);
    return;
  }
  auto& [path, lines] = std::get<0>(written);
  InfoSheet item;
  item.label = "FEEDBACK";
  item.text = fmt::format("written to {}; nothing was sent", path_with_tilde(path));
  for (std::string& l : lines) item.lines.emplace_back(std::move(l), true);
  session_push_item(state, std::move(item));
}

}  // namespace tovrin::tui::rozadu
