// The watch page's live call previews.
#include "cli/app/code/watch_previews.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/export/export_html.hpp"
#include "cli/tui/watch/watch_versions.hpp"

namespace tovrin::app::code {

namespace {

namespace ex = tui::exporting;
using tui::highlight::CodeLanguage;

constexpr std::uint64_t kPreviewEveryMs = 100;
constexpr std::size_t kPreviewCarryBytes = 16;
constexpr std::size_t kPreviewLastLines = 24;
constexpr std::size_t kPreviewWindowLines = 64;

// The value a preview shows: the one being written once it has a line feed or
// is long, else the last one that ended.
std::optional<agent::ArrivingValue> preview_shown_value(const agent::ArrivingArgs& args) {
  if (args.current && (args.current->lines > 0 || args.current->chars > 1000)) return args.current;
  return args.last_ended;
}

// The value's last `most` lines (a line end at the very end starts no new line).
std::vector<std::string> preview_last_lines(const agent::ArrivingValue& value, std::size_t most) {
  std::string_view text = value.head ? std::string_view(*value.head) : std::string_view(value.tail);
  std::vector<std::string> lines;
  if (value.chars == 0 || text.empty()) return lines;
  lines = tui::watch::watch_lines_split(text);
  // A kept end that begins inside the value begins inside a line, too.
  if (!value.head && value.cut && lines.size() > 1) lines.erase(lines.begin());
  if (lines.size() > most) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(most));
  return lines;
}

std::string preview_join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The last `count` entries of coloured lines.
std::vector<std::string> preview_tail(std::vector<std::string> lines, std::size_t count) {
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(count));
  return lines;
}

}  // namespace

std::vector<std::string> arriving_last_lines(const agent::ArrivingArgs& call, std::size_t count) {
  const std::optional<agent::ArrivingValue> shown = preview_shown_value(call);
  return shown ? preview_last_lines(*shown, count) : std::vector<std::string>();
}

std::optional<std::string> call_arg_path(const agent::ArrivingArgs& args) {
  auto found = args.values.find("path");
  if (found == args.values.end() || !found->second.is_string()) return std::nullopt;
  const std::string path = found->second.get<std::string>();
  if (trim_white_space(path).empty()) return std::nullopt;
  return path;
}

bool call_arg_append(const agent::ArrivingArgs& args) {
  auto found = args.values.find("append");
  return found != args.values.end() && found->second.is_boolean() && found->second.get<bool>();
}

void WatchCallPreviews::watch_phase_enter(std::string name, std::uint64_t now_ms) {
  if (open_ && open_->first == name) return;
  watch_phase_close(now_ms);
  open_.emplace(std::move(name), now_ms);
}

void WatchCallPreviews::watch_phase_close(std::uint64_t now_ms) {
  if (!open_) return;
  auto [name, from] = std::move(*open_);
  open_.reset();
  nlohmann::json record{{"from", from}, {"to", std::max(now_ms, from)}, {"part", name}};
  // "call:N": the call's part, with its tool and path when the call is known.
  std::string_view digits = std::string_view(name);
  if (digits.starts_with("call:")) {
    digits.remove_prefix(5);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    bool number = !digits.empty();
    for (char c : digits) {
      const auto digit = std::uint64_t(c - '0');
      if (!number || c < '0' || c > '9' || n > (UINT64_MAX - digit) / 10) {
        number = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (number) {
      record["part"] = "call";
      if (n < calls_.size()) {
        const std::optional<std::string> path = call_arg_path(calls_[n].draft.args);
        record["path"] = path ? nlohmann::json(*path) : nlohmann::json();
        record["tool"] = calls_[n].draft.tool;
      }
    }
  }
  phases_.push_back(std::move(record));
}

std::optional<nlohmann::json> WatchCallPreviews::piece(std::string_view tool, std::string_view text,
                                                       std::uint32_t index, std::uint64_t now_ms) {
  watch_phase_enter("call:" + std::to_string(index), now_ms);
  if (calls_.size() < std::size_t(index) + 1) calls_.resize(std::size_t(index) + 1);
  Call& call = calls_[index];
  // A tag cut between two pieces is still seen; JSON may write "/" as "\/".
  std::string seen = call.carry + std::string(text);
  std::string unescaped;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == '\\' && i + 1 < seen.size() && seen[i + 1] == '/') continue;
    unescaped += seen[i];
  }
  if (auto language = ex::html_tail_language(unescaped)) call.language = language;
  if (seen.size() <= kPreviewCarryBytes) {
    call.carry = seen;
  } else {
    std::size_t from = seen.size() - kPreviewCarryBytes;
    while (from < seen.size() && (static_cast<unsigned char>(seen[from]) & 0xC0) == 0x80) ++from;
    call.carry = seen.substr(from);
  }
  if (call.draft.tool.empty()) call.draft.tool = std::string(tool);
  if (call.draft.args.name.empty()) call.draft.args.name = call.draft.tool;
  const bool fed_before = call.draft.args.pieces > 0;
  agent::arriving_args_feed(call.draft.args, text);
  call.draft.chars += text.size();
  const std::uint64_t since = now_ms > call.previewed_at ? now_ms - call.previewed_at : 0;
  if (fed_before && since < kPreviewEveryMs) return std::nullopt;
  call.previewed_at = now_ms;

  const std::optional<std::string> path = call_arg_path(call.draft.args);
  const std::optional<agent::ArrivingValue> shown = preview_shown_value(call.draft.args);
  const std::vector<std::string> last = arriving_last_lines(call.draft.args, kPreviewLastLines);
  const std::string window = preview_join(arriving_last_lines(call.draft.args, kPreviewWindowLines));
  const std::string lower = ascii_lower(window);
  std::optional<CodeLanguage> language = path ? ex::highlight_language_of(*path) : std::nullopt;
  if (!language && (lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos ||
                    lower.find("</div>") != std::string::npos))
    language = CodeLanguage::html;
  nlohmann::json last_html = nlohmann::json::array();
  if (!language) {
    for (const std::string& line : last) last_html.push_back(ex::code_html_escape(line));
  } else {
    CodeLanguage colour = *language;
    if (colour == CodeLanguage::html) {
      // Inside a script or style whose opening tag scrolled away, the lines are that language.
      colour = ex::html_tail_language(window).value_or(call.language.value_or(CodeLanguage::html));
      call.language = colour;
      if (lower.find("<script") != std::string::npos || lower.find("<style") != std::string::npos)
        colour = CodeLanguage::html;
    }
    for (std::string& line : preview_tail(ex::watch_page_highlight(window, colour), last.size()))
      last_html.push_back(std::move(line));
  }
  nlohmann::json lines = shown ? nlohmann::json(shown->shown_lines()) : nlohmann::json();
  return nlohmann::json{{"kind", "partial"},
                        {"part", "call"},
                        {"index", index},
                        {"tool", call.draft.tool},
                        {"doing", tui::rozadu::tool_call_progress_words(call.draft)},
                        {"path", path ? nlohmann::json(*path) : nlohmann::json()},
                        {"append", call_arg_append(call.draft.args)},
                        {"lines", std::move(lines)},
                        {"last", last},
                        {"lang", language ? nlohmann::json(std::string(tui::highlight::code_language_name(*language)))
                                          : nlohmann::json()},
                        {"last_html", std::move(last_html)}};
}

}  // namespace tovrin::app::code
