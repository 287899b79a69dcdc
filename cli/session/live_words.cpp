// The live line's words and the session's small shared words.
#include "cli/session/live_words.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/computer_kinds.hpp"
#include "base/text.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/tools/call_title.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/draw/text.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string live_joined_texts(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += between;
    out += item;
  }
  return out;
}

}  // namespace

std::string call_label(std::string_view tool, const json::Json& arguments) {
  if (tool == "run")
    if (auto stop = agent::stop_argument_text(arguments)) return "stop " + *stop;
  // The subjects the editor protocol shows for the same calls; the question and
  // the plan, and tools of no subject, have their live words alone.
  static constexpr std::string_view kTitled[] = {"run", "read", "search", "apply_patch", "mcp",
                                                 "fetch", "sprout", "edit", "write"};
  if (std::find(std::begin(kTitled), std::end(kTitled), tool) != std::end(kTitled))
    return tools::acp_tool_call_title(tool, arguments);
  return "";
}

std::string call_live_word(std::string_view tool, std::string_view label) {
  if (tool == "run") {
    if (label.starts_with("stop bg")) return "stopping " + std::string(label.substr(5));
    return fmt::format("running {}", label);
  }
  if (tool == "ask") return "asking you";
  if (tool == "mcp")
    return label.find("\u00b7") != std::string_view::npos ? fmt::format("calling {}", label)
                                                           : fmt::format("listing {}'s tools", label);
  if (tool == "read") return fmt::format("reading {}", label);
  if (tool == "edit" || tool == "apply_patch") return fmt::format("editing {}", label);
  if (tool == "plan") return "planning";
  if (tool == "write") return fmt::format("writing {}", label);
  if (tool == "fetch") return fmt::format("fetching {}", label);
  if (tool == "search") return fmt::format("searching for {}", label);
  if (tool == "sprout") return "waiting for its helpers";
  return fmt::format("using {}", tool);
}

std::optional<PlacePrivacy> place_privacy_for(std::string_view place_label, const std::optional<std::string>& reach) {
  if (!reach) return std::nullopt;
  if (place_label_provider(place_label)) return PlacePrivacy{*reach, std::nullopt};
  if (place_parse_your_server(place_label)) return PlacePrivacy{std::nullopt, *reach};
  return std::nullopt;
}

std::string place_privacy_words(std::string_view place_label, const std::optional<PlacePrivacy>& privacy) {
  const std::string words = place_label_words(place_label);
  if (const std::optional<std::string> id = place_label_provider(place_label))
    return fmt::format("{} \u00b7 {}", words,
                       privacy && privacy->provider
                           ? *privacy->provider
                           : sent_under_key_words(*id));
  if (place_parse_your_server(place_label))
    return fmt::format("{} \u00b7 {}", words,
                       privacy && privacy->server ? *privacy->server : std::string(kNoReachWords));
  return words;
}

std::string machine_words(const std::optional<std::string>& kind, std::string_view place_label,
                          const std::optional<PlacePrivacy>& privacy) {
  if (!kind) return place_privacy_words(place_label, privacy);
  return std::string(computer_kind_words(*kind));
}

std::string step_who_words(const std::optional<std::string>& kind, std::string_view place_label) {
  if (kind) return machine_words(kind, place_label, std::nullopt);
  const std::optional<PlaceLabel> place = place_parse_label(place_label);
  if (!place) return std::string(place_label);
  switch (place->kind) {
    case PlaceLabel::Kind::Server: return place->name;
    case PlaceLabel::Kind::Provider: return provider_display_name(place->name);
    default: return place_label_words(place_label);
  }
}

