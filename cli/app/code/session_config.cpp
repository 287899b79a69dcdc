// The session's opening settings: each row's value, where it came from and
// how to change it.
#include "cli/app/code/session_config.hpp"

#include <fmt/format.h>


#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/session/session_pages.hpp"

namespace tovrin::app::code {
namespace rz = tui::rozadu;

namespace {

using rz::OriginKind;
using rz::SettingOrigin;

SettingOrigin settings_row(std::string key, std::string value, OriginKind kind, std::string detail, std::string how) {
  return SettingOrigin{kind, std::move(detail), std::move(key), std::move(value), std::move(how)};
}

SettingOrigin opening_typed_or_default(std::string key, std::string value, bool typed, std::string detail,
                                       std::string how) {
  return settings_row(std::move(key), std::move(value), typed ? OriginKind::CommandLine : OriginKind::Default,
                     typed ? std::move(detail) : std::string(), std::move(how));
}

// The four rows the terminal's own signals take from the environment.
void opening_environment_rows(const EnvReader& env, std::vector<SettingOrigin>& rows) {
  struct Row {
    std::string_view key, variable, unset, off;
  };
  static constexpr Row kRows[] = {
      {"notifications", "TOVRIN_NOTIFY", "where the terminal shows them", "off"},
      {"the bell", "TOVRIN_BELL", "on", "off"},
      {"the title", "TOVRIN_TITLE", "the task's face and name", "left alone"},
      {"progress in the tab", "TOVRIN_PROGRESS", "where the terminal shows it", "off"},
  };
  for (const Row& r : kRows) {
    const std::string how = fmt::format("{}=off in your shell turns it off", r.variable);
    const std::optional<std::string> set = env(r.variable);
    const std::string_view trimmed = set ? trim_white_space(*set) : std::string_view();
    if (trimmed.empty()) {
      rows.push_back(settings_row(std::string(r.key), std::string(r.unset), OriginKind::Default, {}, how));
      continue;
    }
    const std::string value = ascii_lower(trimmed) == "off" ? std::string(r.off)
                                                            : fmt::format("{} ({})", r.unset, trimmed);
    rows.push_back(settings_row(std::string(r.key), value, OriginKind::Environment,
                               fmt::format("{}={}", r.variable, *set), how));
  }
}

// The rows the person's settings (tovrin config) decide.
void opening_settings_rows(const OpeningSettingsInput& in, const Settings& s, const EnvReader& env,
                           std::vector<SettingOrigin>& rows) {
  rows.push_back(settings_row(
      "summary.point",
      s.summary_point ? fmt::format("{}% of what a step may read", *s.summary_point)
                      : std::string("80% of what a step may read, and by 64,000"),
      s.summary_point ? OriginKind::Settings : OriginKind::Default, {},
      "tovrin config set summary.point 70 moves it; tovrin config unset summary.point"));
  rows.push_back(settings_row("summary.reread", s.summary_reread ? "on" : "off",
                             s.summary_reread ? OriginKind::Settings : OriginKind::Default, {},
                             "tovrin config set summary.reread on or off"));
  // The colours in force: TOVRIN_VIEW over the setting, as the screen chose them.
  // A TOVRIN_VIEW that is set keeps the setting out even when its word is
  // unknown (the choice doesn't fall back), so the setting chose nothing then.
  OriginKind colours_from = OriginKind::Default;
  std::string colours_detail;
  if (const std::optional<std::string> view_env = env("TOVRIN_VIEW")) {
    if (tui::parse_colours_word(*view_env)) {
      colours_from = OriginKind::Environment;
      colours_detail = fmt::format("TOVRIN_VIEW={}", *view_env);
    }
  } else if (s.view && tui::parse_colours_word(*s.view)) {
    colours_from = OriginKind::Settings;
  }
  rows.push_back(settings_row("colours", std::string(rz::colours_setting_word(in.colours)), colours_from, colours_detail,
                             "/colours night, day, terminal or clock for now; tovrin config set colours keeps them"));
  rows.push_back(settings_row("statusline", s.status_line.value_or("not set"),
                             s.status_line ? OriginKind::Settings : OriginKind::Default, {},
                             "tovrin config set statusline COMMAND runs your command for a line under the footer; "
                             "tovrin config unset statusline"));
  rows.push_back(settings_row("language-servers", lsp_after_edit_setting_text(s.no_language_servers),
                             s.no_language_servers ? OriginKind::Settings : OriginKind::Default, {},
                             "tovrin config set language-servers off or on, for the next start"));
  rows.push_back(settings_row(
      "thinking-line",
      std::string(thinking_line_setting_text(s.no_thinking_line)),
      s.no_thinking_line ? OriginKind::Settings : OriginKind::Default, {},
      "tovrin config set thinking-line off or on, for the next start"));
}

}  // namespace

std::optional<std::string> place_option_typed(bool this_computer, const std::optional<std::string>& server,
                                              bool is_public, const std::optional<std::string>& group,
                                              const std::optional<std::string>& default_group) {
  if (this_computer) return "--this-computer";
  if (server) return "--server " + *server;
  if (is_public) return "--public";
  if (group && group != default_group) return "--group " + *group;
  return std::nullopt;
}

OpeningSettingsInput session_settings_load(const std::filesystem::path& home, const CodeStartArgs& args) {
  OpeningSettingsInput in;
  in.settings = load_settings(home);
  in.mode = args.mode;
  in.place_option = place_option_typed(args.server.this_computer, args.server.server, args.is_public, args.group,
                                       in.settings.grove);
  in.model_option = args.model;
  in.budget = args.budget;
  in.daily_limit = args.daily_limit;
  in.think = args.think;
  in.helpers = args.helpers;
  in.memory = args.memory;
  in.max_steps = args.max_steps;
  in.allow_rules = args.allow.size();
  in.scrub = !args.no_scrub;
  return in;
}

std::vector<SettingOrigin> session_settings_origins(const OpeningSettingsInput& in, const Settings& s,
                                                    const EnvReader& env) {
  std::vector<SettingOrigin> rows;
  const std::string mode = in.mode == "plan" ? "plan mode" : in.mode == "go" ? "go ahead" : "ask first";
  rows.push_back(opening_typed_or_default(
      "mode", mode, in.mode != "ask", "--mode " + in.mode,
      "Shift+Tab or /mode changes it now; tovrin code --mode plan, ask or go starts in one"));

  SettingOrigin place = settings_row("where it runs", in.place_words, OriginKind::Default, {},
                                    "/model, /group and /public move the task now; tovrin config set group NAME sends "
                                    "every task to a private group");
  if (in.place_option) place.kind = OriginKind::CommandLine, place.detail = *in.place_option;
  else if (in.picked_up) place.kind = OriginKind::LastRan;
  else if (s.grove) place.kind = OriginKind::Settings;
  rows.push_back(std::move(place));

  SettingOrigin model = settings_row("model", in.model_words, OriginKind::Default, {},
                                    "/model lists the models here and switches; tovrin code --model NAME starts on one");
  if (in.model_option) model.kind = OriginKind::CommandLine, model.detail = "--model " + *in.model_option;
  else if (in.picked_up) model.kind = OriginKind::LastRan;
  rows.push_back(std::move(model));

  // Both amounts are written to the millionth, as the screen writes the
  // budget now, so an amount like 0.125 isn't taken for a change.
  rows.push_back(opening_typed_or_default("budget", credits_words(credits_to_micros(in.budget)), in.budget != 5,
                                          "--budget " + shortest_decimal(in.budget),
                                          "/budget N changes it now; tovrin code --budget N starts with it"));
  rows.push_back(opening_typed_or_default("daily limit", credits_words(credits_to_micros(in.daily_limit)),
                                          in.daily_limit != 50, "--daily-limit " + shortest_decimal(in.daily_limit),
                                          "tovrin code --daily-limit N, for the next start"));
  rows.push_back(opening_typed_or_default(
      "thinking", in.thinking_words, in.think.has_value(), "--think " + in.think.value_or(""),
      "/think low, medium or high changes it now; unset, it's the model's own for the mode"));
  std::string helpers = "on for Anthropic's, OpenAI's and Google's models; off for open models until measured";
  if (in.helpers == "on") helpers = "on";
  else if (in.helpers == "off") helpers = "off";
  rows.push_back(opening_typed_or_default("helpers", helpers, in.helpers.has_value(), "--helpers " + in.helpers.value_or(""),
                                          "/helpers on or off changes it now; tovrin code --helpers on or off, for the next start"));
  rows.push_back(opening_typed_or_default("memories", in.memory ? "kept for this project" : "off", in.memory, "--memory",
                                          "tovrin code --memory keeps them, until it's measured to help"));
  rows.push_back(opening_typed_or_default("steps for one message", std::to_string(in.max_steps), in.max_steps != 60,
                                          fmt::format("--max-steps {}", in.max_steps),
                                          "tovrin code --max-steps N, for the next start"));
  rows.push_back(opening_typed_or_default("folders added",
                                          in.added_folders == 0 ? std::string("none")
                                                                : count_words(in.added_folders, "folder", "folders"),
                                          in.added_folders > 0, "--add-dir", "/add-dir DIR adds one now; /sandbox lists them"));
  rows.push_back(opening_typed_or_default(
      "allowed for this task",
      in.allow_rules == 0 ? std::string("nothing beyond what you keep")
                          : fmt::format("{} commands, files or tools", in.allow_rules),
      in.allow_rules > 0, "--allow", "tovrin code --allow \"cargo test *\", for the next start"));
  rows.push_back(opening_typed_or_default("the scrubber", in.scrub ? "on" : "off", !in.scrub, "--no-scrub",
                                          "it's on unless tovrin code --no-scrub; /privacy says what it takes out"));
  opening_settings_rows(in, s, env, rows);
  opening_environment_rows(env, rows);
  return rows;
}

std::vector<std::pair<std::string, std::string>> settings_starting_values(const std::vector<SettingOrigin>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const SettingOrigin& r : rows) out.emplace_back(r.key, r.value);
  return out;
}

}  // namespace tovrin::app::code
