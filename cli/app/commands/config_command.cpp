// `tovrin config`: one setting changed or cleared, then every setting listed
// with its value or what happens without one.
#include "cli/app/commands/config_command.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/earlier_attempts.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/commands/old_words.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app {
namespace {

constexpr std::string_view kNoSetting =
    "there's no setting {}: model, group, power.watts, power.price, power.currency, notify, history, colours, "
    "summary.point, summary.reread, statusline, language-servers or thinking-line";

// What the command works on: the settings, and the model when there is an account.
struct Working {
  std::optional<Config> config;  // set when config.json exists
  Settings settings;
  std::optional<std::string> model;
};

// The words kept with an account refused on a computer without config.json;
// every other word, a setting or not, passes.
Status config_key_needs_account(bool has_config, std::string_view word) {
  if (has_config) return {};
  if (word == "model" || word == "group" || word == "notify" || word == "history" || word == "power.watts" ||
      word == "power.price" || word == "power.currency")
    return fail(fmt::format("{} is kept with a tovrin account, and this computer has none yet: tovrin init sets one "
                            "up. tovrin code's own settings need none: colours, summary.point, summary.reread, "
                            "statusline, language-servers, thinking-line",
                            word));
  return {};
}

void write_out(const std::string& text, FILE* to) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

Status apply_set(Working& w, const std::filesystem::path& home, std::string_view key, std::string_view value) {
  Settings& s = w.settings;
  const std::string trimmed(trim_white_space(value));
  if (key == "model") w.model = trimmed;
  else if (key == "group") {
    // Kept only when this computer holds the group: its file read as a group's.
    TOVRIN_TRY_STATUS(groups::grove_state_load(home, trimmed));
    s.grove = trimmed;
  } else if (key == "power.watts") s.power_watts = TOVRIN_TRY(parse_positive_number(key, value));
  else if (key == "power.price") s.power_price = TOVRIN_TRY(parse_positive_number(key, value));
  else if (key == "power.currency") s.power_currency = trimmed;
  else if (key == "notify") s.notify = TOVRIN_TRY(parse_on_off(key, value));
  else if (key == "history") s.no_history = !TOVRIN_TRY(parse_on_off(key, value));
  else if (key == "colours") {
    auto scheme = parse_colours_word(value);
    if (!scheme) return fail("colours are clock, night, day or terminal");
    s.view = std::string(colours_word(*scheme));
  } else if (key == "summary.point") s.summary_point = std::uint8_t(TOVRIN_TRY(parse_summary_point(value)));
  else if (key == "summary.reread") s.summary_reread = TOVRIN_TRY(parse_on_off(key, value));
  else if (key == "statusline") s.status_line = TOVRIN_TRY(statusline_setting_check(value));
  else if (key == "language-servers") s.no_language_servers = !TOVRIN_TRY(parse_on_off(key, value));
  else if (key == "thinking-line") s.no_thinking_line = !TOVRIN_TRY(parse_on_off(key, value));
  else return fail(fmt::format(fmt::runtime(kNoSetting), key));
  return {};
}

Status apply_unset(Working& w, std::string_view key) {
  Settings& s = w.settings;
  if (key == "model") w.model.reset();
  else if (key == "group") s.grove.reset();
  else if (key == "power.watts") s.power_watts.reset();
  else if (key == "power.price") s.power_price.reset();
  else if (key == "power.currency") s.power_currency.reset();
  else if (key == "notify") s.notify = false;
  else if (key == "history") s.no_history = false;
  else if (key == "colours") s.view.reset();
  else if (key == "summary.point") s.summary_point.reset();
  else if (key == "summary.reread") s.summary_reread = false;
  else if (key == "statusline") s.status_line.reset();
  else if (key == "language-servers") s.no_language_servers = false;
  else if (key == "thinking-line") s.no_thinking_line = false;
  else return fail(fmt::format(fmt::runtime(kNoSetting), key));
  return {};
}

// Applies `apply` to the settings as the file that keeps them holds them now,
// under that file's lock, and writes the result: a change another tovrin makes
// at the same time is kept, not written over.
template <class Apply>
Status change_setting(const std::filesystem::path& home, Working& w, const Apply& apply) {
  if (w.config)
    return update_account_config(home, [&](std::optional<Config> now) -> Result<std::optional<Config>> {
      if (!now) return fail(std::string(kNoAccountYet));
      w.config = std::move(*now);
      w.settings = w.config->settings;
      w.model = w.config->default_model;
      TOVRIN_TRY_STATUS(apply(w));
      w.config->settings = w.settings;
      w.config->default_model = w.model;
      return w.config;
    });
  bool read = false;
  Status done = update_settings_file(home, [&](std::optional<Settings> now) -> Result<std::optional<Settings>> {
    read = true;
    w.settings = now.value_or(Settings{});
    TOVRIN_TRY_STATUS(apply(w));
    return std::optional<Settings>(w.settings);
  });
  // A settings file that exists but cannot be read is left alone: writing the
  // defaults over it would lose every other setting in it.
  if (!done && !read)
    return fail(std::move(done).error().context(fmt::format(
        "{} can't be read, so tovrin config leaves it as it is: mend it or remove it",
        path_for_display(settings_json_path(home)))));
  return done;
}

std::string colours_text(const std::optional<std::string>& view) {
  if (view == "day") return "day: the day colours, always";
  if (view == "night") return "night: the night colours, always";
  if (view == "terminal") return "terminal: your terminal's own background, the brand's colours on the text";
  return "clock: the night colours from 19:00 to 06:00, the day colours by day";
}

using ConfigRows = std::vector<std::pair<std::string_view, std::string>>;

// The settings that need an account, down to notify.
void account_rows(const Working& w, ConfigRows& rows) {
  const Settings& s = w.settings;
  rows.emplace_back("model", w.model ? fmt::format("{} ({})", short_model_name(*w.model), *w.model)
                                     : "the first model tovrin' server lists");
  rows.emplace_back("power.watts", s.power_watts ? shortest_decimal(*s.power_watts) + " W while busy" : "not set");
  rows.emplace_back("power.price",
                    s.power_price ? shortest_decimal(*s.power_price) + " a unit (a kilowatt-hour)" : "not set");
  rows.emplace_back("power.currency", s.power_currency.value_or("not set"));
  rows.emplace_back("group", s.grove ? *s.grove + ": questions go there, free (--public for the public network)"
                                     : "none: questions go to the public network");
  rows.emplace_back("notify", s.notify ? "on" : "off");
}

// tovrin code's own settings after colours and history.
void code_rows(const Settings& s, ConfigRows& rows) {
  rows.emplace_back("summary.point",
                    s.summary_point
                        ? fmt::format("{0}%: tovrin code summarises older steps at {0}% of what a step may read",
                                      unsigned(*s.summary_point))
                        : "not set: tovrin code summarises older steps at 80% of what a step may read, and by "
                          "64,000 tokens");
  rows.emplace_back("summary.reread", s.summary_reread
                                          ? "on: after a summary, tovrin code reads again the files it changed last"
                                          : "off: after a summary, tovrin code reads files again only as it needs them");
  rows.emplace_back("statusline", s.status_line ? *s.status_line + ": its first line shows under tovrin code's footer"
                                                : "not set: tovrin code shows no line of yours under its footer");
  rows.emplace_back("language-servers", lsp_after_edit_setting_text(s.no_language_servers));
  rows.emplace_back("thinking-line", std::string(thinking_line_setting_text(s.no_thinking_line)));
}

std::string listing(const Working& w, const std::filesystem::path& home) {
  ConfigRows rows;
  if (w.config) account_rows(w, rows);
  rows.emplace_back("colours", colours_text(w.settings.view));
  if (w.config)
    rows.emplace_back("history", w.settings.no_history ? "off: conversations aren't kept"
                                                       : "on: conversations are kept here, sealed (tovrin history)");
  code_rows(w.settings, rows);
  std::string out;
  // The values come from the settings files, which may have been edited by hand.
  for (const auto& [word, value] : rows) out += fmt::format("{:<15} {}\n", word, outside_line(value));
  const std::string file = path_for_display(settings_file_path(home));
  if (w.config) out += fmt::format("kept in {}, with this computer's tovrin setup\n", file);
  else
    out += fmt::format("kept in {}, tovrin code's own: this computer has no tovrin account, which model, group, the "
                       "power figures, notify and history need (tovrin init)\n",
                       file);
  out += "tovrin config set KEY VALUE changes one; tovrin config unset KEY clears it.\n";
  return out;
}

json::Json number_or_null(const std::optional<double>& n) {
  if (!n) return nullptr;
  // Whole numbers are written as JSON integers, like every other count.
  if (std::trunc(*n) == *n && std::fabs(*n) < 9e15) return static_cast<std::int64_t>(*n);
  return *n;
}

std::string listing_json(const Working& w, const std::filesystem::path& home) {
  const Settings& s = w.settings;
  json::Json o = json::Json::object();
  o["account"] = w.config.has_value();
  o["file"] = path_for_display(settings_file_path(home));
  o["grove"] = agent::json_from_optional_text(s.grove);
  o["history"] = !s.no_history;
  o["language_servers"] = !s.no_language_servers;
  o["model"] = agent::json_from_optional_text(w.model);
  o["notify"] = s.notify;
  o["power"] = {{"currency", agent::json_from_optional_text(s.power_currency)},
                {"price", number_or_null(s.power_price)},
                {"watts", number_or_null(s.power_watts)}};
  o["statusline"] = agent::json_from_optional_text(s.status_line);
  o["summary"] = {{"point", s.summary_point ? json::Json(unsigned(*s.summary_point)) : json::Json(nullptr)},
                  {"reread", s.summary_reread}};
  o["thinking_line"] = !s.no_thinking_line;
  o["view"] = s.view.value_or("clock");
  return json::dump_compact(o) + "\n";
}

}  // namespace