std::optional<std::pair<std::uint64_t, bool>> retry_delay_parse(std::string_view text) {
  static constexpr std::string_view kWords = "trying again in ";
  const std::size_t at = text.find(kWords);
  if (at == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> words = split_white_space(text.substr(at + kWords.size()));
  if (words.size() < 2) return std::nullopt;
  std::string_view number = words[0];
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  std::string_view unit = words[1];
  while (!unit.empty() && (unit.back() == ',' || unit.back() == '.' || unit.back() == ')' || unit.back() == ';'))
    unit.remove_suffix(1);
  std::uint64_t ms = 0;
  if (unit == "s") ms = value > UINT64_MAX / 1000 ? UINT64_MAX : value * 1000;
  else if (unit == "ms") ms = value;
  else return std::nullopt;
  const std::string before = ascii_lower(text.substr(0, at));
  bool limited = false;
  for (std::string_view w : {"429", "rate-limited", "rate limit", "rate-limit", "too many requests"})
    if (before.find(w) != std::string::npos) limited = true;
  return std::pair{ms, limited};
}

std::optional<std::string> note_retry_key(std::string_view text) {
  const std::size_t at = text.find("trying again in ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, at));
}

CallDraft call_draft_of(std::string tool, std::string_view arguments) {
  CallDraft draft;
  draft.tool = std::move(tool);
  draft.args.name = draft.tool;
  agent::arriving_args_feed(draft.args, arguments);
  draft.chars = arguments.size();
  return draft;
}

json::Json tool_call_arguments_object(const CallDraft& draft) {
  json::Json args = agent::arriving_object(draft.args);
  return args.is_object() ? args : json::Json::object();
}

std::string tool_call_progress_words(const CallDraft& draft) {
  if (draft.tool.empty()) return "writing a tool call";
  const json::Json args = tool_call_arguments_object(draft);
  const std::string label = call_label(draft.tool, args);
  const bool known = !label.empty() && label != "\u201c\u201d";
  std::string words;
  if (draft.tool == "write") {
    const bool append = args.contains("append") && args["append"].is_boolean() && args["append"].get<bool>();
    words = append && known ? "adding to " + label : known ? call_live_word(draft.tool, label) : "writing a file";
  } else if (known) {
    words = call_live_word(draft.tool, label);
  } else if (draft.tool == "edit" || draft.tool == "apply_patch") {
    words = "editing a file";
  } else {
    words = "calling " + draft.tool;
  }
  std::optional<agent::ArrivingValue> counted;
  for (const char* key : {"content", "new", "input"})
    if ((counted = agent::arriving_value(draft.args, key))) break;
  if (counted) {
    const std::uint64_t n = counted->shown_lines();
    words += fmt::format(" \u00b7 {} {}", digits_with_commas(n), n == 1 ? "line" : "lines");
  }
  return words;
}

std::string mcp_activity_line(std::string_view server, std::uint64_t listed,
                              const std::vector<std::pair<std::string, std::uint64_t>>& calls) {
  std::vector<std::string> parts;
  if (listed == 1) parts.push_back("its tools listed");
  else if (listed > 1) parts.push_back(fmt::format("its tools listed {} times", listed));
  std::uint64_t total = 0;
  std::vector<std::string> tools;
  for (const auto& [name, count] : calls) {
    total += count;
    tools.push_back(fmt::format("{} {}", name, count));
  }
  if (total > 0)
    parts.push_back(fmt::format("{}: {}", total == 1 ? std::string("1 call") : fmt::format("{} calls", total),
                                live_joined_texts(tools, ", ")));
  return fmt::format("{} \u00b7 {}", server, live_joined_texts(parts, ", then "));
}

std::optional<std::pair<std::string, std::string>> mcp_prompt_command_parse(std::string_view text) {
  if (text.size() <= 5 || !text.starts_with("/mcp__")) return std::nullopt;
  const std::string_view rest = text.substr(6);
  const std::size_t cut = rest.find("__");
  if (cut == std::string_view::npos || cut == 0 || cut + 2 >= rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 2))};
}

std::vector<std::string> reply_step_words(const std::vector<json::Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    const std::string* kind = r.is_object() ? json::string_at(r, "record") : nullptr;
    if (kind == nullptr || *kind != "reply") continue;
    std::vector<std::string> said;
    if (r.contains("calls") && r["calls"].is_array())
      for (const auto& c : r["calls"]) {
        // A damaged record's call may hold a name that isn't text: it says nothing.
        const std::string* held = c.is_object() ? json::string_at(c, "name") : nullptr;
        if (held == nullptr || held->empty()) continue;
        const std::string& name = *held;
        said.push_back(name == "sprout" ? "a helper" : name == "mcp" ? "an MCP tool" : name);
      }
    if (r.contains("text") && r["text"].is_string() && !trim_white_space(r["text"].get<std::string>()).empty())
      said.push_back("an answer");
    std::int64_t step = r.contains("step") && r["step"].is_number_integer() ? std::max<std::int64_t>(r["step"].get<std::int64_t>(), 0) : 0;
    out.push_back(fmt::format("step {}: {}", step, said.empty() ? std::string("nothing readable") : live_joined_texts(said, ", ")));
  }
  return out;
}

std::vector<ToolResultEntry> tool_result_entries(const std::vector<json::Json>& messages,
                                                 const std::vector<KnownCall>& known, std::uint32_t step) {
  auto text_of = [](const json::Json& m, const char* key) {
    return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
  };
  std::vector<ToolResultEntry> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json::Json& m = messages[i];
    if (!m.is_object() || text_of(m, "role") != "tool") continue;
    ToolResultEntry e{i, text_of(m, "name"), text_of(m, "tool_call_id"), {}, 0, std::nullopt};
    const auto call = std::find_if(known.begin(), known.end(), [&](const KnownCall& k) { return k.id == e.call_id; });
    if (call != known.end()) {
      e.text = call->text;
      e.step = call->step;
      e.flag = call->flag;
    } else {
      const std::string content = text_of(m, "content");
      e.text = content.substr(0, content.find('\n'));
      if (e.text.ends_with('\r')) e.text.pop_back();
      e.step = step > 0 ? step - 1 : 0;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::pair<LedgerEntryRow, std::uint64_t>> ledger_entries_with_holds(
    const std::vector<LedgerEntryRow>& entries, const std::set<std::string>& settled,
    const std::map<std::string, std::uint64_t>& held) {
  std::vector<std::pair<LedgerEntryRow, std::uint64_t>> out;
  for (const LedgerEntryRow& e : entries) {
    if (e.kind == "hold" && e.hold && settled.contains(*e.hold)) continue;
    std::uint64_t amount = 0;
    if ((e.kind == "settle" || e.kind == "release") && e.hold)
      if (const auto it = held.find(*e.hold); it != held.end()) amount = it->second;
    out.emplace_back(e, amount);
  }
  return out;
}

std::vector<std::pair<std::string, std::uint8_t>> plain_spaces(std::vector<std::pair<std::string, std::uint8_t>> pairs) {
  for (auto& [text, tag] : pairs) text = std::move(spans_plain_spaces({StyledSpan{std::move(text)}}).front().text);
  return pairs;
}

}  // namespace tovrin::tui::rozadu
