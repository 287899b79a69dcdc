// The Markdown export of a task's record lines.
#include "cli/app/history/task_markdown.hpp"

#include <fmt/format.h>

#include <map>

#include "base/text.hpp"
#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app {
namespace {

using json::Json;

std::string md_text(const Json& record, const char* key) {
  const std::string* text = json::string_at(record, key);
  return text ? *text : std::string();
}

std::optional<std::uint64_t> md_unsigned(const Json* value) { return agent::json_count(value); }

std::string md_value(const Json& record, const char* key) {
  const Json* value = json::member_at(record, key);
  return value ? value->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
}

std::string md_credits(std::uint64_t micros) { return fmt::format("{}.{:06}", micros / 1000000, micros % 1000000); }

// The phrase that says where a model answered after a switch.
std::string md_switch_place(std::string_view key) {
  if (key == "Dozovo") return "in the public network";
  if (!tui::place_label_is_valid(key)) return "in " + tui::place_label_words(key);
  return tui::place_where_words(key);
}

// The person's words of a "msg" record: the first "yours" piece when it fits
// the content on character boundaries, else the content's first paragraph.
std::string md_person_words(const Json& message) {
  const std::string content = md_text(message, "content");
  if (const Json* pieces = json::member_at(message, "tovrin_pieces"); pieces && pieces->is_array()) {
    for (const Json& piece : *pieces) {
      if (!piece.is_object() || md_text(piece, "kind") != "yours") continue;
      auto at = md_unsigned(json::member_at(piece, "at"));
      auto bytes = md_unsigned(json::member_at(piece, "bytes"));
      const auto boundary = [&](std::uint64_t i) {
        return i == content.size() || (static_cast<unsigned char>(content[i]) & 0xC0) != 0x80;
      };
      if (at && bytes && *at <= content.size() && *bytes <= content.size() - *at && boundary(*at) &&
          boundary(*at + *bytes))
        return content.substr(*at, *bytes);
      break;
    }
  }
  const std::size_t blank = content.find("\n\n");
  return blank == std::string::npos ? content : content.substr(0, blank);
}

std::string md_rewind(const Json& r) {
  const std::uint64_t to = md_unsigned(json::member_at(r, "to")).value_or(1);
  const auto again = md_unsigned(json::member_at(r, "again"));
  std::string words = again == 1u   ? fmt::format("Tried your message {} again", to)
                      : again == 2u ? fmt::format("Two attempts at your message {}", to)
                                    : fmt::format("Went back to before your message {}", to);
  return fmt::format("\n*{}: the attempt before stays in the task's record, files and all.*\n\n", words);
}

std::string md_pictures(const Json& r) {
  const std::uint64_t count = md_unsigned(json::member_at(r, "count")).value_or(0);
  const std::uint64_t tokens = md_unsigned(json::member_at(r, "tokens")).value_or(0);
  std::string phrase;
  if (md_text(r, "by") == "read")
    phrase = count == 1 ? "A picture read opened went" : fmt::format("{} pictures read opened went", count);
  else
    phrase = count == 1 ? "A picture went with it" : fmt::format("{} pictures went with it", count);
  return fmt::format("*{}, about {} tokens.*\n\n", phrase, tokens);
}

std::string md_reply(const Json& r) {
  const std::uint64_t step = md_unsigned(json::member_at(r, "step")).value_or(0);
  std::uint64_t cost = 0;
  std::string entry;
  if (const Json* c = json::member_at(r, "cost"); c && c->is_object()) {
    cost = md_unsigned(json::member_at(*c, "micro_credits")).value_or(0);
    if (auto e = md_unsigned(json::member_at(*c, "entry"))) entry = fmt::format(", entry {}", *e);
  }
  std::string out = fmt::format("**Step {}** ({} credits{})\n\n", step, md_credits(cost), entry);
  const std::string said = md_text(r, "text");
  const std::string_view text = trim_white_space(said);
  if (!text.empty()) out += fmt::format("{}\n\n", text);
  return out;
}

}  // namespace

std::string task_markdown_export(const std::vector<Json>& records) {
  const auto kind_of = [](const Json& r) { return r.is_object() ? md_text(r, "record") : std::string(); };
  std::string title = "A tovrin code task";
  for (const Json& r : records)
    if (kind_of(r) == "message") {
      if (const std::string* text = json::string_at(r, "text")) title = *text;
      break;
    }
  std::string out = fmt::format("# {}\n\n", title);
  for (const Json& r : records)
    if (kind_of(r) == "task") {
      out += fmt::format("- Folder: `{}`\n- Model: `{}`\n- Mode at the start: {}\n", md_text(r, "folder"),
                         md_text(r, "model"), md_text(r, "mode"));
      break;
    }
  out += fmt::format("- Credits: {}\n\n", md_credits(agent::attempts_sum_side_costs(records)));
  std::map<std::string, std::string> tools;
  for (const Json& r : records) {
    const std::string kind = kind_of(r);
    if (kind == "msg") {
      // A "message" that is missing or no object holds no content: the
      // person's words are then the empty text, and the heading still shows.
      const Json* yours = json::member_at(r, "yours");
      const Json* message = json::member_at(r, "message");
      if (yours && yours->is_boolean() && yours->get<bool>())
        out += fmt::format("## You\n\n{}\n\n",
                           message && message->is_object() ? md_person_words(*message) : std::string());
    } else if (kind == "reply") {
      out += md_reply(r);
    } else if (kind == "tests") {
      out += fmt::format("- the tests, `{}`: exit {}\n", md_text(r, "command"), md_value(r, "code"));
    } else if (kind == "tool_call") {
      tools[md_text(r, "id")] = md_text(r, "tool");
    } else if (kind == "tool_result") {
      auto tool = tools.find(md_text(r, "id"));
      const Json* ok = json::member_at(r, "ok");
      const bool failed = ok && ok->is_boolean() && !ok->get<bool>();
      out += fmt::format("- `{}`: {}{}\n", tool == tools.end() ? std::string("tool") : tool->second,
                         md_text(r, "summary"), failed ? " (didn't work)" : "");
    } else if (kind == "switch") {
      out += fmt::format("\n*From here `{}` answered, {}.*\n\n", md_text(r, "model"),
                         md_switch_place(md_text(r, "place")));
    } else if (kind == "rewind") {
      out += md_rewind(r);
    } else if (kind == "forked") {
      out += fmt::format("\n*Forked from \u201c{}\u201d: it starts with that task's conversation.*\n\n",
                         md_text(r, "name"));
    } else if (kind == "summary") {
      out += "\n*The older steps were summarised, to fit the context.*\n\n";
    } else if (kind == "attempt") {
      out += fmt::format("\n*Back to attempt {}, with its files.*\n\n", md_value(r, "to"));
    } else if (kind == "pictures") {
      out += md_pictures(r);
    } else if (kind == "task_done") {
      out += fmt::format("\n*Ended: {}, {} steps.*\n\n", md_text(r, "outcome"), md_value(r, "steps"));
    }
  }
  return out;
}

}  // namespace tovrin::app