std::string_view config_key_current(std::string_view word, std::string_view verb, std::FILE* notes) {
  std::string_view current = word;
  if (word == "view") current = "colours";
  else if (word == "grove") current = "group";
  if (current != word)
    write_out("(-_-)  " + moved_word_note(fmt::format("tovrin config {} {}", verb, word),
                                          fmt::format("tovrin config {} {}", verb, current)) + "\n",
              notes);
  return current;
}

Result<bool> parse_on_off(std::string_view key, std::string_view value) {
  std::string v = ascii_lower(trim_white_space(value));
  if (v == "on" || v == "yes" || v == "true") return true;
  if (v == "off" || v == "no" || v == "false") return false;
  return fail(fmt::format("{} is on or off, not {}", key, v));
}

Result<double> parse_positive_number(std::string_view key, std::string_view value) {
  std::string_view v = trim_white_space(value);
  // from_chars takes no leading "+", which the usual number forms allow.
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  double n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const bool sign_twice = v.starts_with('+') && (digits.starts_with('-') || digits.starts_with('+'));
  const bool whole = end == digits.data() + digits.size();
  // A number too large or too small for a double reads as infinite or zero.
  if (ec == std::errc::result_out_of_range && whole && !sign_twice)
    return fail(fmt::format("{} takes a number above 0", key));
  if (digits.empty() || sign_twice || ec != std::errc() || !whole)
    return fail(Error("invalid float literal").context(fmt::format("{} takes a number, not {}", key, value)));
  if (!std::isfinite(n) || !(n > 0)) return fail(fmt::format("{} takes a number above 0", key));
  return n;
}

