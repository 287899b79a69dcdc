// `tovrin history` and `tovrin forget`.
#include "cli/app/history/history_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/code/record_sealing.hpp"
#include "cli/app/history/forget.hpp"
#include "cli/app/history/task_markdown.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app {
namespace {

using json::Json;

constexpr std::size_t kHistoryTitleChars = 60;

std::string history_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The first line of a text, without a carriage return before its line feed;
// a text with no line feed is its own first line, whatever it ends with.
std::string first_line_of(std::string_view text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string history_title(const HistoryItem& item) {
  std::string title = item.name ? *item.name : first_line_of(item.first);
  std::size_t chars = 0;
  for (unsigned char b : title) chars += (b & 0xC0) != 0x80;
  if (chars > kHistoryTitleChars) title = first_chars(title, kHistoryTitleChars - 1) + "\u2026";
  return title;
}

std::string history_when(std::uint64_t at_ms) { return format_month_day(at_ms) + " " + format_clock_time(at_ms); }

// A conversation's answer notes: who answered, what it cost, its entry, why it broke off.
std::string answer_notes(const Json& r) {
  std::vector<std::string> notes;
  if (const std::string* species = json::string_at(r, "species")) notes.push_back("a " + *species + " answered");
  if (auto cost = agent::json_count(json::member_at(r, "cost"))) notes.push_back(credits_words(*cost));
  if (auto entry = agent::json_count(json::member_at(r, "entry")); entry && *entry)
    notes.push_back("entry " + digits_with_commas(*entry));
  if (const std::string* failure = json::string_at(r, "failure")) notes.push_back("didn't finish: " + *failure);
  if (notes.empty()) return {};
  std::string joined;
  for (const std::string& n : notes) joined += (joined.empty() ? "" : " \u00b7 ") + n;
  return "*" + joined + "*\n\n";
}

std::string conversation_markdown(const HistoryItem& item, const std::vector<Json>& records) {
  std::string out =
      fmt::format("# {}\n\n- {}, {}\n\n", first_line_of(item.first), history_when(item.at_ms), item.place);
  for (const Json& r : records) {
    const std::string* kind = r.is_object() ? json::string_at(r, "record") : nullptr;
    if (!kind) continue;
    if (*kind == "question") {
      const std::string* text = json::string_at(r, "text");
      out += fmt::format("## You\n\n{}\n\n", text ? *text : std::string());
    } else if (*kind == "answer") {
      const std::string* text = json::string_at(r, "text");
      const std::string_view trimmed = text ? trim_white_space(*text) : std::string_view();
      if (!trimmed.empty()) out += fmt::format("{}\n\n", trimmed);
      out += answer_notes(r);
    }
  }
  return out;
}

// What goes to a terminal loses the controls model-written text may hold; a
// pipe gets the text exactly.
std::string for_standard_output(std::string text) {
  return ::isatty(STDOUT_FILENO) == 1 ? outside_text(text) : text;
}

Status history_show(const std::filesystem::path& home, std::optional<std::uint64_t> n, bool json) {
  history_seal_key(home);
  const std::vector<HistoryItem> items = history_list(home);
  if (n) {
    if (*n == 0 || *n > items.size()) return fail(fmt::format("there's no {} in tovrin history", *n));
    std::string markdown = TOVRIN_TRY(history_entry_markdown(items[*n - 1]));
    write_stdout(json ? history_dump(Json{{"markdown", markdown}}) + "\n" : for_standard_output(std::move(markdown)));
    return {};
  }
  if (json) {
    write_stdout(history_dump(history_list_json(items)) + "\n");
    return {};
  }
  if (items.empty()) {
    write_stdout(load_settings(home).no_history
                    ? "(-_-)  history is off: tovrin config set history on keeps your conversations\n"
                    : "(-_-)  nothing kept yet: your conversations and tovrin code's tasks are kept here as they "
                      "happen, sealed\n");
    return {};
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += history_line_text(items[i], i + 1);
  write_stdout(for_standard_output(std::move(out)) +
              "\nKept on this computer only, sealed with a key in a file only you can read. tovrin history N shows "
              "one;\ntovrin chat --continue N goes on with a conversation; tovrin forget deletes them all.\ntovrin "
              "history --receipts lists your receipts from the public network, checked here.\n");
  return {};
}

Status forget_run(const std::filesystem::path& home, bool yes, bool json) {
  if (!yes) {
    const ForgetCounts c = forget_counts(home);
    write_stderr(fmt::format("(-_-)  this deletes every conversation ({}), tovrin code task ({}) and receipt ({}) kept "
                            "here, tovrin code's checkpoints and its index of your code, and the key that sealed "
                            "them. Your rules files, permissions and memories stay.\n",
                            c.conversations, c.tasks, c.receipts));
    const std::string answer =
        TOVRIN_TRY(ask_line_if_terminal("type forget to go on: ", "tovrin forget --yes deletes without asking"));
    if (answer != "forget") return fail("nothing was deleted");
  }
  const ForgetCounts gone = TOVRIN_TRY(forget_all(home));
  if (json) {
    write_stdout(history_dump(Json{{"conversations", gone.conversations}, {"receipts", gone.receipts},
                                  {"tasks", gone.tasks}}) + "\n");
  } else {
    write_stdout(fmt::format("(-_-)  forgotten: {} conversations, {} tovrin code tasks and {} receipts, and the key "
                            "that sealed them\n",
                            gone.conversations, gone.tasks, gone.receipts));
  }
  return {};
}

}  // namespace

std::string history_line_text(const HistoryItem& item, std::uint64_t n) {
  const std::string count = item.is_task ? (item.count == 1 ? "1 step" : fmt::format("{} steps", item.count))
                                         : (item.count == 1 ? "1 question" : fmt::format("{} questions", item.count));
  const std::string cost = item.spent == 0 ? "free" : credits_words(item.spent);
  return fmt::format("{:>3}  {}  {} \u00b7 {} \u00b7 {}\n     {}\n", n, history_when(item.at_ms), item.place, count,
                     cost, history_title(item));
}

Json history_item_json(const HistoryItem& item, std::uint64_t n) {
  return Json{{"at_ms", item.at_ms},
              {"count", item.count},
              {"first", item.first},
              {"kind", item.is_task ? "task" : "conversation"},
              {"n", n},
              {"name", item.name ? Json(*item.name) : Json(nullptr)},
              {"place", item.place},
              {"spent", item.spent}};
}

Json history_list_json(const std::vector<HistoryItem>& items) {
  Json list = Json::array();
  for (std::size_t i = 0; i < items.size(); ++i) list.push_back(history_item_json(items[i], i + 1));
  return list;
}

Result<std::string> history_entry_markdown(const HistoryItem& item) {
  const auto sealing = record_line_sealing();
  auto records = agent::read_file_lines(item.path, sealing.get());
  if (!records) return std::unexpected(std::move(records).error());
  return item.is_task ? task_markdown_export(*records) : conversation_markdown(item, *records);
}

Task<Status> history_command_run(std::filesystem::path home, std::optional<std::uint64_t> n, bool json) {
  co_return co_await run_blocking([&] { return history_show(home, n, json); });
}

Task<Status> forget_command_run(std::filesystem::path home, bool yes, bool json) {
  co_return co_await run_blocking([&] { return forget_run(home, yes, json); });
}

}  // namespace tovrin::app
