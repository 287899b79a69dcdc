// The session's own pages (/config, /sandbox, /privacy) and the small
// commands the screen answers or hands on from its state (/colours,
// /permissions, /add-dir).
#include "cli/session/session_pages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <set>

#include "base/credits_words.hpp"
#include "base/home_path.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/secret_places.hpp"
#include "cli/agent/start/reopen.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/live_words.hpp"
#include "cli/session/slash_runner.hpp"
#include "cli/session/worker/places.hpp"

namespace tovrin::tui::rozadu {
namespace fs = std::filesystem;

namespace {

std::string pages_mode_words(std::uint8_t mode) {
  if (mode == 0) return "plan mode";
  if (mode == 2) return "go ahead";
  return "ask first";
}

// The reach the worker told for the place in use, when it told one for it.
std::optional<std::string> pages_place_reach(const SessionState& state) {
  if (state.place_facts && state.place_facts->place_label == state.place_label) return state.place_facts->reach;
  return std::nullopt;
}

// The text after the last " · ", or the whole text without one.
std::string pages_after_last_dot(std::string_view text) {
  static constexpr std::string_view kDot = " \u00b7 ";
  const std::size_t at = text.rfind(kDot);
  return std::string(at == std::string_view::npos ? text : text.substr(at + kDot.size()));
}

// The words after a command word on the line, trimmed.
std::string_view pages_args_after(std::string_view line, std::string_view word) {
  return trim_white_space(line.size() >= word.size() ? line.substr(word.size()) : std::string_view());
}

// The first blank-separated word of `text` and what follows it, trimmed.
std::pair<std::string_view, std::string_view> pages_first_word(std::string_view text) {
  text = trim_white_space(text);
  const std::vector<std::string_view> words = split_white_space(text);
  const std::size_t end = words.empty() ? 0 : words.front().size();
  return {text.substr(0, end), trim_white_space(text.substr(end))};
}

std::string pages_record_kind(const json::Json& record) {
  auto it = record.find("record");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> pages_text_member(const json::Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void pages_add_unique(std::vector<std::string>& list, std::string text) {
  for (const std::string& seen : list)
    if (seen == text) return;
  list.push_back(std::move(text));
}

// The write line's folders: the session's, then those the records add.
std::vector<std::string> pages_added_folders(const SessionState& state, const std::vector<json::Json>& records) {
  std::vector<std::string> folders;
  for (const std::string& f : state.pages.added_folders) pages_add_unique(folders, path_with_tilde(f));
  std::vector<std::string> recorded;
  agent::records_added_folders(records, recorded);
  for (const std::string& f : recorded) pages_add_unique(folders, path_with_tilde(f));
  return folders;
}

// The lines that hold only with the sandbox: writing, reading, the network,
// caches, what was reached and the environment.
void pages_sandbox_lines(const SessionState& state, const std::vector<json::Json>& records,
                         std::vector<std::pair<std::string, bool>>& lines) {
  std::string write = "they can write: the project, " + path_with_tilde(state.project_folder);
  const std::vector<std::string> folders = pages_added_folders(state, records);
  if (!folders.empty()) write += "; the folders added for this task, " + join_words(folders);
  write += "; and a private temporary folder; never inside .git, which stays read-only";
  lines.emplace_back(std::move(write), false);

  std::vector<std::string> secrets;
  if (const char* home = std::getenv("HOME"); home && *home) {
    agent::SecretPlaces places = agent::secret_home_folders(home, true);
    for (const fs::path& p : places.folders) secrets.push_back(path_with_tilde(p));
    for (const fs::path& p : places.files) secrets.push_back(path_with_tilde(p));
  }
  secrets.emplace_back("the tovrin home");
  lines.emplace_back("they can read everywhere but where secrets live: " + join_words(secrets), true);

  const json::Json* internet = nullptr;
  for (const json::Json& r : records)
    if (pages_record_kind(r) == "internet") internet = &r;
  const std::optional<std::string> words = internet ? pages_text_member(*internet, "words") : std::nullopt;
  if (words && !words->empty())
    lines.emplace_back("the network: one of their own, with only its own loopback; the internet only through tovrin' "
                       "proxy, by a socket passed in, to the sites allowed for this project: " +
                           *words,
                       false);
  else
    lines.emplace_back("the network: one of their own, with only its own loopback: servers they start answer them; "
                       "never the internet, nor this computer's own services",
                       false);
  if (auto caches = internet ? pages_text_member(*internet, "caches") : std::nullopt)
    lines.emplace_back(fmt::format("package caches: npm's, pip's, cargo's and Go's, in {}, which they can write",
                                   path_with_tilde(*caches)),
                       true);

  std::vector<std::string> reached, refused;
  for (const json::Json& r : records) {
    if (pages_record_kind(r) != "reached") continue;
    if (auto it = r.find("reached"); it != r.end() && it->is_array())
      for (const json::Json& site : *it)
        if (site.is_string()) pages_add_unique(reached, site.get<std::string>());
    if (auto it = r.find("refused"); it != r.end() && it->is_array())
      for (const json::Json& one : *it)
        if (one.is_object())
          if (auto site = pages_text_member(one, "site")) pages_add_unique(refused, *site);
  }
  std::vector<std::string> parts;
  if (!reached.empty()) parts.push_back("commands reached " + join_words(reached));
  if (!refused.empty()) parts.push_back("tovrin refused " + join_words(refused));
  if (!parts.empty()) lines.emplace_back("in this task: " + fmt::format("{}", fmt::join(parts, "; ")), true);
  lines.emplace_back("the environment: variables that look like they hold keys, passwords or other secrets, and "
                     "tovrin' own, are left out",
                     true);
}

std::string pages_outside_line(const std::vector<json::Json>& records) {
  std::vector<std::string> texts;
  for (const json::Json& r : records) {
    if (pages_record_kind(r) != "outside") continue;
    // A request to go outside that was refused (plan mode, the never list, the
    // background) is recorded under the same kind: it never ran.
    if (r.contains("refused")) continue;
    const std::string command = pages_text_member(r, "command").value_or("a command");
    std::uint64_t step = 0;
    if (auto it = r.find("step"); it != r.end() && it->is_number_unsigned()) step = it->get<std::uint64_t>();
    const auto only = r.find("downloads_only");
    const bool downloads_only = only != r.end() && only->is_boolean() && only->get<bool>();
    texts.push_back(fmt::format("step {}: {}{}", step, command,
                                downloads_only ? ", only its download; what it fetched ran in the sandbox"
                                               : ", as you, with the internet and your home folder"));
  }
  if (texts.empty()) return "with o, nothing has run outside the sandbox in this task";
  const std::string count = texts.size() == 1 ? std::string("1 command") : fmt::format("{} commands", texts.size());
  return fmt::format("with your o, {} ran once outside the sandbox: {}", count, fmt::join(texts, "; "));
}

constexpr std::string_view kPagesPrompt =
    "each step's prompt: your messages, the rules files, what tovrin code read, the output of commands, and the "
    "project's outline";

struct PrivacyHead {
  std::string title, leaves, readers, server;
};

PrivacyHead pages_privacy_head(const SessionState& state) {
  const std::string& key = state.place_label;
  const std::string leaves = fmt::format("what leaves this computer: {}", kPagesPrompt);
  const std::optional<PlaceLabel> place = place_parse_label(key);
  if (!place)
    return {"this task runs on " + key, leaves, "who can read it: the computer that answers each step",
            "tovrin' server keeps no prompts or answers"};
  switch (place->kind) {
    case PlaceLabel::Kind::Public:
      return {"this task runs on the public network", leaves,
              "who can read it: tovrin' server, which checks it against the acceptable-use policy and passes it on; "
              "and the computer answering each step, a volunteer's, which can read it and isn't told who you are",
              "tovrin' server keeps: no prompts or answers; each step's entry on the ledger, which its public copy "
              "shows only as a fingerprint; and the safety check's verdict, never your words"};
    case PlaceLabel::Kind::Group:
      return {"this task runs in private group " + place->name,
              fmt::format("what leaves this computer: {}, straight to the computer in the group that answers it, "
                          "over a link encrypted between the two",
                          kPagesPrompt),
              "who can read it: that computer, one of yours or a friend's you invited; relays see only addresses, "
              "timing and size",
              "tovrin' server gets nothing from this task, and no credits are spent"};
    case PlaceLabel::Kind::ThisComputer:
      return {"this task runs on this computer",
              "what leaves this computer: nothing; tovrin' own engine runs the model here, reached only on 127.0.0.1",
              "who can read it: this computer", "tovrin' server gets nothing from this task, and no credits are spent"};
    case PlaceLabel::Kind::Server:
      return {"this task runs on " + place_label_or_text(key), leaves + ", to that address",
              "who can read it: " + pages_after_last_dot(place_privacy_words(
                                        key, place_privacy_for(state.place_label, pages_place_reach(state)))),
              "tovrin' server gets nothing from this task, and tovrin charges nothing there"};
    case PlaceLabel::Kind::Provider: {
      const std::string name = provider_display_name(place->name);
      return {"this task runs on " + name, fmt::format("{}, to {}'s API", leaves, name),
              fmt::format("who can read it: {}, by its own terms for your key", name),
              "tovrin' server gets nothing from this task; the provider bills your key, and the cost tovrin code "
              "shows is an estimate from its prices"};
    }
  }
  return {"this task runs on " + key, leaves, "who can read it: the computer that answers each step",
          "tovrin' server keeps no prompts or answers"};
}

}  // namespace

std::string config_origin_words(const SettingOrigin& origin) {
  switch (origin.kind) {
    case OriginKind::Default: return "tovrin' default";
    case OriginKind::CommandLine: return "from the command line, " + origin.detail;
    case OriginKind::Settings: return "from your settings (tovrin config)";
    case OriginKind::Environment: return "from the environment, " + origin.detail;
    case OriginKind::LastRan: return "where this task last ran";
  }
  return "tovrin' default";
}

std::string config_place_words(std::string_view label, const std::optional<std::string>& reach) {
  if (place_parse_your_server(label) || place_label_provider(label)) return place_privacy_words(label, place_privacy_for(label, reach));
  if (place_parse_label(label)) return place_label_kind_words(label);
  return place_label_or_text(label);
}

std::string session_place_words(const SessionState& state) {
  return config_place_words(state.place_label, pages_place_reach(state));
}

std::optional<std::string> config_current_value(const SessionState& state, std::string_view key) {
  if (key == "mode") return pages_mode_words(state.mode);
  if (key == "model") return state.model_label;
  if (key == "budget") return credits_words(state.budget_micro);
  if (key == "colours") return std::string(colours_setting_word(colours_setting()));
  if (key == "thinking") return state.thinking_level;
  if (key == "where it runs") return config_place_words(state.place_label, pages_place_reach(state));
  return std::nullopt;
}

void settings_rows_refresh(SessionState& state) {
  std::vector<SettingRow> rows;
  for (const std::string_view name : {"mode", "where it runs", "model", "budget", "thinking", "colours"})
    if (std::optional<std::string> value = config_current_value(state, name); value && !value->empty())
      rows.push_back({std::string(name), std::move(*value)});
  if (rows == state.settings_rows) return;
  state.settings_rows = std::move(rows);
  if (state.pages.settings_changed) state.pages.settings_changed(state.settings_rows);
}

std::vector<SettingShown> settings_shown(const std::vector<SettingOrigin>& origins,
                                         const std::vector<std::pair<std::string, std::string>>& starting,
                                         const std::function<std::optional<std::string>(std::string_view)>& now) {
  std::vector<SettingShown> shown;
  shown.reserve(origins.size());
  for (const SettingOrigin& row : origins) {
    const std::pair<std::string, std::string>* start = nullptr;
    for (const auto& pair : starting)
      if (pair.first == row.key) {
        start = &pair;
        break;
      }
    SettingShown s{row.key, row.value, config_origin_words(row), row.how};
    if (std::optional<std::string> value = now(row.key)) {
      if (start && start->second != *value) s.origin = "changed here";
      s.value = std::move(*value);
    }
    shown.push_back(std::move(s));
  }
  return shown;
}

InfoSheet config_origins_text(const SessionState& state) {
  InfoSheet page{"SETTINGS", "what tovrin code goes by now, where each came from, and how to change it", {}};
  const auto now = [&state](std::string_view key) { return config_current_value(state, key); };
  for (const SettingShown& row : settings_shown(state.pages.settings_origins, state.pages.starting_values, now)) {
    page.lines.emplace_back(fmt::format("{}: {}, {}", row.key, row.value, row.origin), false);
    page.lines.emplace_back("  " + row.how, true);
  }
  if (page.lines.empty()) page.lines.emplace_back("tovrin code was started without its settings: tovrin config lists yours", true);
  return page;
}

std::string_view colours_setting_word(std::optional<ThemeMode> colours) {
  if (colours == ThemeMode::Night) return "night";
  if (colours == ThemeMode::Day) return "day";
  if (colours == ThemeMode::Terminal) return "terminal";
  return "clock";
}

std::string colours_set_notice(std::optional<ThemeMode> colours) {
  const std::string_view name = colours_setting_word(colours);
  return fmt::format("colours: {} from now on; tovrin config set colours {} keeps them", name, name);
}

std::optional<SessionCommand> colours_command(SessionState& state, std::string_view args) {
  const std::string_view word = pages_first_word(args).first;
  if (word.empty()) {
    session_notice(state, colours_theme_words());
    return std::nullopt;
  }
  const std::optional<ThemeMode> theme = parse_colours_word(word);
  if (!theme) {
    session_notice(state, std::string(kColoursAre));
    return std::nullopt;
  }
  colours_setting_set(*theme);
  session_notice(state, colours_set_notice(*theme));
  SessionCommand set = SessionCommand::of(CommandTag::SetColours);
  set.byte = static_cast<std::uint8_t>(*theme);
  return set;
}

InfoSheet sandbox_facts(const SessionState& state) {
  const std::vector<json::Json> records = session_task_records(state);
  InfoSheet page{"SANDBOX", {}, {}};
  if (state.sandbox_available) {
    page.text = "commands run in a sandbox (bubblewrap, Landlock and seccomp), in every mode";
    pages_sandbox_lines(state, records, page.lines);
  } else {
    page.text = "commands here run as you, with no sandbox";
    page.lines.emplace_back(fmt::format("commands run with no sandbox here ({}), so every command asks first, and go "
                                        "ahead is off",
                                        state.pages.sandbox_missing.value_or("it's off")),
                            false);
  }
  page.lines.emplace_back(pages_outside_line(records), false);
  std::uint64_t yours = 0;
  for (const json::Json& r : records) yours += pages_record_kind(r) == "yours" ? 1 : 0;
  page.lines.emplace_back(yours == 0 ? std::string("your own commands (!) run as you, outside the sandbox")
                                     : fmt::format("your own commands (!) run as you, outside the sandbox: {} in this task", yours),
                          true);
  return page;
}

InfoSheet privacy_text(const SessionState& state) {
  PrivacyHead head = pages_privacy_head(state);
  InfoSheet page{"PRIVACY", std::move(head.title), {}};
  page.lines.emplace_back(std::move(head.leaves), false);
  page.lines.emplace_back(std::move(head.readers), false);
  std::string scrubber;
  if (!state.pages.scrub_on) scrubber = "the scrubber is off for this task (--no-scrub): what's sent goes as it is";
  else if (state.place_label == "this computer") scrubber = "the scrubber still runs before each step, though nothing leaves";
  else
    scrubber = "the scrubber: before each step leaves, it takes out what looks like secrets and keys, email addresses, "
               "phone numbers, PAN and Aadhaar numbers, your home folder's path and your git name, and puts them back "
               "in the answer; nothing catches everything";
  page.lines.emplace_back(std::move(scrubber), true);
  page.lines.emplace_back(std::move(head.server), true);
  page.lines.emplace_back(
      fmt::format("on this computer, tovrin keeps: this task's record, sealed with a key in your Keychain (tovrin "
                  "history lists it, tovrin forget deletes it); your messages, for Up and Ctrl+R, sealed too; "
                  "checkpoints of the project's files for /undo; and {}",
                  state.pages.memories_on ? "memories about this project, which you keep or forget with /memory"
                                          : "no memories (they're off unless tovrin code --memory)"),
      true);
  return page;
}

std::optional<SessionCommand> permissions_slash(SessionState& state, std::string_view line) {
  static constexpr std::string_view kUsage =
      "/permissions deny edit src/gen/**, or ask or allow, and a command, files or a tool; /permissions forget N "
      "removes one";
  const auto [word, rest] = pages_first_word(pages_args_after(line, "/permissions"));
  SessionCommand c = SessionCommand::of(CommandTag::Permissions);
  if (word.empty()) {
    c.byte = static_cast<std::uint8_t>(PermissionsAsk::List);
    return c;
  }
  if (word == "forget" || word == "remove" || word == "delete" || word == "rm") {
    const std::optional<std::uint64_t> n = plus_decimal_u64(pages_first_word(rest).first);
    if (!n) {
      session_notice(state, "/permissions forget N removes one: N is its number in /permissions");
      return std::nullopt;
    }
    c.byte = static_cast<std::uint8_t>(PermissionsAsk::Forget);
    c.number = *n;
    return c;
  }
  PermissionsAsk ask = PermissionsAsk::List;
  if (word == "allow") ask = PermissionsAsk::Allow;
  else if (word == "ask") ask = PermissionsAsk::Ask;
  else if (word == "deny") ask = PermissionsAsk::Deny;
  if (ask == PermissionsAsk::List || rest.empty()) {
    session_notice(state, std::string(kUsage));
    return std::nullopt;
  }
  c.byte = static_cast<std::uint8_t>(ask);
  c.text = std::string(rest);
  return c;
}

std::optional<SessionCommand> add_dir_slash(SessionState& state, std::string_view line) {
  const std::string_view folder = pages_args_after(line, "/add-dir");
  if (state.turn_state == TurnStage::Running) {
    after_this_turn(state, "/add-dir");
    return std::nullopt;
  }
  if (folder.empty()) {
    session_notice(state,
                   "/add-dir DIR adds a folder tovrin code may read and change for this task, as may its commands in "
                   "the sandbox");
    return std::nullopt;
  }
  return SessionCommand::with_text(CommandTag::AddDir, std::string(folder));
}

std::vector<json::Json> session_task_records(const SessionState& state) {
  const std::string& id = state.task_id.empty() ? state.pages.task_id : state.task_id;
  if (id.empty() || !state.pages.records_folder) return {};
  const fs::path path = *state.pages.records_folder / (id + ".jsonl");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  auto lines = agent::read_file_lines(path, state.pages.record_sealing.get());
  return lines ? std::move(*lines) : std::vector<json::Json>{};
}

}  // namespace tovrin::tui::rozadu