Result<unsigned> parse_summary_point(std::string_view value) {
  std::string_view v = trim_white_space(value);
  while (v.ends_with('%')) v.remove_suffix(1);
  v = trim_white_space(v);
  if (v.starts_with('+')) v.remove_prefix(1);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > 255 || n < 10 || n > 95)
    return fail("summary.point is a share of what a step may read, from 10 to 95: tovrin config set summary.point 70");
  return n;
}

Status config_command(const std::filesystem::path& home, const ConfigArgs& command, bool json) {
  Working w;
  if (config_file_exists(home)) {
    w.config = TOVRIN_TRY(load_account_config(home));
    w.settings = w.config->settings;
    w.model = w.config->default_model;
  } else {
    w.settings = load_settings(home);
  }
  if (command.action) {
    const bool is_set = std::holds_alternative<ConfigArgs::Set>(*command.action);
    const std::string& given = is_set ? std::get<ConfigArgs::Set>(*command.action).key
                                      : std::get<ConfigArgs::Unset>(*command.action).key;
    const std::string_view verb = is_set ? "set" : "unset";
    const std::string_view key = config_key_current(given, verb, stderr);
    TOVRIN_TRY_STATUS(config_key_needs_account(w.config.has_value(), key));
    const auto apply = [&](Working& now) -> Status {
      if (is_set) return apply_set(now, home, key, std::get<ConfigArgs::Set>(*command.action).value);
      return apply_unset(now, key);
    };
    // A word that is no setting, or a value its word refuses, is said as such
    // before the file is looked at again: it is refused whatever the file holds.
    Working tried = w;
    TOVRIN_TRY_STATUS(apply(tried));
    TOVRIN_TRY_STATUS(change_setting(home, w, apply));
  }
  write_stdout(json ? listing_json(w, home) : listing(w, home));
  return {};
}

}  // namespace tovrin::app
