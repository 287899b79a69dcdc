// Small pure pieces beside the file tools.
#include "cli/agent/tools/rows.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

std::string text_at(const Json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t count_at(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

std::optional<std::string> context_command_words(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  auto what = r.find("what");
  if (what == r.end() || !what->is_string()) return std::nullopt;
  const std::string& w = what->get_ref<const std::string&>();
  std::string path = text_at(r, "path"), label = text_at(r, "label");
  if (w == "pin") return "pinned " + path;
  if (w == "unpin") return "unpinned " + path;
  if (w == "add") return "added " + path + " to the next message";
  if (w == "remove") return "took " + path + " out of the next message";
  if (w == "map") {
    auto on = r.find("on");
    return on != r.end() && on->is_boolean() && on->get<bool>() ? "turned the map on" : "turned the map off";
  }
  if (w == "drop") return fmt::format("dropped step {}'s result, {}", count_at(r, "step"), label);
  if (w == "back") return fmt::format("put back step {}'s result, {}", count_at(r, "step"), label);
  return std::nullopt;
}

void helper_notes_into_tree(TaskTreeTotals& tree, const std::vector<HelperJob>& jobs) {
  // Totals read from record files stop at the largest value rather than wrap.
  auto add = [](std::uint64_t& total, std::uint64_t more) {
    total = more > UINT64_MAX - total ? UINT64_MAX : total + more;
  };
  for (const auto& job : jobs) {
    add(tree.micro_credits, job.micro_credits);
    add(tree.read, job.read);
    add(tree.written, job.written);
    for (const auto& n : job.notes) {
      std::string at = n.step ? fmt::format(" at its step {}", *n.step) : std::string();
      tree.notes.push_back({fmt::format("helper {}{}: {}", job.number, at, n.text), job.task_step});
    }
  }
  tree.helpers = jobs;
}

std::string hook_line(const HookEntry& h, std::string_view whose) {
  std::string matcher;
  if (h.matcher) {
    std::string_view t = trim_white_space(*h.matcher);
    if (!t.empty() && t != "*") matcher = " (" + *h.matcher + ")";
  }
  return fmt::format("{}{}: {}, {}", h.event, matcher, h.command, whose);
}

std::string hook_line(const HookEntry& h) { return hook_line(h, h.yours ? "yours" : "the project's"); }

std::string whose_word(const std::optional<std::string>& plugin, bool yours) {
  if (plugin) return "the plugin " + *plugin + "'s";
  return yours ? "yours" : "this project's";
}

std::string whose_word(const std::optional<std::string>& source) {
  return source ? "this project's" : "tovrin code's own";
}

std::string prompt_argument_shown(std::string_view name, bool required) {
  std::string s(name);
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return required ? s : "[" + s + "]";
}

std::vector<Json> helper_request_messages(const std::vector<Json>& messages, std::size_t first_index,
                                          std::optional<std::size_t> keep_after, bool replay_thinking) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Json m = messages[i];
    if (m.is_object()) {
      for (const char* k : {"tovrin_part", "tovrin_step", "tovrin_label", "tovrin_pieces"}) m.erase(k);
      bool keep = keep_after && first_index + i > *keep_after && replay_thinking;
      if (!keep) m.erase("reasoning_content");
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mark> marks_from_json(const std::vector<Json>& values) {
  std::vector<Mark> out;
  for (const auto& v : values) {
    Mark m;
    if (v.is_object()) {
      m.text = text_at(v, "text");
      if (auto f = v.find("files"); f != v.end() && f->is_string()) m.files = f->get<std::string>();
      m.at = count_at(v, "at");
      m.yours = count_at(v, "yours");
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> json_string_entry(std::string_view key, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(key), value.get<std::string>()};
}

std::vector<std::string> tool_call_texts(const std::vector<Json>& calls) {
  std::vector<std::string> out;
  auto args_ptr = Json::json_pointer("/function/arguments");
  auto name_ptr = Json::json_pointer("/function/name");
  for (const auto& c : calls) {
    Json args;
    if (c.is_object() && c.contains(args_ptr)) {
      args = c.at(args_ptr);
      if (args.is_string())
        if (auto parsed = tovrin::json::parse_strict(args.get<std::string>(), tovrin::json::RepeatedKey::keep_last))
          args = std::move(*parsed);
    }
    std::string name = c.is_object() && c.contains(name_ptr) && c.at(name_ptr).is_string()
                           ? c.at(name_ptr).get<std::string>()
                           : std::string("a call");
    out.push_back(name + "\n" + tovrin::json::dump_pretty(args));
  }
  return out;
}

std::vector<std::string> strip_dot_slash(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string_view t = trim_white_space(p);
    while (t.starts_with("./")) t.remove_prefix(2);
    out.emplace_back(t);
  }
  return out;
}

bool line_has_content(std::string_view line) {
  std::string_view t = trim_white_space(line);
  if (t.empty()) return false;
  if (char_count(t) <= 2) return true;
  static constexpr std::string_view decoration = "-=_*~#.+";
  for (unsigned char c : t)
    if (c >= 0x80 || decoration.find(static_cast<char>(c)) == std::string_view::npos) return true;
  return false;
}

bool picture_fits_request(PictureBudget& budget, std::vector<std::string>& person_notes, std::string& message_text,
                          std::string_view name, std::string_view media_type, std::uint64_t bytes) {
  std::uint64_t size = media_type.size() + 4 * ((bytes + 2) / 3) + 13;
  if (size <= budget.left) {
    budget.left -= size;
    return true;
  }
  person_notes.push_back(fmt::format(
      "{} wasn't attached: one message's pictures must fit in one request, about 3 MB; send it with a message of its own",
      name));
  message_text += fmt::format(
      "\n\n(The person attached a picture, {}, and it wasn't sent: the message's pictures filled the request.)", name);
  return false;
}

}  // namespace tovrin::tools
